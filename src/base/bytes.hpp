// Byte containers of the core: plain bytes, and bytes that hold a secret and
// are wiped when they go away.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace keltra {

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;

inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A byte buffer for keys and plaintexts: OPENSSL_cleanse on destruction.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(ByteView view) : bytes_(view.begin(), view.end()) {}
    SecretBytes(SecretBytes&& other) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    unsigned char* data() noexcept { return bytes_.data(); }
    const unsigned char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
    // Shrinks in place (the dropped tail is wiped first); never grows.
    void truncate(std::size_t size) noexcept;

  private:
    void wipe() noexcept;
    Bytes bytes_;
};

}  // namespace keltra
