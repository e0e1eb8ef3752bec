#include "core/kdtree.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace smote::core {
namespace {

// The exponent reaches pow through a volatile read: a compiler may turn
// pow(x, 2.0) with a literal 2.0 into x * x, and glibc's pow(x, 2.0) differs
// from x * x in the last bit for a few doubles, which changes which nodes a
// query prunes on near-ties.
volatile double g_two = 2.0;

constexpr double kInf = std::numeric_limits<double>::infinity();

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
    n_nodes_ = (std::size_t{1} << level_count(rows, leaf_size)) - 1;
    idx_.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) idx_[i] = static_cast<std::int64_t>(i);
    start_.assign(n_nodes_, 0);
    end_.assign(n_nodes_, 0);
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
    std::int64_t* ids = idx_.data() + start;
    std::size_t dim = 0;
    double widest = 0.0;
    for (std::size_t j = 0; j < cols_; ++j) {
        double mx = data_[static_cast<std::size_t>(ids[0]) * cols_ + j], mn = mx;
        for (std::size_t i = 1; i < n; ++i) {
            const double v = data_[static_cast<std::size_t>(ids[i]) * cols_ + j];
            if (v > mx) mx = v;
            if (v < mn) mn = v;
        }
        const double spread = mx - mn;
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

void KdTree::build() { build_from(0, 0, rows_); }

std::vector<std::size_t> KdTree::build_top(std::size_t min_points) {
    std::vector<std::size_t> pending;
    // (node, start, end) still to look at, top down.
    struct Range {
        std::size_t node, start, end;
    };
    std::vector<Range> todo{{0, 0, rows_}};
    while (!todo.empty()) {
        const Range r = todo.back();
        todo.pop_back();
        if (r.end - r.start <= min_points) {
            start_[r.node] = r.start;
            end_[r.node] = r.end;
            pending.push_back(r.node);
            continue;
        }
        if (!split_node(r.node, r.start, r.end)) continue;
        const std::size_t mid = r.start + (r.end - r.start) / 2;
        todo.push_back({2 * r.node + 1, r.start, mid});
        todo.push_back({2 * r.node + 2, mid, r.end});
    }
    return pending;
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
        if (half != 0.0) r += std::pow(half, p_);
    }
    return r;
}

double KdTree::rdist(const double* a, const double* b) const {
    double s = 0.0;
    for (std::size_t j = 0; j < cols_; ++j) {
        const double t = a[j] - b[j];
        s += t * t;
    }
    return s;
}

void KdTree::visit(std::size_t node, const double* pt, double lower_bound, double* dist,
                   std::int64_t* idx, int k) const {
    if (lower_bound > dist[0]) return;  // pruned
    if (leaf_[node]) {
        for (std::size_t i = start_[node]; i < end_[node]; ++i) {
            const std::int64_t row = idx_[i];
            heap_push(dist, idx, k, rdist(pt, data_ + static_cast<std::size_t>(row) * cols_),
                      row);
        }
        return;
    }
    const std::size_t a = 2 * node + 1, b = a + 1;
    const double lb_a = min_rdist(a, pt), lb_b = min_rdist(b, pt);
    if (lb_a <= lb_b) {
        visit(a, pt, lb_a, dist, idx, k);
        visit(b, pt, lb_b, dist, idx, k);
    } else {
        visit(b, pt, lb_b, dist, idx, k);
        visit(a, pt, lb_a, dist, idx, k);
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
    visit(0, pt, min_rdist(0, pt), dist, idx, k);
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

}  // namespace

void find_neighbours(const std::vector<NeighbourTask>& tasks, int k, NeighbourSort sort,
                     unsigned threads) {
    std::vector<KdTree> trees;
    trees.reserve(tasks.size());
    for (const NeighbourTask& t : tasks) trees.emplace_back(t.data, t.rows, t.cols, 30);

    // The top of every tree (one class each) on its own, then all subtrees.
    std::vector<std::vector<std::size_t>> pending(tasks.size());
    parallel_for(threads, tasks.size(),
                 [&](std::size_t c) { pending[c] = trees[c].build_top(kSubtreeRows); });
    struct Piece {
        std::size_t tree, first, count;
    };
    std::vector<Piece> pieces;
    for (std::size_t c = 0; c < tasks.size(); ++c)
        for (std::size_t node : pending[c]) pieces.push_back({c, node, trees[c].node_size(node)});
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.count > b.count; });
    parallel_for(threads, pieces.size(), [&](std::size_t i) {
        trees[pieces[i].tree].build_subtree(pieces[i].first);
    });

    pieces.clear();
    for (std::size_t c = 0; c < tasks.size(); ++c)
        for (std::size_t r = 0; r < tasks[c].rows; r += kQueryRows)
            pieces.push_back({c, r, std::min(kQueryRows, tasks[c].rows - r)});
    const std::size_t width = static_cast<std::size_t>(k) - 1;
    parallel_for(threads, pieces.size(), [&](std::size_t i) {
        const Piece& p = pieces[i];
        const NeighbourTask& t = tasks[p.tree];
        std::int64_t found[kMaxNeighbours];
        for (std::size_t r = p.first; r < p.first + p.count; ++r) {
            if (t.needed && !t.needed->empty() && !(*t.needed)[r]) continue;
            trees[p.tree].query_row(r, k, sort, found);
            std::copy(found + 1, found + k, t.neighbours + r * width);
        }
    });
}

}  // namespace smote::core
