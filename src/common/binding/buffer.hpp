// A held Py_buffer, released when the holder goes out of scope.
#pragma once

#include "pyref.hpp"

#include <cstring>

namespace smote {

class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    // Fallible: false with the exception of PyObject_GetBuffer set.
    bool acquire(PyObject* o, int flags) {
        release();
        held_ = PyObject_GetBuffer(o, &view_, flags) == 0;
        return held_;
    }
    // Predicate: whether `o` offers such a buffer; no exception is left set.
    bool try_acquire(PyObject* o, int flags) {
        if (acquire(o, flags)) return true;
        PyErr_Clear();
        return false;
    }
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

    const Py_buffer& view() const { return view_; }
    bool has_format(const char* f, Py_ssize_t itemsize) const {
        return held_ && view_.itemsize == itemsize && view_.format != nullptr &&
               std::strcmp(view_.format, f) == 0;
    }
    bool is_float64() const { return has_format("d", 8); }
    const double* doubles() const { return static_cast<const double*>(view_.buf); }
    double* writable_doubles() const { return static_cast<double*>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace smote
