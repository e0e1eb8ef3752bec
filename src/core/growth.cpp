/*
 * Grows synthetic rows for many independent cells in two phases. take() copies and checks each
 * cell's rows, draws and given neighbours, leaving the first fault it meets in that cell's entry.
 * grow() then searches neighbours for the cells that came without them and writes the new rows
 * into the caller's buffers. It reads the steps and y straight from the caller's memory, so those
 * must stay valid until it returns. It ends by emptying the copies, so another grow() needs a
 * fresh take().
 */
#include "growth.hpp"

#include "parallel.hpp"
#include "synthesis.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace smote::core {

// cells_ is declared before taken_, so taken_ can be sized from it once the move is done.
Growth::Growth(std::vector<CellInput> cells, int k, NeighbourSort sort)
    : cells_(std::move(cells)), taken_(cells_.size()), k_(k), sort_(sort) {
    // The query's heap lives on the stack: a larger k would overrun it.
    if (k < 1 || k + 1 > kMaxNeighbours) throw std::invalid_argument("k out of range");
    for (const CellInput& c : cells_)
        if (c.n < static_cast<std::size_t>(k) + 1 || c.d < 1)
            throw std::invalid_argument("a cell smaller than k + 1 rows");
}

// Cells run in parallel without locks because each call writes only taken_[c].
void Growth::take_cell(std::size_t c) {
    const CellInput& in = cells_[c];
    Taken& out = taken_[c];
    out.rows.assign(in.rows, in.rows + in.n * in.d);
    if (!tame(out.rows.data(), out.rows.size())) {
        out.fault.kind = Fault::kUntameRows;
        return;
    }
    const auto k = static_cast<std::int64_t>(k_);
    // A draw encodes a base row as v / k, so the range is k * n: with k = 5 and n = 100, draw 237
    // passes (below 500) and marks row 47 as needed.
    const auto high = k * static_cast<std::int64_t>(in.n);
    out.draws.resize(in.m);
    out.needed.assign(in.n, 0);
    for (std::size_t t = 0; t < in.m; ++t) {
        std::int64_t v;
        if (in.draw_bytes == 4) {
            std::int32_t w;
            std::memcpy(&w, static_cast<const char*>(in.draws) + 4 * t, 4);
            v = w;
        } else {
            std::memcpy(&v, static_cast<const char*>(in.draws) + 8 * t, 8);
        }
        if (v < 0 || v >= high) {
            out.fault = {Fault::kDrawOutOfRange, t, v};
            return;
        }
        // Both widths are stored as 64-bit, which is why grow() passes a draw size of 8 whatever
        // draw_bytes was.
        out.draws[t] = v;
        out.needed[static_cast<std::size_t>(v / k)] = 1;
    }
    if (in.neighbours) {
        const std::size_t count = in.n * static_cast<std::size_t>(k_);
        out.neighbours.assign(in.neighbours, in.neighbours + count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t v = out.neighbours[i];
            if (v < 0 || v >= static_cast<std::int64_t>(in.n)) {
                out.fault = {Fault::kNeighbourOutOfRange, i, v};
                return;
            }
        }
    }
}

void Growth::take(unsigned threads) {
    parallel_for(threads, cells_.size(), [&](std::size_t c) { take_cell(c); });
}

void Growth::grow(const std::vector<double*>& x_out, const std::vector<double*>& y_out,
                  unsigned threads) {
    const auto k = static_cast<std::size_t>(k_);
    std::vector<NeighbourTask> tasks;
    for (std::size_t c = 0; c < cells_.size(); ++c) {
        const CellInput& in = cells_[c];
        Taken& t = taken_[c];
        if (in.neighbours || in.m == 0) continue;  // given, or none needed
        t.neighbours.resize(in.n * k);
        NeighbourTask task;
        // The task borrows pointers into taken_, which keeps its size and its buffers throughout
        // the search.
        task.data = t.rows.data();
        task.rows = in.n;
        task.cols = in.d;
        task.neighbours = t.neighbours.data();
        task.needed = &t.needed;
        tasks.push_back(task);
    }
    // One more than k is asked for because the search drops the first column, leaving the k per
    // row allocated above.
    find_neighbours(tasks, k_ + 1, sort_, threads);
    // Each new row depends on its own draw and step alone: a cell's rows are
    // made in pieces, so that one large cell still fills the threads.
    constexpr std::size_t kPieceRows = std::size_t{1} << 14;
    struct Piece {
        std::size_t cell, first, count;
    };
    std::vector<Piece> pieces;
    // A cell with m = 40000 gives pieces of 16384, 16384 and 7232 rows; one with m = 0 gives none.
    for (std::size_t c = 0; c < cells_.size(); ++c)
        for (std::size_t r = 0; r < cells_[c].m; r += kPieceRows)
            pieces.push_back({c, r, std::min(kPieceRows, cells_[c].m - r)});
    parallel_for(threads, pieces.size(), [&](std::size_t i) {
        const Piece& p = pieces[i];
        const CellInput& in = cells_[p.cell];
        const Taken& t = taken_[p.cell];
        // The output is offset by the piece's first row, so pieces of one cell write disjoint
        // ranges.
        const Columns x{t.rows.data(), in.d, x_out[p.cell] + p.first * in.d};
        const Columns y{in.y, in.t, in.y ? y_out[p.cell] + p.first * in.t : nullptr};
        make_rows(t.neighbours.data(), k, t.draws.data() + p.first, 8, in.steps + p.first,
                  p.count, x, in.y ? &y : nullptr);
    });
    for (Taken& t : taken_) {  // the copies are done with
        t.rows = {};
        t.draws = {};
        t.neighbours = {};
        t.needed = {};
    }
}

}  // namespace smote::core
