// apply_environment: which variables win, and which time-out values are refused
// with a message naming the variable.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "http/http_exchange.hpp"

namespace {

using namespace std::chrono_literals;

// Each variable the tests below set must be listed here: one left out would keep its outer value
// during a case and carry a case's value into the next.
const std::vector<std::string> kVariables{"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE",
                                          "KELTRA_CONNECT_TIMEOUT_MS", "KELTRA_TOTAL_TIMEOUT_MS"};

// Clears the variables for one case and puts the outer values back afterwards.
class CleanEnvironment {
  public:
    // The value is copied into a string before the variable is removed, because the pointer from
    // getenv may not stay valid once the environment changes. An empty optional records that a
    // variable was unset, which differs from being set to an empty string.
    CleanEnvironment() {
        for (const auto& name : kVariables) {
            const char* value = std::getenv(name.c_str());
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name.c_str());
        }
    }
    // Variables that were unset before are removed again, so values a case has set do not outlive
    // it.
    ~CleanEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    // A copy would restore the environment a second time, possibly in the middle of a later case.
    CleanEnvironment(const CleanEnvironment&) = delete;
    CleanEnvironment& operator=(const CleanEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// `bundle_before` is what the request holds before the call, `bundle_after` what it must hold
// afterwards; the two are equal where the environment names no bundle.
struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> set;
    std::optional<std::string> bundle_before;
    std::optional<std::string> bundle_after;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
};

TEST_CASE("http: apply_environment reads the CA bundle and time-out overrides") {
    // The expected defaults come from a fresh Timeouts, so the table holds when the default values
    // change.
    const keltra::http::Timeouts defaults;
    const std::vector<Case> cases{
        {"nothing set", {}, std::nullopt, std::nullopt, defaults.connect, defaults.total},
        {"nothing set keeps a bundle", {}, "own.pem", "own.pem", defaults.connect, defaults.total},
        {"first of three wins",
         {{"REQUESTS_CA_BUNDLE", "a.pem"}, {"CURL_CA_BUNDLE", "b.pem"}, {"SSL_CERT_FILE", "c.pem"}},
         std::nullopt,
         "a.pem",
         defaults.connect,
         defaults.total},
        {"empty is skipped",
         {{"REQUESTS_CA_BUNDLE", ""}, {"CURL_CA_BUNDLE", "b.pem"}, {"SSL_CERT_FILE", "c.pem"}},
         std::nullopt,
         "b.pem",
         defaults.connect,
         defaults.total},
        {"last one alone",
         {{"SSL_CERT_FILE", "c.pem"}},
         "own.pem",
         "c.pem",
         defaults.connect,
         defaults.total},
        {"time-outs",
         {{"KELTRA_CONNECT_TIMEOUT_MS", "1500"}, {"KELTRA_TOTAL_TIMEOUT_MS", "2500"}},
         std::nullopt,
         std::nullopt,
         1500ms,
         2500ms},
        {"one time-out",
         {{"KELTRA_TOTAL_TIMEOUT_MS", "1"}},
         std::nullopt,
         std::nullopt,
         defaults.connect,
         1ms},
    };
    for (const auto& c : cases) {
        // Declared inside the loop and before any setenv: each row starts with all listed
        // variables unset and is undone before the next. A temporary without a name would restore
        // them at once.
        const CleanEnvironment clean;
        for (const auto& [name, value] : c.set) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        keltra::http::Request request;
        request.ca_bundle = c.bundle_before;
        // The call has to stay first in this condition, since the comparisons after it read what
        // it wrote into the request. A returned problem fails the row by itself, as each row holds
        // valid values only.
        if (keltra::http::apply_environment(request) || request.ca_bundle != c.bundle_after ||
            request.timeouts.connect != c.connect || request.timeouts.total != c.total) {
            check::fail(__FILE__, __LINE__, c.what);
        }
    }
}

TEST_CASE("http: apply_environment refuses time-outs that are not whole milliseconds in range") {
    const keltra::http::Timeouts defaults;
    // Covers zero, signs, units, spaces on either side, fractions and hex, then two values that
    // are too large: one above the maximum, and 26 digits, which do not fit in 64 bits.
    for (const std::string text : {"0", "-5", "+5", "abc", "12ms", " 7", "7 ", "1.5", "0x10",
                                   "86400001", "99999999999999999999999999"}) {
        const CleanEnvironment clean;
        setenv("KELTRA_CONNECT_TIMEOUT_MS", "1500", 1);
        setenv("KELTRA_TOTAL_TIMEOUT_MS", text.c_str(), 1);
        keltra::http::Request request;
        const auto problem = keltra::http::apply_environment(request);
        CHECK(problem.has_value());
        // The message quotes at most 40 characters of the value and marks a cut with dots. The
        // longest text above has 26, so each one is quoted whole here.
        CHECK_EQ(problem.value_or(""),
                 "KELTRA_TOTAL_TIMEOUT_MS must be a whole number of milliseconds from 1 to "
                 "86400000, not '" +
                     text.substr(0, 40) + (text.size() > 40 ? "...'" : "'"));
        CHECK(request.timeouts.connect == 1500ms);  // the good one still applies
        CHECK(request.timeouts.total == defaults.total);
    }
}

TEST_CASE("http: apply_environment names the first malformed time-out and takes the bounds") {
    const CleanEnvironment clean;
    setenv("KELTRA_CONNECT_TIMEOUT_MS", "soon", 1);
    setenv("KELTRA_TOTAL_TIMEOUT_MS", "later", 1);
    // The same request serves both calls below, so the second also shows that a refused value does
    // not stop later valid ones from being applied.
    keltra::http::Request request;
    const auto problem = keltra::http::apply_environment(request);
    // Both values are malformed, but only one problem is returned, and the connect time-out is
    // reported ahead of the total.
    CHECK(problem.value_or("").starts_with("KELTRA_CONNECT_TIMEOUT_MS must be"));
    setenv("KELTRA_CONNECT_TIMEOUT_MS", "1", 1);
    // The upper bound itself is allowed: 24 hours of 3600 seconds make 86400000 milliseconds. The
    // value 86400001 is refused in the test above.
    setenv("KELTRA_TOTAL_TIMEOUT_MS", "86400000", 1);
    CHECK(!keltra::http::apply_environment(request).has_value());
    CHECK(request.timeouts.connect == 1ms);
    CHECK(request.timeouts.total == 86'400'000ms);
}

}  // namespace
