/*
 * Runs a scripted HTTP server for a single connection on its own thread. The constructor binds and
 * listens before the thread starts, so a client can connect as soon as the object exists. The
 * worker then accepts, reads and parses the request, stalls and answers, with the Script deciding
 * which of these steps take place. Results pass to the test thread through members guarded by
 * mutex_, and changed_ wakes whoever waits for them. The free functions build Script values for
 * common replies.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace keltra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Any wait in the server ends after this, so a broken test cannot hang.
constexpr auto kPatience = std::chrono::seconds(5);

// Closes its descriptor on whichever return path serve() takes. Copying is deleted because two
// owners would close the same number twice. A negative descriptor is accepted and left alone, so
// the result of accept() can be wrapped first and checked afterwards.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads errno when called, so nothing that may change errno can run between the failing call and
// this one.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Returns a descriptor that is bound but not yet listening, and that the caller must close. The
// port is written in host byte order, and only on success.
int bound_loopback_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw_errno("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname() below reads the choice back into the
    // same structure.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// send() may take only part of the bytes, so the view shrinks by what was sent until it is empty.
// An empty view succeeds without touching the socket.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed could raise SIGPIPE
        // and end the whole test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;  // the client went away, as some tests intend
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool send_filler(int fd, std::size_t bytes, bool chunked) {
    constexpr std::size_t kPiece = 64 * 1024;
    const std::string piece(kPiece, 'x');
    char size_line[32];
    while (bytes > 0) {
        const std::size_t length = bytes < kPiece ? bytes : kPiece;
        if (chunked) {
            std::snprintf(size_line, sizeof(size_line), "%zx\r\n", length);
            if (!send_all(fd, size_line)) {
                return false;
            }
        }
        if (!send_all(fd, std::string_view(piece).substr(0, length))) {
            return false;
        }
        if (chunked && !send_all(fd, "\r\n")) {
            return false;
        }
        bytes -= length;
    }
    // A chunked body needs the zero-size chunk as its end mark, even when it has no bytes.
    // Unchunked with zero bytes sends nothing, which is how plain fixed responses pass through
    // here.
    return !chunked || send_all(fd, "0\r\n\r\n");
}

bool iequal(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        // The cast matters because tolower() is undefined for negative char values other than EOF.
        if (std::tolower(static_cast<unsigned char>(left[i])) !=
            std::tolower(static_cast<unsigned char>(right[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Splits the head (up to, without, the blank line) into request line and headers.
void parse_head(std::string_view head, ReceivedRequest& request) {
    std::size_t start = 0;
    bool first = true;
    // For "POST / HTTP/1.1\r\nHost: a" the lines start at 0 and 17; the last one ends at 24, which
    // moves start to 26 and ends the loop.
    while (start <= head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const auto line = head.substr(start, end - start);
        if (first) {
            request.request_line = std::string(line);
            first = false;
        } else if (!line.empty()) {
            // A line without a colon is kept whole as a name with an empty value, since substr(0,
            // npos) takes everything.
            const auto colon = line.find(':');
            const auto name = line.substr(0, colon);
            const auto value =
                colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
            request.headers.emplace_back(std::string(name), std::string(trim(value)));
        }
        start = end + 2;
    }
}

// The first such header counts. Without one the length is 0, so serve() stops reading at the end
// of the head.
std::size_t content_length(const ReceivedRequest& request) {
    const auto values = request.values("Content-Length");
    return values.empty() ? 0 : std::stoul(values.front());
}

std::string head_with_length(std::string_view framing_header) {
    return "HTTP/1.1 200 OK\r\n" + std::string(framing_header) + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

Script fixed_response(std::string raw) {
    Script script;
    script.response = std::move(raw);
    return script;
}

Script stalled_response(std::chrono::milliseconds stall, std::string raw) {
    Script script = fixed_response(std::move(raw));
    script.stall = stall;
    return script;
}

Script close_without_answer() {
    Script script;
    script.answer = false;
    return script;
}

// With 100 announced and 10 sent, the connection ends 90 bytes before the client expects it to.
Script partial_body(std::size_t announced, std::size_t sent) {
    Script script =
        fixed_response(head_with_length("Content-Length: " + std::to_string(announced)));
    script.filler_bytes = sent;
    return script;
}

Script huge_body(std::size_t bytes, Framing framing) {
    const bool chunked = framing == Framing::Chunked;
    Script script =
        fixed_response(head_with_length(chunked ? std::string("Transfer-Encoding: chunked")
                                                : "Content-Length: " + std::to_string(bytes)));
    script.filler_bytes = bytes;
    script.filler_chunked = chunked;
    return script;
}

std::vector<std::string> ReceivedRequest::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [header, value] : headers) {
        if (iequal(header, name)) {
            found.push_back(value);
        }
    }
    return found;
}

LoopbackServer::LoopbackServer(Script script) : script_(std::move(script)) {
    listener_ = bound_loopback_socket(port_);
    if (::listen(listener_, 1) != 0) {
        const int error = errno;
        ::close(listener_);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    // Started last, once the port and the listening socket that serve() relies on are in place.
    thread_ = std::thread([this] { serve(); });
}

// Setting stop_ under the lock and notifying ends a stall at once, while polling loops notice it
// at their next step. The listener is closed only after the join, so the worker never polls a
// closed descriptor.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(listener_);
}

std::string LoopbackServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Also wakes on done_, so a run that ends without a request returns empty early instead of using
// up the whole wait.
std::optional<ReceivedRequest> LoopbackServer::received() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [this] { return request_.has_value() || done_; });
    return request_;
}

// Waits for done_ alone, because finish() sets client_closed_ in the same locked step. A wait that
// runs out returns the initial false.
bool LoopbackServer::client_closed() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [this] { return done_; });
    return client_closed_;
}

// Takes mutex_ itself, so it must not be called with that mutex held.
bool LoopbackServer::stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
}

// Polls in short steps so the destructor's stop request is seen promptly.
bool LoopbackServer::wait_readable(int fd, Clock::time_point deadline) {
    while (!stopping() && Clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 20);
        // A hang-up or socket error also counts as ready; the accept() or recv() that follows then
        // reports it.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

void LoopbackServer::serve() {
    // Publishes the end of the run. Passing nullopt keeps a request stored earlier, and the caller
    // must not hold mutex_, which is locked here.
    const auto finish = [this](std::optional<ReceivedRequest> request, bool closed) {
        {
            std::lock_guard lock(mutex_);
            if (request) {
                request_ = std::move(request);
            }
            client_closed_ = closed;
            done_ = true;
        }
        changed_.notify_all();
    };
    // One deadline covers both accepting and reading the whole request, so a client that trickles
    // bytes cannot extend it.
    const auto deadline = Clock::now() + kPatience;
    if (!wait_readable(listener_, deadline)) {
        return finish(std::nullopt, false);
    }
    const Socket client(::accept(listener_, nullptr, nullptr));
    if (client.get() < 0) {
        return finish(std::nullopt, false);
    }

    if (script_.read_request) {
        ReceivedRequest request;
        std::size_t head_end = std::string::npos;
        // Stays at the largest value until the head is complete, which keeps the loop reading. A
        // head of 50 bytes with Content-Length 10 then sets it to 50 + 4 + 10 = 64.
        std::size_t wanted = std::string::npos;
        char buffer[16 * 1024];
        while (request.raw.size() < wanted) {
            if (!wait_readable(client.get(), deadline)) {
                return finish(std::nullopt, false);
            }
            const ssize_t got = ::recv(client.get(), buffer, sizeof(buffer), 0);
            if (got <= 0) {
                return finish(std::nullopt, false);
            }
            request.raw.append(buffer, static_cast<std::size_t>(got));
            if (head_end == std::string::npos) {
                // Searches everything received so far, so a blank line split across two reads is
                // still found.
                head_end = request.raw.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    parse_head(std::string_view(request.raw).substr(0, head_end), request);
                    wanted = head_end + 4 + content_length(request);
                }
            }
        }
        request.body = request.raw.substr(head_end + 4);
        // Stored before the stall and the answer, so received() can return while the client is
        // still waiting for its reply.
        std::lock_guard lock(mutex_);
        request_ = std::move(request);
    }
    changed_.notify_all();

    if (script_.stall.count() > 0) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, script_.stall, [this] { return stop_; })) {
            // finish() locks the same mutex, so keeping it here would deadlock.
            lock.unlock();
            return finish(std::nullopt, false);
        }
    }
    if (!script_.answer) {
        return finish(std::nullopt, false);
    }
    if (!send_all(client.get(), script_.response) ||
        !send_filler(client.get(), script_.filler_bytes, script_.filler_chunked)) {
        return finish(std::nullopt, false);
    }
    bool closed = false;
    if (script_.wait_for_client_close) {
        char byte;
        // A fresh deadline, because sending a large body may have used up the first. Only a recv()
        // result of 0, the orderly end of the stream, counts as closed; further data or an error
        // does not.
        closed = wait_readable(client.get(), Clock::now() + kPatience) &&
                 ::recv(client.get(), &byte, 1, 0) == 0;
    }
    finish(std::nullopt, closed);
}

// The socket never listens, and closing it frees the number, though nothing reserves the port
// afterwards.
std::uint16_t released_port() {
    std::uint16_t port = 0;
    ::close(bound_loopback_socket(port));
    return port;
}

}  // namespace keltra::test
