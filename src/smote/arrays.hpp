// float64 arrays through numpy's own objects as captured at load: the type
// test, new arrays and their writable buffers.
#pragma once

#include "buffer.hpp"
#include "pyref.hpp"

#include <initializer_list>

namespace smote {

// Predicate: `o` is exactly a numpy.ndarray (no subclass).
bool is_ndarray(PyObject* o);

// Takes the writable C-order buffer of `a`, which must hold float64
// (SystemError otherwise).
bool writable_float64(PyObject* a, BufferView* buffer);

// numpy.empty(shape): a new float64 C-order array, with its writable buffer.
Ref new_array(std::initializer_list<Py_ssize_t> shape, BufferView* buffer);

}  // namespace smote
