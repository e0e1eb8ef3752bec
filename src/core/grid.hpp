// Python-free core of the grid balancing: range masks, row gathering, bin
// search, cell numbering and counting over a strided float64 matrix.
//
// Every comparison here is the IEEE double comparison that the interpreter
// and numpy make on the same values, so results match them bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace smote::core {

// A read-only 2-D float64 matrix with arbitrary byte strides (negative,
// zero or unaligned included).
struct StridedMatrix {
    const char* data = nullptr;
    std::ptrdiff_t rows = 0, cols = 0;
    std::ptrdiff_t row_stride = 0, col_stride = 0;  // in bytes

    double at(std::ptrdiff_t r, std::ptrdiff_t c) const {
        double v;
        std::memcpy(&v, data + r * row_stride + c * col_stride, sizeof v);
        return v;
    }
};

enum class Side : std::uint8_t { kInside = 0, kOutside = 1, kNeither = 2 };

// Bounds per gridded point; `from_data` means none were given: every row
// whose gridded values are all numbers is inside, none is outside.
struct Bounds {
    std::vector<double> lower, upper;
    bool from_data = false;
};

struct RowSplit {
    std::vector<Side> side;  // one per row
    std::size_t inside = 0, outside = 0;
};

// Inside: lower[i] <= v[i] <= upper[i] for every point i. Outside: some
// v[i] < lower[i] or v[i] > upper[i]. A NaN value with nothing out of range
// makes a row neither.
RowSplit split_rows(const StridedMatrix& m, const std::vector<std::ptrdiff_t>& columns,
                    const Bounds& bounds);

// Copies the rows on `which` side, in order, into `rows_out` (C order,
// m.cols per row); when `grid_out` is given, also their gridded values
// (columns.size() per row).
void gather_rows(const StridedMatrix& m, const RowSplit& split, Side which,
                 const std::vector<std::ptrdiff_t>& columns, double* rows_out,
                 double* grid_out);

// bisect.bisect(a, v): the insertion point of v after any equal elements,
// probing the same positions as the interpreter's bisect. On ascending
// edges of a regular grid without NaN every correct search gives the same
// count, and the cell search takes a faster one; this one is used for a NaN
// value and for edges that are unsorted, hold NaN or span no finite width,
// where only bisect's own probes give bisect's answer.
inline std::size_t bisect_right(const double* a, std::size_t n, double v) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (v < a[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

struct Grid {
    std::vector<std::vector<double>> edges;  // per point: bins + 1 edges
    std::vector<double> upper;               // per point: the upper bound
    std::vector<std::int64_t> bins;          // per point: bin count (> 0)
    std::vector<std::int64_t> stride;        // per point: product of later bins
    std::int64_t cells = 0;                  // product of all bins
    // Per point: bins / (last - first edge) when the edges ascend without NaN
    // over a finite width, else 0 (the search then probes as bisect does).
    std::vector<double> scale;

    void finish();  // fills stride, cells and scale from bins and edges
};

// The cell number (1..cells) of a row with gridded values v. A bin number is
// the number of edges <= v, the upper bound itself in the last bin. With one
// point, a bin past the last one or bin 0 gives the last cell; with several,
// each bin number is moved into 1..bins and the cell number is
// 1 + sum((b_i - 1) * product of the later bin counts).
std::int64_t cell_number(const Grid& grid, const double* v);

// Counts of each distinct value, in order of first occurrence.
struct Tally {
    std::vector<double> keys;
    std::vector<std::int64_t> counts;
};

// Cell numbers of n rows whose gridded values lie row by row in `values`,
// written as floats to `labels_out`, with their counts.
void label_cells(const Grid& grid, const double* values, std::size_t n, double* labels_out,
                 Tally* counts);

// One pass for given bounds: each in-range row is copied to `rows_in` (room
// for every row), gets its cell number in `labels` and is counted; each
// out-of-range row is appended to `rows_out`. Returns the in-range count.
std::size_t split_and_label(const StridedMatrix& m, const std::vector<std::ptrdiff_t>& columns,
                            const Bounds& bounds, const Grid& grid, double* rows_in,
                            double* labels, std::vector<double>* rows_out, Tally* counts);

// Counts values that are all integers in 1..max_key (cell numbers) or any
// other non-NaN values; false when a NaN is met (NaNs never compare equal).
bool tally(const char* data, std::size_t n, std::ptrdiff_t stride_bytes, std::int64_t max_key,
           Tally* out);

}  // namespace smote::core
