// The transport floor: the least CPU one heartbeat POST can cost through bare libcurl, for
// each way of handling connections (--connection):
//   new      a new easy handle and a new connection per call; over HTTPS the CA bundle
//            is parsed again for every call (the default);
//   kept-ca  a new easy handle and a new connection per call, all in one multi handle kept
//            for the run, which keeps the parsed CA store between calls;
//   kept     one easy handle for every call, so one kept connection (HTTP keep-alive).
// The body is sent as given (opaque), so one program serves every crypto mode.
//
// curl_floor --url URL (--token TOKEN | --headers-file PATH) --calls N
//            (--body TEXT | --body-file PATH) [--connection new|kept-ca|kept] [--ca-bundle PATH]
// --token sends the module's seven headers with that token; --headers-file sends the
// "Name: value" lines of a file instead, in order (a recorded request's, less the Host and
// Content-Length that libcurl writes itself). --ca-bundle names the only CA bundle TLS
// trusts (CURLOPT_CAINFO, no CA directory).
// Prints "cpu_us_per_call <figure>" (getrusage user+sys over the N calls, after one
// uncounted warm-up call); exits 1 if any call fails or answers other than 200, 2 on
// bad arguments.
#include <curl/curl.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// How long a parsed CA store stays cached in the multi handle; longer than any run.
constexpr long kCaCacheSeconds = 60;
constexpr int kPollTimeoutMs = 1000;

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// curl_global_init for the program's lifetime.
class CurlGlobal {
  public:
    CurlGlobal() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("curl_global_init failed");
        }
    }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// An easy handle added to a multi handle for one transfer, removed again on destruction.
class Attachment {
  public:
    Attachment(CURLM* multi, CURL* easy) noexcept
        : multi_(multi), easy_(easy), added_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
    ~Attachment() {
        if (added_) {
            curl_multi_remove_handle(multi_, easy_);
        }
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    explicit operator bool() const noexcept { return added_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    bool added_;
};

enum class Connection { kNew, kKeptCa, kKept };

struct Options {
    std::string url;
    std::string token;
    std::vector<std::string> headers;  // from --headers-file; empty: the module's, with token
    long calls = 0;
    std::string body;
    Connection connection = Connection::kNew;
    std::string ca_bundle;  // empty: libcurl's default CA store
};

std::string read_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

long positive_number(std::string_view text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
        throw std::runtime_error("--calls needs a positive whole number");
    }
    return value;
}

// The header lines of a --headers-file, each "Name: value"; an empty value becomes "Name;",
// which is how libcurl is told to send a header with nothing after the colon.
std::vector<std::string> header_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            throw std::runtime_error("--headers-file: not a \"Name: value\" line: " +
                                     std::string(line));
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        lines.push_back(value.empty() ? std::string(line.substr(0, colon)) + ";"
                                      : std::string(line));
    }
    if (lines.empty()) {
        throw std::runtime_error("--headers-file holds no header");
    }
    return lines;
}

Connection connection_named(std::string_view name) {
    if (name == "new") {
        return Connection::kNew;
    }
    if (name == "kept-ca") {
#if LIBCURL_VERSION_NUM < 0x075700  // CURLOPT_CA_CACHE_TIMEOUT came in 7.87
        throw std::runtime_error("--connection kept-ca needs libcurl 7.87 or later");
#endif
        return Connection::kKeptCa;
    }
    if (name == "kept") {
        return Connection::kKept;
    }
    throw std::runtime_error("--connection takes new, kept-ca or kept");
}

Options parse_options(int argc, char** argv) {
    Options options;
    std::optional<std::string> body;
    bool token_given = false;
    bool headers_given = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) {
            throw std::runtime_error(std::string(name) + " needs a value");
        }
        const std::string value = argv[i + 1];
        if (name == "--url") {
            options.url = value;
        } else if (name == "--token") {
            options.token = value;
            token_given = true;
        } else if (name == "--headers-file") {
            options.headers = header_lines(read_file(value));
            headers_given = true;
        } else if (name == "--calls") {
            options.calls = positive_number(value);
        } else if (name == "--body") {
            body = value;
        } else if (name == "--body-file") {
            body = read_file(value);
        } else if (name == "--connection") {
            options.connection = connection_named(value);
        } else if (name == "--ca-bundle") {
            if (value.empty()) {
                throw std::runtime_error("--ca-bundle needs a path");
            }
            options.ca_bundle = value;
        } else {
            throw std::runtime_error("unknown option " + std::string(name));
        }
    }
    if (options.url.empty() || token_given == headers_given || options.calls == 0 || !body) {
        throw std::runtime_error(
            "usage: curl_floor --url URL (--token TOKEN | --headers-file PATH) --calls N"
            " (--body TEXT | --body-file PATH) [--connection new|kept-ca|kept] [--ca-bundle PATH]");
    }
    options.body = std::move(*body);
    return options;
}

void append_header(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) {
        throw std::bad_alloc();
    }
    if (!list) {
        list.reset(head);
    }
}

// The headers of the options (the file's, or the module's seven with the token), and
// "Expect:" so a larger body is not held for a 100.
HeaderList request_headers(const Options& options) {
    HeaderList list;
    if (!options.headers.empty()) {
        for (const std::string& line : options.headers) {
            append_header(list, line);
        }
        append_header(list, "Expect:");
        return list;
    }
    const std::string& token = options.token;
    append_header(list, "Accept: application/json, text/plain, */*");
    append_header(list, "Accept-Language: zh-CN,zh;q=0.9");
    append_header(list, "Cache-Control: no-cache");
    append_header(list, "Content-Type: application/json");
    append_header(list, "Pragma: no-cache");
    append_header(list, token.empty() ? "Token;" : "Token: " + token);
    append_header(list, "User-Agent: Mozilla/5.0 (Windows NT 10.0; WOW64)");
    append_header(list, "Expect:");
    return list;
}

std::size_t append_to_reply(char* data, std::size_t size, std::size_t count, void* reply) noexcept {
    try {
        static_cast<std::string*>(reply)->append(data, size * count);
    } catch (...) {
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    return size * count;
}

template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
    if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
        throw std::runtime_error(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
    }
}

// Posts the heartbeat with the connection handling the options ask for.
class Poster {
  public:
    Poster(const Options& options, const curl_slist* headers)
        : options_(options), headers_(headers) {
        if (options.connection == Connection::kKeptCa) {
            multi_.reset(curl_multi_init());
            if (!multi_) {
                throw std::runtime_error("curl_multi_init failed");
            }
        } else if (options.connection == Connection::kKept) {
            kept_ = new_easy();
        }
    }

    // One call. Returns the failure, if any.
    std::optional<std::string> post() {
        reply_.clear();
        switch (options_.connection) {
            case Connection::kNew: {
                const EasyHandle easy = new_easy();
                return outcome(easy.get(), curl_easy_perform(easy.get()));
            }
            case Connection::kKeptCa:
                return post_in_multi();
            case Connection::kKept:
                return outcome(kept_.get(), curl_easy_perform(kept_.get()));
        }
        return "unknown connection handling";
    }

  private:
    EasyHandle new_easy() {
        EasyHandle easy(curl_easy_init());
        if (!easy) {
            throw std::runtime_error("curl_easy_init failed");
        }
        CURL* handle = easy.get();
        set(handle, CURLOPT_NOSIGNAL, 1L);
        set(handle, CURLOPT_URL, options_.url.c_str());
        set(handle, CURLOPT_HTTPHEADER, headers_);
        set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options_.body.size()));
        set(handle, CURLOPT_POSTFIELDS, options_.body.data());
        set(handle, CURLOPT_WRITEFUNCTION, append_to_reply);
        set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&reply_));
        if (!options_.ca_bundle.empty()) {
            set(handle, CURLOPT_CAINFO, options_.ca_bundle.c_str());
            set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        return easy;
    }

    // A new easy handle in the kept multi handle: the connection closes after the call,
    // the parsed CA store stays in the multi handle.
    std::optional<std::string> post_in_multi() {
        const EasyHandle easy = new_easy();
        set(easy.get(), CURLOPT_FORBID_REUSE, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
        set(easy.get(), CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
#endif
        CURLM* multi = multi_.get();
        const Attachment attached(multi, easy.get());
        if (!attached) {
            return "curl_multi_add_handle failed";
        }
        int running = 1;
        while (running > 0) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                return "curl_multi_perform failed";
            }
            if (running > 0 &&
                curl_multi_poll(multi, nullptr, 0, kPollTimeoutMs, nullptr) != CURLM_OK) {
                return "curl_multi_poll failed";
            }
        }
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
                return outcome(easy.get(), message->data.result);
            }
        }
        return "the transfer ended without a result";
    }

    std::optional<std::string> outcome(CURL* easy, CURLcode code) const {
        if (code != CURLE_OK) {
            return curl_easy_strerror(code);
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            return "status " + std::to_string(status);
        }
        if (reply_.empty()) {
            return "empty reply";
        }
        return std::nullopt;
    }

    const Options& options_;
    const curl_slist* headers_;
    std::string reply_;
    MultiHandle multi_;  // kept-ca only
    EasyHandle kept_;    // kept only
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int run(const Options& options) {
    const CurlGlobal curl_global;
    const HeaderList headers = request_headers(options);
    Poster poster(options, headers.get());
    // Uncounted: the first call pays for one-time set-up (resolver, allocator pools, and
    // for the kept modes the first connection or the CA store).
    if (const auto failure = poster.post()) {
        std::fprintf(stderr, "curl_floor: warm-up call failed: %s\n", failure->c_str());
        return 1;
    }
    const double start = cpu_seconds();
    for (long call = 0; call < options.calls; ++call) {
        if (const auto failure = poster.post()) {
            std::fprintf(stderr, "curl_floor: call %ld failed: %s\n", call + 1, failure->c_str());
            return 1;
        }
    }
    const double per_call = (cpu_seconds() - start) / static_cast<double>(options.calls);
    std::printf("cpu_us_per_call %.3f\n", per_call * 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_options(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "curl_floor: %s\n", error.what());
        return 2;
    }
}
