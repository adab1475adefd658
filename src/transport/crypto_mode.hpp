// The crypto mode table: one row per mode, with how that mode builds the
// request body from the request and its key, and how it opens a sealed reply.
// The request key itself comes from g_softPara.key, whose getter gives each
// mode its own (none, the shared key, a fresh one).
#pragma once

#include <array>

#include "py/ref.hpp"
#include "state/crypto_mode.hpp"
#include "state/state.hpp"

namespace keltra::transport {

// Fills `body`, which stays empty until a row fills it.
using BuildBody = void (*)(PyObject* module, const ModuleState& state, PyObject* request,
                           PyObject* request_key, py::Ref& body);

// The result pair for a reply object without "Status"; `sealed` is its "a".
using OpenReply = py::Ref (*)(PyObject* module, const Names& names, PyObject* reply_object,
                              PyObject* sealed, PyObject* request, PyObject* request_key);

struct ModeRow {
    CryptoMode mode;
    BuildBody build_body;
    OpenReply open_reply;  // nullptr: the mode has no rule for a sealed reply
};

// In the order the modes are tested.
extern const std::array<ModeRow, 3> kModeRows;

// g_softPara.cryptoType as it is now. Each test of a mode reads it anew: the
// host may change it between two tests.
py::Ref read_mode(PyObject* module);

}  // namespace keltra::transport
