// Module shell: the load in its order, argument binding of the two public
// functions, and the choice between the fast path and the interpreter-level
// path. It sits on top of the other units; none of them includes it.
#include "fast_path.hpp"
#include "guard.hpp"
#include "interpreter_path.hpp"
#include "job.hpp"
#include "native_oversampler.hpp"
#include "state.hpp"

#if defined(_WIN32)
#define SMOTE_EXPORT extern "C" __declspec(dllexport)
#else
#define SMOTE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace smote {
namespace {

// Set by smote_load_as_main(); consumed by the next load.
bool g_load_as_main = false;

// ---------------------------------------------------------------- binding

constexpr Py_ssize_t kSmoteParams = 5;
constexpr Py_ssize_t kSmoteRequired = 3;

void raise_smote_count(const char* bound, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "smote", bound,
                 expected, expected == 1 ? "" : "s", given);
}

// Position of the parameter named `key` among [from, to), or -1.
Py_ssize_t find_param(PyObject* key, Py_ssize_t from, Py_ssize_t to) {
    PyObject* const* params = g_state.names.smote_params;
    for (Py_ssize_t i = from; i < to; ++i) {
        if (key == params[i] || PyUnicode_Compare(key, params[i]) == 0) return i;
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
        PyObject* v = PyDict_GetItemWithError(kwargs, g_state.names.smote_params[i]);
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
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "smote");
            return false;
        }
        if (find_param(key, nargs, kSmoteParams) >= 0) continue;
        if (find_param(key, 0, nargs) >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         "smote", key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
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
    PyErr_Format(PyExc_RuntimeError, "%s() cannot run: the load of module smote failed",
                 function);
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

PyObject* smote_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!loaded_for("smote")) return nullptr;
    PyObject* v[kSmoteParams];
    if (!bind_smote(args, kwargs, v)) return nullptr;
    return smote_body(v[0], v[1], v[2], v[3], v[4]);
}

PyObject* smote_data_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!loaded_for("smote_data")) return nullptr;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", "smote_data");
        return nullptr;
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                     "smote_data", nargs);
        return nullptr;
    }
    return smote_data_body(PyTuple_GET_ITEM(args, 0));
}

// No docstrings, by design. The doc holds only a signature, which CPython
// serves as __text_signature__ (for help(), inspect.signature and IDEs)
// while __doc__, the rest after "--\n\n", is empty and so None. No
// "$module" first: the functions' __self__ is None, so inspect would keep
// it as a parameter.
PyMethodDef g_smote_def = {
    "smote",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(Guarded<smote_entry>::function)),
    METH_VARARGS | METH_KEYWORDS,
    "smote(x, smote_index, smote_num, max_value=None, min_value=None)\n--\n\n"};
PyMethodDef g_smote_data_def = {"smote_data",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
                                    Guarded<smote_data_entry>::function)),
                                METH_VARARGS | METH_KEYWORDS, "smote_data(info, /)\n--\n\n"};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "smote", "smote", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------- loading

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
    Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(mod_name.get(), g_state.globals,
                                                          nullptr, fromlist.get(), 0));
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
                PyErr_Format(PyExc_ImportError, "cannot import name %S", attr_name.get());
            }
            return false;
        }
        if (PyDict_SetItem(g_state.globals, attr_name.get(), value.get()) < 0) return false;
    }
    return true;
}

// KMeans and repeat are bound but used by no function: callers may look
// them up in the module namespace.
bool run_imports() {
    return import_and_bind("numpy", {}, "np") && import_and_bind("bisect", {"bisect"}) &&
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
    State& s = g_state;
    s.globals = PyModule_GetDict(module);
    if (!s.globals) return false;
    if (!s.builtins) {
        s.builtins = PyImport_ImportModule("builtins");
        if (!s.builtins) return false;
    }
    if (PyDict_SetItemString(s.globals, "__builtins__", s.builtins) < 0) return false;
    Ref main_text = Ref::steal(PyUnicode_FromString("__main__"));
    Ref dunder_name = Ref::steal(PyUnicode_FromString("__name__"));
    if (!main_text || !dunder_name) return false;
    if (g_load_as_main) {
        g_load_as_main = false;
        if (PyDict_SetItem(s.globals, dunder_name.get(), main_text.get()) < 0) return false;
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
    if (!present && PyDict_SetItem(modules, s.names.smote, module) < 0) return false;

    if (!capture_builtins_and_constants() || !run_imports()) return false;
    // Without numpy's objects, or what a route stands in for, that route is
    // off: the interpreter-level path and SMOTE itself still work.
    if (!capture_numpy()) PyErr_Clear();
    if (!prepare_fast_path()) PyErr_Clear();
    if (!prepare_native_oversampler()) PyErr_Clear();

    Ref module_name = Ref::steal(PyUnicode_FromString("smote"));
    if (!module_name || !bind_function(&g_smote_def, s.names.smote, module_name.get()) ||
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
        if (!intern_names()) return nullptr;
        names_ready = true;
    }
    Ref module = Ref::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    const bool loaded = guarded(false, [&] { return load_body(module.get()); });
    if (g_state.globals) {
        // The load is over: __spec__ goes back to None for the import system
        // to fill (replacing an existing key cannot fail).
        HeldError held;
        if (PyDict_SetItemString(g_state.globals, "__spec__", Py_None) < 0) PyErr_Clear();
    }
    if (!loaded) {
        // Leave no half-loaded module behind for later imports to find.
        {
            HeldError held;
            PyObject* modules = PyImport_GetModuleDict();
            PyObject* entry = PyDict_GetItemWithError(modules, g_state.names.smote);
            if (entry == module.get()) PyDict_DelItem(modules, g_state.names.smote);
        }
        forget_load();
        return nullptr;
    }
    g_state.module = module.get();
    Py_INCREF(g_state.module);
    return module.release();
}
