// Python-free making of synthetic rows, as imbalanced-learn's SMOTE makes
// them: for draw t, base row r = s_t / 5 and neighbour n = its (s_t % 5)-th
// neighbour, the new row is x[r] + u_t * (x[n] - x[r]), each operation
// rounded on its own (this unit is compiled without fused multiply-adds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace smote::core {

// `rows`: the class's rows (row-major, `cols` per row); `neighbours`: 5 per
// row; `draws` and `steps`: m each; `out`: m rows of `cols`. Draws are
// read as int32 or int64 according to `draw_bytes` (4 or 8).
void make_rows(const double* rows, std::size_t cols, const std::int64_t* neighbours,
               const void* draws, int draw_bytes, const double* steps, std::size_t m,
               double* out);

}  // namespace smote::core
