// The pool of kept channels: which one a call gets, and the idle bound.
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/channel_pool.hpp"
#include "http_test_support.hpp"

namespace {

using keltra::http::Channel;
using keltra::http::ChannelPool;

TEST_CASE("channel pool: a call gets the channel last used for its URL") {
    keltra::test::ensure_curl_ready();
    ChannelPool pool;
    auto first = pool.take("http://127.0.0.1:1/a");
    auto second = pool.take("http://127.0.0.1:2/b");
    CHECK(first->usable() && second->usable() && first.get() != second.get());
    first->last_url = "http://127.0.0.1:1/a";
    second->last_url = "http://127.0.0.1:2/b";
    Channel* const for_a = first.get();
    Channel* const for_b = second.get();
    pool.give_back(std::move(first));
    pool.give_back(std::move(second));
    auto again_a = pool.take("http://127.0.0.1:1/a");
    CHECK(again_a.get() == for_a);
    // No channel for this URL: the oldest idle one.
    auto other = pool.take("http://127.0.0.1:3/c");
    CHECK(other.get() == for_b);
    CHECK(pool.idle_count() == 0);
    pool.give_back(std::move(again_a));
    pool.give_back(std::move(other));
}

TEST_CASE("channel pool: at most kMaxIdle channels stay idle, the newest ones") {
    keltra::test::ensure_curl_ready();
    ChannelPool pool;
    std::vector<std::unique_ptr<Channel>> taken;
    for (std::size_t i = 0; i < ChannelPool::kMaxIdle + 4; ++i) {
        taken.push_back(pool.take("http://127.0.0.1:1/"));
        taken.back()->last_url = "http://127.0.0.1:" + std::to_string(i + 1) + "/";
    }
    for (auto& channel : taken) {
        pool.give_back(std::move(channel));
    }
    CHECK(pool.idle_count() == ChannelPool::kMaxIdle);
    // The four given back first were closed.
    auto last = pool.take("http://127.0.0.1:" + std::to_string(ChannelPool::kMaxIdle + 4) + "/");
    auto first = pool.take("http://127.0.0.1:1/");
    CHECK(last->last_url == "http://127.0.0.1:" + std::to_string(ChannelPool::kMaxIdle + 4) + "/");
    CHECK(first->last_url == "http://127.0.0.1:5/");
    pool.give_back(std::move(last));
    pool.give_back(std::move(first));
}

}  // namespace
