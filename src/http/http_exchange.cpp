#include "http/http_exchange.hpp"

#include <curl/curl.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/channel_pool.hpp"
#include "http/content_decoding.hpp"
#include "http/curl_handles.hpp"
#include "http/failure_mapping.hpp"
#include "http/reply_head.hpp"
#include "http/request_headers.hpp"
#include "http/url_check.hpp"

namespace keltra::http {

namespace {

// How long one wait may last before the interrupt check runs again.
constexpr int kPollTimeoutMs = 50;

constexpr long kMaxIdleSeconds = ChannelPool::kMaxIdleTime.count();

struct ReplySink {
    ReplyHead head;
    std::optional<BodyDecoder> decoder;  // made at the body's first byte, from the head
    std::string body;
    std::optional<std::string> problem;  // why a callback stopped a broken reply
    bool too_large = false;
    bool out_of_memory = false;
};

// Called from inside libcurl for each line of the head: must not throw.
// Returning less than it was given makes libcurl stop with CURLE_WRITE_ERROR.
std::size_t note_header_line(char* data, std::size_t size, std::size_t count,
                             void* context) noexcept {
    auto& sink = *static_cast<ReplySink*>(context);
    const std::size_t length = size * count;
    try {
        sink.head.add_line(std::string_view(data, length));
    } catch (...) {
        sink.out_of_memory = true;
        return 0;
    }
    return length;
}

// Called from inside libcurl with the body as it arrives, chunked framing
// already removed: must not throw. Returning less than it was given makes
// libcurl stop with CURLE_WRITE_ERROR, and drop the connection.
std::size_t append_to_reply(char* data, std::size_t size, std::size_t count,
                            void* context) noexcept {
    auto& sink = *static_cast<ReplySink*>(context);
    const std::size_t length = size * count;
    if (length == 0) {
        return 0;  // an empty body is empty whatever its Content-Encoding
    }
    try {
        if (!sink.decoder) {
            sink.decoder = BodyDecoder::for_encoding(sink.head.content_encoding());
            if (!sink.decoder) {
                sink.problem = unsupported_encoding_message();
                return 0;
            }
        }
        switch (sink.decoder->feed(std::string_view(data, length), sink.body, kMaxReplyBytes)) {
            case DecodeStatus::Ok:
                return length;
            case DecodeStatus::TooLarge:
                sink.too_large = true;
                return 0;
            case DecodeStatus::Invalid:
                sink.problem = sink.decoder->problem();
                return 0;
        }
    } catch (...) {
        sink.out_of_memory = true;
    }
    return 0;
}

long to_curl_ms(std::chrono::milliseconds duration) noexcept {
    return duration.count() > LONG_MAX ? LONG_MAX : static_cast<long>(duration.count());
}

CURLcode configure(CURL* easy, const Request& request, curl_slist* headers, ReplySink& sink,
                   char* error_buffer) {
    CURLcode first_error = CURLE_OK;
    const auto keep = [&first_error](CURLcode code) {
        if (first_error == CURLE_OK) {
            first_error = code;
        }
    };
    // First, so a rejected option below can describe itself.
    keep(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer));
    keep(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    keep(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
    keep(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    keep(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    keep(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    keep(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    keep(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body.size())));
    keep(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
    keep(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
    // Offer what HTTP clients commonly do ("" would offer every encoding
    // libcurl knows, a list built anew on every call), and decode it here:
    // libcurl's decoder takes a stream cut short for a whole one.
    keep(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate"));
    keep(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    // A kept connection idle longer is never reused; the CA store the multi
    // handle keeps is read again after as long, so a bundle rewritten in place
    // takes effect.
    keep(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds));
    keep(curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, kMaxIdleSeconds));
    keep(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    keep(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    // Our own floor, whatever the system's TLS policy would allow.
    keep(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    if (request.ca_bundle && !request.ca_bundle->empty()) {
        keep(curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_bundle->c_str()));
        // The bundle alone, without the default directory beside it. Schannel
        // has no CA directory and answers CURLE_NOT_BUILT_IN.
        if (const CURLcode code =
                curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            code != CURLE_NOT_BUILT_IN) {
            keep(code);
        }
    }
    keep(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(request.timeouts.connect)));
    keep(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_curl_ms(request.timeouts.total)));
    keep(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_to_reply));
    keep(curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&sink)));
    keep(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, note_header_line));
    keep(curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&sink)));
    // A proxy's answer to CONNECT is no part of the reply's head.
    keep(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // Refuses an announced Content-Length over the limit before any body arrives.
    keep(
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes)));
    return first_error;
}

// Every option goes when the exchange ends: the channel returns to its pool
// holding no pointer into this call (the error buffer, the reply sink, the
// header list, the body), and the next call starts from libcurl's defaults.
// The connection and TLS sessions stay: a reset keeps them.
class OptionsReset {
  public:
    explicit OptionsReset(CURL* easy) noexcept : easy_(easy) {}
    ~OptionsReset() { curl_easy_reset(easy_); }
    OptionsReset(const OptionsReset&) = delete;
    OptionsReset& operator=(const OptionsReset&) = delete;

  private:
    CURL* easy_;
};

Outcome failed(FailureKind kind, std::string message) {
    return Outcome{std::nullopt, Failure{kind, std::move(message)}};
}

// The result code of the one transfer, once the multi handle says it is done.
std::optional<CURLcode> transfer_result(CURLM* multi) noexcept {
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            return message->data.result;
        }
    }
    return std::nullopt;
}

Outcome finished(CURL* easy, CURLcode result, ReplySink& sink, const char* error_buffer) {
    if (result == CURLE_OK) {
        // libcurl ends without error when the server closes the connection
        // inside the head, and when an encoded body is complete by its framing
        // (or by the close) but its stream is not. Either way nothing of the
        // reply is left unread on a connection libcurl could keep.
        if (!sink.head.complete()) {
            return failed(FailureKind::Connection, reply_head_cut_short_message());
        }
        if (sink.decoder) {
            if (std::string cut_short = sink.decoder->unfinished(); !cut_short.empty()) {
                return failed(FailureKind::Connection, std::move(cut_short));
            }
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return Outcome{Reply{status, std::move(sink.body)}, std::nullopt};
    }
    if (result == CURLE_FILESIZE_EXCEEDED || (result == CURLE_WRITE_ERROR && sink.too_large)) {
        return failed(FailureKind::Connection, reply_too_large_message());
    }
    if (result == CURLE_WRITE_ERROR && sink.problem) {
        return failed(FailureKind::Connection, std::move(*sink.problem));
    }
    if (result == CURLE_WRITE_ERROR && sink.out_of_memory) {
        return failed(FailureKind::Other, "out of memory while receiving the reply");
    }
    if (refuses_head_line(result) && !sink.head.complete()) {
        return failed(FailureKind::Connection, reply_header_line_too_long_message());
    }
    return failed(failure_kind(result), failure_message(error_buffer, result));
}

}  // namespace

Outcome post(Channel& channel, const Request& request, const InterruptCheck& interrupted) {
    if (auto invalid = check_url(request.url)) {
        return Outcome{std::nullopt, std::move(invalid)};
    }
    for (const auto& [name, value] : request.headers) {
        if (!header_is_clean(name) || !header_is_clean(value)) {
            return failed(FailureKind::Other, "a header name or value holds CR, LF or NUL");
        }
        if (!is_token(name)) {
            return failed(FailureKind::Other, "a header name is not an HTTP token");
        }
    }
    if (!channel.usable()) {
        return failed(FailureKind::Other, "could not create a libcurl handle");
    }
    channel.last_url = request.url;

    // Declaration order is release order reversed: the attachment goes first
    // (the easy handle out of the multi handle, which keeps the connection
    // when it can be reused), then the options, then what they point into.
    char error_buffer[CURL_ERROR_SIZE] = {};
    ReplySink sink;
    const HeaderList headers = build_header_list(request.headers);
    CURL* easy = channel.easy();
    CURLM* multi = channel.multi();
    const OptionsReset reset(easy);
    if (const CURLcode code = configure(easy, request, headers.get(), sink, error_buffer);
        code != CURLE_OK) {
        return failed(FailureKind::Other, failure_message(error_buffer, code));
    }
    const MultiAttachment attachment(multi, easy);
    if (attachment.code() != CURLM_OK) {
        return failed(FailureKind::Other, curl_multi_strerror(attachment.code()));
    }

    // Perform before the first wait: the connection starts at once, and a
    // loopback exchange finishes in a few rounds.
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    while (code == CURLM_OK && running > 0) {
        code = curl_multi_poll(multi, nullptr, 0, kPollTimeoutMs, nullptr);
        if (code != CURLM_OK) {
            break;
        }
        if (interrupted && interrupted()) {
            return failed(FailureKind::Interrupted, "interrupted");
        }
        code = curl_multi_perform(multi, &running);
    }
    if (code != CURLM_OK) {
        return failed(FailureKind::Other, curl_multi_strerror(code));
    }
    const auto result = transfer_result(multi);
    if (!result) {
        return failed(FailureKind::Other, "the transfer ended without a result");
    }
    return finished(easy, *result, sink, error_buffer);
}

Outcome post(const Request& request, const InterruptCheck& interrupted) {
    Channel channel;
    return post(channel, request, interrupted);
}

bool global_init() noexcept {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

void global_cleanup() noexcept {
    curl_global_cleanup();
}

}  // namespace keltra::http
