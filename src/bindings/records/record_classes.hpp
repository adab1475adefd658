// The record classes, in the order start-up creates them. Each returns a new
// reference to the type, or NULL with an exception set.
#pragma once

#include "py/python.hpp"

namespace keltra::bindings {

PyObject* make_soft_para_type(PyObject* module);
PyObject* make_soft_type(PyObject* module);
PyObject* make_fast_type(PyObject* module);
PyObject* make_user_type(PyObject* module);
PyObject* make_error_msg_type(PyObject* module);

}  // namespace keltra::bindings
