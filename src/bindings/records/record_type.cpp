/*
 * Builds heap types whose instances consist of a __dict__ and a weak-reference list.
 * make_record_type joins a class's own slots to the shared deallocation, garbage-collector and
 * member slots, all of which assume the RecordObject layout. set_attributes then fills instances
 * through normal attribute assignment.
 */
#include "bindings/records/record_type.hpp"

#include <cstddef>
#include <vector>

#include "py/error.hpp"

#include <structmember.h>

namespace keltra::bindings {

namespace {

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<RecordObject*>(self)->dict);
    // Instances of a heap type own a reference to it, which the collector must see to break cycles
    // through the type.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<RecordObject*>(self)->dict);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so a collection started while the dict is torn down cannot visit a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<RecordObject*>(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// CPython looks for these two names in the spec to learn where the dict and weak-reference list
// live.
PyMemberDef members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(RecordObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(RecordObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyGetSetDef dict_only_getsets[] = {
    KELTRA_RECORD_DICT_GETSET,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_record_type(PyObject* module, const char* qualified_name,
                           std::initializer_list<PyType_Slot> slots) {
    std::vector<PyType_Slot> all(slots);
    all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    all.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
    all.push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
    all.push_back({Py_tp_members, members});
    // The zero entry ends the array and must stay last.
    all.push_back({0, nullptr});
    PyType_Spec spec = {
        qualified_name,
        sizeof(RecordObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
        all.data(),
    };
    return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

void set_attributes(PyObject* self, std::initializer_list<std::pair<PyObject*, PyObject*>> values) {
    for (const auto& [name, value] : values) {
        py::require_status(PyObject_SetAttr(self, name, value));
    }
}

}  // namespace keltra::bindings
