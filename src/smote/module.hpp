// The module shell: what the module keeps for the life of the process, name
// lookup in the module namespace at the time of use, and the module's own
// unpack messages.
#pragma once

#include "pyref.hpp"

namespace smote {

// Interned names used for lookups, attribute fetches and keywords.
struct Names {
    // Module globals, looked up at each use.
    PyObject *np, *bisect, *reduce, *Counter, *itemgetter, *product, *SMOTE,
        *clean_clean_data, *smote, *smote_data;
    // Attributes, methods and keywords.
    PyObject *array, *max, *min, *zeros, *vstack, *axis, *shape, *T, *tolist,
        *most_common, *keys, *values, *sampling_strategy, *fit_resample,
        *key, *split, *index;
    // Keys of the job record.
    PyObject *Train_Data, *points, *smote_config, *LAY_CHECKED, *pointId,
        *number, *max_key, *min_key;
    // Keys of smote_data()'s result.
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
