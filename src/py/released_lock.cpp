#include "py/released_lock.hpp"

#include <chrono>
#include <thread>

namespace keltra::py {

namespace {

[[noreturn]] void park_until_exit() noexcept {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

void ReleasedLock::take_back(PyThreadState* thread) noexcept {
    // During finalization the interpreter ends any other thread that asks for
    // the lock, with pthread_exit: a forced unwind on glibc. It is caught here,
    // before it reaches a frame of ours, and never rethrown: the thread parks
    // inside the handler. Elsewhere the thread ends without unwinding.
    try {
        PyEval_RestoreThread(thread);
    } catch (...) {
        park_until_exit();
    }
}

}  // namespace keltra::py
