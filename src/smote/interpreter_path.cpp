// smote() as interpreter-level operations: the path that runs whenever the
// fast path cannot prove its result identical.
//
// Kept on purpose, so that calls with unusual arguments (subclasses, objects
// with their own comparisons or subscriptions, rebound module globals) see
// exactly the operations a plain Python function would make:
// - every module global (np, bisect, Counter, ...) is looked up at each use,
//   never cached, so rebinding one between or during calls is honoured;
// - operands keep their order (`min_value <= v`, then `v <= max_value`), and
//   every condition is the interpreter's truth test of the returned object;
// - values are read again where the code reads them again (a row's gridded
//   value before and after a comparison, the shared cells at each use), so
//   objects whose subscription or comparison has effects see each read;
// - the small callables (row tests, below-maximum test) read the call's
//   shared cells when they run, not when they are made;
// - failures are the exceptions of the failing operation. The messages of
//   our own on this path are few: unpacking the oversampler's result, the
//   MemoryError of a grid too large for the machine (steps.cpp) and the
//   guard's (guard.hpp); a lone None bound is refused by the shell before
//   either path runs.
#include "interpreter_path.hpp"

#include "guard.hpp"
#include "state.hpp"
#include "steps.hpp"

namespace smote {
namespace {

// Several gridded points: `smote_index` a list or tuple of more than one
// position. Each is then judged value by value.
bool has_several_points(PyObject* smote_index) {
    Py_ssize_t k = PyList_Check(smote_index)    ? PyList_GET_SIZE(smote_index)
                   : PyTuple_Check(smote_index) ? PyTuple_GET_SIZE(smote_index)
                                                : 1;
    return k > 1;
}

// all(items) / any(items): truth of each item in turn, short-circuiting.
int fold_truth(PyObject* items, bool want_all) {
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return -1;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        int t = PyObject_IsTrue(item.get());
        if (t < 0) return -1;
        if (want_all && !t) return 0;
        if (!want_all && t) return 1;
    }
    if (PyErr_Occurred()) return -1;
    return want_all ? 1 : 0;
}

PyObject* bool_result(int t) {
    if (t < 0) return nullptr;
    return Py_NewRef(t ? Py_True : Py_False);
}

// Truth of `v == v` (all elements for several points): the row's gridded
// values are numbers, not NaN. Used when both bounds are None.
PyObject* values_are_numbers(PyObject* v, bool several) {
    Ref same = compare(v, v, Py_EQ);
    if (!same) return nullptr;
    if (several) return bool_result(fold_truth(same.get(), true));
    return same.release();
}

// min_value <= r[smote_index] <= max_value
PyObject* in_range_test(PyObject* shared, PyObject* row) {
    Ref index = shared_get(shared, kIndex);
    if (!index) return nullptr;
    Ref v = getitem(row, index.get());
    if (!v) return nullptr;
    Ref mn = shared_get(shared, kMin), mx = shared_get(shared, kMax);
    if (!mn || !mx) return nullptr;
    const bool several = has_several_points(index.get());
    if (mn.get() == Py_None && mx.get() == Py_None)
        return values_are_numbers(v.get(), several);
    Ref low = compare(mn.get(), v.get(), Py_LE);
    if (!low) return nullptr;
    int t = several ? fold_truth(low.get(), true) : PyObject_IsTrue(low.get());
    if (t < 0) return nullptr;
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
    Ref index = shared_get(shared, kIndex);
    if (!index) return nullptr;
    const bool several = has_several_points(index.get());
    Ref v = getitem(row, index.get());
    if (!v) return nullptr;
    Ref below = compare(v.get(), mn.get(), Py_LT);
    if (!below) return nullptr;
    int t = several ? fold_truth(below.get(), false) : PyObject_IsTrue(below.get());
    if (t < 0) return nullptr;
    if (t) return several ? bool_result(1) : below.release();
    // Subscripted again for the second comparison, as `r[i] < lo or r[i] > hi` does.
    Ref again = getitem(row, index.get());
    if (!again) return nullptr;
    Ref above = compare(again.get(), mx.get(), Py_GT);
    if (!above || !several) return above.release();
    return bool_result(fold_truth(above.get(), false));
}

PyMethodDef g_in_range_def = {"in_range", Guarded<in_range_test>::function, METH_O, nullptr};
PyMethodDef g_out_of_range_def = {"out_of_range", Guarded<out_of_range_test>::function, METH_O,
                                  nullptr};

// ------------------------------------------------------ range filtering

bool range_filter(Call& c) {
    const Names& n = g_state.names;
    Ref array = np_attr(n.array);
    if (!array) return false;
    // A one-shot iterator would be used up by the first filter: take its
    // rows once and run both filters over them.
    Ref rows = c.sample;
    Ref it = Ref::steal(PyObject_GetIter(c.sample.get()));
    if (!it) return false;
    if (it.get() == c.sample.get()) {
        rows = Ref::steal(PySequence_List(it.get()));
        if (!rows) return false;
        it = Ref();
    }
    Ref kept = filter_list(&g_in_range_def, c.shared.get(), it ? it.get() : rows.get());
    if (!kept) return false;
    c.x = call(array.get(), {kept.get()});
    if (!c.x) return false;

    // np and np.array looked up again for the second array.
    array = np_attr(n.array);
    if (!array) return false;
    Ref outside = filter_list(&g_out_of_range_def, c.shared.get(), rows.get());
    if (!outside) return false;
    c.x_out = call(array.get(), {outside.get()});
    return bool(c.x_out);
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
    if (t) return getitem(c.smote_num.get(), io);
    Ref bisect = lookup_global(g_state.names.bisect);
    if (!bisect) return {};
    Ref edges = getitem(c.break_points.get(), io);
    if (!edges) return {};
    // The value is read again for bisect, as the expression reads it twice.
    Ref row2 = getitem(c.pcs_data.get(), index);
    if (!row2) return {};
    Ref v2 = getitem(row2.get(), io);
    if (!v2) return {};
    return call(bisect.get(), {edges.get(), v2.get()});
}

// Several points: a bin number outside 1..smote_num[i] is moved to the
// nearest bin of that point, so a value in [last edge, upper bound) stays in
// its point's last bin, as with one point.
Ref clamp_bin(Call& c, const Ref& b, PyObject* io) {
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
        // len(smote_index) and the shared cell are read again for every row.
        Py_ssize_t k = gridded_count(c);
        if (k < 0) return false;
        Ref index_now = shared_get(c.shared.get(), kIndex);
        if (!index_now) return false;
        const bool several = has_several_points(index_now.get());
        for (Py_ssize_t i = 0; i < k; ++i) {
            Ref io = Ref::steal(PyLong_FromSsize_t(i));
            if (!io) return false;
            Ref b = bin_number(c, index.get(), io.get());
            if (b && several) b = clamp_bin(c, b, io.get());
            if (!b || !append(temp.get(), b.get())) return false;
        }
        Ref bisect = lookup_global(n.bisect);
        if (!bisect) return false;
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

}  // namespace

PyObject* smote_interpreter_path(PyObject* x, PyObject* smote_index, PyObject* smote_num,
                                 PyObject* max_value, PyObject* min_value) {
    Call c;
    c.shared = new_shared(max_value, min_value, smote_index);
    if (!c.shared) return nullptr;
    c.sample = Ref::borrow(x);
    c.smote_num = Ref::borrow(smote_num);
    if (!range_filter(c) || !select_gridded_columns(c) || !default_bounds(c) ||
        !build_grid(c) || !prepare_labels(c) || !label_rows(c) || !count_labels(c) ||
        !rank_cells(c) || !choose_cells(c) || !build_targets(c) || !resample(c) ||
        !count_resampled_labels(c))
        return nullptr;
    return assemble(c).release();
}

}  // namespace smote
