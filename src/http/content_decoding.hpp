// Reply bodies in the content codings the exchange offers (gzip, deflate),
// decoded with zlib piece by piece as they arrive. A body is whole only when
// every coding's stream reached its own end, checksum included: libcurl's own
// decoder takes a stream cut short, or one without its checksum, for a whole
// one. Pure C++.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned.hpp"

struct z_stream_s;

namespace keltra::http {

enum class DecodeStatus {
    Ok,
    TooLarge,  // the decoded body would pass the limit
    Invalid,   // not a stream of its coding, or data after its end: see problem()
};

// inflateEnd, then the stream itself.
void end_inflate(z_stream_s* stream) noexcept;
using InflateStream = Owned<z_stream_s, end_inflate>;

// Why a body could not be decoded at all, in one line.
std::string unsupported_encoding_message();

class BodyDecoder {
  public:
    // For a Content-Encoding value: codings in the order they were applied,
    // comma-separated, in any case. "identity" (and "none", which libcurl
    // also takes) change nothing; "x-gzip" is gzip. Nullopt when a coding is
    // none of these, or more than four are stacked.
    static std::optional<BodyDecoder> for_encoding(std::string_view content_encoding);

    // Decodes the next piece of the body onto `out`, which never grows past
    // `limit` bytes. Throws std::bad_alloc.
    DecodeStatus feed(std::string_view piece, std::string& out, std::size_t limit);

    // After Invalid: what was wrong, in one line.
    const std::string& problem() const noexcept { return problem_; }

    // After the last piece: empty when every coding's stream ended, else why
    // the body is cut short, in one line.
    std::string unfinished() const;

  private:
    enum class Coding { Gzip, Deflate };
    struct Stage {
        Coding coding;
        InflateStream stream;  // started when the stream's first bytes arrive
        // Deflate: the first two bytes, until they tell a zlib stream from a
        // bare deflate one.
        std::array<unsigned char, 2> head{};
        std::size_t head_size = 0;
        bool ended = false;
        std::vector<unsigned char> output;
    };

    DecodeStatus push(std::size_t index, const unsigned char* data, std::size_t size,
                      std::string& out, std::size_t limit);
    DecodeStatus inflate_into(std::size_t index, const unsigned char* data, std::size_t size,
                              std::string& out, std::size_t limit);

    std::vector<Stage> stages_;  // in decoding order: the coding applied last comes first
    std::string problem_;
};

}  // namespace keltra::http
