// The native fast path of smote().
#pragma once

#include "outcome.hpp"
#include "pyref.hpp"

namespace smote {

// kDone: *result holds the call's result. kFailed: an exception is set.
// kDeclined: nothing observable has happened; the interpreter-level path
// must run the call from the start.
Outcome smote_fast_path(PyObject* x, PyObject* smote_index, PyObject* smote_num,
                        PyObject* max_value, PyObject* min_value, Ref* result);

// Records, at load, the objects that the fast path stands in for; false
// (error set) leaves the fast path off.
bool prepare_fast_path();

}  // namespace smote
