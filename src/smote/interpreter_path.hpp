// The interpreter-level path of smote().
#pragma once

#include "pyref.hpp"

namespace smote {

// smote() as interpreter-level operations (new reference, or null with an
// exception set).
PyObject* smote_interpreter_path(PyObject* x, PyObject* smote_index, PyObject* smote_num,
                                 PyObject* max_value, PyObject* min_value);

}  // namespace smote
