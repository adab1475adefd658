// The per-thread pool of random bytes: no byte handed out twice, and a child
// made by fork never hands out what its parent hands out next.
#include <set>
#include <string>
#include <utility>

#include "crypto/random.hpp"
#include "crypto/random_pool.hpp"
#include "test_crypto_support.hpp"

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using crypto_test::text_of;
using keltra::Bytes;
using keltra::crypto::random_alphanumeric;
using keltra::crypto::random_between;
using keltra::crypto::random_bytes;

namespace {

Bytes drawn(std::size_t size) {
    Bytes bytes(size);
    random_bytes(bytes.data(), bytes.size());
    return bytes;
}

// What one mode-3 call draws: a request key, a nonce and padding-sized bytes,
// kDrawsSize characters in all.
constexpr std::size_t kDrawsSize = 24 + 1 + 5 + 1 + 101;
constexpr std::size_t kBytesAt = 24 + 1 + 5 + 1;
std::string draws_of_a_call() {
    return random_alphanumeric(24) + " " + std::to_string(random_between(10000, 99999)) + " " +
           text_of(drawn(101));
}

}  // namespace

TEST_CASE("the pool hands out each byte once, across refills and direct draws") {
    // 600 draws of 32 bytes empty the 4 KB pool several times; a repeated
    // 32-byte draw has odds of 2^-256 unless a byte is handed out twice.
    std::set<Bytes> seen;
    for (int draw = 0; draw < 600; ++draw) {
        if (draw % 50 == 0) {
            seen.insert(drawn(3000));  // straight from the CSPRNG, between pooled draws
        }
        seen.insert(drawn(32));
    }
    CHECK(seen.size() == 612);
    // Odd sizes too, so that draws straddle the end of the pool.
    std::set<Bytes> odd;
    for (int draw = 0; draw < 400; ++draw) {
        odd.insert(drawn(17));
    }
    CHECK(odd.size() == 400);
    CHECK(drawn(0).empty());
}

#ifndef _WIN32

namespace {

// Forks with `make_child`, runs draws_of_a_call() in the child and in the
// parent right after, and gives both.
template <typename Fork>
std::pair<std::string, std::string> draws_after(Fork make_child) {
    (void)drawn(8);  // the pool of this thread is filled before the fork
    int pipe_ends[2];
    CHECK(pipe(pipe_ends) == 0);
    const pid_t child = make_child();
    if (child == 0) {
        close(pipe_ends[0]);
        int status = 1;
        try {
            const std::string draws = draws_of_a_call();
            status = write(pipe_ends[1], draws.data(), draws.size()) ==
                             static_cast<ssize_t>(draws.size())
                         ? 0
                         : 1;
        } catch (...) {
        }
        _exit(status);
    }
    close(pipe_ends[1]);
    const std::string parent = draws_of_a_call();
    std::string from_child;
    char buffer[256];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        from_child.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
    int status = -1;
    CHECK(child > 0 && waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return {parent, from_child};
}

// True when the kernel zeroes MADV_WIPEONFORK pages in a child (Linux 4.14 on).
bool kernel_wipes_on_fork() {
#ifdef MADV_WIPEONFORK
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return false;
    }
    const bool wipes = madvise(page, 4096, MADV_WIPEONFORK) == 0;
    munmap(page, 4096);
    return wipes;
#else
    return false;
#endif
}

}  // namespace

TEST_CASE("a child made by fork never draws what its parent draws next") {
    const auto [parent, child] = draws_after([] { return fork(); });
    CHECK(child.size() == kDrawsSize);
    // A copied pool would give the child the parent's request key and bytes.
    CHECK(child.substr(0, 24) != parent.substr(0, 24));
    CHECK(child.substr(kBytesAt) != parent.substr(kBytesAt));
    // Again from the parent's pool of after the first fork; nor do two
    // children share a request key.
    const auto [again_parent, again_child] = draws_after([] { return fork(); });
    CHECK(again_child.size() == kDrawsSize);
    CHECK(again_child.substr(0, 24) != again_parent.substr(0, 24));
    CHECK(again_child.substr(0, 24) != child.substr(0, 24));
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
TEST_CASE("a child made by _Fork, which runs no fork handlers, draws afresh too") {
    if (!kernel_wipes_on_fork()) {
        return;  // only the kernel's wipe covers a fork without handlers
    }
    const auto [parent, child] = draws_after([] { return _Fork(); });
    CHECK(child.size() == kDrawsSize);
    CHECK(child.substr(0, 24) != parent.substr(0, 24));
    CHECK(child.substr(kBytesAt) != parent.substr(kBytesAt));
}
#endif

#endif
