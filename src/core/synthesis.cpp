/*
 * Makes each new row as a point between a base row and one of its neighbours. make_rows chooses
 * the integer type of the draws once, make_rows_from decodes every draw, and interpolate does the
 * arithmetic, first for x and then with the same pair and step for y. tame stands apart: it judges
 * the magnitudes of an array.
 */
#include "synthesis.hpp"

#include <cmath>

namespace smote::core {

namespace {

void interpolate(const Columns& c, std::size_t base, std::size_t partner, double u,
                 std::size_t t) {
    const double* a = c.rows + base * c.cols;
    const double* b = c.rows + partner * c.cols;
    double* o = c.out + t * c.cols;
    for (std::size_t j = 0; j < c.cols; ++j) {
        const double diff = b[j] - a[j];
        const double step = u * diff;
        o[j] = a[j] + step;
    }
}

template <class Draw>
void make_rows_from(const std::int64_t* neighbours, std::size_t k, const Draw* draws,
                    const double* steps, std::size_t m, const Columns& x, const Columns* y) {
    const auto width = static_cast<std::int64_t>(k);
    for (std::size_t t = 0; t < m; ++t) {
        const std::int64_t s = static_cast<std::int64_t>(draws[t]);
        // With k = 5, draw 13 gives base 2 and col 3, and so the partner stored at neighbours[13].
        const std::int64_t base = s / width, col = s % width;
        const auto partner = static_cast<std::size_t>(neighbours[base * width + col]);
        interpolate(x, static_cast<std::size_t>(base), partner, steps[t], t);
        if (y) interpolate(*y, static_cast<std::size_t>(base), partner, steps[t], t);
    }
}

}  // namespace

void make_rows(const std::int64_t* neighbours, std::size_t k, const void* draws,
               int draw_bytes, const double* steps, std::size_t m, const Columns& x,
               const Columns* y) {
    if (draw_bytes == 4)
        make_rows_from(neighbours, k, static_cast<const std::int32_t*>(draws), steps, m, x, y);
    else
        make_rows_from(neighbours, k, static_cast<const std::int64_t*>(draws), steps, m, x, y);
}

bool tame(const double* v, std::size_t n) {
    const double largest = std::ldexp(1.0, 500), total_limit = std::ldexp(1.0, 1000);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(v[i]);
        // Negated because a comparison with NaN is false: testing a >= largest instead would let
        // NaN through.
        if (!(a < largest)) return false;  // NaN and infinity included
        total += a;
    }
    return total < total_limit;
}

}  // namespace smote::core
