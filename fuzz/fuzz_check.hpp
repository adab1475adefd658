// What the harnesses use to state a property: a broken one prints what broke
// and aborts, which libFuzzer records as a crash together with the input.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "base/error.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void require(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

template <typename Left, typename Right>
bool same_bytes(const Left& left, const Right& right) {
    return std::ranges::equal(std::span(left), std::span(right));
}

// Runs `call`: its result, or nullopt when it threw keltra::Error of one of the
// `allowed` kinds. Any other exception, or another kind, is a broken property.
template <typename Call>
auto result_or_error(Call&& call, std::initializer_list<keltra::ErrorKind> allowed,
                     const char* what) -> std::optional<decltype(call())> {
    try {
        return std::forward<Call>(call)();
    } catch (const keltra::Error& error) {
        if (std::find(allowed.begin(), allowed.end(), error.kind()) == allowed.end()) {
            std::fprintf(stderr, "%s: unexpected keltra::Error kind %d: %s\n", what,
                         static_cast<int>(error.kind()), error.what());
            fail(what);
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: unexpected exception: %s\n", what, error.what());
        fail(what);
    }
}

// Runs `call`, which must not throw at all.
template <typename Call>
auto must_return(Call&& call, const char* what) -> decltype(call()) {
    try {
        return std::forward<Call>(call)();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: unexpected exception: %s\n", what, error.what());
        fail(what);
    }
}

}  // namespace fuzz
