#include "py/released_lock.hpp"

#include <chrono>
#include <thread>

#include "py/forced_unwind.hpp"

namespace keltra::py {

namespace {

[[noreturn]] void park_until_exit() noexcept {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

void ReleasedLock::take_back(PyThreadState* thread) noexcept {
    // Caught before it reaches any frame of ours, and never rethrown: the
    // thread parks inside the handler.
    try {
        PyEval_RestoreThread(thread);
    } catch (const ForcedUnwind&) {
        park_until_exit();
    }
}

}  // namespace keltra::py
