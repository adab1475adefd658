// __kt_post: the one transport every operation calls.
#include "py/arguments.hpp"
#include "py/methods.hpp"
#include "state/global.hpp"
#include "state/state.hpp"
#include "transport/attempts.hpp"
#include "transport/envelope.hpp"
#include "transport/no_reply.hpp"
#include "transport/reply_checks.hpp"

namespace keltra::transport {

namespace {

constexpr py::FunctionSignature<1> kKtPost = {"__kt_post", {{{"param", "''"}}}};

PyObject* kt_post(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded(py::qualified_name_of<kKtPost>(), [&] {
        auto [param] = py::parse_arguments(kKtPost, args, nargs, kwnames);
        const Names& names = state_of(module).names;
        // A null `param` means the caller passed no argument; names.empty then stands in for it.
        py::Ref request = build_request_object(names, param != nullptr ? param : names.empty);
        py::Ref soft_para = global(module, names.g_softPara);
        // The key is read once and held across the post, so the key that goes into the body is
        // also the one judge_reply gets, even if the host changes g_softPara meanwhile.
        py::Ref request_key = py::get_attr(soft_para.get(), names.key);
        py::Ref body = build_body(module, request.get(), request_key.get());
        // The body is built once, outside the retries, so a further attempt gets no new "Time" or
        // "Status".
        AttemptsOutcome outcome = post_with_retries(module, body.get());
        if (!outcome.reply) {
            py::Ref message = no_reply_text(outcome.last_failure);
            return py::require(PyTuple_Pack(2, Py_False, message.get()));
        }
        // The request goes along because its "Status" is what the reply must echo.
        return judge_reply(module, *outcome.reply, request.get(), request_key.get());
    });
}

}  // namespace

PyMethodDef kt_post_def = {kKtPost.name, KELTRA_METHOD(kt_post), METH_FASTCALL | METH_KEYWORDS,
                           py::doc_of<kKtPost>()};

}  // namespace keltra::transport
