// The transport floor: the least CPU one heartbeat POST can cost through libcurl when,
// like the module, every call takes a new easy handle and a new connection. The body is
// sent as given (opaque), so one program serves every crypto mode.
//
// curl_floor --url URL --token TOKEN --calls N (--body TEXT | --body-file PATH)
// Prints "cpu_us_per_call <figure>" (getrusage user+sys over the N calls, after one
// uncounted warm-up call); exits 1 if any call fails or answers other than 200.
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

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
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

struct Options {
    std::string url;
    std::string token;
    long calls = 0;
    std::string body;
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

Options parse_options(int argc, char** argv) {
    Options options;
    std::optional<std::string> body;
    bool token_given = false;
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
        } else if (name == "--calls") {
            options.calls = positive_number(value);
        } else if (name == "--body") {
            body = value;
        } else if (name == "--body-file") {
            body = read_file(value);
        } else {
            throw std::runtime_error("unknown option " + std::string(name));
        }
    }
    if (options.url.empty() || !token_given || options.calls == 0 || !body) {
        throw std::runtime_error(
            "usage: curl_floor --url URL --token TOKEN --calls N (--body TEXT | --body-file PATH)");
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

// The module's seven headers, and "Expect:" so a larger body is not held for a 100.
HeaderList request_headers(const std::string& token) {
    HeaderList list;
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

// One POST on a new handle, hence a new connection. Returns the failure, if any.
std::optional<std::string> post_once(const Options& options, curl_slist* headers) {
    const EasyHandle easy(curl_easy_init());
    if (!easy) {
        return "curl_easy_init failed";
    }
    std::string reply;
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(options.body.size()));
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append_to_reply);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) {
        return curl_easy_strerror(code);
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        return "status " + std::to_string(status);
    }
    if (reply.empty()) {
        return "empty reply";
    }
    return std::nullopt;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int run(const Options& options) {
    const CurlGlobal curl_global;
    const HeaderList headers = request_headers(options.token);
    // Uncounted: the first call pays for one-time set-up (resolver, allocator pools).
    if (const auto failure = post_once(options, headers.get())) {
        std::fprintf(stderr, "curl_floor: warm-up call failed: %s\n", failure->c_str());
        return 1;
    }
    const double start = cpu_seconds();
    for (long call = 0; call < options.calls; ++call) {
        if (const auto failure = post_once(options, headers.get())) {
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
