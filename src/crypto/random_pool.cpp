#include "crypto/random_pool.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "crypto/openssl_error.hpp"

#ifndef _WIN32
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace keltra::crypto {

namespace {

// One page: the unused bytes are the last `left` of `bytes`, so a page the
// kernel zeroed is an empty pool.
struct Pool {
    std::uint64_t forks;  // the fork count when the bytes were drawn
    std::size_t left;
    unsigned char bytes[4096 - sizeof(std::uint64_t) - sizeof(std::size_t)];
};
constexpr std::size_t kPoolSize = sizeof(Pool);
constexpr std::size_t kCapacity = sizeof(Pool::bytes);
// From this size on a request goes to the CSPRNG directly, where one call's
// cost is small beside the bytes it makes.
constexpr std::size_t kDirect = 1024;

void fill_from_csprng(unsigned char* out, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t chunk = std::min<std::size_t>(size - done, INT_MAX);
        if (RAND_bytes(out + done, static_cast<int>(chunk)) != 1) {
            OPENSSL_cleanse(out, size);
            throw_openssl_error("RAND_bytes");
        }
        done += chunk;
    }
}

#ifdef _WIN32

// No fork on Windows.
std::uint64_t fork_count() noexcept {
    return 0;
}

Pool* new_pool() noexcept {
    return new (std::nothrow) Pool{};
}

void free_pool(Pool* pool) noexcept {
    delete pool;
}

#else

// Process-wide by necessity: the fork handler has no other way to reach the
// pools. It counts the forks this process descends from.
std::atomic<std::uint64_t> forks_seen{0};

void count_fork_in_child() noexcept {
    forks_seen.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t fork_count() noexcept {
    return forks_seen.load(std::memory_order_relaxed);
}

// Registered before the first pool is filled, once per process.
bool fork_handler_registered() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    return registered;
}

// A page of its own, so that the kernel can zero it in a child and leave it out
// of core dumps; both are best effort, the fork handler does not depend on them.
Pool* new_pool() noexcept {
    if (!fork_handler_registered()) {
        return nullptr;
    }
    void* page =
        mmap(nullptr, kPoolSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return nullptr;
    }
#ifdef MADV_WIPEONFORK
    madvise(page, kPoolSize, MADV_WIPEONFORK);
#endif
#ifdef MADV_DONTDUMP
    madvise(page, kPoolSize, MADV_DONTDUMP);
#endif
    return static_cast<Pool*>(page);  // zero-filled: an empty pool
}

void free_pool(Pool* pool) noexcept {
    munmap(pool, kPoolSize);
}

#endif

// This thread's pool, made on first use and wiped when the thread ends.
class LocalPool {
  public:
    LocalPool() = default;
    LocalPool(const LocalPool&) = delete;
    LocalPool& operator=(const LocalPool&) = delete;
    ~LocalPool() {
        if (pool_ != nullptr) {
            OPENSSL_cleanse(pool_, kPoolSize);
            free_pool(pool_);
        }
    }
    // Null when no pool can be made: the caller draws directly.
    Pool* get() noexcept {
        if (pool_ == nullptr) {
            pool_ = new_pool();
        }
        return pool_;
    }

  private:
    Pool* pool_ = nullptr;
};

thread_local LocalPool this_thread_pool;

void refill(Pool& pool) {
    // Bytes left from before a fork belong to the parent: wipe, never hand out.
    OPENSSL_cleanse(pool.bytes + kCapacity - pool.left, pool.left);
    pool.left = 0;
    pool.forks = fork_count();
    fill_from_csprng(pool.bytes, kCapacity);
    pool.left = kCapacity;
}

}  // namespace

void random_bytes(unsigned char* out, std::size_t size) {
    Pool* pool = size < kDirect ? this_thread_pool.get() : nullptr;
    if (pool == nullptr) {
        fill_from_csprng(out, size);
        return;
    }
    while (size > 0) {
        if (pool->left == 0 || pool->forks != fork_count()) {
            refill(*pool);
        }
        const std::size_t taken = std::min(size, pool->left);
        unsigned char* from = pool->bytes + kCapacity - pool->left;
        std::memcpy(out, from, taken);
        OPENSSL_cleanse(from, taken);
        pool->left -= taken;
        out += taken;
        size -= taken;
    }
}

}  // namespace keltra::crypto
