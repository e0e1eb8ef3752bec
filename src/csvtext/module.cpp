// smote_cli._csvtext: tables as CSV text, for smote_cli.writers.
//
// write_matrix(file, matrix, *, text=False, progress=None)
//     the rows of a 2-D float64 buffer (any strides);
// write_columns(file, stamps, columns, *, offsets=None, text=False, progress=None)
//     a first column of int64 millisecond time stamps, then one float64
//     1-D buffer per column, all of one length; with offsets (int64
//     milliseconds east of UTC, one per stamp) the stamps are instants,
//     written in their offset.
//
// The text (see rows.hpp) is made block by block: a round of blocks is
// formatted on threads with the interpreter lock released, then each block
// goes to file.write in order, as bytes-like (or as str with text=True), and
// pending signals are handled; meanwhile the next round is formatted. So memory stays bounded,
// a signal handler can stop the writing between blocks, and whatever the file object does with
// the text (a staged temporary file, a pipe) is its own business.
// progress(percent) is called after every round with the share of rows
// written. The header is the caller's.
#include "buffer.hpp"
#include "guard.hpp"
#include "parallel.hpp"
#include "pyref.hpp"
#include "rows.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using smote::BufferView;
using smote::Ref;

// The text capacity of one block (at least one row), and of one round of blocks.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kRoundBytes = std::size_t{32} << 20;

bool is_format(const BufferView& b, const char* codes) {
    const char* f = b.view().format;
    if (f == nullptr || b.view().itemsize != 8) return false;
    if (*f == '@' || *f == '=') ++f;
    return f[0] != '\0' && f[1] == '\0' && std::strchr(codes, f[0]) != nullptr;
}

// A 1-D buffer of 8-byte items of one of `codes` ("d": float64, "lq": int64).
bool take_column(PyObject* o, const char* what, const char* codes, const char* type,
                 BufferView& b, csvtext::Column& column, std::size_t& rows) {
    if (!b.acquire(o, PyBUF_RECORDS_RO)) return false;
    if (!is_format(b, codes)) {
        PyErr_Format(PyExc_TypeError, "%s must hold %s, not items of format '%s'", what, type,
                     b.view().format ? b.view().format : "B");
        return false;
    }
    if (b.view().ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be 1-dimensional, not %d-dimensional", what,
                     b.view().ndim);
        return false;
    }
    column.base = static_cast<const unsigned char*>(b.view().buf);
    column.stride = b.view().strides[0];
    rows = static_cast<std::size_t>(b.view().shape[0]);
    return true;
}

// Hands the first `size` bytes of the bytearray `slot` to write(): as a
// memoryview of them (a view keeps the bytearray alive as long as the file
// keeps it), or as str with `text`. A short count hands over the rest.
bool send(PyObject* write, PyObject* slot, std::size_t size, bool text) {
    Ref whole;
    if (!text) {
        whole = Ref::steal(PyMemoryView_FromObject(slot));
        if (!whole) return false;
    }
    std::size_t done = 0;
    while (done < size) {
        Ref chunk;
        if (text) {
            chunk =
                Ref::steal(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND,
                                                     PyByteArray_AS_STRING(slot) + done,
                                                     static_cast<Py_ssize_t>(size - done)));
        } else {
            Ref from = Ref::steal(PyLong_FromSize_t(done));
            Ref to = from ? Ref::steal(PyLong_FromSize_t(size)) : Ref();
            Ref part = to ? Ref::steal(PySlice_New(from.get(), to.get(), nullptr)) : Ref();
            if (part) chunk = smote::getitem(whole.get(), part.get());
        }
        if (!chunk) return false;
        Ref result = smote::call(write, {chunk.get()});
        if (!result) return false;
        // A buffered file takes it all and says so; what says nothing (None)
        // is taken at its word, as io.TextIOWrapper does.
        if (!PyLong_Check(result.get())) return true;
        const Py_ssize_t n = PyLong_AsSsize_t(result.get());
        if (n == -1 && PyErr_Occurred()) return false;
        if (n <= 0) {
            PyErr_SetString(PyExc_OSError, "the file took none of the text written to it");
            return false;
        }
        if (static_cast<std::size_t>(n) >= size - done) return true;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A bytearray of at least `capacity` bytes to format into: `slot`'s own
// when nothing else holds it (it keeps its pages: no new memory to touch),
// else a new one (a file may keep what it was given).
bool ready(Ref& slot, std::size_t capacity) {
    if (slot && Py_REFCNT(slot.get()) == 1 &&
        static_cast<std::size_t>(PyByteArray_GET_SIZE(slot.get())) >= capacity)
        return true;
    slot = Ref();  // given back first, so the two need not fit at once
    slot =
        Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
    return static_cast<bool>(slot);
}

// One round of blocks and the bytearrays they are formatted into.
struct Round {
    std::vector<Ref> slots;
    std::vector<csvtext::Block> blocks;
};

PyObject* write_table(PyObject* file, const csvtext::Table& table, bool text,
                      PyObject* progress) {
    Ref write = Ref::steal(PyObject_GetAttrString(file, "write"));
    if (!write) return nullptr;
    const std::size_t bound = csvtext::row_bound(table);
    if (bound == 0 || bound > static_cast<std::size_t>(PY_SSIZE_T_MAX))
        return PyErr_NoMemory();
    const std::size_t rows_per_block = std::max<std::size_t>(1, kBlockBytes / bound);
    const std::size_t capacity = rows_per_block * bound;
    const unsigned threads = smote::thread_count();
    const std::size_t per_round =
        std::max<std::size_t>(1, std::min<std::size_t>(2 * std::size_t{threads},
                                                       kRoundBytes / capacity));

    // The next round's blocks, from row `begin` on, into its own slots.
    std::size_t begin = 0;
    auto prepare = [&](Round& round) {
        round.slots.resize(per_round);
        round.blocks.clear();
        round.blocks.reserve(per_round);
        for (std::size_t k = 0; k < per_round && begin < table.rows; ++k) {
            const std::size_t end = begin + std::min(rows_per_block, table.rows - begin);
            if (!ready(round.slots[k], (end - begin) * bound)) return false;
            csvtext::Block b;
            b.begin = begin;
            b.end = end;
            b.out = PyByteArray_AS_STRING(round.slots[k].get());
            round.blocks.push_back(b);
            begin = end;
        }
        return true;
    };

    // While one round goes to the file (a disk that takes the text at its
    // own pace, a pipe), the next is formatted: the two overlap.
    Round rounds[2];
    if (!prepare(rounds[0])) return nullptr;
    if (!smote::without_interpreter(
            [&] { csvtext::format_blocks(table, rounds[0].blocks, threads); }))
        return nullptr;
    for (int now = 0; !rounds[now].blocks.empty(); now = 1 - now) {
        const std::size_t written = begin;  // the rows up to the end of this round
        Round& next = rounds[1 - now];
        if (!prepare(next)) return nullptr;
        // Joined before its bytearrays can go, on every path.
        csvtext::Formatting ahead(table, next.blocks, threads);
        for (std::size_t k = 0; k < rounds[now].blocks.size(); ++k) {
            if (!send(write.get(), rounds[now].slots[k].get(), rounds[now].blocks[k].size,
                      text))
                return nullptr;
            if (PyErr_CheckSignals() < 0) return nullptr;
        }
        if (progress != Py_None && written < table.rows) {
            Ref share = Ref::steal(PyFloat_FromDouble(100.0 * static_cast<double>(written) /
                                                      static_cast<double>(table.rows)));
            if (!share || !smote::call(progress, {share.get()})) return nullptr;
        }
        if (!smote::without_interpreter([&] { ahead.finish(); })) return nullptr;
    }
    if (progress != Py_None) {
        Ref all = Ref::steal(PyFloat_FromDouble(100.0));
        if (!all || !smote::call(progress, {all.get()})) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* write_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"file", "matrix", "text", "progress", nullptr};
    PyObject *file, *matrix, *progress = Py_None;
    int text = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$pO:write_matrix",
                                     const_cast<char**>(names), &file, &matrix, &text,
                                     &progress))
        return nullptr;
    BufferView view;
    if (!view.acquire(matrix, PyBUF_RECORDS_RO)) return nullptr;
    if (!is_format(view, "d")) {
        PyErr_Format(PyExc_TypeError, "the matrix must hold float64, not items of format '%s'",
                     view.view().format ? view.view().format : "B");
        return nullptr;
    }
    if (view.view().ndim != 2) {
        PyErr_Format(PyExc_ValueError, "the matrix must be 2-dimensional, not %d-dimensional",
                     view.view().ndim);
        return nullptr;
    }
    const Py_buffer& v = view.view();
    csvtext::Table table;
    table.rows = static_cast<std::size_t>(v.shape[0]);
    const auto* base = static_cast<const unsigned char*>(v.buf);
    // A matrix without rows may have any number of columns, even one too
    // many to describe.
    if (table.rows > 0) {
        table.values.resize(static_cast<std::size_t>(v.shape[1]));
        for (Py_ssize_t j = 0; j < v.shape[1]; ++j)
            table.values[static_cast<std::size_t>(j)] = {base + j * v.strides[1],
                                                         v.strides[0]};
    }
    return write_table(file, table, text != 0, progress);
}

PyObject* write_columns(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"file", "stamps",   "columns", "offsets",
                                  "text", "progress", nullptr};
    PyObject *file, *stamps, *columns, *offsets = Py_None, *progress = Py_None;
    int text = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OpO:write_columns",
                                     const_cast<char**>(names), &file, &stamps, &columns,
                                     &offsets, &text, &progress))
        return nullptr;
    csvtext::Table table;
    table.has_stamps = true;
    BufferView stamp_view;
    if (!take_column(stamps, "the time stamps", "lq", "int64", stamp_view, table.stamps,
                     table.rows))
        return nullptr;
    BufferView offset_view;
    if (offsets != Py_None) {
        std::size_t rows = 0;
        if (!take_column(offsets, "the offsets", "lq", "int64", offset_view, table.offsets,
                         rows))
            return nullptr;
        if (rows != table.rows) {
            PyErr_Format(PyExc_ValueError,
                         "the offsets must be the %zu of the time stamps, not %zu", table.rows,
                         rows);
            return nullptr;
        }
        // Checked before any text is written: a bad offset leaves the file as it was.
        const auto* at = table.offsets.base;
        for (std::size_t i = 0; i < rows; ++i, at += table.offsets.stride) {
            std::int64_t ms;
            std::memcpy(&ms, at, sizeof ms);
            if (!csvtext::valid_offset(ms)) {
                PyErr_Format(
                    PyExc_ValueError,
                    "offset %zu is %lld ms: an offset is whole seconds, less than a day from UTC",
                    i, static_cast<long long>(ms));
                return nullptr;
            }
        }
        table.has_offsets = true;
    }
    Ref list = Ref::steal(PySequence_List(columns));
    if (!list) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    std::vector<BufferView> views(static_cast<std::size_t>(n));
    table.values.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        std::size_t rows = 0;
        const auto u = static_cast<std::size_t>(j);
        if (!take_column(PyList_GET_ITEM(list.get(), j), "every column", "d", "float64",
                         views[u], table.values[u], rows))
            return nullptr;
        if (rows != table.rows) {
            PyErr_Format(PyExc_ValueError,
                         "every column must have the %zu rows of the time stamps, not %zu",
                         table.rows, rows);
            return nullptr;
        }
    }
    return write_table(file, table, text != 0, progress);
}

PyCFunction as_function(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

PyMethodDef g_methods[] = {
    {"write_matrix", as_function(smote::Guarded<write_matrix>::function),
     METH_VARARGS | METH_KEYWORDS,
     "write_matrix(file, matrix, *, text=False, progress=None)\n--\n\n"
     "The rows of a 2-D float64 matrix as CSV text, to file.write."},
    {"write_columns", as_function(smote::Guarded<write_columns>::function),
     METH_VARARGS | METH_KEYWORDS,
     "write_columns(file, stamps, columns, *, offsets=None, text=False, progress=None)\n--\n\n"
     "Rows of int64 ms time stamps and float64 columns as CSV text, to file.write."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot g_slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT,
                        "_csvtext",
                        "Tables as CSV text, written block by block.",
                        0,
                        g_methods,
                        g_slots,
                        nullptr,
                        nullptr,
                        nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__csvtext(void);
PyMODINIT_FUNC PyInit__csvtext(void) { return PyModuleDef_Init(&g_module); }
