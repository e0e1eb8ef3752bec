// smote(): range filtering and grid construction, grid-cell labelling, and
// oversampling with result assembly, as interpreter-level operations.
//
// Every module global is looked up when it is used; the small functions made
// during a call read the call's shared variables (cells) when they run.
#include "balance_phases.hpp"

#include <cmath>
#include <cstdio>

namespace smote {

// Reads one shared cell by its Shared number. kDistribution and kMaxNum start out empty, so
// reading them before rank_cells or oversample has filled them ends in NameError here instead of
// handing a null object on to the caller.
Ref shared_get(PyObject* shared, Py_ssize_t which) {
    PyObject* v = PyCell_GET(PyTuple_GET_ITEM(shared, which));
    if (!v) {
        PyErr_SetString(PyExc_NameError,
                        "free variable referenced before assignment");
        return {};
    }
    return Ref::borrow(v);
}

bool shared_set(PyObject* shared, Py_ssize_t which, PyObject* v) {
    return PyCell_Set(PyTuple_GET_ITEM(shared, which), v) == 0;
}

// Builds the tuple of cells in the order of the Shared enum, so init must be kept in step with it.
// The two null entries make empty cells for the distribution and the maximum count.
// PyTuple_SET_ITEM takes over the new cell's reference, and if a later cell fails, the half-filled
// tuple can still be released because its unset slots are null.
Ref new_shared(PyObject* max_value, PyObject* min_value, PyObject* smote_index) {
    Ref t = Ref::steal(PyTuple_New(kShared));
    if (!t) return {};
    PyObject* init[kShared] = {max_value, min_value, smote_index, nullptr, nullptr};
    for (Py_ssize_t i = 0; i < kShared; ++i) {
        PyObject* cell = PyCell_New(init[i]);
        if (!cell) return {};
        PyTuple_SET_ITEM(t.get(), i, cell);
    }
    return t;
}

// Fetches np anew at each use, so rebinding np in the module takes effect from the next lookup,
// even in the middle of a call.
Ref np_attr(PyObject* attr) {
    Ref np = lookup_global(g_state.names.np);
    if (!np) return {};
    return getattr(np.get(), attr);
}

namespace {

// Several gridded points: `smote_index` a list or tuple of more than one
// position. Each is then judged value by value.
bool several_points(PyObject* smote_index) {
    // Other index types, a numpy array included, count as one point. With one point the
    // comparisons give a scalar or a one-element result, whose truth Python can take directly.
    // With more, the truth of a numpy array is ambiguous and raises, which is why the tests then
    // go through fold_truth.
    Py_ssize_t k = PyList_Check(smote_index)    ? PyList_GET_SIZE(smote_index)
                   : PyTuple_Check(smote_index) ? PyTuple_GET_SIZE(smote_index)
                                                : 1;
    return k > 1;
}

// all(items) / any(items): truth of each item in turn, short-circuiting.
int fold_truth(PyObject* items, bool want_all) {
    // Returns 1 or 0, or -1 with an exception set. Empty input gives 1 for all and 0 for any, as
    // the Python built-ins do.
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return -1;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        int t = PyObject_IsTrue(item.get());
        if (t < 0) return -1;
        if (want_all && !t) return 0;
        if (!want_all && t) return 1;
    }
    // PyIter_Next returns null both at the end and on an error, so the pending exception is what
    // tells the two apart.
    if (PyErr_Occurred()) return -1;
    return want_all ? 1 : 0;
}

// Turns the three-way result of fold_truth into what a Python function returns: -1 becomes null
// with the exception left in place.
PyObject* bool_result(int t) {
    if (t < 0) return nullptr;
    return Py_NewRef(t ? Py_True : Py_False);
}

// Truth of `v == v` (all elements for several points): the row's gridded
// values are numbers, not NaN. Used when both bounds are None.
PyObject* values_are_numbers(PyObject* v, bool several) {
    // NaN compares unequal to itself, so a NaN coordinate makes this false and the row is dropped.
    // With one point the comparison result itself is returned, since filter takes its truth
    // anyway.
    Ref same = compare(v, v, Py_EQ);
    if (!same) return nullptr;
    if (several) return bool_result(fold_truth(same.get(), true));
    return same.release();
}

// min_value <= r[smote_index] <= max_value
PyObject* in_range_test(PyObject* shared, PyObject* row) {
    // Runs once per row inside filter, with the call's cell tuple as its self argument. With
    // bounds [0, 0] and [10, 10], a row whose gridded values are [5, 12] passes the lower test but
    // fails 12 <= 10, so it is not kept.
    Ref index = shared_get(shared, kIndex);
    if (!index) return nullptr;
    Ref v = getitem(row, index.get());
    if (!v) return nullptr;
    Ref mn = shared_get(shared, kMin), mx = shared_get(shared, kMax);
    if (!mn || !mx) return nullptr;
    const bool several = several_points(index.get());
    if (mn.get() == Py_None && mx.get() == Py_None)
        return values_are_numbers(v.get(), several);
    Ref low = compare(mn.get(), v.get(), Py_LE);
    if (!low) return nullptr;
    int t = several ? fold_truth(low.get(), true) : PyObject_IsTrue(low.get());
    if (t < 0) return nullptr;
    // Follows Python's chained comparison: a false first half is itself the result, and the upper
    // bound is not compared.
    if (!t) return several ? bool_result(0) : low.release();
    Ref high = compare(v.get(), mx.get(), Py_LE);
    if (!high || !several) return high.release();
    return bool_result(fold_truth(high.get(), true));
}

// r[smote_index] < min_value or r[smote_index] > max_value
PyObject* out_of_range_test(PyObject* shared, PyObject* row) {
    Ref mn = shared_get(shared, kMin), mx = shared_get(shared, kMax);
    if (!mn || !mx) return nullptr;
    // Bounds from the data's own range: nothing lies outside it.
    if (mn.get() == Py_None && mx.get() == Py_None) return Py_NewRef(Py_False);
    // For several points one coordinate outside its bounds is enough, whereas in_range_test needs
    // every coordinate inside. With bounds [0, 0] and [10, 10], the values [5, 12] count as
    // outside because 12 > 10. A NaN is neither below nor above, so on its own it does not put a
    // row here, and in_range_test does not keep that row either.
    Ref index = shared_get(shared, kIndex);
    if (!index) return nullptr;
    const bool several = several_points(index.get());
    Ref v = getitem(row, index.get());
    if (!v) return nullptr;
    Ref below = compare(v.get(), mn.get(), Py_LT);
    if (!below) return nullptr;
    int t = several ? fold_truth(below.get(), false) : PyObject_IsTrue(below.get());
    if (t < 0) return nullptr;
    if (t) return several ? bool_result(1) : below.release();
    // The row is indexed a second time because the expression above does so; a row type with its
    // own indexing code sees both reads.
    Ref again = getitem(row, index.get());
    if (!again) return nullptr;
    Ref above = compare(again.get(), mx.get(), Py_GT);
    if (!above || !several) return above.release();
    return bool_result(fold_truth(above.get(), false));
}

// The two-argument function that grid_cells gives to reduce. METH_FASTCALL passes the arguments as
// a plain array with no count check by the interpreter, so the count must be tested before args is
// read.
PyObject* multiply(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "mul() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    return PyNumber_Multiply(args[0], args[1]);
}

// p[1] != max_num
PyObject* below_max_test(PyObject* shared, PyObject* pair) {
    // The test is "not equal", which means "below" here because max_num is the largest count of
    // the same Counter. Cells that tie for the maximum are left out as well.
    Ref count = getitem(pair, g_state.int1);
    if (!count) return nullptr;
    Ref max_num = shared_get(shared, kMaxNum);
    if (!max_num) return nullptr;
    return PyObject_RichCompare(count.get(), max_num.get(), Py_NE);
}

// These definitions are static because a function object made by PyCFunction_New keeps a pointer
// to its PyMethodDef instead of a copy. One on the stack would dangle if the function outlived the
// call.
PyMethodDef g_in_range_def = {"in_range", in_range_test, METH_O, nullptr};
PyMethodDef g_out_of_range_def = {"out_of_range", out_of_range_test, METH_O, nullptr};
// The cast goes through void (*)(void) because the fastcall signature differs from PyCFunction.
// The METH_FASTCALL flag makes the interpreter call it with its real signature, so flag and
// signature must change together.
PyMethodDef g_multiply_def = {
    "mul", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(multiply)),
    METH_FASTCALL, nullptr};
PyMethodDef g_below_max_def = {"below_max", below_max_test, METH_O, nullptr};

// list(filter(test, rows))
Ref filter_list(PyMethodDef* test_def, PyObject* shared, PyObject* rows) {
    // The shared tuple becomes the self of the new function, which is how the test reaches the
    // bounds and index of this particular call.
    Ref test = Ref::steal(PyCFunction_New(test_def, shared));
    if (!test) return {};
    Ref f = call(g_state.filter, {test.get(), rows});
    if (!f) return {};
    // filter is lazy: the test runs while this list is being built, so an exception raised for a
    // row surfaces here.
    return Ref::steal(PySequence_List(f.get()));
}

// range(1, n + 1)
Ref one_based_range(PyObject* n) {
    // Cell and bin numbers start at 1: for n = 3 this is 1, 2, 3, and for n = 0 it is empty.
    Ref stop = Ref::steal(PyNumber_Add(n, g_state.int1));
    if (!stop) return {};
    return call(g_state.range, {g_state.int1, stop.get()});
}

}  // namespace

// ------------------------------------------------ range filtering and grid

bool range_filter(Call& c) {
    const Names& n = g_state.names;
    Ref array = np_attr(n.array);
    if (!array) return false;
    // A one-shot iterator would be used up by the first filter: take its
    // rows once and run both filters over them.
    Ref rows = c.y;
    Ref it = Ref::steal(PyObject_GetIter(c.y.get()));
    if (!it) return false;
    // An object that is its own iterator can be read once. Its rows are then held in a list and
    // the iterator is dropped, so that both filters read the list. Otherwise the first filter uses
    // the iterator already made and the second starts a fresh pass over the input.
    if (it.get() == c.y.get()) {
        rows = Ref::steal(PySequence_List(it.get()));
        if (!rows) return false;
        it = Ref();
    }
    Ref kept = filter_list(&g_in_range_def, c.shared.get(), it ? it.get() : rows.get());
    if (!kept) return false;
    // If no row is kept, numpy makes a one-dimensional empty array, and the two-part index in
    // select_gridded_columns then fails with an IndexError.
    c.x = call(array.get(), {kept.get()});
    if (!c.x) return false;

    array = np_attr(n.array);
    if (!array) return false;
    Ref outside = filter_list(&g_out_of_range_def, c.shared.get(), rows.get());
    if (!outside) return false;
    c.x_out = call(array.get(), {outside.get()});
    return bool(c.x_out);
}

// Fills in the bounds when both are None, taking the largest and smallest value of each gridded
// column (axis 0). It must come after range_filter, whose tests read None as "no limit", and after
// select_gridded_columns, which supplies pcs_data. If either bound was given, both stay as they
// are.
bool default_bounds(Call& c) {
    Ref mx = shared_get(c.shared.get(), kMax), mn = shared_get(c.shared.get(), kMin);
    if (!mx || !mn) return false;
    if (mx.get() != Py_None || mn.get() != Py_None) return true;
    const Names& n = g_state.names;
    Ref np_max = np_attr(n.max);
    if (!np_max) return false;
    Ref kw = Ref::steal(PyDict_New());
    if (!kw || PyDict_SetItem(kw.get(), n.axis, g_state.int0) < 0) return false;
    Ref new_max = call(np_max.get(), {c.pcs_data.get()}, kw.get());
    if (!new_max) return false;
    Ref np_min = np_attr(n.min);
    if (!np_min) return false;
    Ref new_min = call(np_min.get(), {c.pcs_data.get()}, kw.get());
    if (!new_min) return false;
    // Both results are computed before either is stored, so a failing np.min leaves the two bounds
    // untouched.
    return shared_set(c.shared.get(), kMax, new_max.get()) &&
           shared_set(c.shared.get(), kMin, new_min.get());
}

// The number of gridded points, or -1 with an exception set. smote_index must have a length: a
// bare integer ends the call with TypeError here, although several_points would accept it as one
// point.
Py_ssize_t gridded_count(Call& c) {
    Ref index = shared_get(c.shared.get(), kIndex);
    return index ? PyObject_Length(index.get()) : -1;
}

// Computes (max - min) / bins for each point. Bounds and bin counts are looked up by position
// within smote_index, not by column number of x. With min 0, max 10 and 4 bins the width is 2.5.
bool bin_widths(Call& c) {
    Py_ssize_t k = gridded_count(c);
    if (k < 0) return false;
    c.step = Ref::steal(PyList_New(0));
    if (!c.step) return false;
    for (Py_ssize_t i = 0; i < k; ++i) {
        Ref io = Ref::steal(PyLong_FromSsize_t(i));
        Ref mx = shared_get(c.shared.get(), kMax);
        if (!io || !mx) return false;
        Ref hi = getitem(mx.get(), io.get());
        if (!hi) return false;
        Ref mn = shared_get(c.shared.get(), kMin);
        if (!mn) return false;
        Ref lo = getitem(mn.get(), io.get());
        if (!lo) return false;
        Ref span = Ref::steal(PyNumber_Subtract(hi.get(), lo.get()));
        if (!span) return false;
        Ref num = getitem(c.smote_num.get(), io.get());
        if (!num) return false;
        Ref width = Ref::steal(PyNumber_TrueDivide(span.get(), num.get()));
        if (!width || !append(c.step.get(), width.get())) return false;
    }
    return true;
}

namespace {

// Lower bounds of what one bin edge and one cell of the grid take.
constexpr double kBytesPerEdge = sizeof(PyFloatObject) + sizeof(PyObject*);
// The extra pointer is the cell's slot in the grid list; grid_fits_in_memory adds the item
// pointers per point. Interpreter overhead such as the garbage collector's header is left out,
// which keeps the figure a lower bound.
constexpr double kBytesPerCell = sizeof(PyTupleObject) + sizeof(PyObject*);

// A grid too large for the machine's memory ends the call with MemoryError
// at once, instead of taking memory until the process is killed.
bool refuse_oversized(double items, double bytes_per_item, const char* what) {
    // Despite the name, true means the items fit, and false means MemoryError has been set. An
    // infinite count exceeds any finite memory size, so it ends in the second message, which
    // cannot print a number.
    if (items * bytes_per_item <= physical_memory_bytes()) return true;
    char message[160];
    if (std::isfinite(items))
        std::snprintf(message, sizeof message,
                      "smote(): %.4g %s do not fit in this machine's memory", items, what);
    else
        std::snprintf(message, sizeof message,
                      "smote(): more than 9.2e+18 %s do not fit in this machine's memory", what);
    PyErr_SetString(PyExc_MemoryError, message);
    return false;
}

// len() of a range as a double, huge ranges included.
double range_length(PyObject* r) {
    Py_ssize_t n = PyObject_Length(r);
    if (n >= 0) return static_cast<double>(n);
    PyErr_Clear();  // longer than a Py_ssize_t holds
    return HUGE_VAL;
}

// Works from the length of the range alone, before anything is stored for it. An object that is
// not a true range is let through unmeasured.
bool fits_in_memory(PyObject* r, double bytes_per_item, const char* what) {
    if (!PyRange_Check(r)) return true;
    return refuse_oversized(range_length(r), bytes_per_item, what);
}

bool grid_fits_in_memory(PyObject* grid_index) {
    // The cell count is the product of the range lengths, so 3 and 4 bins give 12. It is kept as a
    // double because an integer product could overflow for just the sizes this check has to catch.
    double cells = 1;
    const Py_ssize_t k = PyList_GET_SIZE(grid_index);
    for (Py_ssize_t i = 0; i < k; ++i) {
        PyObject* r = PyList_GET_ITEM(grid_index, i);
        if (!PyRange_Check(r)) return true;
        cells *= range_length(r);
    }
    if (cells == 0) return true;
    return refuse_oversized(cells, kBytesPerCell + static_cast<double>(k) * sizeof(PyObject*),
                            "grid cells");
}

}  // namespace

// Makes bins + 1 edges per point as min + width * j. With min 0, width 2.5 and 4 bins they are 0,
// 2.5, 5, 7.5 and 10. Multiplying afresh avoids adding up rounding errors, but the last edge can
// still differ slightly from the maximum, which bin_number and clamp_bin have to allow for.
bool bin_edges(Call& c) {
    Py_ssize_t k = gridded_count(c);
    if (k < 0) return false;
    c.break_points = Ref::steal(PyList_New(0));
    if (!c.break_points) return false;
    for (Py_ssize_t i = 0; i < k; ++i) {
        Ref io = Ref::steal(PyLong_FromSsize_t(i));
        Ref edges = Ref::steal(PyList_New(0));
        if (!io || !edges) return false;
        Ref num = getitem(c.smote_num.get(), io.get());
        if (!num) return false;
        Ref count = Ref::steal(PyNumber_Add(num.get(), g_state.int1));
        if (!count) return false;
        Ref js = call(g_state.range, {count.get()});
        // The range itself takes almost no memory, so the check has to come before the loop that
        // turns it into a list of floats.
        if (!js || !fits_in_memory(js.get(), kBytesPerEdge, "bin edges")) return false;
        Ref it = Ref::steal(PyObject_GetIter(js.get()));
        if (!it) return false;
        while (Ref j = Ref::steal(PyIter_Next(it.get()))) {
            Ref mn = shared_get(c.shared.get(), kMin);
            if (!mn) return false;
            Ref lo = getitem(mn.get(), io.get());
            if (!lo) return false;
            Ref width = getitem(c.step.get(), io.get());
            if (!width) return false;
            Ref offset = Ref::steal(PyNumber_Multiply(width.get(), j.get()));
            if (!offset) return false;
            Ref edge = Ref::steal(PyNumber_Add(lo.get(), offset.get()));
            if (!edge || !append(edges.get(), edge.get())) return false;
        }
        if (PyErr_Occurred() || !append(c.break_points.get(), edges.get()))
            return false;
    }
    return true;
}

// Lists the cells as tuples of bin numbers and numbers them from 1. For smote_num [2, 3] the grid
// is (1,1), (1,2), (1,3), (2,1), (2,2), (2,3) and grid_num is 1 to 6. The grid has one dimension
// per entry of smote_num while the bin loops follow smote_index, so the two need equal lengths.
bool grid_cells(Call& c) {
    c.grid_index = Ref::steal(PyList_New(0));
    if (!c.grid_index) return false;
    Ref it = Ref::steal(PyObject_GetIter(c.smote_num.get()));
    if (!it) return false;
    while (Ref n = Ref::steal(PyIter_Next(it.get()))) {
        Ref r = one_based_range(n.get());
        if (!r || !append(c.grid_index.get(), r.get())) return false;
    }
    if (PyErr_Occurred()) return false;
    // This must come before product is called, because itertools.product copies its input ranges
    // into tuples and the list made from it holds the whole grid.
    if (!grid_fits_in_memory(c.grid_index.get())) return false;

    Ref product = lookup_global(g_state.names.product);
    if (!product) return false;
    Ref ranges = Ref::steal(PyList_AsTuple(c.grid_index.get()));
    if (!ranges) return false;
    Ref cells = call_args(product.get(), ranges.get());
    if (!cells) return false;
    c.grid = Ref::steal(PySequence_List(cells.get()));
    if (!c.grid) return false;

    Py_ssize_t points = PyObject_Length(c.smote_num.get());
    if (points < 0) return false;
    Ref total;
    // With no entries at all, reduce has no starting value and raises TypeError.
    if (points != 1) {
        Ref reduce = lookup_global(g_state.names.reduce);
        if (!reduce) return false;
        Ref mul = Ref::steal(PyCFunction_New(&g_multiply_def, nullptr));
        if (!mul) return false;
        total = call(reduce.get(), {mul.get(), c.smote_num.get()});
    } else {
        total = getitem(c.smote_num.get(), g_state.int0);
    }
    if (!total) return false;
    c.grid_num = one_based_range(total.get());
    return bool(c.grid_num);
}

// Takes x[:, smote_index]. The columns come out in the order of smote_index, so column i belongs
// to bound i and bin count i in the later steps.
bool select_gridded_columns(Call& c) {
    Ref index = shared_get(c.shared.get(), kIndex);
    if (!index) return false;
    Ref key = Ref::steal(PyTuple_Pack(2, g_state.slice_all, index.get()));
    if (!key) return false;
    c.pcs_data = getitem(c.x.get(), key.get());
    return bool(c.pcs_data);
}

bool build_grid(Call& c) {
    // The order matters: bin_edges reads the widths that bin_widths stores in step.
    return bin_widths(c) && bin_edges(c) && grid_cells(c);
}

// ------------------------------------------------------------- labelling

// The bin number of pcs_data[index][i]: the last bin for the upper bound
// itself, else bisect(break_points[i], value).
Ref bin_number(Call& c, PyObject* index, PyObject* io) {
    Ref row = getitem(c.pcs_data.get(), index);
    if (!row) return {};
    Ref v = getitem(row.get(), io);
    if (!v) return {};
    Ref mx = shared_get(c.shared.get(), kMax);
    if (!mx) return {};
    Ref hi = getitem(mx.get(), io);
    if (!hi) return {};
    Ref eq = compare(v.get(), hi.get(), Py_EQ);
    if (!eq) return {};
    int t = PyObject_IsTrue(eq.get());
    if (t < 0) return {};
    // bisect counts the edges at or below the value. With edges 0, 2.5, 5, 7.5, 10 the value 2.5
    // gives bin 2, but the maximum 10 would give 5, one more than the 4 bins, so it is put in the
    // last bin here.
    if (t) return getitem(c.smote_num.get(), io);
    Ref bisect = lookup_global(g_state.names.bisect);
    if (!bisect) return {};
    Ref edges = getitem(c.break_points.get(), io);
    if (!edges) return {};
    Ref row2 = getitem(c.pcs_data.get(), index);
    if (!row2) return {};
    Ref v2 = getitem(row2.get(), io);
    if (!v2) return {};
    return call(bisect.get(), {edges.get(), v2.get()});
}

bool prepare_labels(Call& c) {
    const Names& n = g_state.names;
    Py_ssize_t cells = PyObject_Length(c.grid_num.get());
    if (cells < 0) return false;
    c.grid_label = Ref::steal(PyList_New(0));
    if (!c.grid_label) return false;
    for (Py_ssize_t p = 0; p < cells; ++p) {
        Ref cell = getitem_index(c.grid.get(), p);
        if (!cell) return false;
        // The cells become lists because label_rows looks them up with a list of bin numbers, and
        // Python refuses to order a list against a tuple.
        Ref as_list = Ref::steal(PySequence_List(cell.get()));
        if (!as_list || !append(c.grid_label.get(), as_list.get())) return false;
    }

    Ref zeros = np_attr(n.zeros);
    if (!zeros) return false;
    Ref shape = getattr(c.x.get(), n.shape);
    if (!shape) return false;
    Ref rows = getitem(shape.get(), g_state.int0);
    if (!rows) return false;
    // One label per kept row, in a single column. count_labels depends on this shape when it
    // transposes the array.
    Ref label_shape = Ref::steal(PyTuple_Pack(2, rows.get(), g_state.int1));
    if (!label_shape) return false;
    c.labels = call_with_keyword(zeros.get(), n.shape, label_shape.get());
    return bool(c.labels);
}

// Several points: a bin number outside 1..smote_num[i] is moved to the
// nearest bin of that point, so a value in [last edge, upper bound) stays in
// its point's last bin, as with one point.
Ref clamp_bin(Call& c, const Ref& b, PyObject* io) {
    // In a 2 by 3 grid an unclamped [3, 1] would sort after the whole grid and land in the last
    // cell, (2,3). Clamped to [2, 1], the row gets cell 4, (2,1), where its second value belongs.
    // A single point needs no clamping, because the search for the cell then ends at the last one
    // by itself.
    Ref below = compare(b.get(), g_state.int1, Py_LT);
    if (!below) return {};
    int t = PyObject_IsTrue(below.get());
    if (t < 0) return {};
    if (t) return Ref::borrow(g_state.int1);
    Ref last = getitem(c.smote_num.get(), io);
    if (!last) return {};
    Ref above = compare(b.get(), last.get(), Py_GT);
    if (!above) return {};
    t = PyObject_IsTrue(above.get());
    if (t < 0) return {};
    return t ? last : b;
}

// Gives each kept row the number of its cell. It needs the sorted cell lists and the zeroed labels
// from prepare_labels, and the edges from bin_edges.
bool label_rows(Call& c) {
    const Names& n = g_state.names;
    Ref shape = getattr(c.x.get(), n.shape);
    if (!shape) return false;
    Ref rows = getitem(shape.get(), g_state.int0);
    if (!rows) return false;
    Ref row_numbers = call(g_state.range, {rows.get()});
    if (!row_numbers) return false;
    Ref it = Ref::steal(PyObject_GetIter(row_numbers.get()));
    if (!it) return false;
    while (Ref index = Ref::steal(PyIter_Next(it.get()))) {
        Ref temp = Ref::steal(PyList_New(0));
        if (!temp) return false;
        Py_ssize_t k = gridded_count(c);
        if (k < 0) return false;
        Ref index_now = shared_get(c.shared.get(), kIndex);
        if (!index_now) return false;
        const bool several = several_points(index_now.get());
        for (Py_ssize_t i = 0; i < k; ++i) {
            Ref io = Ref::steal(PyLong_FromSsize_t(i));
            if (!io) return false;
            Ref b = bin_number(c, index.get(), io.get());
            if (b && several) b = clamp_bin(c, b, io.get());
            if (!b || !append(temp.get(), b.get())) return false;
        }
        Ref bisect = lookup_global(n.bisect);
        if (!bisect) return false;
        // The search works because product yields the cells in ascending order. For [2, 1] in a 2
        // by 3 grid four cells are at or below it, so the position is 4, the index 3, and
        // grid_num[3] is cell number 4.
        Ref pos = call(bisect.get(), {c.grid_label.get(), temp.get()});
        if (!pos) return false;
        Ref s_index = Ref::steal(PyNumber_Subtract(pos.get(), g_state.int1));
        if (!s_index) return false;
        Ref cell_number = getitem(c.grid_num.get(), s_index.get());
        if (!cell_number ||
            PyObject_SetItem(c.labels.get(), index.get(), cell_number.get()) < 0)
            return false;
    }
    return !PyErr_Occurred();
}

// Transposing the n by 1 label array and taking the first row of tolist gives a flat list of plain
// Python numbers, which can serve as Counter keys. numpy's zeros makes floats by default, so cell
// 4 is counted under 4.0, which equals and hashes like 4.
bool count_labels(Call& c) {
    const Names& n = g_state.names;
    Ref counter = lookup_global(n.Counter);
    if (!counter) return false;
    Ref transposed = getattr(c.labels.get(), n.T);
    if (!transposed) return false;
    Ref tolist = getattr(transposed.get(), n.tolist);
    if (!tolist) return false;
    Ref nested = call(tolist.get(), {});
    if (!nested) return false;
    Ref flat = getitem(nested.get(), g_state.int0);
    if (!flat) return false;
    c.dict_label = call(counter.get(), {flat.get()});
    return bool(c.dict_label);
}

// Ranks the occupied cells by count, largest first, then keeps those with at least 10 rows. Counts
// {1: 50, 4: 12, 6: 3} leave (1, 50) and (4, 12). Cell 6 is dropped from the distribution alone:
// it stays in dict_label, and its rows stay in x.
bool rank_cells(Call& c) {
    const Names& n = g_state.names;
    Ref most_common = getattr(c.dict_label.get(), n.most_common);
    if (!most_common) return false;
    Ref keys_fn = getattr(c.dict_label.get(), n.keys);
    if (!keys_fn) return false;
    Ref keys = call(keys_fn.get(), {});
    if (!keys) return false;
    Py_ssize_t nkeys = PyObject_Length(keys.get());
    if (nkeys < 0) return false;
    Ref nkeys_obj = Ref::steal(PyLong_FromSsize_t(nkeys));
    if (!nkeys_obj) return false;
    Ref ranked = call(most_common.get(), {nkeys_obj.get()});
    if (!ranked || !shared_set(c.shared.get(), kDistribution, ranked.get()))
        return false;

    // [item for item in distribution if item[1] >= 10]
    Ref current = shared_get(c.shared.get(), kDistribution);
    if (!current) return false;
    Ref kept = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(current.get()));
    if (!kept || !it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref count = getitem(item.get(), g_state.int1);
        if (!count) return false;
        Ref ge = compare(count.get(), g_state.int10, Py_GE);
        if (!ge) return false;
        int t = PyObject_IsTrue(ge.get());
        if (t < 0 || (t && !append(kept.get(), item.get()))) return false;
    }
    return !PyErr_Occurred() && shared_set(c.shared.get(), kDistribution, kept.get());
}

// --------------------------------------------- oversampling and assembly

bool oversample(Call& c) {
    const Names& n = g_state.names;
    Ref most_common = getattr(c.dict_label.get(), n.most_common);
    if (!most_common) return false;
    Ref top = call_args(most_common.get(), g_state.tuple_1);
    if (!top) return false;
    Ref top_pair = getitem(top.get(), g_state.int0);
    if (!top_pair) return false;
    Ref max_num = getitem(top_pair.get(), g_state.int1);
    if (!max_num || !shared_set(c.shared.get(), kMaxNum, max_num.get())) return false;

    Ref distribution = shared_get(c.shared.get(), kDistribution);
    if (!distribution) return false;
    Ref below = filter_list(&g_below_max_def, c.shared.get(), distribution.get());
    if (!below) return false;
    Ref index = Ref::steal(PyList_New(0));
    if (!index) return false;
    for (Py_ssize_t p = 0; p < PyList_GET_SIZE(below.get()); ++p) {
        Ref item = Ref::borrow(PyList_GET_ITEM(below.get(), p));
        Ref cell_number = getitem(item.get(), g_state.int0);
        if (!cell_number || !append(index.get(), cell_number.get())) return false;
    }

    Ref smote_cls = lookup_global(n.SMOTE);
    if (!smote_cls) return false;
    Ref targets = Ref::steal(PyDict_New());
    if (!targets) return false;
    for (Py_ssize_t p = 0; p < PyList_GET_SIZE(index.get()); ++p) {
        Ref cell_number = Ref::borrow(PyList_GET_ITEM(index.get(), p));
        Ref target = shared_get(c.shared.get(), kMaxNum);
        // For an over-sampler a strategy dict gives the total wanted per class, not the number to
        // add. With counts {1: 50, 4: 12, 6: 3} the targets are {4: 50}, so cell 4 gains 38 rows
        // while cells 1 and 6 are left as they are.
        if (!target || PyDict_SetItem(targets.get(), cell_number.get(), target.get()) < 0)
            return false;
    }
    Ref sampler = call_with_keyword(smote_cls.get(), n.sampling_strategy, targets.get());
    if (!sampler) return false;
    Ref fit_resample = getattr(sampler.get(), n.fit_resample);
    if (!fit_resample) return false;
    Ref resampled = call(fit_resample.get(), {c.x.get(), c.labels.get()});
    if (!resampled) return false;
    Ref parts[2];
    if (!unpack_exact(resampled.get(), 2, parts)) return false;
    c.smote_data_1 = parts[0];
    c.smote_label = parts[1];
    return true;
}

bool count_resampled_labels(Call& c) {
    Ref counter = lookup_global(g_state.names.Counter);
    if (!counter) return false;
    // Replaces the resampled labels with their counts in the same field. It therefore has to run
    // exactly once, after oversample and before assemble, which expects a mapping there.
    c.smote_label = call(counter.get(), {c.smote_label.get()});
    return bool(c.smote_label);
}

namespace {

// dict(sorted(zip(d.keys(), d.values()), key=itemgetter(0)))
Ref in_cell_order(PyObject* counts) {
    const Names& n = g_state.names;
    Ref keys_fn = getattr(counts, n.keys);
    if (!keys_fn) return {};
    Ref keys = call(keys_fn.get(), {});
    if (!keys) return {};
    Ref values_fn = getattr(counts, n.values);
    if (!values_fn) return {};
    Ref values = call(values_fn.get(), {});
    if (!values) return {};
    Ref zipped = call(g_state.zip, {keys.get(), values.get()});
    if (!zipped) return {};
    Ref pairs = Ref::steal(PySequence_List(zipped.get()));
    if (!pairs) return {};
    Ref itemgetter = lookup_global(n.itemgetter);
    if (!itemgetter) return {};
    Ref first = call_args(itemgetter.get(), g_state.tuple_0);
    if (!first) return {};
    Ref kw = Ref::steal(PyDict_New());
    if (!kw || PyDict_SetItem(kw.get(), n.key, first.get()) < 0) return {};
    // Sorting by the key alone puts the cells in ascending number, and dict keeps that insertion
    // order. {4: 50, 1: 50, 6: 3} becomes {1: 50, 4: 50, 6: 3}, so the value lists taken later
    // follow the cell order.
    Ref ordered = call(g_state.sorted, {pairs.get()}, kw.get());
    if (!ordered) return {};
    return call(reinterpret_cast<PyObject*>(&PyDict_Type), {ordered.get()});
}

// [item for item in d.values()]
Ref values_list(PyObject* counts) {
    Ref values_fn = getattr(counts, g_state.names.values);
    if (!values_fn) return {};
    Ref values = call(values_fn.get(), {});
    if (!values) return {};
    return Ref::steal(PySequence_List(values.get()));
}

}  // namespace

// Returns the matrix, the bin edges of the first point, and the row counts per cell after and
// before oversampling. Both counts are put in cell order first so that they line up, for example
// [50, 50, 3] and [50, 12, 3]. Cells without rows have no entry in either list.
Ref assemble(Call& c) {
    c.smote_label = in_cell_order(c.smote_label.get());
    if (!c.smote_label) return {};
    c.dict_label = in_cell_order(c.dict_label.get());
    if (!c.dict_label) return {};
    Py_ssize_t n_out = PyObject_Length(c.x_out.get());
    if (n_out < 0) return {};
    Ref matrix = c.smote_data_1;
    // With no rows outside, x_out is a one-dimensional empty array whose width does not match the
    // data, so vstack would raise. Otherwise the outside rows come first, unchanged, followed by
    // the resampled ones.
    if (n_out != 0) {
        Ref vstack = np_attr(g_state.names.vstack);
        if (!vstack) return {};
        Ref both = Ref::steal(PyTuple_Pack(2, c.x_out.get(), c.smote_data_1.get()));
        if (!both) return {};
        matrix = call(vstack.get(), {both.get()});
        if (!matrix) return {};
    }
    Ref first_edges = getitem(c.break_points.get(), g_state.int0);
    if (!first_edges) return {};
    Ref after = values_list(c.smote_label.get());
    if (!after) return {};
    Ref before = values_list(c.dict_label.get());
    if (!before) return {};
    return Ref::steal(PyTuple_Pack(4, matrix.get(), first_edges.get(), after.get(),
                                   before.get()));
}

PyObject* smote_literal(PyObject* x, PyObject* smote_index, PyObject* smote_num,
                        PyObject* max_value, PyObject* min_value) {
    Call c;
    c.shared = new_shared(max_value, min_value, smote_index);
    if (!c.shared) return nullptr;
    c.y = Ref::borrow(x);
    c.smote_num = Ref::borrow(smote_num);
    // Each step reads fields filled by earlier ones, so the order is fixed. The first step to
    // return false ends the chain with its exception still set, and the Call record releases
    // whatever had been built by then.
    if (!range_filter(c) || !select_gridded_columns(c) || !default_bounds(c) ||
        !build_grid(c) || !prepare_labels(c) || !label_rows(c) || !count_labels(c) ||
        !rank_cells(c) || !oversample(c) || !count_resampled_labels(c))
        return nullptr;
    return assemble(c).release();
}


}  // namespace smote
