// Native fast path of smote() for the common call: a 2-D float64 ndarray
// or numpy.memmap; the gridded points and bin counts as lists (or, for one
// point, tuples and integer arrays) of ints, numpy's included; bounds as
// lists, tuples or 1-D arrays of floats and small ints, numpy's float64 and
// integers included (or both None); and the module globals still bound as
// at load. The O(rows) work (range masks, in- and
// out-of-range matrices, cell numbers, per-cell counts) runs in the core;
// every O(bins) step and the oversampler run exactly as on the
// interpreter-level path, so the result objects are the same.
//
// The fast path declines (and the interpreter-level path runs from the
// start) whenever it cannot prove the results identical; it declines only
// before anything observable has happened. The oversampler itself is the
// native oversampler when that can stand in for imbalanced-learn's SMOTE,
// else SMOTE as on the interpreter-level path.
#include "fast_path.hpp"

#include "arrays.hpp"
#include "buffer.hpp"
#include "grid.hpp"
#include "native_oversampler.hpp"
#include "state.hpp"
#include "steps.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace smote {
namespace {

// Largest integer bound taken as a double without changing the comparisons
// and the arithmetic of the grid (differences stay exact).
constexpr long long kMaxExactBound = 1LL << 52;
constexpr long long kMaxBins = 1LL << 31;

// Predicates (is_..., std::optional results) never leave an exception set.

bool global_is(PyObject* name, PyObject* expected) {
    PyObject* v = PyDict_GetItemWithError(g_state.globals, name);
    if (!v) PyErr_Clear();
    return v != nullptr && v == expected;
}

bool numpy_attr_is(PyObject* name, PyObject* expected) {
    PyObject* v = PyObject_GetAttr(g_state.numpy.module, name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(v);  // still referenced by numpy, compared by identity only
    return v == expected;
}

bool globals_are_unchanged() {
    const Names& n = g_state.names;
    const FastPathOriginals& o = g_state.fast_path;
    return o.ready && global_is(n.np, g_state.numpy.module) && global_is(n.bisect, o.bisect) &&
           global_is(n.Counter, o.Counter) && global_is(n.product, o.product) &&
           global_is(n.reduce, o.reduce) && global_is(n.itemgetter, o.itemgetter) &&
           numpy_attr_is(n.array, o.array) && numpy_attr_is(n.max, o.max) &&
           numpy_attr_is(n.min, o.min) && numpy_attr_is(n.zeros, o.zeros) &&
           numpy_attr_is(n.vstack, o.vstack);
}

struct FastInput {
    BufferView x_view;
    core::StridedMatrix matrix;
    std::vector<std::ptrdiff_t> columns;
    std::vector<std::int64_t> bins;
    core::Bounds bounds;
    // Bin counts and bounds are all Python ints and floats: the grid's
    // arithmetic then neither warns nor raises, so the grid may be built
    // before the rows are looked at. numpy's scalars set numpy's
    // floating-point flags (a warning, or an error under np.seterr), which
    // must come where the interpreter-level path has them: after the split.
    bool plain = true;
};

// An exact int within [lo, hi].
std::optional<long long> exact_int(PyObject* o, long long lo, long long hi) {
    if (!PyLong_CheckExact(o)) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

const IntegerType* numpy_integer_type(PyObject* o) {
    for (const IntegerType& t : g_state.numpy.integers)
        if (reinterpret_cast<PyObject*>(Py_TYPE(o)) == t.type) return &t;
    return nullptr;
}

// Which of numpy's integer scalars are taken where. In a list of column
// positions numpy's 64-bit unsigned ints beside any other int make numpy a
// float index array (IndexError); bin counts narrower than 64 bits overflow
// in the grid's own arithmetic (n + 1, the product of the counts).
using Serves = bool (*)(const IntegerType&);
bool any_integer(const IntegerType&) { return true; }
bool column_in_a_sequence(const IntegerType& t) { return !(t.is_unsigned && t.itemsize == 8); }
bool bin_count(const IntegerType& t) { return t.itemsize == 8; }

// A Python int, or one of numpy's integer scalars that `serves`, within
// [lo, hi]; a numpy scalar clears *plain.
std::optional<long long> integer_in(PyObject* o, long long lo, long long hi, Serves serves,
                                    bool* plain) {
    if (PyLong_CheckExact(o)) return exact_int(o, lo, hi);
    const IntegerType* t = numpy_integer_type(o);
    if (!t || !serves(*t)) return std::nullopt;
    Ref v = Ref::steal(PyNumber_Index(o));
    if (!v) {
        PyErr_Clear();
        return std::nullopt;
    }
    *plain = false;
    return exact_int(v.get(), lo, hi);
}

// A bound that compares and computes as its double: a Python float or
// numpy's float64, or an int (Python's or numpy's) small enough to be a
// double without change. numpy's scalars clear *plain.
std::optional<double> bound_value(PyObject* o, bool* plain) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) == g_state.numpy.float64) {
        *plain = false;
        return PyFloat_AS_DOUBLE(o);
    }
    if (auto v = integer_in(o, -kMaxExactBound, kMaxExactBound, any_integer, plain))
        return static_cast<double>(*v);
    return std::nullopt;
}

// The one-character element code of a buffer's format ("d", "q", ...),
// byte order aside; 0 for anything else.
char element_code(const Py_buffer& b) {
    const char* f = b.format;
    if (!f) return 0;
    if (*f != '\0' && std::strchr("@=<>!", *f)) ++f;
    return f[0] != '\0' && f[1] == '\0' ? f[0] : 0;
}

bool is_integer_code(char c) { return c != '\0' && std::strchr("bBhHiIlLqQnN", c) != nullptr; }

// Element types of the arrays taken as smote_index, smote_num and bounds.
using Elements = bool (*)(char code, Py_ssize_t itemsize);
bool integers(char c, Py_ssize_t) { return is_integer_code(c); }
bool wide_integers(char c, Py_ssize_t itemsize) { return is_integer_code(c) && itemsize == 8; }
bool numbers(char c, Py_ssize_t itemsize) {
    return is_integer_code(c) || (c == 'd' && itemsize == 8);
}

// The items of an exact list or tuple (the object itself), or of an exact
// 1-D ndarray whose elements pass `elements` (a new list of numpy's
// scalars, as indexing the array gives them); empty for anything else.
Ref items_of(PyObject* o, Elements elements) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return Ref::borrow(o);
    if (!is_ndarray(o)) return {};
    {
        BufferView b;
        if (!b.try_acquire(o, PyBUF_RECORDS_RO) || b.view().ndim != 1 ||
            !elements(element_code(b.view()), b.view().itemsize))
            return {};
    }
    Ref items = Ref::steal(PySequence_List(o));
    if (!items) PyErr_Clear();
    return items;
}

// k bounds (see bound_value).
std::optional<std::vector<double>> bound_values(PyObject* o, std::size_t k, bool* plain) {
    Ref items = items_of(o, numbers);
    if (!items || static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())) != k)
        return std::nullopt;
    PyObject** item = PySequence_Fast_ITEMS(items.get());
    std::vector<double> out(k);
    for (std::size_t i = 0; i < k; ++i) {
        auto v = bound_value(item[i], plain);
        if (!v) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

// Exactly an ndarray, or exactly a numpy.memmap whose class is as at load
// (the interpreter-level path reads its rows through the class's own
// __getitem__, which then gives the values of the buffer).
bool is_readable_matrix(PyObject* x) {
    if (is_ndarray(x)) return true;
    const FastPathOriginals& o = g_state.fast_path;
    return o.memmap != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(x)) == o.memmap &&
           is_unchanged(o.memmap_class);
}

// Whether the fast path can take the call; fills `in` as it checks.
bool is_eligible(PyObject* x, PyObject* smote_index, PyObject* smote_num, PyObject* max_value,
                 PyObject* min_value, FastInput* in) {
    if (!globals_are_unchanged() || !is_readable_matrix(x)) return false;
    Ref index = items_of(smote_index, integers);
    Ref num = items_of(smote_num, wide_integers);
    if (!index || !num) return false;
    const Py_ssize_t k = PySequence_Fast_GET_SIZE(index.get());
    if (k < 1 || PySequence_Fast_GET_SIZE(num.get()) != k) return false;
    // Only a list selects several columns of a row: a tuple of positions
    // indexes a row's dimensions, and an array of several meets the truth
    // test of one point; the interpreter-level path raises for both.
    const bool is_list = PyList_CheckExact(smote_index);
    if (k != 1 && !is_list) return false;
    if (!in->x_view.acquire(x, PyBUF_RECORDS_RO)) {
        PyErr_Clear();
        return false;
    }
    const Py_buffer& v = in->x_view.view();
    if (!in->x_view.is_float64() || v.ndim != 2) return false;
    in->matrix = {static_cast<const char*>(v.buf), v.shape[0], v.shape[1], v.strides[0],
                  v.strides[1]};
    const long long cols = v.shape[1];
    const Serves column =
        is_list || PyTuple_CheckExact(smote_index) ? column_in_a_sequence : any_integer;
    bool unused = true;  // column positions take no part in the arithmetic
    for (Py_ssize_t i = 0; i < k; ++i) {
        auto c = integer_in(PySequence_Fast_GET_ITEM(index.get(), i), -cols, cols - 1, column,
                            &unused);
        auto b = integer_in(PySequence_Fast_GET_ITEM(num.get(), i), 1, kMaxBins, bin_count,
                            &in->plain);
        if (!c || !b) return false;
        in->columns.push_back(static_cast<std::ptrdiff_t>(*c < 0 ? *c + cols : *c));
        in->bins.push_back(*b);
    }
    if (max_value == Py_None && min_value == Py_None) {
        in->bounds.from_data = true;
        return true;
    }
    auto upper = bound_values(max_value, static_cast<std::size_t>(k), &in->plain);
    auto lower = bound_values(min_value, static_cast<std::size_t>(k), &in->plain);
    if (!upper || !lower) return false;
    in->bounds.upper = std::move(*upper);
    in->bounds.lower = std::move(*lower);
    return true;
}

// x and x_out from the row split; the gridded values of the in-range rows
// go to `grid_values`.
Outcome split_matrix(Call& c, FastInput& in, std::vector<double>* grid_values) {
    const core::RowSplit split = core::split_rows(in.matrix, in.columns, in.bounds);
    // No row in range: the interpreter-level path raises its own error.
    if (split.inside == 0) return Outcome::kDeclined;
    const Py_ssize_t cols = in.matrix.cols;
    BufferView x_buffer;
    c.x = new_array({static_cast<Py_ssize_t>(split.inside), cols}, &x_buffer);
    if (!c.x) return Outcome::kFailed;
    grid_values->resize(split.inside * in.columns.size());
    core::gather_rows(in.matrix, split, core::Side::kInside, in.columns,
                      x_buffer.writable_doubles(), grid_values->data());
    if (split.outside > 0) {
        BufferView out_buffer;
        c.x_out = new_array({static_cast<Py_ssize_t>(split.outside), cols}, &out_buffer);
        if (!c.x_out) return Outcome::kFailed;
        core::gather_rows(in.matrix, split, core::Side::kOutside, in.columns,
                          out_buffer.writable_doubles(), nullptr);
    } else {
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty) return Outcome::kFailed;
        c.x_out = call(g_state.fast_path.array, {empty.get()});
        if (!c.x_out) return Outcome::kFailed;
    }
    in.x_view.release();
    return Outcome::kDone;
}

// An edge (a float: numpy's float64 included) or a bound as a double.
std::optional<double> as_double(PyObject* o) {
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    bool unused = true;
    return bound_value(o, &unused);
}

// The grid as the core sees it, read from the edges and bounds just built.
Outcome read_grid(Call& c, const FastInput& in, core::Grid* grid) {
    const std::size_t k = in.columns.size();
    if (!PyList_CheckExact(c.break_points.get()) ||
        static_cast<std::size_t>(PyList_GET_SIZE(c.break_points.get())) != k)
        return Outcome::kDeclined;
    Ref upper = shared_get(c.shared.get(), kMax);
    if (!upper) return Outcome::kFailed;
    grid->bins = in.bins;
    grid->edges.resize(k);
    grid->upper.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
        PyObject* edges = PyList_GET_ITEM(c.break_points.get(), i);
        if (!PyList_CheckExact(edges) ||
            PyList_GET_SIZE(edges) != static_cast<Py_ssize_t>(in.bins[i] + 1))
            return Outcome::kDeclined;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(edges); ++j) {
            auto e = as_double(PyList_GET_ITEM(edges, j));
            if (!e) return Outcome::kDeclined;
            grid->edges[i].push_back(*e);
        }
        Ref hi = getitem_index(upper.get(), static_cast<Py_ssize_t>(i));
        if (!hi) return Outcome::kFailed;
        auto h = as_double(hi.get());
        if (!h) return Outcome::kDeclined;
        grid->upper[i] = *h;
    }
    grid->finish();
    Py_ssize_t cells = PyObject_Length(c.grid_num.get());
    if (cells < 0) return Outcome::kFailed;
    return cells == grid->cells ? Outcome::kDone : Outcome::kDeclined;
}

// Counter({key: count, ...}) in order of first occurrence: the same counter
// as Counter over the values themselves.
Ref counter_of(const core::Tally& t) {
    Ref counts = Ref::steal(PyDict_New());
    if (!counts) return {};
    for (std::size_t i = 0; i < t.keys.size(); ++i) {
        Ref key = Ref::steal(PyFloat_FromDouble(t.keys[i]));
        Ref count = Ref::steal(PyLong_FromLongLong(t.counts[i]));
        if (!key || !count || PyDict_SetItem(counts.get(), key.get(), count.get()) < 0)
            return {};
    }
    return call(g_state.fast_path.Counter, {counts.get()});
}

Outcome label_and_count(Call& c, const core::Grid& grid,
                        const std::vector<double>& grid_values) {
    BufferView labels;
    if (!writable_float64(c.labels.get(), &labels)) return Outcome::kFailed;
    const std::size_t n = grid_values.size() / grid.bins.size();
    if (static_cast<std::size_t>(labels.view().len) != n * sizeof(double))
        return Outcome::kDeclined;
    core::Tally t;
    core::label_cells(grid, grid_values.data(), n, labels.writable_doubles(), &t);
    c.dict_label = counter_of(t);
    return c.dict_label ? Outcome::kDone : Outcome::kFailed;
}

// Counter(smote_label) for the oversampler's flat float64 labels.
bool count_resampled_fast(Call& c, std::int64_t cells) {
    PyObject* labels = c.smote_label.get();
    if (global_is(g_state.names.Counter, g_state.fast_path.Counter) && is_ndarray(labels)) {
        BufferView view;
        if (view.acquire(labels, PyBUF_RECORDS_RO) && view.is_float64() &&
            view.view().ndim == 1) {
            core::Tally t;
            const Py_buffer& b = view.view();
            if (core::tally(static_cast<const char*>(b.buf),
                            static_cast<std::size_t>(b.shape[0]), b.strides[0], cells, &t)) {
                view.release();
                c.smote_counts = counter_of(t);
                return bool(c.smote_counts);
            }
        }
        PyErr_Clear();
    }
    return count_resampled_labels(c);
}

// Largest grid built before the rows are split (building it is then
// cheap, so the order cannot be noticed even when no row is in range).
constexpr std::int64_t kMaxEarlyGridCells = 1 << 20;

bool is_small_grid(const FastInput& in) {
    std::int64_t cells = 1;
    for (std::int64_t b : in.bins) {
        if (b > kMaxEarlyGridCells || cells * b > kMaxEarlyGridCells) return false;
        cells *= b;
    }
    return true;
}

// a.resize((rows, cols), refcheck=False): shrinks in place.
bool shrink_rows(PyObject* a, Py_ssize_t rows, Py_ssize_t cols) {
    Ref resize = Ref::steal(PyObject_GetAttrString(a, "resize"));
    Ref shape = Ref::steal(Py_BuildValue("(nn)", rows, cols));
    Ref kw = Ref::steal(Py_BuildValue("{sO}", "refcheck", Py_False));
    if (!resize || !shape || !kw) return false;
    return bool(call(resize.get(), {shape.get()}, kw.get()));
}

Ref new_zeros(Py_ssize_t rows, BufferView* buffer) {
    Ref shape = Ref::steal(Py_BuildValue("(nn)", rows, Py_ssize_t{1}));
    if (!shape) return {};
    Ref a = call(g_state.fast_path.zeros, {shape.get()});
    if (!a || !writable_float64(a.get(), buffer)) return {};
    return a;
}

// Given bounds and a small grid: one pass splits, copies, labels and counts.
Outcome split_and_label_fused(Call& c, FastInput& in, const core::Grid& grid) {
    const Py_ssize_t rows = in.matrix.rows, cols = in.matrix.cols;
    BufferView x_buffer, label_buffer;
    Ref x_in = new_array({rows, cols}, &x_buffer);
    if (!x_in) return Outcome::kFailed;
    Ref labels = new_zeros(rows, &label_buffer);
    if (!labels) return Outcome::kFailed;
    std::vector<double> outside;
    core::Tally t;
    const std::size_t inside =
        core::split_and_label(in.matrix, in.columns, in.bounds, grid,
                              x_buffer.writable_doubles(), label_buffer.writable_doubles(),
                              &outside, &t);
    in.x_view.release();
    x_buffer.release();
    label_buffer.release();
    // No row in range: the interpreter-level path raises its own error.
    if (inside == 0) return Outcome::kDeclined;
    const Py_ssize_t n_in = static_cast<Py_ssize_t>(inside);
    if (n_in != rows &&
        (!shrink_rows(x_in.get(), n_in, cols) || !shrink_rows(labels.get(), n_in, 1)))
        return Outcome::kFailed;
    c.x = x_in;
    c.labels = labels;
    const Py_ssize_t n_out = static_cast<Py_ssize_t>(outside.size()) / (cols ? cols : 1);
    if (n_out > 0) {
        BufferView out_buffer;
        c.x_out = new_array({n_out, cols}, &out_buffer);
        if (!c.x_out) return Outcome::kFailed;
        std::memcpy(out_buffer.writable_doubles(), outside.data(),
                    outside.size() * sizeof(double));
    } else {
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty) return Outcome::kFailed;
        c.x_out = call(g_state.fast_path.array, {empty.get()});
        if (!c.x_out) return Outcome::kFailed;
    }
    c.dict_label = counter_of(t);
    return c.dict_label ? Outcome::kDone : Outcome::kFailed;
}

// From the ranking on: the cells to top up, the oversampler (native when it
// can stand in for SMOTE) and the result.
Outcome oversample_and_assemble(Call& c, std::int64_t cells, Ref* result) {
    if (!rank_cells(c) || !choose_cells(c) || !build_targets(c)) return Outcome::kFailed;
    Ref matrix, labels;
    switch (oversample_natively(c.x.get(), c.labels.get(), c.targets.get(), c.x_out.get(),
                                &matrix, &labels)) {
        case Outcome::kFailed:
            return Outcome::kFailed;
        case Outcome::kDone:
            c.smote_data_1 = matrix;
            c.smote_label = labels;
            c.stacked = true;
            break;
        case Outcome::kDeclined:
            if (!resample(c)) return Outcome::kFailed;
            break;
    }
    // Not needed any more: frees the in-range copy before the result is stacked.
    c.x = Ref();
    c.labels = Ref();
    c.pcs_data = Ref();
    if (!count_resampled_fast(c, cells)) return Outcome::kFailed;
    *result = assemble(c);
    return *result ? Outcome::kDone : Outcome::kFailed;
}

// Given bounds and a small grid: the grid first, then one pass over the rows.
Outcome fused_route(FastInput& in, Call& c, Ref* result) {
    if (!build_grid(c)) return Outcome::kFailed;
    core::Grid grid;
    Outcome o = read_grid(c, in, &grid);
    if (o != Outcome::kDone) return o;
    if ((o = split_and_label_fused(c, in, grid)) != Outcome::kDone) return o;
    return oversample_and_assemble(c, grid.cells, result);
}

// Bounds from the data, or a large grid: the rows are split first and the
// grid follows.
Outcome split_first_route(FastInput& in, Call& c, Ref* result) {
    std::vector<double> grid_values;
    Outcome o = split_matrix(c, in, &grid_values);
    if (o != Outcome::kDone) return o;
    if (in.bounds.from_data && !(select_gridded_columns(c) && default_bounds(c)))
        return Outcome::kFailed;
    if (!build_grid(c)) return Outcome::kFailed;
    core::Grid grid;
    if ((o = read_grid(c, in, &grid)) != Outcome::kDone) return o;
    if (!prepare_labels(c)) return Outcome::kFailed;
    if ((o = label_and_count(c, grid, grid_values)) != Outcome::kDone) return o;
    grid_values = std::vector<double>();
    return oversample_and_assemble(c, grid.cells, result);
}

}  // namespace

bool prepare_fast_path() {
    FastPathOriginals& o = g_state.fast_path;
    if (o.ready) return true;
    PyObject* np = g_state.numpy.module;
    if (!np) {
        PyErr_SetString(PyExc_ImportError, "numpy's objects were not captured");
        return false;
    }
    const Names& n = g_state.names;
    PyObject* g = g_state.globals;
    auto take = [](PyObject* v) {
        Py_XINCREF(v);
        return v;
    };
    o.bisect = take(PyDict_GetItemWithError(g, n.bisect));
    o.Counter = take(PyDict_GetItemWithError(g, n.Counter));
    o.product = take(PyDict_GetItemWithError(g, n.product));
    o.reduce = take(PyDict_GetItemWithError(g, n.reduce));
    o.itemgetter = take(PyDict_GetItemWithError(g, n.itemgetter));
    if (!o.bisect || !o.Counter || !o.product || !o.reduce || !o.itemgetter) return false;
    o.array = PyObject_GetAttr(np, n.array);
    o.max = PyObject_GetAttr(np, n.max);
    o.min = PyObject_GetAttr(np, n.min);
    o.zeros = PyObject_GetAttr(np, n.zeros);
    o.vstack = PyObject_GetAttr(np, n.vstack);
    o.ready = o.array && o.max && o.min && o.zeros && o.vstack;
    if (!o.ready) return false;
    // Without numpy.memmap as recorded, memory-mapped input takes the
    // interpreter-level path; the fast path stays on.
    Ref memmap = Ref::steal(PyObject_GetAttrString(np, "memmap"));
    if (memmap && PyType_Check(memmap.get()) && record_class(&o.memmap_class, memmap.get())) {
        o.memmap = memmap.release();
    } else {
        PyErr_Clear();
        forget_recorded(&o.memmap_class);
    }
    return true;
}

Outcome smote_fast_path(PyObject* x, PyObject* smote_index, PyObject* smote_num,
                        PyObject* max_value, PyObject* min_value, Ref* result) {
    FastInput in;
    if (!is_eligible(x, smote_index, smote_num, max_value, min_value, &in))
        return Outcome::kDeclined;
    Call c;
    c.shared = new_shared(max_value, min_value, smote_index);
    if (!c.shared) return Outcome::kFailed;
    c.sample = Ref::borrow(x);
    c.smote_num = Ref::borrow(smote_num);
    return !in.bounds.from_data && in.plain && is_small_grid(in)
               ? fused_route(in, c, result)
               : split_first_route(in, c, result);
}

}  // namespace smote
