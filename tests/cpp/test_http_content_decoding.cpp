// Reply bodies decoded piece by piece: whole streams in every coding and
// split, streams cut short, broken streams, and the size limit.
#include <zlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/content_decoding.hpp"

namespace {

using keltra::http::BodyDecoder;
using keltra::http::DecodeStatus;

// 1 GiB, far above the 100000 bytes of the largest sample, so tests that are not about the limit
// cannot run into it.
constexpr std::size_t kNoLimit = std::size_t(1) << 30;
// zlib picks the wrapper from the window bits: MAX_WBITS alone gives a zlib header and checksum,
// 16 more gives gzip's, and a negative value gives the bare deflate data with neither.
constexpr int kGzip = MAX_WBITS + 16;
constexpr int kZlib = MAX_WBITS;
constexpr int kRawDeflate = -MAX_WBITS;

// `text` compressed by zlib in the format the window bits pick.
std::string compressed(std::string_view text, int window_bits) {
    // The braces zero the allocator fields, which deflateInit2 reads; null there selects zlib's
    // default allocators.
    z_stream stream{};
    CHECK(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK);
    // The bound is asked for after deflateInit2 so that it covers the chosen wrapper. With that
    // much room a single Z_FINISH call completes the stream; with less, deflate would return Z_OK
    // and want another call.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    // zlib's input pointer is not const by default, hence the cast; deflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    // The buffer was sized for the worst case; what follows the bytes really written must go, or
    // it would count as data after the end of the stream.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A text that compresses well but not to nothing.
std::string sample(std::size_t size) {
    std::string text;
    // Whole records are appended until the size is reached, then the excess is cut, so the length
    // is exact but the text may end inside a record. The changing number keeps the text from being
    // one short repeat.
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += "{\"Status\": " + std::to_string(i % 977) + ", \"Msg\": \"ok\"}";
    }
    text.resize(size);
    return text;
}

// What a decoder reports after its last piece. `status` alone does not show a complete body: a
// stream that was cut short leaves it at Ok and fills `unfinished`.
struct Decoded {
    DecodeStatus status = DecodeStatus::Ok;
    std::string body;
    std::string problem;
    std::string unfinished;
};

// Feeds `wire` in pieces of `piece` bytes (0: all at once).
Decoded decode(std::string_view encoding, std::string_view wire, std::size_t piece = 0,
               std::size_t limit = kNoLimit) {
    std::optional<BodyDecoder> decoder = BodyDecoder::for_encoding(encoding);
    CHECK(decoder.has_value());
    Decoded result;
    // An empty optional must not be dereferenced below, so this returns the default result even
    // when the check above does not leave the function.
    if (!decoder) {
        return result;
    }
    // An empty `wire` fed at once gives a step of 0, which cannot loop forever because the
    // condition 0 < 0 already fails. The decoder is then asked for its state without having been
    // fed.
    const std::size_t step = piece == 0 ? wire.size() : piece;
    // Feeding stops at the first status other than Ok. substr shortens the last piece: 100000
    // plain bytes in pieces of 7000 take 15 feeds, the last one of 2000 bytes. All feeds append to
    // the same body, so the limit is held against the running total.
    for (std::size_t at = 0; at < wire.size() && result.status == DecodeStatus::Ok; at += step) {
        result.status = decoder->feed(wire.substr(at, step), result.body, limit);
    }
    result.problem = decoder->problem();
    result.unfinished = decoder->unfinished();
    return result;
}

TEST_CASE("content decoding: whole streams in every coding, fed at once or in pieces") {
    const std::string text = sample(100000);
    struct Case {
        std::string encoding;
        std::string wire;
    };
    // Codings are named in the order they were applied, so decoding runs from the last name to the
    // first: for "deflate, gzip" the gzip layer is the outer one. The rows also fix that names
    // match in any letter case.
    const std::vector<Case> cases{
        {"", text},
        {"identity", text},
        {"None", text},
        {"gzip", compressed(text, kGzip)},
        {"X-Gzip", compressed(text, kGzip)},
        {"deflate", compressed(text, kZlib)},
        {"deflate", compressed(text, kRawDeflate)},  // what some servers send
        {"gzip", compressed(text, kZlib)},           // as libcurl took it
        {"deflate, gzip", compressed(compressed(text, kZlib), kGzip)},
        {"gzip, identity, gzip", compressed(compressed(text, kGzip), kGzip)},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7000)}) {
            const Decoded decoded = decode(c.encoding, c.wire, piece);
            CHECK(decoded.status == DecodeStatus::Ok);
            CHECK(decoded.body == text);
            CHECK(decoded.unfinished.empty());
        }
    }
    // Whole streams of nothing.
    for (const int format : {kGzip, kZlib, kRawDeflate}) {
        // Compressing nothing still yields some bytes, since even an empty deflate stream has an
        // end marker, so the decoder is fed here and must recognise that end.
        const Decoded decoded =
            decode(format == kGzip ? "gzip" : "deflate", compressed("", format));
        CHECK(decoded.status == DecodeStatus::Ok && decoded.body.empty());
        CHECK(decoded.unfinished.empty());
    }
}

TEST_CASE("content decoding: codings other than gzip and deflate are refused") {
    for (const char* encoding :
         {"br", "gzip, br", "compress", "zstd", "gzip deflate", "gzip, gzip, gzip, gzip, gzip"}) {
        CHECK(!BodyDecoder::for_encoding(encoding).has_value());
    }
    // Four gzip layers are accepted and the five in the list above are not; identity does not
    // count towards that bound.
    CHECK(BodyDecoder::for_encoding("gzip, gzip, identity, gzip, gzip").has_value());
}

TEST_CASE("content decoding: a stream cut anywhere before its end is unfinished") {
    const std::string text = sample(5000);
    for (const auto& [encoding, format] : {std::pair{"gzip", kGzip}, std::pair{"deflate", kZlib},
                                           std::pair{"deflate", kRawDeflate}}) {
        const std::string whole = compressed(text, format);
        // Starts at 0, so a body with no bytes at all must also count as unfinished, and stops one
        // short of the full size, where the stream would be complete.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            const Decoded decoded = decode(encoding, std::string_view(whole).substr(0, cut));
            // Missing bytes are not an error while feeding, because more could still come. Only
            // `unfinished`, asked after the last piece, tells a cut stream from a whole one.
            CHECK(decoded.status == DecodeStatus::Ok);
            CHECK(decoded.unfinished.find("reply cut short") == 0);
        }
    }
    // The outer stream whole, the inner one cut short.
    const std::string inner = compressed(text, kZlib);
    // The 4 bytes dropped are the zlib checksum, so all of the text can be decoded and yet the
    // inner stream has not ended. The gzip layer around it is complete, so the message must name
    // deflate.
    const Decoded decoded =
        decode("deflate, gzip", compressed(inner.substr(0, inner.size() - 4), kGzip));
    CHECK(decoded.status == DecodeStatus::Ok);
    CHECK_EQ(decoded.unfinished,
             std::string("reply cut short: the body ends inside its deflate stream"));
}

TEST_CASE("content decoding: broken streams and data after the end are invalid") {
    const std::string text = sample(5000);
    const std::string gzip = compressed(text, kGzip);
    std::string wrong_crc = gzip;
    // A gzip stream ends in a 4-byte CRC followed by a 4-byte length. Size minus 8 is therefore
    // the first CRC byte, and the last byte, changed below, belongs to the length.
    wrong_crc[wrong_crc.size() - 8] = static_cast<char>(wrong_crc[wrong_crc.size() - 8] ^ 0x01);
    std::string wrong_length = gzip;
    wrong_length[wrong_length.size() - 1] = static_cast<char>(wrong_length.back() ^ 0x01);
    std::string wrong_adler = compressed(text, kZlib);
    wrong_adler.back() = static_cast<char>(wrong_adler.back() ^ 0x01);
    struct Case {
        std::string encoding;
        std::string wire;
        std::string problem;
    };
    // `problem` is only the start of the expected message, as zlib's own detail may follow it. A
    // second gzip stream after the first is refused like any other trailing data.
    const std::vector<Case> cases{
        {"gzip", wrong_crc, "reply body is not valid gzip data (incorrect data check)"},
        {"gzip", wrong_length, "reply body is not valid gzip data (incorrect length check)"},
        {"deflate", wrong_adler, "reply body is not valid deflate data (incorrect data check)"},
        {"gzip", "plain text, not compressed", "reply body is not valid gzip data"},
        {"gzip", gzip + "x", "reply body holds data after the end of its gzip stream"},
        {"gzip", gzip + gzip, "reply body holds data after the end of its gzip stream"},
        {"deflate", compressed(text, kRawDeflate) + "\x01",
         "reply body holds data after the end of its deflate stream"},
    };
    for (const auto& c : cases) {
        // Fed byte by byte, trailing data arrives in a call of its own after the stream has ended,
        // a different path from finding it in the same piece.
        for (const std::size_t piece : {std::size_t(0), std::size_t(1)}) {
            const Decoded decoded = decode(c.encoding, c.wire, piece);
            CHECK(decoded.status == DecodeStatus::Invalid);
            CHECK(decoded.problem.compare(0, c.problem.size(), c.problem) == 0);
            CHECK(decoded.problem.find('\n') == std::string::npos);
        }
    }
}

TEST_CASE("content decoding: the limit holds for the decoded size") {
    // A run of 70000 equal characters compresses to a tiny fraction of that, so a limit that
    // counted received bytes would not trigger.
    const std::size_t limit = 70000;
    const std::string at_limit(limit, ' ');
    const std::string over = at_limit + " ";
    for (const std::size_t piece : {std::size_t(0), std::size_t(3)}) {
        const Decoded fits = decode("gzip", compressed(at_limit, kGzip), piece, limit);
        CHECK(fits.status == DecodeStatus::Ok && fits.body == at_limit);
        const Decoded too_large = decode("gzip", compressed(over, kGzip), piece, limit);
        CHECK(too_large.status == DecodeStatus::TooLarge);
        // The limit also bounds what is stored when decoding fails, not only what is reported.
        CHECK(too_large.body.size() <= limit);
        // Uncoded bodies obey the same limit. In pieces of 3, 23333 feeds bring 69999 bytes and
        // the next one, of 2 bytes, would make 70001.
        const Decoded plain = decode("identity", over, piece, limit);
        CHECK(plain.status == DecodeStatus::TooLarge && plain.body.size() <= limit);
    }
}

}  // namespace
