// 初始化 and kt_init: configure g_softPara, then fetch the session token and
// the session's reply key.
#include "base/header_text.hpp"
#include "operations/transport_call.hpp"
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "state/global.hpp"

namespace keltra::operations {

namespace {

constexpr py::FunctionSignature<0> kInit = {"kt_init", {}, "\n    软件初始化Token\n    "};
constexpr py::FunctionSignature<1> kInitialise = {"初始化", {{{"app_config"}}}};

// The token goes out as a header with every later request, so one that could
// never be sent (not Latin-1 text, or holding CR, LF or NUL) is not stored:
// it would fail every later call, the next kt_init included.
bool sendable_as_header(PyObject* token) {
    if (!PyUnicode_Check(token) || PyUnicode_KIND(token) != PyUnicode_1BYTE_KIND) {
        return false;
    }
    return header_is_clean({static_cast<const char*>(PyUnicode_DATA(token)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(token))});
}

// Only a true flag with a sendable token writes, member by member: a reply
// missing a later member leaves the earlier ones written.
PyObject* kt_init(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kInit>(), [&] {
        py::parse_arguments(kInit, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        TransportResult result = call_transport_with_api(module, names.GetToken);
        if (result.succeeded) {
            py::Ref soft_para = global(module, names.g_softPara);
            {
                py::Ref data = py::get_item(result.value.get(), names.Data);
                py::Ref token = py::get_item(data.get(), names.Token);
                if (!sendable_as_header(token.get())) {
                    return pair(Py_False, names.ok);
                }
                py::Ref headers = py::get_attr(soft_para.get(), names.headers);
                py::require_status(PyObject_SetItem(headers.get(), names.Token, token.get()));
            }
            {
                py::Ref data = py::get_item(result.value.get(), names.Data);
                py::Ref token = py::get_item(data.get(), names.Token);
                py::Ref user = global(module, names.g_user);
                py::set_attr(user.get(), names.loginToken, token.get());
            }
            py::Ref data = py::get_item(result.value.get(), names.Data);
            py::Ref session_key = py::get_item(data.get(), names.CryptoKeyAes);
            py::set_attr(soft_para.get(), names.cryptoKeyAes, session_key.get());
        }
        return pair(result.flag.get(), names.ok);
    });
}

// Each member is read just before it is stored, so a missing one leaves the
// earlier ones in place.
PyObject* initialise(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kInitialise>(), [&] {
        auto [config] = py::parse_arguments(kInitialise, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        py::Ref soft_para = global(module, names.g_softPara);
        py::set_attr(soft_para.get(), names.url, py::get_item(config, names.AppWeb).get());
        py::set_attr(soft_para.get(), names.cryptoType,
                     py::get_item(config, names.CryptoType).get());
        py::set_attr(soft_para.get(), names.key,
                     py::call_method(config, names.get, names.CryptoKeyAes, names.empty).get());
        py::set_attr(soft_para.get(), names.pubKey,
                     py::call_method(config, names.get, names.CryptoKeyPublic, names.empty).get());
        py::Ref init = global(module, names.kt_init);
        return py::call(init.get());
    });
}

}  // namespace

PyMethodDef kt_init_def = {kInit.name, KELTRA_METHOD(kt_init), KELTRA_OPERATION_FLAGS,
                           py::doc_of<kInit>()};

PyMethodDef initialise_def = {kInitialise.name, KELTRA_METHOD(initialise), KELTRA_OPERATION_FLAGS,
                              py::doc_of<kInitialise>()};

}  // namespace keltra::operations
