// The native oversampler: imbalanced-learn's SMOTE, bit for bit, without
// the interpreter.
#pragma once

#include "outcome.hpp"
#include "pyref.hpp"

namespace smote {

// x: the in-range rows (a 2-D float64 ndarray); labels: their cell numbers,
// an (n, 1) float64 ndarray; targets: the dict {cell number: target row
// count} that SMOTE gets as sampling_strategy; x_out: the out-of-range rows
// (a 2-D float64 ndarray) or numpy's empty array of shape (0,).
// kDone: *matrix is the final balanced matrix (the rows of x_out first when
//   it has rows, then x, then each class's new rows in class order), and
//   *resampled_labels the flat float64 labels SMOTE.fit_resample returns.
// kFailed: an exception is set (the one the real call would raise).
// kDeclined: nothing observable has happened (no exception set, numpy's
//   global RandomState untouched, no warning).
Outcome oversample_natively(PyObject* x, PyObject* labels, PyObject* targets, PyObject* x_out,
                            Ref* matrix, Ref* resampled_labels);

// Called once at load, after the imports: records what the native
// oversampler stands in for. false (error set) leaves it off.
bool prepare_native_oversampler();

}  // namespace smote
