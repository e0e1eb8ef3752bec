/*
 * Turns rows of a float64 matrix into numbered grid cells and counts how many fall in each. Rows
 * are first judged inside, outside or neither against the bounds. There are two routes: split_rows
 * followed by gather_rows and label_cells, or split_and_label, which does it all in one pass. Both
 * number cells through bin_of and count them with FirstSeen, so labels and key order agree.
 * Grid::finish must have run before any labelling, since the search and numbering read scale,
 * stride and cells. tally counts values in an existing column without needing a grid.
 */
#include "grid.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace smote::core {

namespace {

// The side of row r; its gridded values are left in v.
inline Side side_of(const StridedMatrix& m, std::ptrdiff_t r,
                    const std::vector<std::ptrdiff_t>& columns, const Bounds& bounds,
                    double* v) {
    // Two flags are needed because a NaN fails both tests: it clears inside without setting
    // outside. For bounds 0..10 on two points, (NaN, 5) is neither, but (NaN, 12) is outside
    // because the 12 alone decides it.
    bool inside = true, outside = false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        v[i] = m.at(r, columns[i]);
        if (bounds.from_data) {
            inside = inside && v[i] == v[i];
        } else {
            const double lo = bounds.lower[i], hi = bounds.upper[i];
            inside = inside && lo <= v[i] && v[i] <= hi;
            outside = outside || v[i] < lo || v[i] > hi;
        }
    }
    return inside ? Side::kInside : outside ? Side::kOutside : Side::kNeither;
}

}  // namespace

// inside and outside may add up to less than m.rows; the remainder are rows that are neither. The
// column numbers are used unchecked and must lie in 0..m.cols - 1.
RowSplit split_rows(const StridedMatrix& m, const std::vector<std::ptrdiff_t>& columns,
                    const Bounds& bounds) {
    RowSplit split;
    split.side.resize(static_cast<std::size_t>(m.rows));
    std::vector<double> v(columns.size());
    for (std::ptrdiff_t r = 0; r < m.rows; ++r) {
        const Side s = side_of(m, r, columns, bounds, v.data());
        split.side[static_cast<std::size_t>(r)] = s;
        split.inside += s == Side::kInside;
        split.outside += s == Side::kOutside;
    }
    return split;
}

// rows_out needs room for as many rows as split counted on this side, and grid_out, when given,
// for k values for each of them. The split must come from the same matrix.
void gather_rows(const StridedMatrix& m, const RowSplit& split, Side which,
                 const std::vector<std::ptrdiff_t>& columns, double* rows_out,
                 double* grid_out) {
    const bool contiguous_row = m.col_stride == static_cast<std::ptrdiff_t>(sizeof(double));
    const std::size_t k = columns.size();
    for (std::ptrdiff_t r = 0; r < m.rows; ++r) {
        if (split.side[static_cast<std::size_t>(r)] != which) continue;
        const char* row = m.data + r * m.row_stride;
        if (contiguous_row) {
            std::memcpy(rows_out, row, static_cast<std::size_t>(m.cols) * sizeof(double));
        } else {
            for (std::ptrdiff_t c = 0; c < m.cols; ++c)
                std::memcpy(rows_out + c, row + c * m.col_stride, sizeof(double));
        }
        if (grid_out) {
            // Reads from the row just copied, which is packed whatever the strides of m, so a
            // column number is a plain index here.
            for (std::size_t i = 0; i < k; ++i) grid_out[i] = rows_out[columns[i]];
            grid_out += k;
        }
        rows_out += m.cols;
    }
}

// Every point needs at least one edge, since front and back are read without a check. Call it
// again after changing bins or edges.
void Grid::finish() {
    const std::size_t k = bins.size();
    scale.assign(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const std::vector<double>& e = edges[i];
        bool ascending = true;
        // Equal neighbours still count as ascending; one NaN or one descent is enough to leave
        // scale at 0.
        for (std::size_t j = 0; j < e.size(); ++j)
            if (std::isnan(e[j]) || (j > 0 && e[j] < e[j - 1])) ascending = false;
        const double width = e.back() - e.front();
        // Edges 0, 2.5, 5, 7.5, 10 give 4 / 10 = 0.4 bins per unit. A zero, infinite or NaN width
        // keeps the 0 that sends bin_of to bisect_right.
        if (ascending && std::isfinite(width) && width > 0)
            scale[i] = static_cast<double>(e.size() - 1) / width;
    }
    stride.assign(k, 1);
    std::int64_t running = 1;
    // Runs from the last point back so that the last one varies fastest. Bins {3, 4} give stride
    // {4, 1} and cells 12.
    for (std::size_t i = k; i-- > 0;) {
        stride[i] = running;
        running *= bins[i];
    }
    cells = running;
}

namespace {

// Count of edges <= v on ascending edges of a regular grid: a guess from
// the edge spacing, corrected by comparisons, so the count is exact.
inline std::size_t count_not_above_regular(const double* e, std::size_t n, double scale,
                                           double v) {
    // With edges 0, 2.5, 5, 7.5, 10 and v = 6, t is 2.4 and j starts at 2; e[2] = 5 is not above v
    // and e[3] = 7.5 is, so the count is 3. Rounding in t can only cost extra steps, since the
    // loops below settle j against the edges themselves.
    const double t = (v - e[0]) * scale;
    std::size_t j = 0;
    // Negative t stays at index 0 and large or infinite t is capped before the cast, because
    // converting a double outside the range of size_t is undefined.
    if (t >= 1) j = t >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(t);
    while (j > 0 && e[j] > v) --j;
    while (j + 1 < n && e[j + 1] <= v) ++j;
    // j = 0 is reached both for the first bin and for v below the first edge; this comparison
    // tells 1 from 0.
    return e[j] <= v ? j + 1 : 0;
}

inline std::int64_t bin_of(const Grid& grid, std::size_t i, double v) {
    const std::vector<double>& e = grid.edges[i];
    // Must come before the search: the upper bound equals the last edge in a regular grid, where
    // counting edges would give bins + 1. A NaN v fails this test and, in bisect_right, moves
    // right at each probe, ending at the edge count.
    if (v == grid.upper[i]) return grid.bins[i];
    // On ascending edges without NaN any correct search gives bisect's count;
    // otherwise (NaN value or edges, uneven spacing) bisect's own probes.
    const std::size_t b = (v == v && grid.scale[i] > 0)
                              ? count_not_above_regular(e.data(), e.size(), grid.scale[i], v)
                              : bisect_right(e.data(), e.size(), v);
    return static_cast<std::int64_t>(b);
}

// Counts cell numbers into a Tally, keys in order of first occurrence (the
// order in which Counter would hold them).
struct FirstSeen {
    // One entry more than there are cells, as numbers start at 1 and index 0 stays unused. Memory
    // therefore grows with the size of the grid, not with the rows.
    std::vector<std::int64_t> slot;  // cell number -> index in tally, or -1
    Tally* out;
    FirstSeen(std::int64_t cells, Tally* t)
        : slot(static_cast<std::size_t>(cells) + 1, -1), out(t) {
        out->keys.clear();
        out->counts.clear();
    }
    void add(std::int64_t cell) {
        std::int64_t& s = slot[static_cast<std::size_t>(cell)];
        if (s < 0) {
            s = static_cast<std::int64_t>(out->keys.size());
            out->keys.push_back(static_cast<double>(cell));
            out->counts.push_back(0);
        }
        ++out->counts[static_cast<std::size_t>(s)];
    }
};

// One point: the bin number is the cell number; a bin past the last one
// and bin 0 both map to the last cell (the interpreter-level path bisects
// the list of cells: a bin past the last lands after the last cell, bin 0
// before the first, at position -1, which is the last one).
inline std::int64_t single_point_cell(const Grid& grid, double v) {
    // With 4 bins, results 1 to 4 are kept, while 0 and 5 both become cell 4.
    const std::int64_t b = bin_of(grid, 0, v);
    return (b >= 1 && b <= grid.bins[0]) ? b : grid.cells;
}

}  // namespace

std::int64_t cell_number(const Grid& grid, const double* v) {
    const std::size_t k = grid.bins.size();
    if (k == 1) return single_point_cell(grid, v[0]);
    // Several points: each bin number moved into 1..bins, then the cell's
    // position in product order.
    std::int64_t position = 0;
    // For bins {3, 4} and bin numbers 2 and 3, position is 1 * 4 + 2 * 1 = 6, so the cell is 7.
    // The clamp keeps position within 0..cells - 1, which FirstSeen relies on for indexing.
    for (std::size_t i = 0; i < k; ++i) {
        const std::int64_t b =
            std::clamp<std::int64_t>(bin_of(grid, i, v[i]), 1, grid.bins[i]);
        position += (b - 1) * grid.stride[i];
    }
    return position + 1;
}

void label_cells(const Grid& grid, const double* values, std::size_t n, double* labels_out,
                 Tally* counts) {
    FirstSeen seen(grid.cells, counts);
    const std::size_t k = grid.bins.size();
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t cell =
            k == 1 ? single_point_cell(grid, values[r]) : cell_number(grid, values + r * k);
        labels_out[r] = static_cast<double>(cell);
        seen.add(cell);
    }
}

// counts is cleared at the start, but rows_out is appended to, so earlier contents stay in front.
// The one-point branch reads lower[0] and upper[0] without looking at from_data, so both must be
// filled.
std::size_t split_and_label(const StridedMatrix& m, const std::vector<std::ptrdiff_t>& columns,
                            const Bounds& bounds, const Grid& grid, double* rows_in,
                            double* labels, std::vector<double>* rows_out, Tally* counts) {
    FirstSeen seen(grid.cells, counts);
    const std::size_t k = columns.size();
    const std::size_t cols = static_cast<std::size_t>(m.cols);
    const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(cols * sizeof(double));
    const bool contiguous_row = m.col_stride == static_cast<std::ptrdiff_t>(sizeof(double));
    // Consecutive rows of a C-order matrix on the same side are copied as
    // one block.
    const bool contiguous = contiguous_row && m.row_stride == row_bytes;
    std::vector<double> v(k);
    std::size_t inside_rows = 0;
    std::ptrdiff_t run_start = 0;
    Side run_side = Side::kNeither;
    // For the inside, inside_rows must already include the n_rows being copied, hence the
    // subtraction. For the outside, the pointer is taken after the resize, which may move the
    // storage; it is good only until the next one.
    auto destination = [&](Side side, std::size_t n_rows) -> double* {
        if (side == Side::kInside) return rows_in + (inside_rows - n_rows) * cols;
        rows_out->resize(rows_out->size() + n_rows * cols);
        return rows_out->data() + rows_out->size() - n_rows * cols;
    };
    // Copies rows run_start..end - 1, so it must be called before run_start and run_side change.
    // If rows 0 to 2 are inside and row 3 is not, flush(3) finds inside_rows = 3 and writes at the
    // start of rows_in.
    auto flush = [&](std::ptrdiff_t end) {
        if (run_side != Side::kNeither && end > run_start) {
            const std::size_t n_rows = static_cast<std::size_t>(end - run_start);
            std::memcpy(destination(run_side, n_rows), m.data + run_start * m.row_stride,
                        n_rows * cols * sizeof(double));
        }
    };
    if (k == 1 && contiguous) {
        // The common case, kept tight: one gridded point, C-order rows.
        const double lo = bounds.lower[0], hi = bounds.upper[0];
        const char* p = m.data + columns[0] * m.col_stride;
        for (std::ptrdiff_t r = 0; r < m.rows; ++r, p += m.row_stride) {
            double x;
            std::memcpy(&x, p, sizeof x);
            const Side side = (lo <= x && x <= hi) ? Side::kInside
                              : (x < lo || x > hi) ? Side::kOutside
                                                   : Side::kNeither;
            if (side != run_side) {
                flush(r);
                run_start = r;
                run_side = side;
            }
            if (side == Side::kInside) {
                const std::int64_t cell = single_point_cell(grid, x);
                labels[inside_rows++] = static_cast<double>(cell);
                seen.add(cell);
            }
        }
        // The last run has no change of side after it to trigger its copy.
        flush(m.rows);
        return inside_rows;
    }
    for (std::ptrdiff_t r = 0; r < m.rows; ++r) {
        const Side side = side_of(m, r, columns, bounds, v.data());
        const bool inside = side == Side::kInside;
        // A row that is neither also ends the run, so it is never swept into a block copy. This
        // has to precede the skip below.
        if (contiguous && side != run_side) {
            flush(r);
            run_start = r;
            run_side = side;
        }
        if (side == Side::kNeither) continue;
        if (inside) {
            const std::int64_t cell =
                k == 1 ? single_point_cell(grid, v[0]) : cell_number(grid, v.data());
            labels[inside_rows++] = static_cast<double>(cell);
            seen.add(cell);
        }
        if (contiguous) continue;
        // Comes after inside_rows was raised for this row, because destination counts back from it
        // by one.
        double* dst = destination(side, 1);
        const char* row = m.data + r * m.row_stride;
        if (contiguous_row) {
            std::memcpy(dst, row, cols * sizeof(double));
        } else {
            for (std::size_t c = 0; c < cols; ++c)
                std::memcpy(dst + c, row + static_cast<std::ptrdiff_t>(c) * m.col_stride,
                            sizeof(double));
        }
    }
    if (contiguous) flush(m.rows);
    return inside_rows;
}

// When a NaN stops the count, out keeps the partial result of the values before it.
bool tally(const char* data, std::size_t n, std::ptrdiff_t stride_bytes, std::int64_t max_key,
           Tally* out) {
    out->keys.clear();
    out->counts.clear();
    // Dense counting for cell numbers; a map for anything else.
    const bool dense = max_key > 0 && static_cast<std::size_t>(max_key) <= 4 * n + 1024;
    std::vector<std::int64_t> slot(dense ? static_cast<std::size_t>(max_key) + 1 : 0, -1);
    std::unordered_map<double, std::size_t> sparse;
    for (std::size_t r = 0; r < n; ++r) {
        double v;
        std::memcpy(&v, data + static_cast<std::ptrdiff_t>(r) * stride_bytes, sizeof v);
        if (std::isnan(v)) return false;
        std::size_t at;
        // The route depends on the value alone, so equal values cannot end up under two keys. Both
        // routes append to the same out, which keeps first-occurrence order across them; 2.5 goes
        // to the map even when dense is set.
        if (dense && v >= 1 && v <= static_cast<double>(max_key) && v == std::floor(v)) {
            std::int64_t& s = slot[static_cast<std::size_t>(v)];
            if (s < 0) {
                s = static_cast<std::int64_t>(out->keys.size());
                out->keys.push_back(v);
                out->counts.push_back(0);
            }
            at = static_cast<std::size_t>(s);
        } else {
            if (v == 0) v = 0.0;  // -0.0 and 0.0 are one key, as they hash equal
            auto found = sparse.find(v);
            if (found == sparse.end()) {
                found = sparse.emplace(v, out->keys.size()).first;
                out->keys.push_back(v);
                out->counts.push_back(0);
            }
            at = found->second;
        }
        ++out->counts[at];
    }
    return true;
}

}  // namespace smote::core
