// Exchange channels kept between calls, so a call reuses the connection (HTTP
// keep-alive) and the loaded CA store of an earlier one. Nothing kept changes
// what a call sends or what it returns: libcurl reuses a connection only where
// it fits the call's URL, proxy and TLS settings, which are set anew on every
// call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/curl_handles.hpp"

namespace keltra::http {

// One easy handle in a multi handle of its own. The multi handle keeps the
// channel's connection (one at most) and its CA store between exchanges.
class Channel {
  public:
    Channel();
    CURL* easy() const noexcept { return easy_.get(); }
    CURLM* multi() const noexcept { return multi_.get(); }
    bool usable() const noexcept { return easy_ && multi_; }

    // Forgets the handles without closing them: in a child process after fork,
    // their sockets and TLS state are the parent's.
    void abandon() noexcept;

    std::string last_url;
    std::chrono::steady_clock::time_point idle_since;
    unsigned fork_generation = 0;

  private:
    // The multi handle goes last: it holds the connection.
    MultiHandle multi_;
    EasyHandle easy_;
};

class ChannelPool {
  public:
    static constexpr std::size_t kMaxIdle = 8;
    static constexpr std::chrono::seconds kMaxIdleTime{60};

    ChannelPool();
    // Closes every idle channel, except in a child after fork: those are the parent's.
    ~ChannelPool();
    ChannelPool(const ChannelPool&) = delete;
    ChannelPool& operator=(const ChannelPool&) = delete;

    // An idle channel, the one last used for `url` if there is one, or a new
    // one. The mutex is held only here and in give_back, never across a wait.
    std::unique_ptr<Channel> take(const std::string& url);
    void give_back(std::unique_ptr<Channel> channel);

    std::size_t idle_count();

    // Channels taken and not yet given back in this process (a fork child
    // counts none of its parent's). One still out at teardown belongs to a
    // thread parked inside an exchange: the pool and libcurl's global state
    // must then stay as they are.
    std::size_t leased();

  private:
    // With the mutex held: forgets what a fork inherited, and moves what sat
    // idle too long to `closing`, to be closed once the mutex is released.
    void prune(std::chrono::steady_clock::time_point now,
               std::vector<std::unique_ptr<Channel>>& closing);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Channel>> idle_;  // oldest first
    std::size_t leased_ = 0;                      // of this fork generation
    unsigned fork_generation_;
};

// A channel taken for one exchange and given back when it ends.
class ChannelLease {
  public:
    ChannelLease(ChannelPool& pool, const std::string& url)
        : pool_(pool), channel_(pool.take(url)) {}
    ~ChannelLease() { pool_.give_back(std::move(channel_)); }
    ChannelLease(const ChannelLease&) = delete;
    ChannelLease& operator=(const ChannelLease&) = delete;

    Channel& channel() const noexcept { return *channel_; }

  private:
    ChannelPool& pool_;
    std::unique_ptr<Channel> channel_;
};

}  // namespace keltra::http
