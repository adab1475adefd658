/*
 * Runs the registered cases in order, counts a case as failed if a check failed or a standard
 * exception escaped, and returns nonzero if there were failures.
 */
#include <cstdio>
#include <exception>

#include "check.hpp"

namespace check {

namespace {
int failures_in_case = 0;
}

// The function-local static is built on first use, so cases can be added during static
// initialisation.
std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

void fail(const char* file, int line, const std::string& what) {
    ++failures_in_case;
    std::fprintf(stderr, "  %s:%d: CHECK failed: %s\n", file, line, what.c_str());
}

}  // namespace check

int main() {
    int passed = 0;
    int failed = 0;
    for (const auto& test : check::registry()) {
        // Reset per case, since fail() only counts upwards.
        check::failures_in_case = 0;
        try {
            test.body();
        } catch (const std::exception& error) {
            check::fail(__FILE__, __LINE__, std::string("unexpected exception: ") + error.what());
        }
        if (check::failures_in_case == 0) {
            ++passed;
        } else {
            ++failed;
            std::fprintf(stderr, "FAILED: %s\n", test.name);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
