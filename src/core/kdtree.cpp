#include "kdtree.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace smote::core {
namespace {

// The exponent reaches pow through a volatile read: a compiler may turn
// pow(x, 2.0) with a literal 2.0 into x * x, and glibc's pow(x, 2.0) differs
// from x * x in the last bit for a few doubles, which changes which nodes a
// query prunes on near-ties.
volatile double g_two = 2.0;

constexpr double kInf = std::numeric_limits<double>::infinity();

// pow(h, 2.0) as libm computes it. glibc's pow is within 0.54 ULP of the
// exact value (its own error analysis; earlier glibc rounded correctly),
// while h * h is the exact square correctly rounded. So where the exact
// square lies closer than 0.45 ULP to h * h, pow cannot return anything
// but h * h; elsewhere (about one square in ten) pow itself is called. The
// rounding error of h * h comes exactly from Dekker's product (no FMA).
// Other C libraries give no such bound and always call pow.
double square_as_pow(double h, double two) {
#if defined(__GLIBC__)
    const double p = h * h;
    // Normal and far from overflow and underflow, so the split is exact.
    if (p > 0x1p-900 && p < 0x1p+900) {
        const double c = 134217729.0 * h;  // 2^27 + 1
        const double hi = c - (c - h);
        const double lo = h - hi;
        const double err = ((hi * hi - p) + 2.0 * hi * lo) + lo * lo;
        std::uint64_t bits;
        std::memcpy(&bits, &p, sizeof bits);
        const std::uint64_t ulp_bits = (bits & 0x7ff0000000000000ULL) - (52ULL << 52);
        double ulp;
        std::memcpy(&ulp, &ulp_bits, sizeof ulp);
        if (std::fabs(err) < 0.45 * ulp) return p;
    }
#endif
    return std::pow(h, two);
}

// Asks for the cache lines of a row that is read soon: the rows of a node
// lie scattered over the data, and each read would wait on memory.
inline void prefetch_row(const double* row, std::size_t cols) {
#if defined(__GNUC__) || defined(__clang__)
    const char* at = reinterpret_cast<const char*>(row);
    const std::size_t bytes = cols * sizeof(double);
    for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(at + o);
    __builtin_prefetch(at + bytes - 1);
#else
    (void)row;
    (void)cols;
#endif
}

// Rows ahead of the one read that prefetch_row asks for.
constexpr std::size_t kAhead = 16;

// Distances of a leaf's rows kept on the stack (leaves hold at most
// 2 * leaf_size rows; larger ones spill to the heap).
constexpr std::size_t kLeafScratch = 128;

// (value in the split dimension, row number): a strict total order, so the
// median row is the same whatever the arrangement; the arrangement of the
// rest comes from the standard library's nth_element, as in scikit-learn.
struct SplitOrder {
    const double* data;
    std::size_t cols, dim;
    bool operator()(std::int64_t a, std::int64_t b) const {
        const double va = data[static_cast<std::size_t>(a) * cols + dim];
        const double vb = data[static_cast<std::size_t>(b) * cols + dim];
        return va == vb ? a < b : va < vb;
    }
};

// Fixed-size max-heap of (distance, row): a row enters only when strictly
// nearer than the current k-th, replacing the root.
void heap_push(double* dist, std::int64_t* idx, int size, double val, std::int64_t row) {
    if (val >= dist[0]) return;
    int cur = 0;
    for (;;) {
        const int left = 2 * cur + 1, right = left + 1;
        int swap;
        if (left >= size) {
            break;
        } else if (right >= size) {
            if (dist[left] > val)
                swap = left;
            else
                break;
        } else if (dist[left] >= dist[right]) {
            if (val < dist[left])
                swap = left;
            else
                break;
        } else {
            if (val < dist[right])
                swap = right;
            else
                break;
        }
        dist[cur] = dist[swap];
        idx[cur] = idx[swap];
        cur = swap;
    }
    dist[cur] = val;
    idx[cur] = row;
}

void swap_pair(double* dist, std::int64_t* idx, int a, int b) {
    std::swap(dist[a], dist[b]);
    std::swap(idx[a], idx[b]);
}

// scikit-learn up to 1.8: median of three moved to the end, Lomuto
// partition on "<", then both sides; not stable.
void quicksort_pairs(double* dist, std::int64_t* idx, int size) {
    if (size <= 1) return;
    if (size == 2) {
        if (dist[0] > dist[1]) swap_pair(dist, idx, 0, 1);
        return;
    }
    if (size == 3) {
        if (dist[0] > dist[1]) swap_pair(dist, idx, 0, 1);
        if (dist[1] > dist[2]) {
            swap_pair(dist, idx, 1, 2);
            if (dist[0] > dist[1]) swap_pair(dist, idx, 0, 1);
        }
        return;
    }
    const int mid = size / 2;
    if (dist[0] > dist[size - 1]) swap_pair(dist, idx, 0, size - 1);
    if (dist[size - 1] > dist[mid]) {
        swap_pair(dist, idx, size - 1, mid);
        if (dist[0] > dist[size - 1]) swap_pair(dist, idx, 0, size - 1);
    }
    const double pivot = dist[size - 1];
    int store = 0;
    for (int i = 0; i < size - 1; ++i) {
        if (dist[i] < pivot) {
            swap_pair(dist, idx, i, store);
            ++store;
        }
    }
    swap_pair(dist, idx, store, size - 1);
    if (store > 1) quicksort_pairs(dist, idx, store);
    if (store + 2 < size) quicksort_pairs(dist + store + 1, idx + store + 1, size - store - 1);
}

// scikit-learn 1.9 for k <= 15: insertion sort on ">", stable.
void insertion_sort_pairs(double* dist, std::int64_t* idx, int size) {
    for (int i = 1; i < size; ++i) {
        const double v = dist[i];
        const std::int64_t r = idx[i];
        int j = i;
        while (j > 0 && dist[j - 1] > v) {
            dist[j] = dist[j - 1];
            idx[j] = idx[j - 1];
            --j;
        }
        dist[j] = v;
        idx[j] = r;
    }
}

// 1 + floor(log2(max(1, (rows - 1) / leaf_size))), as scikit-learn sizes
// the tree: leaves then hold between leaf_size and 2 * leaf_size rows.
std::size_t level_count(std::size_t rows, std::size_t leaf_size) {
    const double ratio =
        std::fmax(1.0, static_cast<double>(rows - 1) / static_cast<double>(leaf_size));
    return static_cast<std::size_t>(std::log2(ratio) + 1.0);
}

}  // namespace

KdTree::KdTree(const double* data, std::size_t rows, std::size_t cols, std::size_t leaf_size)
    : data_(data), rows_(rows), cols_(cols), leaf_size_(leaf_size), p_(g_two) {
    // |sum of h * h - sum of pow(h, 2)|, each summed in column order: at
    // most 2 (cols - 1) roundings of 2^-53 on either sum plus the 0.54 ULP
    // of glibc's pow per term, about (2 cols + 3) 2^-53 of the sum; taken
    // four times over. Only glibc documents the bound on pow that this needs.
#if defined(__GLIBC__)
    approximate_bounds_ = true;
#endif
    bound_slack_ = static_cast<double>(cols + 2) * 0x1p-50;
    n_nodes_ = (std::size_t{1} << level_count(rows, leaf_size)) - 1;
    idx_.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) idx_[i] = static_cast<std::int64_t>(i);
    start_.assign(n_nodes_, 0);
    end_.assign(n_nodes_, 0);
    end_[0] = rows;
    leaf_.assign(n_nodes_, 0);
    lower_.assign(n_nodes_ * cols, 0.0);
    upper_.assign(n_nodes_ * cols, 0.0);
}

void KdTree::init_node(std::size_t node, std::size_t start, std::size_t end) {
    double* lo = &lower_[node * cols_];
    double* hi = &upper_[node * cols_];
    for (std::size_t j = 0; j < cols_; ++j) {
        lo[j] = kInf;
        hi[j] = -kInf;
    }
    // The input holds no NaN, so plain comparisons give fmin/fmax; the sign
    // of a zero bound cannot reach a distance (x + |x| washes it out).
    for (std::size_t i = start; i < end; ++i) {
        if (i + kAhead < end)
            prefetch_row(data_ + static_cast<std::size_t>(idx_[i + kAhead]) * cols_, cols_);
        const double* row = data_ + static_cast<std::size_t>(idx_[i]) * cols_;
        for (std::size_t j = 0; j < cols_; ++j) {
            if (row[j] < lo[j]) lo[j] = row[j];
            if (row[j] > hi[j]) hi[j] = row[j];
        }
    }
    start_[node] = start;
    end_[node] = end;
}

bool KdTree::split_node(std::size_t node, std::size_t start, std::size_t end) {
    init_node(node, start, end);
    const std::size_t n = end - start;
    if (2 * node + 1 >= n_nodes_ || n < 2) {
        leaf_[node] = 1;
        return false;
    }
    // The dimension of the widest spread; the first one on equal spreads.
    // The spread is the largest minus the smallest value of the node's rows,
    // which are its bounds, just found: a second pass over the rows (as
    // scikit-learn makes) would find the same values.
    std::int64_t* ids = idx_.data() + start;
    const double* lo = &lower_[node * cols_];
    const double* hi = &upper_[node * cols_];
    std::size_t dim = 0;
    double widest = 0.0;
    for (std::size_t j = 0; j < cols_; ++j) {
        const double spread = hi[j] - lo[j];
        if (spread > widest) {
            widest = spread;
            dim = j;
        }
    }
    std::nth_element(ids, ids + n / 2, ids + n, SplitOrder{data_, cols_, dim});
    return true;
}

void KdTree::build_from(std::size_t node, std::size_t start, std::size_t end) {
    if (!split_node(node, start, end)) return;
    const std::size_t mid = start + (end - start) / 2;
    build_from(2 * node + 1, start, mid);
    build_from(2 * node + 2, mid, end);
}

void KdTree::build() {
    build_from(0, 0, rows_);
    order_rows();
}

bool KdTree::split(std::size_t node) {
    const std::size_t start = start_[node], end = end_[node];
    if (!split_node(node, start, end)) return false;
    const std::size_t mid = start + (end - start) / 2;
    start_[2 * node + 1] = start;
    end_[2 * node + 1] = mid;
    start_[2 * node + 2] = mid;
    end_[2 * node + 2] = end;
    return true;
}

void KdTree::build_subtree(std::size_t node) { build_from(node, start_[node], end_[node]); }

double KdTree::min_rdist(std::size_t node, const double* pt) const {
    const double* lo = &lower_[node * cols_];
    const double* hi = &upper_[node * cols_];
    double r = 0.0;
    for (std::size_t j = 0; j < cols_; ++j) {
        const double d_lo = lo[j] - pt[j];
        const double d_hi = pt[j] - hi[j];
        const double d = (d_lo + std::fabs(d_lo)) + (d_hi + std::fabs(d_hi));
        const double half = 0.5 * d;
        // pow(0, 2) is 0 and r + 0 is r: skipping the call changes no bit.
        if (half != 0.0) r += square_as_pow(half, p_);
    }
    return r;
}

void KdTree::order_rows() {
    ordered_.resize(rows_ * cols_);
    for (std::size_t node = 0; node < n_nodes_; ++node) {
        if (!leaf_[node]) continue;
        const std::size_t start = start_[node], n = end_[node] - start;
        double* block = ordered_.data() + start * cols_;
        for (std::size_t p = 0; p < n; ++p) {
            // The next leaf's rows follow this one's: look past its end.
            if (start + p + kAhead < rows_)
                prefetch_row(data_ +
                                 static_cast<std::size_t>(idx_[start + p + kAhead]) * cols_,
                             cols_);
            const double* row = data_ + static_cast<std::size_t>(idx_[start + p]) * cols_;
            for (std::size_t j = 0; j < cols_; ++j) block[j * n + p] = row[j];
        }
    }
}

// The lower bound of a node as the query compares it. Only comparisons of
// lower bounds with each other and with the k-th distance decide anything,
// so the bound is first taken as the sum of h * h, which lies within
// `slack` of the sum of pow(h, 2) that scikit-learn compares; the exact sum
// is made only when a comparison falls within that slack.
struct KdTree::LowerBound {
    double approx = 0.0, slack = 0.0;
    std::size_t node = 0;
    bool has_exact = false;
    double exact = 0.0;
    // No row under the node can enter a heap whose k-th distance is `kth`:
    // `approx` is at most every such row's distance (kdtree.hpp, "Ties").
    bool closed(double kth) const { return approx >= kth; }
};

KdTree::LowerBound KdTree::lower_bound(std::size_t node, const double* pt) const {
    LowerBound b;
    b.node = node;
    const double* lo = &lower_[node * cols_];
    const double* hi = &upper_[node * cols_];
    double r = 0.0;
    bool tiny = false;
    for (std::size_t j = 0; j < cols_; ++j) {
        const double d_lo = lo[j] - pt[j];
        const double d_hi = pt[j] - hi[j];
        const double half = 0.5 * ((d_lo + std::fabs(d_lo)) + (d_hi + std::fabs(d_hi)));
        tiny |= half != 0.0 && half < 0x1p-480;
        r += half * half;
    }
    b.approx = r;
    if (!approximate_bounds_ || tiny) {
        b.slack = kInf;  // every comparison takes the exact sum
    } else if (r == 0.0) {
        b.has_exact = true;  // every term was zero: so is every pow
    } else {
        b.slack = bound_slack_ * r;
    }
    return b;
}

double KdTree::exact(LowerBound& b, const double* pt) const {
    if (!b.has_exact) {
        b.exact = min_rdist(b.node, pt);
        b.has_exact = true;
    }
    return b.exact;
}

bool KdTree::pruned(LowerBound& b, const double* pt, double kth) const {
    if (b.has_exact) return b.exact > kth;
    if (b.approx - b.slack > kth) return true;
    if (b.approx + b.slack <= kth) return false;
    return exact(b, pt) > kth;
}

// exact(a) <= exact(b)
bool KdTree::not_farther(LowerBound& a, LowerBound& b, const double* pt) const {
    if (!a.has_exact || !b.has_exact) {
        const double a_hi = a.has_exact ? a.exact : a.approx + a.slack;
        const double a_lo = a.has_exact ? a.exact : a.approx - a.slack;
        const double b_hi = b.has_exact ? b.exact : b.approx + b.slack;
        const double b_lo = b.has_exact ? b.exact : b.approx - b.slack;
        if (a_hi < b_lo) return true;
        if (a_lo > b_hi) return false;
    }
    return exact(a, pt) <= exact(b, pt);
}

void KdTree::visit(LowerBound& here, const double* pt, double* dist, std::int64_t* idx,
                   int k) const {
    const std::size_t node = here.node;
    if (here.closed(dist[0]) || pruned(here, pt, dist[0])) return;
    if (leaf_[node]) {
        // All distances of the leaf first, then the pushes in leaf order.
        // Each distance is summed over the columns in order, as scikit-learn
        // sums it; four rows at a time only interleave independent sums.
        const std::size_t start = start_[node], n = end_[node] - start;
        const double* block = ordered_.data() + start * cols_;  // column-major
        double local[kLeafScratch];
        std::vector<double> spill;
        double* sums = local;
        if (n > kLeafScratch) {
            spill.resize(n);
            sums = spill.data();
        }
        std::size_t p = 0;
        for (; p + 4 <= n; p += 4) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            const double* c = block + p;
            for (std::size_t j = 0; j < cols_; ++j, c += n) {
                const double q = pt[j];
                const double t0 = q - c[0], t1 = q - c[1], t2 = q - c[2], t3 = q - c[3];
                s0 += t0 * t0;
                s1 += t1 * t1;
                s2 += t2 * t2;
                s3 += t3 * t3;
            }
            sums[p] = s0;
            sums[p + 1] = s1;
            sums[p + 2] = s2;
            sums[p + 3] = s3;
        }
        for (; p < n; ++p) {
            double s0 = 0.0;
            const double* c = block + p;
            for (std::size_t j = 0; j < cols_; ++j, c += n) {
                const double t0 = pt[j] - c[0];
                s0 += t0 * t0;
            }
            sums[p] = s0;
        }
        const std::int64_t* ids = idx_.data() + start;
        for (p = 0; p < n; ++p) heap_push(dist, idx, k, sums[p], ids[p]);
        return;
    }
    LowerBound a = lower_bound(2 * node + 1, pt), b = lower_bound(2 * node + 2, pt);
    // A closed child stays closed (the k-th distance only falls), so its
    // visit changes nothing wherever it stands in the order: leave it out.
    const bool a_closed = a.closed(dist[0]), b_closed = b.closed(dist[0]);
    if (a_closed || b_closed) {
        if (!a_closed) visit(a, pt, dist, idx, k);
        if (!b_closed) visit(b, pt, dist, idx, k);
        return;
    }
    if (not_farther(a, b, pt)) {
        visit(a, pt, dist, idx, k);
        visit(b, pt, dist, idx, k);
    } else {
        visit(b, pt, dist, idx, k);
        visit(a, pt, dist, idx, k);
    }
}

void KdTree::query_row(std::size_t row, int k, NeighbourSort sort, std::int64_t* out) const {
    double dist[kMaxNeighbours];
    std::int64_t idx[kMaxNeighbours];
    for (int i = 0; i < k; ++i) {
        dist[i] = kInf;
        idx[i] = 0;
    }
    const double* pt = data_ + row * cols_;
    LowerBound root = lower_bound(0, pt);
    visit(root, pt, dist, idx, k);
    if (sort == NeighbourSort::kQuicksort)
        quicksort_pairs(dist, idx, k);
    else
        insertion_sort_pairs(dist, idx, k);
    for (int i = 0; i < k; ++i) out[i] = idx[i];
}

namespace {

// Subtrees of at most this many rows are built as one piece of work.
constexpr std::size_t kSubtreeRows = 1 << 14;
// Rows per piece of query work.
constexpr std::size_t kQueryRows = 256;

// Row numbers as the search of repeated rows keeps them: four bytes each,
// as no cell comes near 2^32 rows (a larger one is searched row by row).
using RowNumber = std::uint32_t;
constexpr RowNumber kNone = ~RowNumber{0};

bool wanted(const NeighbourTask& t, std::size_t r) {
    return !t.needed || t.needed->empty() || (*t.needed)[r];
}

// For each row of a task whose neighbours are wanted, the first such row
// with the same values, bit for bit (the row itself when it is the first);
// kNone for the other rows; nothing for a task of 2^32 - 1 rows or more.
// Open addressing over at least twice the rows.
std::vector<RowNumber> first_copies(const NeighbourTask& t) {
    if (t.rows >= kNone) return {};
    std::vector<RowNumber> first(t.rows, kNone);
    std::size_t size = 2;
    while (size < 2 * t.rows) size *= 2;
    std::vector<RowNumber> table(size, kNone);
    const std::size_t bytes = t.cols * sizeof(double);
    for (std::size_t r = 0; r < t.rows; ++r) {
        if (!wanted(t, r)) continue;
        const double* row = t.data + r * t.cols;
        std::uint64_t h = 0x9e3779b97f4a7c15ULL;
        for (std::size_t j = 0; j < t.cols; ++j) {
            std::uint64_t bits;
            std::memcpy(&bits, row + j, sizeof bits);
            h = (h ^ bits) * 0xbf58476d1ce4e5b9ULL;
            h ^= h >> 31;
        }
        for (std::size_t slot = h & (size - 1);; slot = (slot + 1) & (size - 1)) {
            const RowNumber s = table[slot];
            if (s == kNone) {
                table[slot] = first[r] = static_cast<RowNumber>(r);
                break;
            }
            if (std::memcmp(t.data + std::size_t{s} * t.cols, row, bytes) == 0) {
                first[r] = s;
                break;
            }
        }
    }
    return first;
}

}  // namespace

void find_neighbours(const std::vector<NeighbourTask>& tasks, int k, NeighbourSort sort,
                     unsigned threads) {
    // The query reads a row's values only, so rows with the same values
    // have the same neighbours: of the wanted rows, only the first with
    // each set of values is searched, and the others copy its neighbours.
    // Found before the trees take their memory.
    std::vector<std::vector<RowNumber>> first(tasks.size());
    std::vector<std::size_t> order(tasks.size());
    for (std::size_t c = 0; c < tasks.size(); ++c) order[c] = c;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return tasks[a].rows > tasks[b].rows; });
    parallel_for(threads, tasks.size(),
                 [&](std::size_t i) { first[order[i]] = first_copies(tasks[order[i]]); });

    std::vector<KdTree> trees;
    trees.reserve(tasks.size());
    for (const NeighbourTask& t : tasks) trees.emplace_back(t.data, t.rows, t.cols, 30);

    // The nodes of more than kSubtreeRows rows level by level, each level's
    // nodes of all trees at once (largest first), then the subtrees below
    // them. Each node holds rows of its own, so no order of the work can
    // change the trees.
    struct Piece {
        std::size_t tree, first, count;
    };
    std::vector<Piece> level, pieces;
    for (std::size_t c = 0; c < tasks.size(); ++c)
        (tasks[c].rows > kSubtreeRows ? level : pieces).push_back({c, 0, tasks[c].rows});
    const auto larger = [](const Piece& a, const Piece& b) { return a.count > b.count; };
    while (!level.empty()) {
        std::sort(level.begin(), level.end(), larger);
        std::vector<char> was_split(level.size(), 0);
        parallel_for(threads, level.size(), [&](std::size_t i) {
            was_split[i] = trees[level[i].tree].split(level[i].first);
        });
        std::vector<Piece> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            if (!was_split[i]) continue;
            for (std::size_t child = 2 * level[i].first + 1; child <= 2 * level[i].first + 2;
                 ++child) {
                const Piece p{level[i].tree, child, trees[level[i].tree].node_size(child)};
                (p.count > kSubtreeRows ? next : pieces).push_back(p);
            }
        }
        level.swap(next);
    }
    std::sort(pieces.begin(), pieces.end(), larger);
    parallel_for(threads, pieces.size(),
                 [&](std::size_t i) { trees[pieces[i].tree].build_subtree(pieces[i].first); });
    parallel_for(threads, trees.size(), [&](std::size_t c) { trees[c].order_rows(); });

    pieces.clear();
    for (std::size_t c = 0; c < tasks.size(); ++c)
        for (std::size_t r = 0; r < tasks[c].rows; r += kQueryRows)
            pieces.push_back({c, r, std::min(kQueryRows, tasks[c].rows - r)});
    const std::size_t width = static_cast<std::size_t>(k) - 1;
    parallel_for(threads, pieces.size(), [&](std::size_t i) {
        const Piece& p = pieces[i];
        const std::vector<RowNumber>& from = first[p.tree];
        std::int64_t found[kMaxNeighbours];
        for (std::size_t r = p.first; r < p.first + p.count; ++r) {
            if (from.empty() ? !wanted(tasks[p.tree], r) : from[r] != r) continue;
            trees[p.tree].query_row(r, k, sort, found);
            std::copy(found + 1, found + k, tasks[p.tree].neighbours + r * width);
        }
    });
    parallel_for(threads, pieces.size(), [&](std::size_t i) {
        const Piece& p = pieces[i];
        const std::vector<RowNumber>& from = first[p.tree];
        std::int64_t* neighbours = tasks[p.tree].neighbours;
        if (from.empty()) return;
        for (std::size_t r = p.first; r < p.first + p.count; ++r)
            if (from[r] != r && from[r] != kNone)
                std::copy_n(neighbours + from[r] * width, width, neighbours + r * width);
    });
}

}  // namespace smote::core
