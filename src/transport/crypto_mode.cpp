/*
 * Ties each crypto mode to its body builder and reply opener, and reads the host's current mode.
 */
#include "transport/crypto_mode.hpp"

#include "state/global.hpp"
#include "transport/mode_bodies.hpp"
#include "transport/mode_replies.hpp"

namespace keltra::transport {

const std::array<ModeRow, 3> kModeRows = {{
    {CryptoMode::Plain, plain_body, nullptr},
    {CryptoMode::Signed, signed_body, signed_reply},
    {CryptoMode::Wrapped, wrapped_body, wrapped_reply},
}};

// The value is returned unchecked: a 4 matches no row, and build_body then falls back to
// empty_envelope.
py::Ref read_mode(PyObject* module) {
    const Names& names = state_of(module).names;
    py::Ref soft_para = global(module, names.g_softPara);
    return py::get_attr(soft_para.get(), names.cryptoType);
}

}  // namespace keltra::transport
