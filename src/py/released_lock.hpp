// The interpreter lock released for a scope: the network wait.
#pragma once

#include "py/python.hpp"

namespace keltra::py {

// Taking the lock back while the interpreter finalizes would end this thread
// by unwinding its stack through frames that own Python objects. Such a
// thread stays parked instead, touching nothing Python, until the process
// exits; the finalizing thread itself takes the lock back as usual.
class ReleasedLock {
  public:
    ReleasedLock() noexcept : thread_(PyEval_SaveThread()) {}
    ~ReleasedLock() { take_back(thread_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    // Runs `body` with the lock held for a moment, then releases it again.
    template <typename Body>
    auto holding(Body&& body) {
        take_back(thread_);
        struct Release {
            PyThreadState*& thread;
            ~Release() { thread = PyEval_SaveThread(); }
        } release{thread_};
        return body();
    }

  private:
    static void take_back(PyThreadState* thread) noexcept;
    PyThreadState* thread_;
};

}  // namespace keltra::py
