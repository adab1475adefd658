// Account maintenance: registration and password change.
#include "operations/exchange.hpp"
#include "operations/operations.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "state/globals.hpp"

namespace keltra::operations {

namespace {

constexpr std::array<const char*, 2> kRegisterParameters = {"User", "PassWord"};
constexpr std::array<const char*, 3> kChangeParameters = {"User", "old_password", "new_password"};

PyObject* kt_register(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return py::guarded("Keltra.kt_register", [&] {
        auto [user, password] = py::parse_arguments(
            "kt_register", args, static_cast<std::size_t>(nargs), kwnames, kRegisterParameters);
        const Names& names = state_of(module).names;
        py::Ref super_password = global(module, names.super_password);
        py::Ref request = request_dict({{names.Api, names.NewUserInfo},
                                        {names.User, user},
                                        {names.PassWord, password},
                                        {names.SuperPassWord, super_password.get()},
                                        {names.Qq, names.empty},
                                        {names.Email, names.empty},
                                        {names.Phone, names.empty}});
        TransportResult result = post(module, request.get());
        if (result.succeeded) {
            return pair(result.flag.get(), names.registered);
        }
        return pair(result.flag.get(), message_of(names, result.value.get()).get());
    });
}

PyObject* change_password(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return py::guarded("Keltra.用户修改密码", [&] {
        auto [user, old_password, new_password] = py::parse_arguments(
            "用户修改密码", args, static_cast<std::size_t>(nargs), kwnames, kChangeParameters);
        const Names& names = state_of(module).names;
        py::Ref request = request_dict({{names.Api, names.OldPassWordSetPassWord},
                                        {names.User, user},
                                        {names.NewPassWord, new_password},
                                        {names.OldPassWord, old_password}});
        TransportResult result = post(module, request.get());
        if (result.succeeded) {
            return pair(Py_True, result.value.get());
        }
        return pair(Py_False, message_of(names, result.value.get()).get());
    });
}

}  // namespace

PyMethodDef kt_register_def = {
    "kt_register", KELTRA_METHOD(kt_register), KELTRA_OPERATION_FLAGS,
    "kt_register($module, /, User, PassWord)\n--\n\n\n    用户注册\n    "};

PyMethodDef change_password_def = {
    "用户修改密码", KELTRA_METHOD(change_password), KELTRA_OPERATION_FLAGS,
    "用户修改密码($module, /, User, old_password, new_password)\n--\n\n"};

}  // namespace keltra::operations
