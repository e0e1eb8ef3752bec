// Python-free growing of cells from draws made elsewhere: for each cell,
// its rows, its share of the draws (randint and uniform of imbalanced-
// learn's SMOTE with k_neighbors=k) and optionally a target y and its
// neighbours; out come its new rows, exactly as SMOTE makes them.
//
// Cells are independent: a cell grown alone gives the same rows as within
// many, in any order, on any number of threads. So the draws of all cells
// can be made first, in one place, and the cells grown apart.
#pragma once

#include "kdtree.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace smote::core {

// One cell as the caller hands it. The pointers are the caller's and stay
// valid until the cell is grown; what take() needs to stay put it copies.
struct CellInput {
    const double* rows = nullptr;  // n x d, row-major
    std::size_t n = 0, d = 0;
    const void* draws = nullptr;  // m draws in [0, k * n), int32 or int64
    int draw_bytes = 8;
    std::size_t m = 0;
    const double* steps = nullptr;  // m steps
    const double* y = nullptr;      // n x t, row-major, or null
    std::size_t t = 0;
    // n x k partners, or null: the tree finds them (the k + 1 nearest rows
    // of each row, the first dropped, as imbalanced-learn drops it).
    const std::int64_t* neighbours = nullptr;
};

// What take() found wrong with a cell's values (its shapes are the
// caller's to check): the first fault, in the order of the kinds.
struct Fault {
    enum Kind { kNone, kUntameRows, kDrawOutOfRange, kNeighbourOutOfRange };
    Kind kind = kNone;
    std::size_t at = 0;      // the draw's position, or the neighbour's (row-major)
    std::int64_t value = 0;  // the draw or neighbour there
};

class Growth {
public:
    // 1 <= k and k + 1 <= kMaxNeighbours; every cell n >= k + 1, d >= 1.
    Growth(std::vector<CellInput> cells, int k, NeighbourSort sort);

    // Copies each cell's rows, draws and given neighbours (so that nothing
    // the caller changes meanwhile can move an index or the tree) and
    // checks them: rows tame, draws and neighbours in range.
    void take(unsigned threads);
    const Fault& fault(std::size_t cell) const { return taken_[cell].fault; }

    // After take() found no fault: the neighbours of the drawn base rows of
    // the cells that came without them, then the new rows of cell c into
    // x_out[c] (m x d) and, with a y, y_out[c] (m x t).
    void grow(const std::vector<double*>& x_out, const std::vector<double*>& y_out,
              unsigned threads);

private:
    struct Taken {
        std::vector<double> rows;
        std::vector<std::int64_t> draws, neighbours;
        std::vector<char> needed;  // rows some draw takes as base row
        Fault fault;
    };
    void take_cell(std::size_t c);

    std::vector<CellInput> cells_;
    std::vector<Taken> taken_;
    int k_;
    NeighbourSort sort_;
};

}  // namespace smote::core
