// Python-free nearest-neighbour search that gives exactly the neighbours,
// in exactly the order, that scikit-learn's KDTree (Euclidean metric) gives
// for a k-neighbour query of the rows it was built on.
//
// Equal distances are common in plant data (repeated readings, whole
// numbers), and which of two equally distant rows comes first changes the
// synthetic rows. No simple rule (such as distance, then row number)
// reproduces that order: it falls out of the tree's layout, the order in
// which leaves are visited, the k-heap and the final sort. So the tree is
// built and searched step by step as scikit-learn does it: the same split
// dimension and median partition (std::nth_element with a (value, row)
// comparison), the same node bounds, the same lower bounds with libm's pow,
// the same depth-first visit, the same strict k-heap and the final sort of
// the installed scikit-learn version.
//
// Ties: scikit-learn skips a node only when its lower bound exceeds the
// heap's k-th distance. Where a row is repeated more than k times, or many
// rows lie at the k-th distance, that distance equals the bound of every
// node holding them, and the search visits all of them for nothing: each
// query of a cell of one repeated point reads the whole cell. So a node is
// also closed, and skipped, when its bound `approx` (the sum over the
// columns, in order, of h * h for the node's gap h) is at least the k-th
// distance; that leaves every neighbour and its place in the heap as they
// are:
//  - `approx` is at most the distance of every row x under the node: in
//    column j the gap is fl(lo - q) when q < lo, fl(q - hi) when q > hi,
//    0 otherwise (exactly, with tame values), and |fl(q - x_j)| is at least
//    that gap, as rounding is monotone. Rounded squares keep that order,
//    and so do rounded sums of larger terms taken in the same order.
//  - The heap takes a row only when strictly nearer than its k-th, so no
//    row under a closed node enters it: visiting the node would change
//    nothing, the k-th distance included.
//  - The k-th distance only falls: a child closed before its sibling's
//    visit is closed after it too, so the order of the two needs no exact
//    bound then.
// scikit-learn's own bound (with pow) is not used for this rule: pow may
// exceed h * h in the last bit, and a row on the node's face could then lie
// nearer than that bound.
//
// Repeated rows: a query reads nothing of its row but the values, so rows
// with the same values (bit for bit) get the same neighbours in the same
// order. find_neighbours searches the first of them and copies the result.
//
// Floating point: this unit must be compiled without contraction into fused
// multiply-adds and without fast-math, so that every sum and product is
// rounded as in scikit-learn's own build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace smote::core {

// How the k neighbours of a row are put in order once found.
enum class NeighbourSort {
    kQuicksort,  // scikit-learn up to 1.8: recursive median-of-three quicksort
    kInsertion,  // scikit-learn 1.9: insertion sort (k <= 15)
};

constexpr int kMaxNeighbours = 15;

// The arrangement of rows within a node comes from the C++ library's
// nth_element, compiled into scikit-learn's build and into ours. Only on
// Linux do both use libstdc++ (whose algorithm is the same across its
// versions), and only there has the result been compared: elsewhere the
// tree is still built and searched, but its tie order is not known to be
// scikit-learn's.
#if defined(__linux__) && defined(__GLIBCXX__)
constexpr bool kOrderVerified = true;
#else
constexpr bool kOrderVerified = false;
#endif

class KdTree {
public:
    // `data`: rows x cols, row-major and contiguous; must outlive the tree.
    // Allocates the tree (std::bad_alloc when it cannot); build() fills it.
    KdTree(const double* data, std::size_t rows, std::size_t cols, std::size_t leaf_size);

    // Builds the whole tree on this thread.
    void build();
    // Or piece by piece, each node once its rows are known (the root's from
    // the start, a child's once its parent is split), in any order and on
    // any thread: split() one node, true when it was split (and not made a
    // leaf); build_subtree() a node and all below it.
    bool split(std::size_t node);
    void build_subtree(std::size_t node);
    // After the build: a copy of the rows in leaf order, for the query.
    // Leaves are known only then; build() calls it itself.
    void order_rows();
    std::size_t node_size(std::size_t node) const { return end_[node] - start_[node]; }

    // The k (1 <= k <= kMaxNeighbours, k <= rows) nearest rows of fitted row
    // `row`, nearest first, as KDTree.query(X, k) returns them for that row.
    void query_row(std::size_t row, int k, NeighbourSort sort, std::int64_t* out) const;

    std::size_t rows() const { return rows_; }

private:
    void init_node(std::size_t node, std::size_t start, std::size_t end);
    // Bounds of `node`, then either a leaf or the split; true when split.
    bool split_node(std::size_t node, std::size_t start, std::size_t end);
    void build_from(std::size_t node, std::size_t start, std::size_t end);
    struct LowerBound;
    double min_rdist(std::size_t node, const double* pt) const;
    LowerBound lower_bound(std::size_t node, const double* pt) const;
    double exact(LowerBound& b, const double* pt) const;
    bool pruned(LowerBound& b, const double* pt, double kth) const;
    bool not_farther(LowerBound& a, LowerBound& b, const double* pt) const;
    void visit(LowerBound& here, const double* pt, double* dist, std::int64_t* idx,
               int k) const;

    const double* data_;
    std::size_t rows_, cols_, leaf_size_;
    std::size_t n_nodes_;
    double p_;  // the Minkowski exponent, 2, passed to pow as a variable
    bool approximate_bounds_ = false;
    double bound_slack_ = 0.0;
    std::vector<std::int64_t> idx_;
    // The rows of each leaf in leaf order, column-major within the leaf.
    std::vector<double> ordered_;
    std::vector<std::size_t> start_, end_;
    std::vector<char> leaf_;
    std::vector<double> lower_, upper_;  // n_nodes x cols each
};

// One class of rows to search: its rows (contiguous, row-major) and where
// the neighbours go: rows x (k - 1), columns 1..k-1 of the k-neighbour
// query (column 0, the row itself or an exact duplicate of it, is dropped
// as imbalanced-learn drops it). `needed`, when not empty, marks the rows
// whose neighbours are wanted; the others are left untouched.
struct NeighbourTask {
    const double* data = nullptr;
    std::size_t rows = 0, cols = 0;
    std::int64_t* neighbours = nullptr;
    const std::vector<char>* needed = nullptr;
};

// Builds a tree (leaf size 30) for every class and queries the k nearest
// rows of its rows, on up to `threads` threads. The result does not depend
// on the thread count. Throws std::bad_alloc when memory runs out.
void find_neighbours(const std::vector<NeighbourTask>& tasks, int k, NeighbourSort sort,
                     unsigned threads);

}  // namespace smote::core
