#include "native_oversampler.hpp"

namespace smote {

NativeOutcome oversample_natively(PyObject*, PyObject*, PyObject*, PyObject*, Ref*, Ref*) {
    return NativeOutcome::kDeclined;
}

bool prepare_native_oversampler() { return true; }

}  // namespace smote
