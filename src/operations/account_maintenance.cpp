// Account maintenance: registration and password change.
#include "operations/transport_call.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "state/global.hpp"

namespace keltra::operations {

namespace {

// Positional callers depend on the order of these parameters and keyword callers on their
// spelling. The structured binding in kt_register unpacks them in the same order.
constexpr py::FunctionSignature<2> kRegister = {
    "kt_register", {{{"User"}, {"PassWord"}}}, "\n    用户注册\n    "};
constexpr py::FunctionSignature<3> kChangePassword = {
    "用户修改密码", {{{"User"}, {"old_password"}, {"new_password"}}}};

// Builds the registration request from the two arguments and the module's super_password, sends it
// and returns a pair.
PyObject* kt_register(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kRegister>(), [&] {
        auto [user, password] = py::parse_arguments(kRegister, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        // Read from the module's globals on each call, so a value the host assigns after import is
        // the one sent.
        py::Ref super_password = global(module, names.super_password);
        py::Ref request = request_dict({{names.Api, names.NewUserInfo},
                                        {names.User, user},
                                        {names.PassWord, password},
                                        {names.SuperPassWord, super_password.get()},
                                        {names.Qq, names.empty},
                                        {names.Email, names.empty},
                                        {names.Phone, names.empty}});
        TransportResult result = call_transport(module, request.get());
        // Success is reported with the fixed names.registered value, not with what the service
        // returned.
        return pair_or_message(names, result, names.registered);
    });
}

// The signature takes the old password before the new one, while the request lists the new one
// first. Only the keys tie each value to its meaning, so keep each name beside its own variable.
PyObject* change_password(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kChangePassword>(), [&] {
        auto [user, old_password, new_password] =
            py::parse_arguments(kChangePassword, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        py::Ref request = request_dict({{names.Api, names.OldPassWordSetPassWord},
                                        {names.User, user},
                                        {names.NewPassWord, new_password},
                                        {names.OldPassWord, old_password}});
        TransportResult result = call_transport(module, request.get());
        if (result.succeeded) {
            // Success hands back the whole result value; failure is reduced to its message.
            return pair(Py_True, result.value.get());
        }
        return pair(Py_False, message_of(names, result.value.get()).get());
    });
}

}  // namespace

// Defined outside the unnamed namespace because functions.cpp declares it extern and puts its
// address in the operations' table.
PyMethodDef kt_register_def = {kRegister.name, KELTRA_METHOD(kt_register), KELTRA_OPERATION_FLAGS,
                               py::doc_of<kRegister>()};

PyMethodDef change_password_def = {kChangePassword.name, KELTRA_METHOD(change_password),
                                   KELTRA_OPERATION_FLAGS, py::doc_of<kChangePassword>()};

}  // namespace keltra::operations
