// The login session: log in, log out, heartbeat, login state.
#include "operations/transport_call.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "state/global.hpp"

namespace keltra::operations {

namespace {

// The second string given for Tag is its default written as a quoted Python literal. The value
// sent for an omitted tag comes from names.default_tag instead, so the two must be kept in
// agreement.
constexpr py::FunctionSignature<3> kLogin = {
    "kt_user_login",
    {{{"User"}, {"PassWord"}, {"Tag", "'" KELTRA_DEFAULT_TAG "'"}}},
    "\n    用户登录\n    "};
constexpr py::FunctionSignature<0> kLogOut = {"用户退出登录", {}};
constexpr py::FunctionSignature<0> kHeartBeat = {
    "kt_heart_beat",
    {},
    "\n    更新心跳,并获取当前状态,如果是Token已注销,可以看状态码,注销原因\n    "};
constexpr py::FunctionSignature<0> kLoginState = {"kt_login_state", {}};

// Sends the account, password, tag and the client's version in one request, then returns a pair.
PyObject* kt_user_login(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kLogin>(), [&] {
        auto [user, password, tag] = py::parse_arguments(kLogin, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        py::Ref soft = global(module, names.g_soft);
        // The same g_soft.version that version_check sends, read afresh on each login.
        py::Ref version = py::get_attr(soft.get(), names.version);
        py::Ref request = request_dict({{names.Api, names.UserLogin},
                                        {names.UserOrKa, user},
                                        {names.PassWord, password},
                                        {names.Tab, tag != nullptr ? tag : names.default_tag},
                                        {names.AppVer, version.get()}});
        TransportResult result = call_transport(module, request.get());
        // On success the pair carries the whole reply, so the caller can read the login's details
        // from it.
        return pair_or_message(names, result, result.value.get());
    });
}

// Both outcomes take the same path: the flag object from the transport result is passed on as it
// stands, and the second item is the message even on success.
PyObject* log_out(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kLogOut>(), [&] {
        py::parse_arguments(kLogOut, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        TransportResult result = call_transport_with_api(module, names.LogOut);
        return pair(result.flag.get(), message_of(names, result.value.get()).get());
    });
}

// Pairs the outcome with the status on success or with the message on failure.
PyObject* kt_heart_beat(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kHeartBeat>(), [&] {
        py::parse_arguments(kHeartBeat, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        TransportResult result = call_transport_with_api(module, names.HeartBeat);
        // Stays null after a failed call, when Data and Status are not looked up. pair_or_message
        // is then given a null third argument, so it must choose by the result before it uses that
        // value.
        py::Ref status;
        if (result.succeeded) {
            py::Ref data = py::get_item(result.value.get(), names.Data);
            status = py::get_item(data.get(), names.Status);
        }
        return pair_or_message(names, result, status.get());
    });
}

// Reduces the service's answer to a plain bool. A reply that reports failure gives False and its
// message is dropped, while an exception thrown on the way goes to the guard instead.
PyObject* kt_login_state(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kLoginState>(), [&] {
        py::parse_arguments(kLoginState, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        // Py_True and Py_False are borrowed here, so the returned Ref takes a reference of its
        // own.
        return py::Ref::borrow(call_transport_with_api(module, names.IsLogin).succeeded ? Py_True
                                                                                        : Py_False);
    });
}

}  // namespace

// functions.cpp takes the address of this and the three definitions below; the position in its
// table, not the order here, decides the binding order.
PyMethodDef kt_user_login_def = {kLogin.name, KELTRA_METHOD(kt_user_login), KELTRA_OPERATION_FLAGS,
                                 py::doc_of<kLogin>()};

PyMethodDef log_out_def = {kLogOut.name, KELTRA_METHOD(log_out), KELTRA_OPERATION_FLAGS,
                           py::doc_of<kLogOut>()};

PyMethodDef kt_heart_beat_def = {kHeartBeat.name, KELTRA_METHOD(kt_heart_beat),
                                 KELTRA_OPERATION_FLAGS, py::doc_of<kHeartBeat>()};

PyMethodDef kt_login_state_def = {kLoginState.name, KELTRA_METHOD(kt_login_state),
                                  KELTRA_OPERATION_FLAGS, py::doc_of<kLoginState>()};

}  // namespace keltra::operations
