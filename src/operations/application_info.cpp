// Application information: announcement, version check, download address.
#include "operations/transport_call.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "state/global.hpp"

namespace keltra::operations {

namespace {

constexpr py::FunctionSignature<0> kAnnouncement = {"公告", {}};
constexpr py::FunctionSignature<0> kVersionCheck = {"取最新版本检测", {}};
constexpr py::FunctionSignature<0> kDownloadAddress = {"最新下载地址", {}};

// Returns a bare value and not a pair: the announcement text on success, the service's message
// otherwise.
PyObject* announcement(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kAnnouncement>(), [&] {
        py::parse_arguments(kAnnouncement, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        TransportResult result = call_transport_with_api(module, names.GetAppGongGao);
        if (result.succeeded) {
            // The text sits two levels down, as value[Data][AppGongGao]. It is looked up only
            // after success, since the failure path needs nothing but the message.
            py::Ref data = py::get_item(result.value.get(), names.Data);
            return py::get_item(data.get(), names.AppGongGao);
        }
        return message_of(names, result.value.get());
    });
}

// Sends the version held by the shared g_soft object and pairs the outcome with the reply.
PyObject* version_check(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kVersionCheck>(), [&] {
        py::parse_arguments(kVersionCheck, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        py::Ref soft = global(module, names.g_soft);
        // Read at call time, so a version the host sets on g_soft, or a new object bound to that
        // name, takes effect with the next check.
        py::Ref version = py::get_attr(soft.get(), names.version);
        py::Ref request = request_dict({{names.Api, names.GetAppVersion},
                                        {names.Version, version.get()},
                                        {names.IsVersionAll, Py_True}});
        TransportResult result = call_transport(module, request.get());
        // The second item is the whole result value in both cases; unlike the announcement, a
        // failure is not reduced to its message.
        return pair(result.succeeded ? Py_True : Py_False, result.value.get());
    });
}

PyObject* download_address(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kDownloadAddress>(), [&] {
        py::parse_arguments(kDownloadAddress, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        // The success flag is not consulted: the caller receives the result value as it is,
        // whether the call succeeded or failed. Moving it out of the temporary result avoids
        // taking another reference.
        return std::move(call_transport_with_api(module, names.GetAppUpDataJson).value);
    });
}

}  // namespace

// These definitions need external linkage, as functions.cpp refers to them by name to build its
// table.
PyMethodDef announcement_def = {kAnnouncement.name, KELTRA_METHOD(announcement),
                                KELTRA_OPERATION_FLAGS, py::doc_of<kAnnouncement>()};

PyMethodDef version_check_def = {kVersionCheck.name, KELTRA_METHOD(version_check),
                                 KELTRA_OPERATION_FLAGS, py::doc_of<kVersionCheck>()};

PyMethodDef download_address_def = {kDownloadAddress.name, KELTRA_METHOD(download_address),
                                    KELTRA_OPERATION_FLAGS, py::doc_of<kDownloadAddress>()};

}  // namespace keltra::operations
