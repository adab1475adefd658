// soft, fast, user and errorMsg: attribute-only records with fixed initial values.
#include "bindings/records/record_classes.hpp"
#include "bindings/records/record_type.hpp"
#include "py/arguments.hpp"
#include "state/state.hpp"

namespace keltra::bindings {

namespace {

// Zero parameters: these constructors take no arguments. The signatures sit at namespace scope
// because init_with_empty_text takes one by reference as a template argument, which requires
// static storage.
constexpr py::FunctionSignature<0> kSoftInit = {py::kConstructor, {}, "", "soft"};
constexpr py::FunctionSignature<0> kUserInit = {py::kConstructor, {}, "", "user"};
constexpr py::FunctionSignature<0> kFastInit = {py::kConstructor, {}, "", "fast"};
constexpr py::FunctionSignature<0> kErrorMsgInit = {py::kConstructor, {}, "", "errorMsg"};

// Every attribute of these records starts as the empty str, except those given.
template <const auto& Signature>
int init_with_empty_text(PyObject* self, PyObject* args, PyObject* kwargs,
                         std::initializer_list<const char*> attribute_names) {
    return py::guarded_status(py::qualified_name_of<Signature>(), [&] {
        // Runs before the first attribute is set, so a rejected call leaves the instance
        // untouched.
        py::parse_tuple_arguments(Signature, args, kwargs);
        // Borrowed from the module state. The attributes all share this one str, which is harmless
        // as str is immutable, and each assignment takes its own reference.
        PyObject* empty = state_of_type(Py_TYPE(self)).names.empty;
        for (const char* name : attribute_names) {
            // Ordinary attribute assignment, so a Python subclass that overrides __setattr__ sees
            // each one. The first failure ends the loop and leaves the earlier attributes set.
            py::require_status(PyObject_SetAttrString(self, name, empty));
        }
    });
}

// heartbeatTime and status start as text like the rest, so code that reads them before they are
// assigned must expect '' and not a number. Calling __init__ again resets the whole list.
int soft_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return init_with_empty_text<kSoftInit>(
        self, args, kwargs,
        {"name", "login", "captcha", "version", "notice", "para", "qq", "type", "loginimg",
         "website", "heartbeatTime", "clientIp", "status", "stateInfo"});
}

int user_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return init_with_empty_text<kUserInit>(
        self, args, kwargs, {"username", "password", "para", "loginToken", "loginAuth", "ip"});
}

// Written out because heartBeat starts as False, which the shared helper cannot express.
int fast_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::guarded_status(py::qualified_name_of<kFastInit>(), [&] {
        py::parse_tuple_arguments(kFastInit, args, kwargs);
        PyObject* empty = state_of_type(Py_TYPE(self)).names.empty;
        py::require_status(PyObject_SetAttrString(self, "para", empty));
        py::require_status(PyObject_SetAttrString(self, "clientIp", empty));
        // Spelled with a capital B, unlike soft's heartbeatTime; attribute names are
        // case-sensitive.
        py::require_status(PyObject_SetAttrString(self, "heartBeat", Py_False));
    });
}

int error_msg_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::guarded_status(py::qualified_name_of<kErrorMsgInit>(), [&] {
        py::parse_tuple_arguments(kErrorMsgInit, args, kwargs);
        // PyLong_FromLong returns a new reference; the Ref drops it at the end of the lambda,
        // while the instance keeps its own.
        py::Ref zero = py::require(PyLong_FromLong(0));
        py::require_status(PyObject_SetAttrString(self, "code", zero.get()));
        py::require_status(
            PyObject_SetAttrString(self, "msg", state_of_type(Py_TYPE(self)).names.empty));
    });
}

// Common path for the four types here, which differ only in name and init. CPython splits the
// qualified name at its last dot: "Keltra.soft" gives __module__ "Keltra" and __name__ "soft".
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
