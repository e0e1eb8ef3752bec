// Module shell: loading, the names bound at load, argument binding of the
// two public functions, and the choice between the fast path and the
// interpreter-level path.
#include "module.hpp"

#include "fast_path.hpp"
#include "interpreter_path.hpp"
#include "job.hpp"
#include "native_oversampler.hpp"

#include <cstring>
#include <new>

#if defined(_WIN32)
#define SMOTE_EXPORT extern "C" __declspec(dllexport)
#else
#define SMOTE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace smote {

LoadState g_state;

namespace {

// Set by smote_load_as_main(); consumed by the next load.
bool g_load_as_main = false;

Ref lookup_in(PyObject* dict, PyObject* name, bool* found) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    *found = v != nullptr;
    return Ref::borrow(v);
}

}  // namespace

Ref lookup_global(PyObject* name) {
    bool found = false;
    Ref v = lookup_in(g_state.globals, name, &found);
    if (found || PyErr_Occurred()) return v;
    Ref b = Ref::steal(PyObject_GetAttr(g_state.builtins, name));
    if (b) return b;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return {};
}

void raise_need_more(Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
                 got, got == 1 ? "" : "s");
}

bool unpack_exact(PyObject* obj, Py_ssize_t n, Ref* out) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        if (size > n) {
            PyErr_Format(PyExc_ValueError,
                         "too many values to unpack (expected %zd)", n);
            return false;
        }
        if (size < n) {
            raise_need_more(size);
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) raise_need_more(i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError,
                     "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !PyErr_Occurred();
}

namespace {

// ---------------------------------------------------------------- binding

constexpr Py_ssize_t kSmoteParams = 5;
constexpr Py_ssize_t kSmoteRequired = 3;
const char* const kSmoteParamNames[kSmoteParams] = {
    "x", "smote_index", "smote_num", "max_value", "min_value"};
PyObject* g_param_names[kSmoteParams];

void raise_smote_count(const char* bound, Py_ssize_t expected,
                       Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "smote", bound, expected, expected == 1 ? "" : "s", given);
}

// Position of the parameter named `key` among [from, to), or -1.
Py_ssize_t find_param(PyObject* key, Py_ssize_t from, Py_ssize_t to) {
    for (Py_ssize_t i = from; i < to; ++i) {
        if (key == g_param_names[i] ||
            PyUnicode_Compare(key, g_param_names[i]) == 0)
            return i;
    }
    return -1;
}

// Fills values[0..4] with borrowed references; the required three are found
// first, then every keyword is checked in the order given.
bool bind_smote(PyObject* args, PyObject* kwargs, PyObject** values) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const bool has_kw = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;
    for (Py_ssize_t i = 0; i < kSmoteParams; ++i) values[i] = nullptr;
    values[3] = PyTuple_GET_ITEM(g_state.smote_defaults, 0);
    values[4] = PyTuple_GET_ITEM(g_state.smote_defaults, 1);
    if (nargs > kSmoteParams) {
        raise_smote_count("at most", kSmoteParams, nargs);
        return false;
    }
    if (!has_kw && nargs < kSmoteRequired) {
        raise_smote_count("at least", kSmoteRequired, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    if (!has_kw) return true;

    Py_ssize_t unmatched = PyDict_GET_SIZE(kwargs);
    for (Py_ssize_t i = nargs; i < kSmoteParams; ++i) {
        PyObject* v = PyDict_GetItemWithError(kwargs, g_param_names[i]);
        if (v) {
            values[i] = v;
            --unmatched;
        } else if (PyErr_Occurred()) {
            return false;
        } else if (i < kSmoteRequired) {
            raise_smote_count("at least", kSmoteRequired, i);
            return false;
        }
    }
    if (unmatched == 0) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                         "smote");
            return false;
        }
        if (find_param(key, nargs, kSmoteParams) >= 0) continue;
        if (find_param(key, 0, nargs) >= 0) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for keyword argument '%U'",
                         "smote", key);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s() got an unexpected keyword argument '%U'",
                         "smote", key);
        }
        return false;
    }
    return true;
}

// The functions of a load that failed can outlive it (a module imported
// during the load may hold the half-made module); the state they would run
// on is gone then.
bool loaded_for(const char* function) {
    if (g_state.globals) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "%s() cannot run: the load of module smote failed", function);
    return false;
}

// The fast path when it can prove its result identical, else the
// interpreter-level path from the start.
PyObject* smote_body(PyObject* x, PyObject* smote_index, PyObject* smote_num,
                     PyObject* max_value, PyObject* min_value) {
    // One bound None and the other given can place no row; say so before any
    // row is read (otherwise the failure depends on which rows come first).
    if ((max_value == Py_None) != (min_value == Py_None)) {
        const bool max_missing = max_value == Py_None;
        PyErr_Format(PyExc_TypeError,
                     "smote() %s is None but %s is given: give both bounds or neither",
                     max_missing ? "max_value" : "min_value",
                     max_missing ? "min_value" : "max_value");
        return nullptr;
    }
    Ref result;
    switch (smote_fast_path(x, smote_index, smote_num, max_value, min_value, &result)) {
        case Outcome::kDone:
            return result.release();
        case Outcome::kFailed:
            return nullptr;
        case Outcome::kDeclined:
            break;
    }
    return smote_interpreter_path(x, smote_index, smote_num, max_value, min_value);
}

// No C++ exception may reach the interpreter.
template <class Body>
PyObject* guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "smote: internal error: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "smote: internal error");
    }
    return nullptr;
}

PyObject* smote_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!loaded_for("smote")) return nullptr;
    PyObject* v[kSmoteParams];
    if (!bind_smote(args, kwargs, v)) return nullptr;
    return guarded([&] { return smote_body(v[0], v[1], v[2], v[3], v[4]); });
}

PyObject* smote_data_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!loaded_for("smote_data")) return nullptr;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments",
                     "smote_data");
        return nullptr;
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError,
                     "%.200s() takes exactly one argument (%zd given)",
                     "smote_data", nargs);
        return nullptr;
    }
    return guarded([&] { return smote_data_body(PyTuple_GET_ITEM(args, 0)); });
}

// No docstrings, by design: ml_doc stays null.
PyMethodDef g_smote_def = {"smote", reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)(void)>(smote_entry)),
                           METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef g_smote_data_def = {
    "smote_data",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(smote_data_entry)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "smote", "smote", -1,
                            nullptr, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------- loading

bool intern(PyObject** slot, const char* text) {
    *slot = PyUnicode_InternFromString(text);
    return *slot != nullptr;
}

bool make_names() {
    Names& n = g_state.names;
    struct Entry {
        PyObject** slot;
        const char* text;
    } const table[] = {
        {&n.np, "np"}, {&n.bisect, "bisect"}, {&n.reduce, "reduce"},
        {&n.Counter, "Counter"}, {&n.itemgetter, "itemgetter"},
        {&n.product, "product"}, {&n.SMOTE, "SMOTE"},
        {&n.clean_clean_data, "clean_clean_data"}, {&n.smote, "smote"},
        {&n.smote_data, "smote_data"}, {&n.array, "array"}, {&n.max, "max"},
        {&n.min, "min"}, {&n.zeros, "zeros"}, {&n.vstack, "vstack"},
        {&n.axis, "axis"}, {&n.shape, "shape"}, {&n.T, "T"},
        {&n.tolist, "tolist"}, {&n.most_common, "most_common"},
        {&n.keys, "keys"}, {&n.values, "values"},
        {&n.sampling_strategy, "sampling_strategy"},
        {&n.fit_resample, "fit_resample"}, {&n.key, "key"},
        {&n.split, "split"}, {&n.index, "index"},
        {&n.Train_Data, "Train_Data"}, {&n.points, "points"},
        {&n.smote_config, "smote_config"}, {&n.LAY_CHECKED, "LAY_CHECKED"},
        {&n.pointId, "pointId"}, {&n.number, "number"}, {&n.max_key, "max"},
        {&n.min_key, "min"}, {&n.original_data_num, "original_data_num"},
        {&n.smote_data_num, "smote_data_num"},
        {&n.break_points, "break_points"},
    };
    for (const Entry& e : table)
        if (!intern(e.slot, e.text)) return false;
    for (Py_ssize_t i = 0; i < kSmoteParams; ++i)
        if (!intern(&g_param_names[i], kSmoteParamNames[i])) return false;
    return true;
}

bool resolve_builtin(PyObject** slot, const char* text) {
    Ref name = Ref::steal(PyUnicode_FromString(text));
    if (!name) return false;
    *slot = PyObject_GetAttr(g_state.builtins, name.get());
    if (*slot) return true;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    }
    return false;
}

bool make_constants() {
    LoadState& s = g_state;
    s.int0 = PyLong_FromLong(0);
    s.int1 = PyLong_FromLong(1);
    s.int10 = PyLong_FromLong(10);
    if (!s.int0 || !s.int1 || !s.int10) return false;
    s.slice_all = PySlice_New(nullptr, nullptr, nullptr);
    s.tuple_1 = PyTuple_Pack(1, s.int1);
    s.tuple_0 = PyTuple_Pack(1, s.int0);
    Ref comma = Ref::steal(PyUnicode_FromString(","));
    if (!comma) return false;
    s.tuple_comma = PyTuple_Pack(1, comma.get());
    s.smote_defaults = PyTuple_Pack(2, Py_None, Py_None);
    return s.slice_all && s.tuple_1 && s.tuple_0 && s.tuple_comma &&
           s.smote_defaults;
}

// `from <module> import <names...>` (absolute), binding each name in the
// namespace right after it is fetched; with no names, binds the module.
bool import_and_bind(const char* module, std::initializer_list<const char*> names,
                     const char* bind_module_as = nullptr) {
    Ref mod_name = Ref::steal(PyUnicode_FromString(module));
    if (!mod_name) return false;
    Ref fromlist;
    if (names.size() > 0) {
        fromlist = Ref::steal(PyList_New(0));
        if (!fromlist) return false;
        for (const char* n : names) {
            Ref s = Ref::steal(PyUnicode_FromString(n));
            if (!s || !append(fromlist.get(), s.get())) return false;
        }
    }
    Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(
        mod_name.get(), g_state.globals, nullptr, fromlist.get(), 0));
    if (!mod) return false;
    if (bind_module_as)
        return PyDict_SetItemString(g_state.globals, bind_module_as, mod.get()) == 0;
    for (const char* n : names) {
        Ref attr_name = Ref::steal(PyUnicode_FromString(n));
        if (!attr_name) return false;
        Ref value = getattr(mod.get(), attr_name.get());
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S",
                             attr_name.get());
            }
            return false;
        }
        if (PyDict_SetItem(g_state.globals, attr_name.get(), value.get()) < 0)
            return false;
    }
    return true;
}

// KMeans and repeat are bound but used by no function: callers may look
// them up in the module namespace.
bool run_imports() {
    return import_and_bind("numpy", {}, "np") &&
           import_and_bind("bisect", {"bisect"}) &&
           import_and_bind("functools", {"reduce"}) &&
           import_and_bind("collections", {"Counter"}) &&
           import_and_bind("operator", {"itemgetter"}) &&
           import_and_bind("sklearn.cluster", {"KMeans"}) &&
           import_and_bind("itertools", {"product", "repeat"}) &&
           import_and_bind("get_data", {"clean_clean_data"}) &&
           import_and_bind("imblearn.over_sampling", {"SMOTE"});
}

bool bind_function(PyMethodDef* def, PyObject* name, PyObject* module_name) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, g_state.module, module_name));
    return fn && PyDict_SetItem(g_state.globals, name, fn.get()) == 0;
}

// Runs the load after the module object exists; false with an error set.
bool load_body(PyObject* module) {
    LoadState& s = g_state;
    s.globals = PyModule_GetDict(module);
    if (!s.globals) return false;
    if (!s.builtins) {
        s.builtins = PyImport_ImportModule("builtins");
        if (!s.builtins) return false;
    }
    if (PyDict_SetItemString(s.globals, "__builtins__", s.builtins) < 0)
        return false;
    Ref main_text = Ref::steal(PyUnicode_FromString("__main__"));
    Ref dunder_name = Ref::steal(PyUnicode_FromString("__name__"));
    if (!main_text || !dunder_name) return false;
    if (g_load_as_main) {
        g_load_as_main = false;
        if (PyDict_SetItem(s.globals, dunder_name.get(), main_text.get()) < 0)
            return false;
    }

    // Another thread importing smote while this load runs finds the entry
    // below; a __spec__ marked as initializing makes it wait on the import
    // lock until the load is done instead of taking the half-made module.
    // It is set before the entry, as the import system requires, and the
    // import system puts the real spec in place after the load.
    Ref loading = Ref::steal(PyModule_New("smote"));
    if (!loading || PyObject_SetAttrString(loading.get(), "_initializing", Py_True) < 0 ||
        PyDict_SetItemString(s.globals, "__spec__", loading.get()) < 0)
        return false;
    PyObject* modules = PyImport_GetModuleDict();
    int present = PyDict_Contains(modules, s.names.smote);
    if (present < 0) return false;
    if (!present && PyDict_SetItem(modules, s.names.smote, module) < 0)
        return false;

    if (!resolve_builtin(&s.filter, "filter") ||
        !resolve_builtin(&s.range, "range") ||
        !resolve_builtin(&s.sorted, "sorted") ||
        !resolve_builtin(&s.zip, "zip"))
        return false;
    if (!make_constants() || !run_imports()) return false;
    if (!prepare_fast_path()) PyErr_Clear();  // the interpreter-level path still works
    if (!prepare_native_oversampler()) PyErr_Clear();  // SMOTE itself still works

    Ref module_name = Ref::steal(PyUnicode_FromString("smote"));
    if (!module_name ||
        !bind_function(&g_smote_def, s.names.smote, module_name.get()) ||
        !bind_function(&g_smote_data_def, s.names.smote_data, module_name.get()))
        return false;

    Ref name_ref = lookup_global(dunder_name.get());
    if (!name_ref) return false;
    int is_main = PyObject_RichCompareBool(name_ref.get(), main_text.get(), Py_EQ);
    if (is_main < 0) return false;
    if (is_main && !run_self_test()) return false;

    Ref test = Ref::steal(PyDict_New());
    return test && PyDict_SetItemString(s.globals, "__test__", test.get()) == 0;
}

void clear_load_state() {
    LoadState& s = g_state;
    Py_CLEAR(s.filter);
    Py_CLEAR(s.range);
    Py_CLEAR(s.sorted);
    Py_CLEAR(s.zip);
    Py_CLEAR(s.int0);
    Py_CLEAR(s.int1);
    Py_CLEAR(s.int10);
    Py_CLEAR(s.slice_all);
    Py_CLEAR(s.tuple_1);
    Py_CLEAR(s.tuple_0);
    Py_CLEAR(s.tuple_comma);
    Py_CLEAR(s.smote_defaults);
    s.globals = nullptr;
}

}  // namespace
}  // namespace smote

// Marks the next load of this module as a load as the main module
// (`__name__` "__main__" while it loads), as an embedding launcher would.
SMOTE_EXPORT void smote_load_as_main(void);
SMOTE_EXPORT void smote_load_as_main(void) { smote::g_load_as_main = true; }

PyMODINIT_FUNC PyInit_smote(void);
PyMODINIT_FUNC PyInit_smote(void) {
    using namespace smote;
    if (g_state.module) {
        Py_INCREF(g_state.module);
        return g_state.module;
    }
    static bool names_ready = false;
    if (!names_ready) {
        if (!make_names()) return nullptr;
        names_ready = true;
    }
    Ref module = Ref::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    const bool loaded = load_body(module.get());
    if (g_state.globals) {
        // The load is over: __spec__ goes back to None for the import system
        // to fill (replacing an existing key cannot fail).
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyDict_SetItemString(g_state.globals, "__spec__", Py_None) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    if (!loaded) {
        // Leave no half-loaded module behind for later imports to find.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* entry = PyDict_GetItemWithError(modules, g_state.names.smote);
        if (entry == module.get()) PyDict_DelItem(modules, g_state.names.smote);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        clear_load_state();
        return nullptr;
    }
    g_state.module = module.get();
    Py_INCREF(g_state.module);
    return module.release();
}
