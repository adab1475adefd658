#include "transport/reply_checks.hpp"

#include <string>

#include "state/global.hpp"
#include "state/state.hpp"
#include "transport/crypto_mode.hpp"
#include "transport/host_json.hpp"
#include "transport/no_reply.hpp"
#include "transport/reply_result.hpp"

namespace keltra::transport {

py::Ref judge_reply(PyObject* module, const http::Reply& reply, PyObject* request,
                    PyObject* request_key) {
    const Names& names = state_of(module).names;
    if (reply.status != 200) {
        py::Ref message = no_reply_text(std::to_string(reply.status));
        return result_pair(false, message.get());
    }
    py::Ref body =
        py::require(PyBytes_FromStringAndSize(reply.body.data(), std::ssize(reply.body)));
    py::Ref reply_object = json_loads(module, body.get());
    if (py::contains(reply_object.get(), names.Status)) {
        return result_pair(echoes_nonce(names, reply_object.get(), request), reply_object.get());
    }
    py::Ref sealed = py::get_item(reply_object.get(), names.a);
    // The first row with a rule that the mode, read anew for each row, is.
    for (const ModeRow& row : kModeRows) {
        if (row.open_reply != nullptr && mode_is(read_mode(module).get(), row.mode)) {
            return row.open_reply(module, names, reply_object.get(), sealed.get(), request,
                                  request_key);
        }
    }
    // Plain mode has no rule for an "a" reply: it is not a confirmation.
    return result_pair(false, reply_object.get());
}

}  // namespace keltra::transport
