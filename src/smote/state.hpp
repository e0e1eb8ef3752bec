// What the module captures at load, in one struct, and the lookups in it.
//
// Everything here is owned for the life of the process (a single-phase
// module is never unloaded). Only the load writes it: the shell fills the
// namespace, the built-ins and the constants, and the fast path and the
// native oversampler record what they stand in for; every unit reads it.
#pragma once

#include "kdtree.hpp"
#include "pyref.hpp"

#include <utility>
#include <vector>

namespace smote {

// Interned names used for lookups, attribute fetches and keywords.
struct Names {
    // Module globals, looked up at each use.
    PyObject *np, *bisect, *reduce, *Counter, *itemgetter, *product, *SMOTE, *clean_clean_data,
        *smote, *smote_data;
    // Attributes, methods and keywords.
    PyObject *array, *max, *min, *zeros, *vstack, *axis, *shape, *T, *tolist, *most_common,
        *keys, *values, *sampling_strategy, *fit_resample, *key, *split, *index;
    // Keys of the job record.
    PyObject *Train_Data, *points, *smote_config, *LAY_CHECKED, *pointId, *number, *max_key,
        *min_key;
    // Keys of smote_data()'s result.
    PyObject *original_data_num, *smote_data_num, *break_points;
    // The parameters of smote(), in order.
    PyObject* smote_params[5];
    // What the native oversampler fetches and passes: numpy's global
    // RandomState and its draws, scikit-learn's neighbour search.
    PyObject *random, *mtrand, *rand, *randint, *uniform, *low, *high, *size, *n_neighbors,
        *fit, *kneighbors, *return_distance;
};

// One of numpy's integer scalar types (numpy.int8 ... numpy.uint64).
struct IntegerType {
    PyObject* type;
    Py_ssize_t itemsize;
    bool is_unsigned;
};

// numpy's own objects, from the numpy bound at load: the type of the arrays
// the fast path reads, the function that makes the arrays it writes, and
// the scalar types whose values it reads as a double or an integer.
struct Numpy {
    PyObject* module = nullptr;
    PyObject* ndarray = nullptr;  // a type
    PyObject* empty = nullptr;
    PyObject* float64 = nullptr;  // the scalar type
    std::vector<IntegerType> integers;
};

// (dict, key, value) as found at load.
struct Binding {
    PyObject* dict;
    PyObject* key;
    PyObject* value;
};

// Namespaces of Python modules and classes as found at load, with the sizes
// of the class namespaces (a name added to a class can shadow one that a
// base class defines). A route stands in for them only while none changed.
struct Recorded {
    std::vector<Binding> bound;
    std::vector<std::pair<PyObject*, Py_ssize_t>> class_dicts;
};

// The module globals and numpy functions as bound at load (np itself is
// `Numpy::module`): the fast path takes a call only while each is still bound.
struct FastPathOriginals {
    bool ready = false;
    PyObject *bisect = nullptr, *Counter = nullptr, *product = nullptr, *reduce = nullptr,
             *itemgetter = nullptr;
    PyObject *array = nullptr, *max = nullptr, *min = nullptr, *zeros = nullptr,
             *vstack = nullptr;
    // numpy.memmap, whose rows the interpreter-level path reads through the
    // class's own __getitem__: taken while the class is as recorded.
    PyObject* memmap = nullptr;
    Recorded memmap_class;
};

// What the native oversampler stands in for.
struct NativeOriginals {
    bool ready = false;
    core::NeighbourSort sort =
        core::NeighbourSort::kInsertion;  // the installed scikit-learn's
    PyObject* smote_class = nullptr;
    PyObject* random_state_type = nullptr;
    PyObject* nearest_neighbors = nullptr;
    Recorded path;  // imbalanced-learn's, scikit-learn's and numpy's
};

struct State {
    PyObject* module = nullptr;    // strong
    PyObject* globals = nullptr;   // the module's dict (borrowed from module)
    PyObject* builtins = nullptr;  // the builtins module (strong)

    // Built-ins resolved at load; later rebinding in builtins does not reach us.
    PyObject *filter = nullptr, *range = nullptr, *sorted = nullptr, *zip = nullptr;

    // Constants.
    PyObject *int0 = nullptr, *int1 = nullptr, *int6 = nullptr, *int10 = nullptr;
    PyObject* slice_all = nullptr;       // slice(None, None, None)
    PyObject* tuple_1 = nullptr;         // (1,)
    PyObject* tuple_0 = nullptr;         // (0,)
    PyObject* tuple_comma = nullptr;     // (",",)
    PyObject* smote_defaults = nullptr;  // (None, None)

    Names names{};
    Numpy numpy;
    FastPathOriginals fast_path;
    NativeOriginals native;
};

extern State g_state;

// Interns every name of `Names`; once per process, before the first load.
bool intern_names();

// The built-ins and the constants, after `builtins` is set.
bool capture_builtins_and_constants();

// numpy's `ndarray`, `empty` and scalar types, from the `np` bound in the
// namespace; once. false (error set) leaves the fast path and the native
// oversampler off.
bool capture_numpy();

// Records the functions, classes and modules bound in an imported module's
// namespace, or every attribute of the Python classes in a class's MRO.
bool record_module(Recorded* r, const char* name);
bool record_class(Recorded* r, PyObject* cls);
// Predicate: every recorded binding and class namespace size is as at load.
bool is_unchanged(const Recorded& r);
// Drops what was recorded (after a failed recording).
void forget_recorded(Recorded* r);

// Drops what a failed load captured, and the namespace with it.
void forget_load();

// Looks `name` up as a global of the module at this moment: the namespace
// first, then the builtins module; NameError when neither has it.
Ref lookup_global(PyObject* name);

}  // namespace smote
