// Owning handle for PyObject* and the few generic helpers every unit uses:
// calls, attributes, items, unpacking with the module's own messages, and an
// exception set aside while cleanup runs.
//
// Convention for fallible calls (anything that can run Python code or
// allocate): a function returning Ref returns an empty Ref with a Python
// exception set on failure; one returning bool returns false likewise.
// Predicates (is_..., has_..., ..._is, or a std::optional result) answer a
// question, cannot fail and never leave an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <utility>

namespace smote {

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null: an error is then set).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept {
        PyObject* t = p_;
        p_ = nullptr;
        return t;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline Ref call(PyObject* fn, std::initializer_list<PyObject*> args,
                PyObject* kwargs = nullptr) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple) return {};
    Py_ssize_t i = 0;
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SET_ITEM(tuple.get(), i++, a);
    }
    return Ref::steal(PyObject_Call(fn, tuple.get(), kwargs));
}

inline Ref call_args(PyObject* fn, PyObject* args_tuple) {
    return Ref::steal(PyObject_Call(fn, args_tuple, nullptr));
}

// fn(**{key: value}) with no positional argument.
inline Ref call_with_keyword(PyObject* fn, PyObject* key, PyObject* value) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.get(), key, value) < 0) return {};
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return {};
    return Ref::steal(PyObject_Call(fn, empty.get(), kwargs.get()));
}

inline Ref getattr(PyObject* o, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(o, name));
}

inline Ref getitem(PyObject* o, PyObject* key) { return Ref::steal(PyObject_GetItem(o, key)); }

// o[i] through the generic subscription, with i as an int object.
inline Ref getitem_index(PyObject* o, Py_ssize_t i) {
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    if (!key) return {};
    return getitem(o, key.get());
}

inline Ref compare(PyObject* a, PyObject* b, int op) {
    return Ref::steal(PyObject_RichCompare(a, b, op));
}

inline bool append(PyObject* list, PyObject* item) { return PyList_Append(list, item) == 0; }

// ValueError "need more than %zd value%.1s to unpack".
inline void raise_need_more(Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                 got == 1 ? "" : "s");
}

inline void raise_too_many(Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

// Unpacks `obj` into exactly n items (tuple and list by length, any other
// iterable item by item), with the module's own messages.
inline bool unpack_exact(PyObject* obj, Py_ssize_t n, Ref* out) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        if (size > n) {
            raise_too_many(n);
            return false;
        }
        if (size < n) {
            raise_need_more(size);
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) raise_need_more(i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        raise_too_many(n);
        return false;
    }
    return !PyErr_Occurred();
}

// The exception set now (or none), taken aside so that cleanup can call the
// C API, and set again by restore(), which replaces whatever the cleanup
// left set. Python 3.12 keeps an exception as one object; older versions
// as type, value and traceback.
class HeldError {
public:
    HeldError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    HeldError(const HeldError&) = delete;
    HeldError& operator=(const HeldError&) = delete;
    ~HeldError() { restore(); }

    void restore() noexcept {
        if (!held_) return;
        held_ = false;
#if PY_VERSION_HEX >= 0x030C0000
        if (exc_)
            PyErr_SetRaisedException(exc_);  // takes the reference
        else
            PyErr_Clear();
#else
        PyErr_Restore(type_, value_, traceback_);  // all null: clears
#endif
    }

private:
    bool held_ = true;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
#endif
};

}  // namespace smote
