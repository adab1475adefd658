// A one-connection HTTP server on 127.0.0.1 for the exchange tests: it reads
// the request, keeps its raw bytes, and answers with a scripted raw reply.
// POSIX sockets; the port is chosen by the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace keltra::test {

// What the server does with its one connection, in this order.
struct Script {
    bool read_request = true;            // false: answer right after accepting
    std::chrono::milliseconds stall{0};  // wait this long before answering
    bool answer = true;                  // false: close without sending a byte
    std::string response;                // raw bytes: status line, headers, maybe body
    std::size_t filler_bytes = 0;        // then this many body bytes of 'x'
    bool filler_chunked = false;         // ...framed as chunks, then the last chunk
    bool wait_for_client_close = false;  // then keep the connection until the client closes
};

Script fixed_response(std::string raw);
Script stalled_response(std::chrono::milliseconds stall, std::string raw);
Script close_without_answer();
// Announces `announced` body bytes, sends `sent` of them, closes.
Script partial_body(std::size_t announced, std::size_t sent);
enum class Framing { ContentLength, Chunked };
Script huge_body(std::size_t bytes, Framing framing);

struct ReceivedRequest {
    std::string raw;
    std::string request_line;
    // In the order received; values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Headers with this name, compared without regard to case.
    std::vector<std::string> values(std::string_view name) const;
};

class LoopbackServer {
  public:
    explicit LoopbackServer(Script script);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;

    // The request as read, once the server has read it (waits a few seconds
    // at most); empty if none arrived.
    std::optional<ReceivedRequest> received();
    // With wait_for_client_close: whether the client closed its end (waits a
    // few seconds at most).
    bool client_closed();

  private:
    void serve();
    bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline);
    bool stopping();

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool done_ = false;
    std::optional<ReceivedRequest> request_;
    bool client_closed_ = false;
    std::thread thread_;
};

// A loopback port that was bound and then released: connecting is refused.
std::uint16_t released_port();

}  // namespace keltra::test
