// Python-free making of synthetic rows, as imbalanced-learn's SMOTE makes
// them with k_neighbors=k: for draw t, base row b = s_t / k and partner
// p = its (s_t % k)-th neighbour, the new row is x[b] + u_t * (x[p] - x[b]),
// each operation rounded on its own (this unit is compiled without fused
// multiply-adds). A target y is interpolated with the same b, p and u_t.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smote::core {

// Columns to interpolate: `rows` (row-major, `cols` per row) and `out`,
// where the m new rows go (`cols` per row).
struct Columns {
    const double* rows = nullptr;
    std::size_t cols = 0;
    double* out = nullptr;
};

// `neighbours`: k per row; `draws` and `steps`: m each, every draw in
// [0, k * rows) and every neighbour a row number (the caller checks).
// Draws are read as int32 or int64 according to `draw_bytes` (4 or 8).
// `y`, when not null, is interpolated with the same base rows, partners
// and steps as `x`.
void make_rows(const std::int64_t* neighbours, std::size_t k, const void* draws,
               int draw_bytes, const double* steps, std::size_t m, const Columns& x,
               const Columns* y = nullptr);

// Whether every reading is finite with magnitude below 2^500 and all of
// them sum below 2^1000 in magnitude (summed in order): then no distance,
// difference or sum that scikit-learn, imbalanced-learn or the native
// search forms over these rows overflows, and numpy has nothing to warn
// about. The native rows are proven the same as theirs only there.
bool tame(const double* v, std::size_t n);

}  // namespace smote::core
