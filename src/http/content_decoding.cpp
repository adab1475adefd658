/*
 * Turns a Content-Encoding value into a chain of zlib stages and runs body bytes through it as
 * they arrive. feed() enters at stage 0; push() starts that stage's stream when needed, and
 * inflate_into() hands each chunk of output to push() for the next stage, until the index passes
 * the last one and the bytes land in the caller's string. The limit is tested there, so it counts
 * decoded bytes. Stages keep their state between calls: pieces must come in body order, and
 * unfinished() is for after the last.
 */
#include "http/content_decoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace keltra::http {

namespace {

// Also bounds the recursion, since push() and inflate_into() nest once per stage.
constexpr std::size_t kMaxCodings = 4;
// The most a stage passes on at once, so a small input that expands hugely is stopped within one
// chunk of the limit.
constexpr std::size_t kOutputChunk = 16 * 1024;
// zlib counts input in uInt; a piece larger than this is fed in parts.
constexpr std::size_t kMaxInputChunk = 1u << 30;
constexpr int kWindowBits = MAX_WBITS;
constexpr int kZlibOrGzipHeader = 32;  // added to the window bits: zlib tells them apart

char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimmed(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// `name` must be given in lower case: the token's side alone is folded. Comparing sizes first
// keeps std::equal inside `name`.
bool is_named(std::string_view token, std::string_view name) noexcept {
    return token.size() == name.size() && std::equal(token.begin(), token.end(), name.begin(),
                                                     [](char a, char b) { return lower(a) == b; });
}

// RFC 1950: method 8 (deflate), a window of at most 32 KiB, and the first two
// bytes a multiple of 31, as zlib checks them. A bare deflate stream, which
// some servers send as "deflate", rarely starts this way.
bool is_zlib_header(unsigned char cmf, unsigned char flg) noexcept {
    // For example 0x78 0x9c passes: the low nibble is 8, the high one 7, and 0x789c is 30876 = 31
    // * 996.
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

std::string after_end_message(const char* name) {
    return std::string("reply body holds data after the end of its ") + name + " stream";
}

// The window bits choose the format: 15 expects a zlib header, 15 + 32 detects gzip or zlib, and
// -15 reads bare deflate.
InflateStream start_inflating(int window_bits) {
    auto stream = std::make_unique<z_stream>();  // zeroed: zlib's own allocator
    // Our arguments are valid, so only a failed allocation can stop it.
    if (inflateInit2(stream.get(), window_bits) != Z_OK) {
        throw std::bad_alloc();
    }
    // Handed over after a successful init, because the wrapper's deleter calls inflateEnd; until
    // then a failure frees just the struct.
    return InflateStream(stream.release());
}

}  // namespace

void end_inflate(z_stream_s* stream) noexcept {
    // Must come before the delete: zlib reaches its internal state through the struct.
    inflateEnd(stream);
    delete stream;
}

std::string unsupported_encoding_message() {
    return "reply body has a Content-Encoding other than gzip and deflate";
}

std::optional<BodyDecoder> BodyDecoder::for_encoding(std::string_view content_encoding) {
    BodyDecoder decoder;
    while (!content_encoding.empty()) {
        const std::size_t comma = content_encoding.find(',');
        const std::string_view token = trimmed(content_encoding.substr(0, comma));
        content_encoding.remove_prefix(comma == std::string_view::npos ? content_encoding.size()
                                                                       : comma + 1);
        // Skipped tokens add no stage, so an empty value or "identity" leaves the chain empty and
        // push() copies the body unchanged.
        if (token.empty() || is_named(token, "identity") || is_named(token, "none")) {
            continue;
        }
        Coding coding;
        if (is_named(token, "gzip") || is_named(token, "x-gzip")) {
            coding = Coding::Gzip;
        } else if (is_named(token, "deflate")) {
            coding = Coding::Deflate;
        } else {
            return std::nullopt;
        }
        if (decoder.stages_.size() == kMaxCodings) {
            return std::nullopt;
        }
        // The coding applied last must come off first, so each goes to the front: "deflate, gzip"
        // gives the stages gzip, deflate.
        decoder.stages_.insert(decoder.stages_.begin(), Stage{coding, {}, {}, 0, false, {}});
    }
    return decoder;
}

DecodeStatus BodyDecoder::feed(std::string_view piece, std::string& out, std::size_t limit) {
    return push(0, reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), out, limit);
}

std::string BodyDecoder::unfinished() const {
    for (const Stage& stage : stages_) {
        // A stage that never received a byte counts as unfinished too.
        if (!stage.ended) {
            return std::string("reply cut short: the body ends inside its ") +
                   (stage.coding == Coding::Gzip ? "gzip" : "deflate") + " stream";
        }
    }
    return {};
}

DecodeStatus BodyDecoder::push(std::size_t index, const unsigned char* data, std::size_t size,
                               std::string& out, std::size_t limit) {
    if (index == stages_.size()) {
        // The first test keeps the subtraction from wrapping. With a limit of 100 and 90 bytes
        // held, 11 more are refused and none of them is appended.
        if (out.size() > limit || size > limit - out.size()) {
            return DecodeStatus::TooLarge;
        }
        out.append(reinterpret_cast<const char*>(data), size);
        return DecodeStatus::Ok;
    }
    Stage& stage = stages_[index];
    // An empty piece may get here before the stream exists; inflate_into() returns before touching
    // it.
    if (size == 0 || stage.stream) {
        return inflate_into(index, data, size, out, limit);
    }
    if (stage.coding == Coding::Gzip) {
        stage.stream = start_inflating(kWindowBits + kZlibOrGzipHeader);
        return inflate_into(index, data, size, out, limit);
    }
    // A first piece of one byte is held back and reported Ok. If five more follow, one completes
    // the head, the two held bytes are inflated, then the other four.
    const std::size_t take = std::min(size, stage.head.size() - stage.head_size);
    std::copy_n(data, take, stage.head.begin() + static_cast<std::ptrdiff_t>(stage.head_size));
    stage.head_size += take;
    if (stage.head_size < stage.head.size()) {
        return DecodeStatus::Ok;
    }
    const bool zlib_format = is_zlib_header(stage.head[0], stage.head[1]);
    stage.stream = start_inflating(zlib_format ? kWindowBits : -kWindowBits);
    if (const DecodeStatus status =
            inflate_into(index, stage.head.data(), stage.head.size(), out, limit);
        status != DecodeStatus::Ok) {
        return status;
    }
    return inflate_into(index, data + take, size - take, out, limit);
}

DecodeStatus BodyDecoder::inflate_into(std::size_t index, const unsigned char* data,
                                       std::size_t size, std::string& out, std::size_t limit) {
    // The reference survives the nested push() calls: they work on later stages, each with its own
    // output buffer, and never resize stages_.
    Stage& stage = stages_[index];
    const char* name = stage.coding == Coding::Gzip ? "gzip" : "deflate";
    if (size == 0) {
        return DecodeStatus::Ok;
    }
    if (stage.ended) {
        problem_ = after_end_message(name);
        return DecodeStatus::Invalid;
    }
    z_stream& stream = *stage.stream;
    stage.output.resize(kOutputChunk);
    while (size > 0) {
        const std::size_t chunk = std::min(size, kMaxInputChunk);
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = static_cast<uInt>(chunk);
        data += chunk;
        size -= chunk;
        // A full output buffer may mean zlib holds more, so it is asked again. If the data ended
        // exactly at the buffer's edge, that extra call yields Z_BUF_ERROR and no bytes, which is
        // no failure.
        do {
            stream.next_out = stage.output.data();
            stream.avail_out = static_cast<uInt>(stage.output.size());
            const int code = inflate(&stream, Z_NO_FLUSH);
            if (code == Z_MEM_ERROR) {
                throw std::bad_alloc();
            }
            // What came out before an error goes on first, so the outcome is
            // the same however the body was cut into pieces.
            const std::size_t produced = stage.output.size() - stream.avail_out;
            if (produced > 0) {
                if (const DecodeStatus status =
                        push(index + 1, stage.output.data(), produced, out, limit);
                    status != DecodeStatus::Ok) {
                    return status;
                }
            }
            // Z_NEED_DICT ends here as well, since no preset dictionary is supplied.
            if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
                problem_ = std::string("reply body is not valid ") + name + " data";
                if (stream.msg != nullptr) {
                    problem_.append(" (").append(stream.msg).append(")");
                }
                return DecodeStatus::Invalid;
            }
            if (code == Z_STREAM_END) {
                stage.ended = true;
                // avail_in is what remains of the current chunk, size what has not yet been given
                // to zlib; either one is data past the end.
                if (stream.avail_in > 0 || size > 0) {
                    problem_ = after_end_message(name);
                    return DecodeStatus::Invalid;
                }
                return DecodeStatus::Ok;
            }
            if (code == Z_BUF_ERROR) {
                break;  // nothing more without more input
            }
        } while (stream.avail_out == 0);
    }
    return DecodeStatus::Ok;
}

}  // namespace keltra::http
