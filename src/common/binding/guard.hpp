// The one place where C++ exceptions become Python exceptions: no C++
// exception may reach the interpreter. std::bad_alloc becomes MemoryError;
// any other exception becomes RuntimeError "smote: internal error: <what>"
// (or "smote: internal error" when it is no std::exception). The load, both
// entry points, every callable the module makes and the work done without
// the interpreter lock run inside it.
#pragma once

#include "pyref.hpp"

#include <exception>
#include <new>

namespace smote {

// Sets the Python exception for `failure` (not null); needs the interpreter lock.
inline void raise_from(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "smote: internal error: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "smote: internal error");
    }
}

// body(), or `failed` with the Python exception set when it throws.
template <class Result, class Body>
Result guarded(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_from(std::current_exception());
        return failed;
    }
}

// The C function of a PyMethodDef that runs `F` inside the guard.
template <auto F>
struct Guarded;
template <class... Args, PyObject* (*F)(Args...)>
struct Guarded<F> {
    static PyObject* function(Args... args) noexcept {
        return guarded(static_cast<PyObject*>(nullptr), [&] { return F(args...); });
    }
};

// Runs f with the interpreter lock released; an exception it throws is
// raised once the lock is held again. false with the exception set then.
template <class F>
bool without_interpreter(F&& f) noexcept {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        f();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (!failure) return true;
    raise_from(failure);
    return false;
}

}  // namespace smote
