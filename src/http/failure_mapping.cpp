/*
 * Sorts libcurl result codes into FailureKind values and words the messages that go with them.
 * failure_kind() and failure_message() take the same code, while refuses_head_line() picks out
 * results for which a fixed text says more than libcurl's. Nothing is kept between calls.
 */
#include "http/failure_mapping.hpp"

#include <string_view>

namespace keltra::http {

FailureKind failure_kind(CURLcode code) noexcept {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::Timeout;
        case CURLE_URL_MALFORMAT:
            return FailureKind::InvalidUrl;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_PARTIAL_FILE:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
#if LIBCURL_VERSION_NUM >= 0x080600
        case CURLE_TOO_LARGE:  // a reply head line or trailer over libcurl's limit
#endif
            return FailureKind::Connection;
        // CURLE_WRITE_ERROR and CURLE_OUT_OF_MEMORY fall here, so a caller that knows their cause
        // must test for it before asking.
        default:
            return FailureKind::Other;
    }
}

std::string failure_message(const char* error_buffer, CURLcode code) {
    std::string message = (error_buffer != nullptr && error_buffer[0] != '\0')
                              ? error_buffer
                              : curl_easy_strerror(code);
    for (char& c : message) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
        // blanked as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    // Runs after the replacement, so a trailing newline, by now a space, goes too. A message of
    // nothing but blanks becomes empty.
    const auto end = message.find_last_not_of(' ');
    message.erase(end == std::string::npos ? 0 : end + 1);
    return message;
}

std::string reply_too_large_message() {
    return "reply body exceeds " + std::to_string(kMaxReplyBytes / (1024u * 1024u)) + " MiB";
}

std::string reply_head_cut_short_message() {
    return "reply cut short: it ends before the end of its headers";
}

bool refuses_head_line(CURLcode code) noexcept {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (code == CURLE_TOO_LARGE) {
        return true;
    }
#endif
    // The code alone can't tell a long line from a failed allocation, so finished() also requires
    // that the head is incomplete.
    return code == CURLE_OUT_OF_MEMORY;
}

std::string reply_header_line_too_long_message() {
    // Taken from libcurl's own macro, so the text follows the headers built against: 102400 bytes
    // reads as 100 KiB.
    return "reply header line exceeds " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB";
}

}  // namespace keltra::http
