// The job driver: smote_data() and the self-test.
#pragma once

#include "pyref.hpp"

namespace smote {

// smote_data(info) after argument binding (new reference, or null with an
// exception set).
PyObject* smote_data_body(PyObject* info);

// The self-test run when the module loads as the main module.
bool run_self_test();

}  // namespace smote
