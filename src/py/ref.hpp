// An owned reference to a Python object. Move-only; the verbs say what happens
// to the reference count: steal (take over a new reference), borrow (add one),
// get (borrow it back), release (give it away).
#pragma once

#include <utility>

#include "py/python.hpp"

namespace keltra::py {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (object_ != nullptr) {
            drop(object_);
        }
    }

    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    Ref copy() const noexcept { return borrow(object_); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    // A thread that the interpreter's finalization ends unwinds through here
    // without the lock: it leaves its objects be.
    static void drop(PyObject* object) noexcept {
        if (_Py_IsFinalizing() && !PyGILState_Check()) {
            return;
        }
        Py_DECREF(object);
    }
    PyObject* object_ = nullptr;
};

}  // namespace keltra::py
