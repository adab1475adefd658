#include "http/channel_pool.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace keltra::http {

namespace {

// Counts the forks this process has been through: a channel made in another
// generation belongs to the parent.
std::atomic<unsigned> fork_generation{0};

unsigned current_fork_generation() {
#ifndef _WIN32
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
        return true;
    }();
    (void)registered;
#endif
    return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

Channel::Channel()
    : fork_generation(current_fork_generation()),
      multi_(curl_multi_init()),
      easy_(curl_easy_init()) {
    if (multi_) {
        // One kept connection a channel, so the idle bound is the pool's.
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 1L);
    }
}

void Channel::abandon() noexcept {
    // Kept reachable for the process's life, so a leak check in the child
    // sees them as what they are: the parent's, left alone on purpose.
    static auto* const inherited = new std::vector<void*>();
    try {
        inherited->push_back(easy_.get());
        inherited->push_back(multi_.get());
    } catch (const std::bad_alloc&) {
        // Then they are simply forgotten.
    }
    (void)easy_.release();
    (void)multi_.release();
}

std::unique_ptr<Channel> ChannelPool::take(const std::string& url) {
    std::vector<std::unique_ptr<Channel>> closing;  // closed after the mutex is released
    const std::lock_guard lock(mutex_);
    prune(std::chrono::steady_clock::now(), closing);
    std::unique_ptr<Channel> channel;
    if (idle_.empty()) {
        channel = std::make_unique<Channel>();
    } else {
        // The newest channel for this URL; else the oldest, whose connection
        // is the least likely to be wanted again.
        auto fitting = std::find_if(idle_.rbegin(), idle_.rend(),
                                    [&](const auto& idle) { return idle->last_url == url; });
        auto chosen = fitting != idle_.rend() ? std::prev(fitting.base()) : idle_.begin();
        channel = std::move(*chosen);
        idle_.erase(chosen);
    }
    ++leased_;
    return channel;
}

void ChannelPool::give_back(std::unique_ptr<Channel> channel) {
    if (!channel) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Channel>> closing;  // closed after the mutex is released
    {
        const std::lock_guard lock(mutex_);
        prune(now, closing);
        if (channel->fork_generation != current_fork_generation()) {
            // Taken before a fork, in the parent's count.
            channel->abandon();
            return;
        }
        --leased_;
        if (!channel->usable()) {
            return;
        }
        channel->idle_since = now;
        idle_.push_back(std::move(channel));
        if (idle_.size() > kMaxIdle) {
            closing.push_back(std::move(idle_.front()));
            idle_.erase(idle_.begin());
        }
    }
}

std::size_t ChannelPool::idle_count() {
    const std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t ChannelPool::leased() {
    const std::lock_guard lock(mutex_);
    return fork_generation_ == current_fork_generation() ? leased_ : 0;
}

ChannelPool::ChannelPool() : fork_generation_(current_fork_generation()) {}

ChannelPool::~ChannelPool() {
    if (current_fork_generation() != fork_generation_) {
        for (auto& channel : idle_) {
            channel->abandon();
        }
    }
}

void ChannelPool::prune(std::chrono::steady_clock::time_point now,
                        std::vector<std::unique_ptr<Channel>>& closing) {
    if (const unsigned generation = current_fork_generation(); generation != fork_generation_) {
        for (auto& channel : idle_) {
            channel->abandon();
        }
        idle_.clear();
        leased_ = 0;  // the parent's threads, absent here
        fork_generation_ = generation;
    }
    // Oldest first: what sat idle too long is at the front.
    const auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const auto& channel) {
        return now - channel->idle_since <= kMaxIdleTime;
    });
    std::move(idle_.begin(), fresh, std::back_inserter(closing));
    idle_.erase(idle_.begin(), fresh);
}

}  // namespace keltra::http
