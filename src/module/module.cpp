// The module definition: multi-phase start-up, and the state's life cycle.
#include "module/startup.hpp"
#include "py/error.hpp"
#include "module/state.hpp"
#include "transport/http/http_exchange.hpp"

namespace keltra {

namespace {

int traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState& state = state_of(module);
#define KELTRA_VISIT_NAME(field, text) Py_VISIT(state.names.field);
    KELTRA_NAMES(KELTRA_VISIT_NAME)
#undef KELTRA_VISIT_NAME
    Py_VISIT(state.key_type);
    Py_VISIT(state.default_key);
    Py_VISIT(state.default_iv);
    Py_VISIT(state.default_key_size);
    Py_VISIT(state.default_length);
    return 0;
}

int clear(PyObject* module) {
    ModuleState& state = state_of(module);
#define KELTRA_CLEAR_NAME(field, text) Py_CLEAR(state.names.field);
    KELTRA_NAMES(KELTRA_CLEAR_NAME)
#undef KELTRA_CLEAR_NAME
    Py_CLEAR(state.key_type);
    Py_CLEAR(state.default_key);
    Py_CLEAR(state.default_iv);
    Py_CLEAR(state.default_key_size);
    Py_CLEAR(state.default_length);
    return 0;
}

void free_module(void* module) {
    auto* object = static_cast<PyObject*>(module);
    clear(object);
    ModuleState& state = state_of(object);
    delete state.algorithms;
    state.algorithms = nullptr;
    if (state.http_initialised) {
        http::global_cleanup();
        state.http_initialised = false;
    }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "Keltra",
    nullptr,
    sizeof(ModuleState),
    nullptr,
    slots,
    traverse,
    clear,
    free_module,
};

PyObject* module_of_type(PyTypeObject* type) {
    PyObject* module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) {
        throw py::PythonError{};
    }
    return module;
}

}  // namespace keltra

PyMODINIT_FUNC PyInit_Keltra() { return PyModuleDef_Init(&keltra::module_def); }
