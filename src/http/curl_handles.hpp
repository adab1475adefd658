// Owning wrappers for the libcurl handles of one exchange, so every exit path
// (return or exception) releases them in the order libcurl requires.
#pragma once

#include <curl/curl.h>

#include "base/owned.hpp"

namespace keltra::http {

using EasyHandle = Owned<CURL, curl_easy_cleanup>;
using MultiHandle = Owned<CURLM, curl_multi_cleanup>;
using HeaderList = Owned<curl_slist, curl_slist_free_all>;
using UrlHandle = Owned<CURLU, curl_url_cleanup>;

// Keeps an easy handle added to a multi handle and removes it on destruction.
// Declare it after both handles: it then goes first, before either cleanup.
class MultiAttachment {
  public:
    MultiAttachment(CURLM* multi, CURL* easy) noexcept
        : multi_(multi), easy_(easy), code_(curl_multi_add_handle(multi, easy)) {}
    ~MultiAttachment() {
        if (code_ == CURLM_OK) {
            curl_multi_remove_handle(multi_, easy_);
        }
    }
    MultiAttachment(const MultiAttachment&) = delete;
    MultiAttachment& operator=(const MultiAttachment&) = delete;

    CURLMcode code() const noexcept { return code_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    CURLMcode code_;
};

}  // namespace keltra::http
