// soft, fast, user and errorMsg: attribute-only records with fixed initial values.
#include "bindings/records/record_classes.hpp"
#include "bindings/records/record_type.hpp"
#include "py/arguments.hpp"
#include "state/state.hpp"

namespace keltra::bindings {

namespace {

// Every attribute of these records starts as the empty str, except those given.
int init_with_empty_text(const char* function_name, const char* frame, PyObject* self,
                         PyObject* args, PyObject* kwargs,
                         std::initializer_list<const char*> attribute_names) {
    return py::guarded_status(frame, [&] {
        py::parse_tuple_arguments(function_name, args, kwargs, nullptr, 0, 0, nullptr);
        PyObject* empty = state_of_type(Py_TYPE(self)).names.empty;
        for (const char* name : attribute_names) {
            py::require_status(PyObject_SetAttrString(self, name, empty));
        }
    });
}

int soft_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return init_with_empty_text(
        "soft", "Keltra.soft.__init__", self, args, kwargs,
        {"name", "login", "captcha", "version", "notice", "para", "qq", "type", "loginimg",
         "website", "heartbeatTime", "clientIp", "status", "stateInfo"});
}

int user_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return init_with_empty_text("user", "Keltra.user.__init__", self, args, kwargs,
                                {"username", "password", "para", "loginToken", "loginAuth", "ip"});
}

int fast_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::guarded_status("Keltra.fast.__init__", [&] {
        py::parse_tuple_arguments("fast", args, kwargs, nullptr, 0, 0, nullptr);
        PyObject* empty = state_of_type(Py_TYPE(self)).names.empty;
        py::require_status(PyObject_SetAttrString(self, "para", empty));
        py::require_status(PyObject_SetAttrString(self, "clientIp", empty));
        py::require_status(PyObject_SetAttrString(self, "heartBeat", Py_False));
    });
}

int error_msg_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::guarded_status("Keltra.errorMsg.__init__", [&] {
        py::parse_tuple_arguments("errorMsg", args, kwargs, nullptr, 0, 0, nullptr);
        py::Ref zero = py::require(PyLong_FromLong(0));
        py::require_status(PyObject_SetAttrString(self, "code", zero.get()));
        py::require_status(
            PyObject_SetAttrString(self, "msg", state_of_type(Py_TYPE(self)).names.empty));
    });
}

PyObject* make_plain(PyObject* module, const char* qualified_name, initproc init) {
    return make_record_type(
        module, qualified_name,
        {{Py_tp_init, reinterpret_cast<void*>(init)}, {Py_tp_getset, dict_only_getsets}});
}

}  // namespace

PyObject* make_soft_type(PyObject* module) {
    return make_plain(module, "Keltra.soft", soft_init);
}
PyObject* make_fast_type(PyObject* module) {
    return make_plain(module, "Keltra.fast", fast_init);
}
PyObject* make_user_type(PyObject* module) {
    return make_plain(module, "Keltra.user", user_init);
}
PyObject* make_error_msg_type(PyObject* module) {
    return make_plain(module, "Keltra.errorMsg", error_msg_init);
}

}  // namespace keltra::bindings
