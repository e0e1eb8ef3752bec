// cellgrid._engine: the binding of the core's Growth for cellgrid.
//
// grow(cells, k, sort, *, out=None) -> [(new_rows, new_y or None), ...]
//     cells: (rows, draws, steps, y, neighbours) per cell; see growth.hpp
//     and docs/oversampler.md. The arrays are read through the buffer
//     protocol; their values are checked and the work done on threads with
//     the interpreter lock released; the new rows come back as numpy
//     arrays, or go into out[c] (a writable C-contiguous float64 array of
//     (draws, columns) per cell, returned as given), so that a caller can
//     have them written where its table holds them. It draws nothing and
//     calls no Python code of the caller's.
// verified() -> bool
//     whether the tree's tie order is known to be scikit-learn's here.
//
// Multi-phase initialisation; the module state holds numpy.empty.
#include "buffer.hpp"
#include "growth.hpp"
#include "guard.hpp"
#include "kdtree.hpp"
#include "parallel.hpp"
#include "pyref.hpp"

#include <cstring>
#include <vector>

namespace {

using smote::BufferView;
using smote::Ref;
namespace core = smote::core;

// Turns a Python call into raw pointers over held buffers and runs the numeric core on them in two
// passes, both without the interpreter lock. The first pass, take(), records bad values as faults,
// and only when no cell has one are output arrays made or borrowed and handed to the second pass,
// growth.grow(). The core's inputs are bare pointers, so the buffer views must stay held until
// both passes are over. The one thing kept between calls is a reference to numpy.empty, fetched
// when the module is executed.
struct EngineState {
    PyObject* empty = nullptr;  // numpy.empty
};

EngineState* state_of(PyObject* module) {
    return static_cast<EngineState*>(PyModule_GetState(module));
}

// ------------------------------------------------------------- arguments

constexpr Py_ssize_t kCellItems = 5;
// In the order of the cell tuple: take_array() indexes this with the item's position, so the two
// must change together.
const char* const kItemNames[kCellItems] = {"rows", "draws", "steps", "y", "neighbours"};

enum class Items { kFloat64, kDraw, kInt64 };

// The item code of a buffer's format in native order and size, or 0.
char item_code(const Py_buffer& v) {
    // The buffer protocol lets an exporter leave the format null, which means unsigned bytes.
    const char* f = v.format ? v.format : "B";
    // Just one prefix is skipped: "=q" gives 'q', while "<d" keeps its '<', is then two characters
    // long and gives 0.
    if (*f == '@' || *f == '=') ++f;
    return f[0] != '\0' && f[1] == '\0' ? f[0] : '\0';
}

// The code alone does not settle the width: 'l' is 4 bytes on some platforms and 8 on others, so
// the item size is tested as well.
bool holds(const Py_buffer& v, Items items) {
    const char c = item_code(v);
    switch (items) {
        case Items::kFloat64:
            return c == 'd' && v.itemsize == 8;
        case Items::kDraw:
            // Both widths pass here; take_cell() hands the actual one to the core as draw_bytes.
            return (c == 'i' || c == 'l' || c == 'q') && (v.itemsize == 4 || v.itemsize == 8);
        case Items::kInt64:
            return (c == 'l' || c == 'q') && v.itemsize == 8;
    }
    return false;
}

const char* items_name(Items items) {
    switch (items) {
        case Items::kFloat64:
            return "float64";
        case Items::kDraw:
            return "int32 or int64";
        case Items::kInt64:
            return "int64";
    }
    return "";
}

// cells[cell]'s item `item` as a C-contiguous `ndim`-dimensional buffer.
bool take_array(PyObject* o, Py_ssize_t cell, int item, Items items, int ndim, BufferView& b) {
    const char* what = kItemNames[item];
    if (!PyObject_CheckBuffer(o)) {
        PyErr_Format(PyExc_TypeError, "grow(): cells[%zd]: %s must be a %s array, not %.200s",
                     cell, what, items_name(items), Py_TYPE(o)->tp_name);
        return false;
    }
    // This request accepts read-only and strided arrays and asks for the format, so a wrong type
    // or layout gets past it and is refused below with a message naming the cell and item.
    if (!b.acquire(o, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& v = b.view();
    if (!holds(v, items)) {
        PyErr_Format(PyExc_TypeError,
                     "grow(): cells[%zd]: %s must hold %s, not items of format '%s'", cell,
                     what, items_name(items), v.format ? v.format : "B");
        return false;
    }
    // take_cell() reads shape[0] and shape[1] without further tests and relies on this check for
    // it.
    if (v.ndim != ndim) {
        PyErr_Format(PyExc_ValueError,
                     "grow(): cells[%zd]: %s must be %d-dimensional, not %d-dimensional", cell,
                     what, ndim, v.ndim);
        return false;
    }
    if (!PyBuffer_IsContiguous(&v, 'C')) {
        PyErr_Format(PyExc_ValueError, "grow(): cells[%zd]: %s must be C-contiguous", cell,
                     what);
        return false;
    }
    return true;
}

// An int argument (not a bool) within [low, high].
bool take_int(PyObject* o, const char* name, long low, long high, int* out) {
    // bool is a subclass of int, so it has to be excluded by name: sort=True is a TypeError,
    // sort=1 is accepted.
    if (!PyLong_Check(o) || PyBool_Check(o)) {
        PyErr_Format(PyExc_TypeError, "grow(): %s must be an int, not %.200s", name,
                     Py_TYPE(o)->tp_name);
        return false;
    }
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(o, &overflow);
    // -1 is also a legitimate result, so only a pending exception tells a failure from the number
    // -1.
    if (v == -1 && PyErr_Occurred()) return false;
    // An int too large for long sets overflow but raises nothing; testing it here gives such a
    // value the same ValueError. The message prints the object itself, since v does not hold its
    // value then. Both limits must fit in an int for the cast below to keep the value.
    if (overflow || v < low || v > high) {
        PyErr_Format(PyExc_ValueError, "grow(): %s must be from %ld to %ld, not %S", name, low,
                     high, o);
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// The held buffers of one cell.
struct CellBuffers {
    // Indexed like kItemNames; the entries for y and neighbours stay unacquired when those items
    // are None.
    BufferView items[kCellItems];
};

// cells[c] into `in`, its buffers held in `held`.
bool take_cell(PyObject* cell, Py_ssize_t c, int k, CellBuffers& held, core::CellInput& in) {
    // The items are taken in an order that lets each be checked against earlier ones: rows fix n
    // and d, draws fix m, and steps, y and neighbours must agree with them. On failure a Python
    // exception is set and `in` may be half filled, so the caller must drop it.
    if (!PyTuple_Check(cell)) {
        PyErr_Format(PyExc_TypeError,
                     "grow(): cells[%zd] must be a tuple (rows, draws, steps, y, neighbours), "
                     "not %.200s",
                     c, Py_TYPE(cell)->tp_name);
        return false;
    }
    if (PyTuple_GET_SIZE(cell) != kCellItems) {
        PyErr_Format(PyExc_ValueError, "grow(): cells[%zd] must hold 5 items, not %zd", c,
                     PyTuple_GET_SIZE(cell));
        return false;
    }
    // Borrowed references: the cell tuple keeps the items alive, and grow()'s snapshot keeps the
    // cell alive.
    PyObject* item[kCellItems];
    for (Py_ssize_t i = 0; i < kCellItems; ++i) item[i] = PyTuple_GET_ITEM(cell, i);
    BufferView* b = held.items;

    if (!take_array(item[0], c, 0, Items::kFloat64, 2, b[0])) return false;
    const Py_ssize_t n = b[0].view().shape[0], d = b[0].view().shape[1];
    // A row's neighbours are k other rows, so with k = 5 a cell of five rows is refused and one of
    // six passes.
    if (n < k + 1) {
        PyErr_Format(PyExc_ValueError,
                     "grow(): cells[%zd]: rows hold %zd rows, fewer than k + 1 = %d", c, n,
                     k + 1);
        return false;
    }
    if (d < 1) {
        PyErr_Format(PyExc_ValueError, "grow(): cells[%zd]: rows have no column", c);
        return false;
    }
    if (!take_array(item[1], c, 1, Items::kDraw, 1, b[1])) return false;
    // m may be 0; the cell's new rows are then a (0, d) array.
    const Py_ssize_t m = b[1].view().shape[0];
    if (!take_array(item[2], c, 2, Items::kFloat64, 1, b[2])) return false;
    if (b[2].view().shape[0] != m) {
        PyErr_Format(PyExc_ValueError, "grow(): cells[%zd]: steps hold %zd values, draws %zd",
                     c, b[2].view().shape[0], m);
        return false;
    }
    // These pointers lead into the buffers in `held` and are valid only as long as it holds them.
    in.rows = b[0].doubles();
    in.n = static_cast<std::size_t>(n);
    in.d = static_cast<std::size_t>(d);
    in.draws = b[1].view().buf;
    in.draw_bytes = static_cast<int>(b[1].view().itemsize);
    in.m = static_cast<std::size_t>(m);
    in.steps = b[2].doubles();

    // For None, in.y keeps its initial value, which grow() tests later to choose between a new y
    // array and None. The column count of y is free and becomes the width of the new y.
    if (item[3] != Py_None) {
        if (!take_array(item[3], c, 3, Items::kFloat64, 2, b[3])) return false;
        if (b[3].view().shape[0] != n) {
            PyErr_Format(PyExc_ValueError, "grow(): cells[%zd]: y holds %zd rows, rows %zd", c,
                         b[3].view().shape[0], n);
            return false;
        }
        in.y = b[3].doubles();
        in.t = static_cast<std::size_t>(b[3].view().shape[1]);
    }
    if (item[4] != Py_None) {
        if (!take_array(item[4], c, 4, Items::kInt64, 2, b[4])) return false;
        const Py_ssize_t* shape = b[4].view().shape;
        // Only the shape is settled here; the row numbers inside are checked in the first pass and
        // reported by no_fault().
        if (shape[0] != n || shape[1] != k) {
            PyErr_Format(
                PyExc_ValueError,
                "grow(): cells[%zd]: neighbours must have shape (%zd, %d), not (%zd, %zd)", c,
                n, k, shape[0], shape[1]);
            return false;
        }
        in.neighbours = static_cast<const std::int64_t*>(b[4].view().buf);
    }
    return true;
}

// The ValueError for the first cell whose values take() found wrong.
bool no_fault(const core::Growth& growth, const std::vector<core::CellInput>& cells, int k) {
    // Going through the cells by index makes the error name the lowest faulty cell, whichever
    // thread came upon a fault first.
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const core::Fault& f = growth.fault(c);
        // PyErr_Format reads its arguments by the format, so the value is brought to the exact
        // type %lld expects.
        const long long value = f.value;
        switch (f.kind) {
            case core::Fault::kNone:
                continue;
            case core::Fault::kUntameRows:
                PyErr_Format(
                    PyExc_ValueError,
                    "grow(): cells[%zu]: rows must be finite, each below 2**500 and all "
                    "together below 2**1000 in magnitude",
                    c);
                return false;
            // With k = 5 and 10 rows the valid draws are 0 to 49.
            case core::Fault::kDrawOutOfRange:
                PyErr_Format(PyExc_ValueError,
                             "grow(): cells[%zu]: draws[%zu] is %lld, outside [0, k * rows) = "
                             "[0, %lld)",
                             c, f.at, value,
                             static_cast<long long>(k) * static_cast<long long>(cells[c].n));
                return false;
            case core::Fault::kNeighbourOutOfRange: {
                // f.at counts through the matrix row by row: with k = 5, position 13 is reported
                // as neighbours[2, 3].
                const std::size_t width = static_cast<std::size_t>(k);
                PyErr_Format(
                    PyExc_ValueError,
                    "grow(): cells[%zu]: neighbours[%zu, %zu] is %lld, outside [0, %zu)", c,
                    f.at / width, f.at % width, value, cells[c].n);
                return false;
            }
        }
    }
    return true;
}

// numpy.empty((rows, cols)): a new float64 C-order array and its data.
Ref new_matrix(PyObject* empty, std::size_t rows, std::size_t cols, double** data) {
    Ref shape = Ref::steal(
        Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)));
    if (!shape) return {};
    Ref a = smote::call(empty, {shape.get()});
    if (!a) return {};
    BufferView b;
    if (!b.acquire(a.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return {};
    // The function called is whatever numpy's attribute held at load, so its result is checked
    // before its memory is used as doubles.
    if (!holds(b.view(), Items::kFloat64)) {
        PyErr_SetString(PyExc_SystemError, "grow(): numpy.empty gave no float64 array");
        return {};
    }
    // The array is ours alone until it is returned: its data stay put.
    *data = b.writable_doubles();
    return a;
}

// out[c], where cell c's new rows go: m x d float64, C-contiguous, writable.
bool take_out(PyObject* o, Py_ssize_t c, const core::CellInput& cell, BufferView& b) {
    if (!PyObject_CheckBuffer(o)) {
        PyErr_Format(PyExc_TypeError, "grow(): out[%zd] must be a float64 array, not %.200s",
                     c, Py_TYPE(o)->tp_name);
        return false;
    }
    // Unlike in take_array(), the request itself demands writable, C-contiguous memory, so an
    // array without it fails here with the exporter's own error and needs no later test.
    if (!b.acquire(o, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
    const Py_buffer& v = b.view();
    if (!holds(v, Items::kFloat64)) {
        PyErr_Format(PyExc_TypeError,
                     "grow(): out[%zd] must hold float64, not items of format '%s'", c,
                     v.format ? v.format : "B");
        return false;
    }
    // The dimension count comes first, so that shape[1] is not read on a one-dimensional array.
    if (v.ndim != 2 || v.shape[0] != static_cast<Py_ssize_t>(cell.m) ||
        v.shape[1] != static_cast<Py_ssize_t>(cell.d)) {
        PyErr_Format(PyExc_ValueError, "grow(): out[%zd] must have shape (%zu, %zu)", c,
                     cell.m, cell.d);
        return false;
    }
    return true;
}

PyObject* grow(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"cells", "k", "sort", "out", nullptr};
    PyObject *cells_arg, *k_arg, *sort_arg, *out_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$O:grow", const_cast<char**>(keywords),
                                     &cells_arg, &k_arg, &sort_arg, &out_arg))
        return nullptr;
    int k = 0, sort = 0;
    // k stops one short of kMaxNeighbours, the size of the tree query's arrays, because
    // find_neighbours() drops the first hit of each query and so needs room for one more.
    if (!take_int(k_arg, "k", 1, core::kMaxNeighbours - 1, &k) ||
        !take_int(sort_arg, "sort", 0, 1, &sort))
        return nullptr;
    if (!PyList_Check(cells_arg) && !PyTuple_Check(cells_arg)) {
        PyErr_Format(PyExc_TypeError, "grow(): cells must be a list of tuples, not %.200s",
                     Py_TYPE(cells_arg)->tp_name);
        return nullptr;
    }
    // A tuple of the cells as they are now: no code run below can change it.
    Ref snapshot = Ref::steal(PySequence_Tuple(cells_arg));
    if (!snapshot) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(snapshot.get());

    // Both vectors get their final size at once, and `held` has to live to the end of the call
    // because `cells` points into its buffers.
    std::vector<CellBuffers> held(static_cast<std::size_t>(count));
    std::vector<core::CellInput> cells(static_cast<std::size_t>(count));
    for (Py_ssize_t c = 0; c < count; ++c)
        if (!take_cell(PyTuple_GET_ITEM(snapshot.get(), c), c, k, held[c], cells[c]))
            return nullptr;

    Ref given;
    std::vector<BufferView> out_held(out_arg == Py_None ? 0 : static_cast<std::size_t>(count));
    if (out_arg != Py_None) {
        if (!PyList_Check(out_arg) && !PyTuple_Check(out_arg)) {
            PyErr_Format(PyExc_TypeError, "grow(): out must be a list of arrays, not %.200s",
                         Py_TYPE(out_arg)->tp_name);
            return nullptr;
        }
        // The tuple owns references to the arrays, so they outlive any change to the caller's list
        // while the lock is released.
        given = Ref::steal(PySequence_Tuple(out_arg));
        if (!given) return nullptr;
        if (PyTuple_GET_SIZE(given.get()) != count) {
            PyErr_Format(PyExc_ValueError,
                         "grow(): out must hold %zd arrays, one per cell, not %zd", count,
                         PyTuple_GET_SIZE(given.get()));
            return nullptr;
        }
        // Needs the m and d that the loop over the cells has filled in.
        for (Py_ssize_t c = 0; c < count; ++c)
            if (!take_out(PyTuple_GET_ITEM(given.get(), c), c, cells[c], out_held[c]))
                return nullptr;
    }

    const unsigned threads = smote::thread_count();
    // The two sorts can leave rows at equal distance in a different order, so with ties the same
    // draw may lead to another neighbour.
    core::Growth growth(cells, k,
                        sort ? core::NeighbourSort::kInsertion
                             : core::NeighbourSort::kQuicksort);
    // The lambda runs without the lock and must touch no Python object; that is why bad values
    // come back as faults and not as exceptions.
    if (!smote::without_interpreter([&] { growth.take(threads); })) return nullptr;
    // The core has not yet been given any output pointer, so a rejected call leaves the caller's
    // out arrays unwritten.
    if (!no_fault(growth, cells, k)) return nullptr;

    PyObject* empty = state_of(module)->empty;
    Ref result = Ref::steal(PyList_New(count));
    if (!result) return nullptr;
    // A null entry in y_out marks a cell without y.
    std::vector<double*> x_out(cells.size()), y_out(cells.size(), nullptr);
    // All Python objects are made in this loop, since none can be created once the lock is
    // released for the second pass.
    for (std::size_t c = 0; c < cells.size(); ++c) {
        Ref x;
        if (given) {
            x = Ref::borrow(PyTuple_GET_ITEM(given.get(), static_cast<Py_ssize_t>(c)));
            x_out[c] = out_held[c].writable_doubles();
        } else {
            x = new_matrix(empty, cells[c].m, cells[c].d, &x_out[c]);
        }
        if (!x) return nullptr;
        Ref y = Ref::borrow(Py_None);
        if (cells[c].y) {
            y = new_matrix(empty, cells[c].m, cells[c].t, &y_out[c]);
            if (!y) return nullptr;
        }
        PyObject* pair = PyTuple_Pack(2, x.get(), y.get());
        if (!pair) return nullptr;
        // Takes over the reference to pair. Slots not yet filled are null, which the list's
        // deallocation copes with on an early return.
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(c), pair);
    }
    // Arrays from numpy.empty hold arbitrary values until this pass fills them. If it fails, the
    // result list is dropped, but arrays given as out may already be partly written.
    if (!smote::without_interpreter([&] { growth.grow(x_out, y_out, threads); }))
        return nullptr;
    return result.release();
}

PyObject* verified(PyObject*, PyObject*) { return PyBool_FromLong(core::kOrderVerified); }

// ----------------------------------------------------------------- module

PyDoc_STRVAR(grow_doc,
             "grow($module, /, cells, k, sort, *, out=None)\n--\n\n"
             "The new rows of each cell (rows, draws, steps, y, neighbours), as\n"
             "imbalanced-learn's SMOTE(k_neighbors=k) makes them from those draws.");
PyDoc_STRVAR(verified_doc,
             "verified($module, /)\n--\n\n"
             "Whether the neighbour order is known to be scikit-learn's on this build.");

// The flags must match the signature: METH_KEYWORDS makes CPython call the pointer with a third
// argument, kwargs, despite its cast to PyCFunction.
PyMethodDef methods[] = {{"grow",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
                              &smote::Guarded<&grow>::function)),
                          METH_VARARGS | METH_KEYWORDS, grow_doc},
                         {"verified", &smote::Guarded<&verified>::function, METH_NOARGS,
                          verified_doc},
                         {nullptr, nullptr, 0, nullptr}};

// Runs once for each module object; -1 with an exception set makes the import fail. release()
// hands the reference to the module state, which clear() gives up.
int exec_engine(PyObject* module) {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    Ref empty = Ref::steal(PyObject_GetAttrString(numpy.get(), "empty"));
    if (!empty) return -1;
    state_of(module)->empty = empty.release();
    return 0;
}

// The collector has to see the reference held in the state to find cycles through it; the state is
// null as long as it has not been allocated.
int traverse(PyObject* module, visitproc visit, void* arg) {
    EngineState* s = state_of(module);
    if (s) Py_VISIT(s->empty);
    return 0;
}

// Py_CLEAR nulls the field before dropping the reference, so a second call, as from free_engine(),
// does nothing.
int clear(PyObject* module) {
    EngineState* s = state_of(module);
    if (s) Py_CLEAR(s->empty);
    return 0;
}

// Needed besides clear() because a module can be deallocated without the collector having cleared
// it.
void free_engine(void* module) { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_engine)},
                            {0, nullptr}};

PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT,
    "cellgrid._engine",
    "The native engine of cellgrid: new rows of grid cells from draws made by the caller.",
    sizeof(EngineState),
    methods,
    slots,
    traverse,
    clear,
    free_engine};

}  // namespace

PyMODINIT_FUNC PyInit__engine(void);
// Returns the definition, not a module: the import system creates the module and then runs the
// exec slot. The name must be PyInit_ followed by the last part of the module's name.
PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&engine_module); }
