// The login session: log in, log out, heartbeat, login state.
#include "operations/exchange.hpp"
#include "operations/operations.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "state/globals.hpp"

namespace keltra::operations {

namespace {

constexpr std::array<const char*, 3> kLoginParameters = {"User", "PassWord", "Tag"};

PyObject* kt_user_login(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return py::guarded("Keltra.kt_user_login", [&] {
        auto [user, password, tag] = py::parse_arguments(
            "kt_user_login", args, static_cast<std::size_t>(nargs), kwnames, kLoginParameters, 2);
        const Names& names = state_of(module).names;
        py::Ref soft = global(module, names.g_soft);
        py::Ref version = get_attr(soft.get(), names.version);
        py::Ref request = request_dict({{names.Api, names.UserLogin},
                                        {names.UserOrKa, user},
                                        {names.PassWord, password},
                                        {names.Tab, tag != nullptr ? tag : names.default_tag},
                                        {names.AppVer, version.get()}});
        TransportResult result = post(module, request.get());
        if (result.succeeded) {
            return pair(result.flag.get(), result.value.get());
        }
        return pair(result.flag.get(), message_of(names, result.value.get()).get());
    });
}

PyObject* log_out(PyObject* module, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("Keltra.用户退出登录", [&] {
        py::parse_no_arguments("用户退出登录", static_cast<std::size_t>(nargs), kwnames);
        const Names& names = state_of(module).names;
        TransportResult result = post_api(module, names.LogOut);
        return pair(result.flag.get(), message_of(names, result.value.get()).get());
    });
}

PyObject* kt_heart_beat(PyObject* module, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("Keltra.kt_heart_beat", [&] {
        py::parse_no_arguments("kt_heart_beat", static_cast<std::size_t>(nargs), kwnames);
        const Names& names = state_of(module).names;
        TransportResult result = post_api(module, names.HeartBeat);
        if (result.succeeded) {
            py::Ref data = get_item(result.value.get(), names.Data);
            return pair(result.flag.get(), get_item(data.get(), names.Status).get());
        }
        return pair(result.flag.get(), message_of(names, result.value.get()).get());
    });
}

PyObject* kt_login_state(PyObject* module, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("Keltra.kt_login_state", [&] {
        py::parse_no_arguments("kt_login_state", static_cast<std::size_t>(nargs), kwnames);
        const Names& names = state_of(module).names;
        return py::Ref::borrow(post_api(module, names.IsLogin).succeeded ? Py_True : Py_False);
    });
}

}  // namespace

PyMethodDef kt_user_login_def = {
    "kt_user_login", KELTRA_METHOD(kt_user_login), KELTRA_OPERATION_FLAGS,
    // inspect reads text signatures as ASCII: the default "暂时没有动态标记" is escaped.
    "kt_user_login($module, /, User, PassWord, "
    "Tag='\\u6682\\u65f6\\u6ca1\\u6709\\u52a8\\u6001\\u6807\\u8bb0')\n--\n\n"
    "\n    用户登录\n    "};

PyMethodDef log_out_def = {"用户退出登录", KELTRA_METHOD(log_out), KELTRA_OPERATION_FLAGS,
                           "用户退出登录($module, /)\n--\n\n"};

PyMethodDef kt_heart_beat_def = {
    "kt_heart_beat", KELTRA_METHOD(kt_heart_beat), KELTRA_OPERATION_FLAGS,
    "kt_heart_beat($module, /)\n--\n\n"
    "\n    更新心跳,并获取当前状态,如果是Token已注销,可以看状态码,注销原因\n    "};

PyMethodDef kt_login_state_def = {"kt_login_state", KELTRA_METHOD(kt_login_state),
                                  KELTRA_OPERATION_FLAGS, "kt_login_state($module, /)\n--\n\n"};

}  // namespace keltra::operations
