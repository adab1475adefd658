// The module definition: multi-phase start-up, and the state's life cycle.
#include "http/http_exchange.hpp"
#include "module/startup.hpp"
#include "py/error.hpp"
#include "state/state.hpp"

namespace keltra {

namespace {

// Every object the state owns, so traverse and clear cannot drift apart.
template <typename Visit>
void for_each_object(ModuleState& state, Visit&& visit) {
#define KELTRA_VISIT_NAME(field, text) visit(state.names.field);
    KELTRA_NAMES(KELTRA_VISIT_NAME)
#undef KELTRA_VISIT_NAME
    visit(state.key_type);
    visit(state.default_key);
    visit(state.default_iv);
    visit(state.log_error);
}

int traverse(PyObject* module, visitproc visit, void* arg) {
    int result = 0;
    for_each_object(state_of(module), [&](PyObject*& object) {
        if (result == 0 && object != nullptr) {
            result = visit(object, arg);
        }
    });
    return result;
}

int clear(PyObject* module) {
    for_each_object(state_of(module), [](PyObject*& object) { Py_CLEAR(object); });
    return 0;
}

void free_module(void* module) {
    auto* object = static_cast<PyObject*>(module);
    clear(object);
    ModuleState& state = state_of(object);
    delete state.algorithms;
    state.algorithms = nullptr;
    // A channel still leased is held by a thread parked inside an exchange (a
    // daemon thread when the interpreter finalized), maybe inside libcurl:
    // its pool and libcurl's global state then stay for the process's life.
    if (state.channels != nullptr && state.channels->leased() != 0) {
        return;
    }
    // Closes every kept connection, before libcurl's global clean-up.
    delete state.channels;
    state.channels = nullptr;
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
    PyModuleDef_HEAD_INIT, "Keltra", nullptr, sizeof(ModuleState), nullptr, slots, traverse, clear,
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

PyMODINIT_FUNC PyInit_Keltra() {
    return PyModuleDef_Init(&keltra::module_def);
}
