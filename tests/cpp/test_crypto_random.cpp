#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "crypto/random.hpp"
#include "test_crypto_support.hpp"

using keltra::ErrorKind;
using keltra::crypto::random_alphanumeric;
using keltra::crypto::random_between;

namespace {

constexpr std::string_view kAlphanumeric =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

TEST_CASE("random_between stays in range and reaches both ends") {
    struct Case {
        std::uint32_t low;
        std::uint32_t high;
    };
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {{5, 5}, {0, 1}, {0, 3}, {10000, 10003}, {kMax - 2, kMax}};
    for (const auto& row : cases) {
        const std::string label = std::to_string(row.low) + ".." + std::to_string(row.high);
        std::set<std::uint32_t> seen;
        bool in_range = true;
        for (int draw = 0; draw < 400; ++draw) {
            const std::uint32_t value = random_between(row.low, row.high);
            in_range = in_range && value >= row.low && value <= row.high;
            seen.insert(value);
        }
        CHECK_ROW(label, in_range);
        // 400 draws miss one of at most four values with odds below 4 * (3/4)^400.
        CHECK_ROW(label, seen.size() == std::size_t{row.high - row.low} + 1);
    }
}

TEST_CASE("random_between covers the whole 32-bit range") {
    std::set<std::uint32_t> seen;
    for (int draw = 0; draw < 64; ++draw) {
        seen.insert(random_between(0, std::numeric_limits<std::uint32_t>::max()));
    }
    CHECK(seen.size() > 60);
    CHECK(*seen.rbegin() > 0x80000000u);  // all 64 below 2^31: odds 2^-64
}

TEST_CASE("random_between has no modulo bias") {
    // For a range of 3 * 2^30 a plain modulo of 32 random bits puts half of the
    // draws below 2^30; a uniform draw puts a third there (1000 of 3000, with a
    // standard deviation of about 26).
    int below = 0;
    for (int draw = 0; draw < 3000; ++draw) {
        below += random_between(0, 0xBFFFFFFFu) < 0x40000000u ? 1 : 0;
    }
    CHECK(below > 800);
    CHECK(below < 1250);
}

TEST_CASE("random_between refuses an empty range") {
    CHECK_ERROR(random_between(2, 1), ErrorKind::Value, "range");
}

TEST_CASE("random_alphanumeric draws the requested count from a-z, A-Z, 0-9") {
    for (const std::size_t count : {0, 1, 24, 5000}) {
        const std::string text = random_alphanumeric(count);
        CHECK_ROW(std::to_string(count), text.size() == count);
        CHECK_ROW(std::to_string(count),
                  text.find_first_not_of(kAlphanumeric) == std::string::npos);
    }
    CHECK(random_alphanumeric(24) != random_alphanumeric(24));
}

TEST_CASE("random_alphanumeric reaches every character without modulo bias") {
    // A byte taken modulo 62 makes the first eight characters ('a' to 'h')
    // 5/4 as likely as the others: 9690 of 62000 draws instead of 8000 (with
    // a standard deviation of about 84).
    const std::string text = random_alphanumeric(62000);
    std::set<char> seen(text.begin(), text.end());
    CHECK(seen.size() == kAlphanumeric.size());
    std::size_t first_eight = 0;
    for (const char ch : text) {
        first_eight += ch >= 'a' && ch <= 'h' ? 1 : 0;
    }
    CHECK(first_eight > 7350);
    CHECK(first_eight < 8650);
}
