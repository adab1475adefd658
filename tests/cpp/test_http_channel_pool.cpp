// The pool of kept channels: which one a call gets, the idle bound, the leases
// out, and what a channel holds between calls.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "check.hpp"
#include "http/channel_pool.hpp"
#include "http/http_exchange.hpp"
#include "http_test_support.hpp"
#include "loopback_server.hpp"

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

TEST_CASE("channel pool: leases are counted until given back, in this process only") {
    keltra::test::ensure_curl_ready();
    ChannelPool pool;
    auto first = pool.take("http://127.0.0.1:1/");
    auto second = pool.take("http://127.0.0.1:1/");
    CHECK_EQ(pool.leased(), std::size_t{2});
    pool.give_back(std::move(first));
    CHECK_EQ(pool.leased(), std::size_t{1});
#ifndef _WIN32
    // A fork child has none of its parent's threads, so none of their leases;
    // the parent's channel given back there is left alone, and counts nothing.
    const pid_t child = fork();
    if (child == 0) {
        bool counted = pool.leased() == 0;
        pool.give_back(std::move(second));
        counted = counted && pool.leased() == 0;
        auto own = pool.take("http://127.0.0.1:1/");
        counted = counted && pool.leased() == 1;
        pool.give_back(std::move(own));
        _exit(counted && pool.leased() == 0 ? 0 : 1);
    }
    int status = -1;
    CHECK(child > 0 && waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
    CHECK_EQ(pool.leased(), std::size_t{1});
    pool.give_back(std::move(second));
    CHECK_EQ(pool.leased(), std::size_t{0});
}

TEST_CASE("channel pool: a channel comes back from a call holding nothing of it") {
    keltra::test::ensure_curl_ready();
    Channel channel;
    {
        keltra::test::LoopbackServer server(keltra::test::fixed_response(
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
        auto request = keltra::test::request_to(server.url());
        request.headers = {{"X-Call", "1"}};
        request.body.assign(4096, 'b');  // on the heap, freed with the request
        CHECK(keltra::http::post(channel, request, [] { return false; }).reply.has_value());
    }
    // The call's options went with it: its URL and status, and the pointers
    // into its frame and its request (error buffer, reply sink, header list,
    // body), which libcurl would otherwise keep until the next call.
    const char* url = nullptr;
    long status = -1;
    CHECK(curl_easy_getinfo(channel.easy(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK);
    CHECK(curl_easy_getinfo(channel.easy(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK);
    const bool reset = url == nullptr || *url == '\0';
    CHECK(reset);
    CHECK_EQ(status, 0L);
    if (reset) {
        // So a transfer on the handle as it stands has nothing to send and
        // nowhere to write (run only then: otherwise it would use freed memory).
        CHECK(curl_easy_perform(channel.easy()) == CURLE_URL_MALFORMAT);
    }
}

}  // namespace
