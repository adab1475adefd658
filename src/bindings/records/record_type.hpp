// What the module's plain classes share: an instance __dict__ (attributes are
// set in the constructor's order, so vars() shows that order), weak
// references, garbage-collector support, and subclassing from Python.
#pragma once

#include <initializer_list>
#include <utility>

#include "py/ref.hpp"

namespace keltra::bindings {

struct RecordObject {
    PyObject ob_base;
    PyObject* dict;
    PyObject* weakrefs;
};

// A heap type "Keltra.<name>" whose only base is object. `slots` holds the
// type's own slots (init, methods, getsets, doc); the shared ones are added
// here. A type with its own getsets lists KELTRA_RECORD_DICT_GETSET among
// them; one without passes dict_only_getsets.
PyObject* make_record_type(PyObject* module, const char* qualified_name,
                           std::initializer_list<PyType_Slot> slots);

// The __dict__ entry every record type lists in its getset table.
#define KELTRA_RECORD_DICT_GETSET \
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr}

extern PyGetSetDef dict_only_getsets[];

// Sets each (name, value) on `self` in order, as `self.name = value` would.
void set_attributes(PyObject* self, std::initializer_list<std::pair<PyObject*, PyObject*>> values);

}  // namespace keltra::bindings
