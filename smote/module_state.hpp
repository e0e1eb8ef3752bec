// Objects made once at load and shared by every call, and name lookup in the
// module namespace at the time of use.
#pragma once

#include "pyref.hpp"

namespace smote {

// Interned names used for lookups, attribute fetches and keywords.
struct Names {
    PyObject *np, *bisect, *reduce, *Counter, *itemgetter, *product, *SMOTE,
        *clean_clean_data, *smote, *smote_data;
    PyObject *array, *max, *min, *zeros, *vstack, *axis, *shape, *T, *tolist,
        *most_common, *keys, *values, *sampling_strategy, *fit_resample,
        *key, *split, *index;
    PyObject *Train_Data, *points, *smote_config, *LAY_CHECKED, *pointId,
        *number, *max_key, *min_key;
    PyObject *original_data_num, *smote_data_num, *break_points;
};

// Everything that the module keeps; owned for the life of the process
// (a single-phase module is never unloaded).
struct LoadState {
    PyObject* module = nullptr;    // strong
    PyObject* globals = nullptr;   // the module's dict (borrowed from module)
    PyObject* builtins = nullptr;  // the builtins module (strong)

    // Built-ins resolved at load; later rebinding in builtins does not reach us.
    PyObject *filter = nullptr, *range = nullptr, *sorted = nullptr,
             *zip = nullptr;

    // Constants.
    PyObject *int0 = nullptr, *int1 = nullptr, *int10 = nullptr;
    PyObject* slice_all = nullptr;      // slice(None, None, None)
    PyObject* tuple_1 = nullptr;        // (1,)
    PyObject* tuple_0 = nullptr;        // (0,)
    PyObject* tuple_comma = nullptr;    // (",",)
    PyObject* smote_defaults = nullptr; // (None, None)

    Names names{};
};

extern LoadState g_state;

// Looks `name` up as a global of the module at this moment: the namespace
// first, then the builtins module; NameError when neither has it.
Ref lookup_global(PyObject* name);

// Unpacks `obj` into exactly n items (tuple and list by length, any other
// iterable item by item), with the module's own messages.
bool unpack_exact(PyObject* obj, Py_ssize_t n, Ref* out);

// ValueError "need more than %zd value%.1s to unpack".
void raise_need_more(Py_ssize_t got);

}  // namespace smote

namespace smote {

// Bodies of the public functions, after argument binding (new reference, or
// null with an exception set).
PyObject* smote_body(PyObject* x, PyObject* smote_index, PyObject* smote_num,
                     PyObject* max_value, PyObject* min_value);
PyObject* smote_data_body(PyObject* info);

// The self-test run when the module loads as the main module.
bool run_self_test();

}  // namespace smote

namespace smote {
// Records the objects that the native fast path of smote() stands in for;
// false (error set) leaves the fast path off.
bool prepare_fast_path();
}  // namespace smote

namespace smote {
// Physical memory of this machine in bytes (a large value when unknown).
double physical_memory_bytes();
}  // namespace smote
