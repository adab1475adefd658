// A minimal test harness for the C++ core: self-registering cases and CHECK
// macros; the runner prints "N passed, N failed" and exits non-zero on failure.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace check {

struct Case {
    const char* name;
    std::function<void()> body;
};

// A function and not a global variable, because Register objects in several source files call it
// during static initialisation, in no fixed order between files. The vector must therefore exist
// by the first call.
std::vector<Case>& registry();
void fail(const char* file, int line, const std::string& what);

// The constructor is the whole purpose: a static object of this type adds its case to the registry
// before the runner walks it.
struct Register {
    Register(const char* name, std::function<void()> body) {
        registry().push_back({name, std::move(body)});
    }
};

}  // namespace check

#define CHECK_CONCAT2(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT2(a, b)
// Declares the function, registers it, then opens its definition, so the braces after the macro
// become the body. The names come from the line number, so two cases in one file cannot share a
// line.
#define TEST_CASE(name)                                              \
    static void CHECK_CONCAT(check_case_, __LINE__)();               \
    static const check::Register CHECK_CONCAT(check_reg_, __LINE__){ \
        name, CHECK_CONCAT(check_case_, __LINE__)};                  \
    static void CHECK_CONCAT(check_case_, __LINE__)()

// The do/while (0) makes the macro one statement, usable in an unbraced if/else.
#define CHECK(expr)                                 \
    do {                                            \
        if (!(expr))                                \
            check::fail(__FILE__, __LINE__, #expr); \
    } while (0)

// Binding the operands to references evaluates each once and keeps a temporary alive through the
// comparison. The failure text shows the expressions, not their values, so a type needs only ==.
#define CHECK_EQ(a, b)                                     \
    do {                                                   \
        const auto& check_a_ = (a);                        \
        const auto& check_b_ = (b);                        \
        if (!(check_a_ == check_b_))                       \
            check::fail(__FILE__, __LINE__, #a " == " #b); \
    } while (0)

// Runs `stmt` and checks that it throws `Exception`; `pred` then sees it.
#define CHECK_THROWS_AS(stmt, Exception)                                  \
    do {                                                                  \
        bool check_thrown_ = false;                                       \
        try {                                                             \
            stmt;                                                         \
        } catch (const Exception&) {                                      \
            check_thrown_ = true;                                         \
        }                                                                 \
        if (!check_thrown_)                                               \
            check::fail(__FILE__, __LINE__, #stmt " throws " #Exception); \
    } while (0)
