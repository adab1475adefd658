#include "transport/envelope.hpp"

#include <chrono>

#include "crypto/random.hpp"
#include "state/global.hpp"
#include "transport/crypto_mode.hpp"
#include "transport/mode_bodies.hpp"

namespace keltra::transport {

namespace {

constexpr std::uint32_t kNonceLow = 10000;
constexpr std::uint32_t kNonceHigh = 99999;

py::Ref default_fields(const Names& names) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    py::Ref time = py::require(PyLong_FromLongLong(now));
    py::Ref nonce =
        py::require(PyLong_FromUnsignedLong(crypto::random_between(kNonceLow, kNonceHigh)));
    py::Ref fields = py::require(PyDict_New());
    py::require_status(PyDict_SetItem(fields.get(), names.Time, time.get()));
    py::require_status(PyDict_SetItem(fields.get(), names.Status, nonce.get()));
    return fields;
}

// `target.update(source)` as the `{**a, **b}` display does it.
void merge_mapping(PyObject* target, PyObject* source) {
    if (!PyDict_Check(source) && !PyObject_HasAttrString(source, "keys")) {
        py::raise_format(PyExc_TypeError, "'%.100s' object is not a mapping",
                         Py_TYPE(source)->tp_name);
    }
    py::require_status(PyDict_Merge(target, source, 1));
}

}  // namespace

py::Ref build_request_object(const Names& names, PyObject* param) {
    py::Ref fields = default_fields(names);
    if (py::contains(param, names.AdminNote)) {
        fields = py::require(PyDict_New());
    }
    merge_mapping(fields.get(), param);
    return fields;
}

// Each row tests the mode anew, and every row that matches fills the body:
// the envelope dict is made only when a row needs it (the request itself is
// the body in plain mode).
py::Ref build_body(PyObject* module, PyObject* request, PyObject* request_key) {
    const ModuleState& state = state_of(module);
    py::Ref body;
    for (const ModeRow& row : kModeRows) {
        if (mode_is(read_mode(module).get(), row.mode)) {
            row.build_body(module, state, request, request_key, body);
        }
    }
    return body ? std::move(body) : empty_envelope(state.names);
}

}  // namespace keltra::transport
