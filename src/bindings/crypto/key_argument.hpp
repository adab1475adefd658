// Python-facing checks of the crypto helpers' arguments, with the errors a
// host sees from text operations on values of the wrong type.
#pragma once

#include "base/bytes.hpp"
#include "crypto/algorithms.hpp"
#include "py/ref.hpp"

namespace keltra::bindings {

// adjust_key_iv(key_str, length): TypeError for a value without a length,
// AttributeError for one that is not text; `length` (nullptr = 24) is read
// only when the text is short enough to be fitted.
SecretBytes fit_key_argument(PyObject* key_text, PyObject* length = nullptr);

// The UTF-8 of a text argument; AttributeError ('encode') for anything else.
ByteView text_argument(PyObject* value);

// The IV attribute of an AESUtil: 16 bytes of a bytes-like value; TypeError
// for text, ValueError for anything else.
class IvArgument {
  public:
    explicit IvArgument(PyObject* aes_util);
    ~IvArgument();
    IvArgument(const IvArgument&) = delete;
    IvArgument& operator=(const IvArgument&) = delete;
    ByteView bytes() const noexcept;

  private:
    py::Ref iv_;
    Py_buffer view_{};
};

}  // namespace keltra::bindings
