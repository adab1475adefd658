// Owning wrappers for the libcurl handles of one exchange, so every exit path
// (return or exception) releases them in the order libcurl requires.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace keltra::http {

struct EasyHandleDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiHandleDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlHandleDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiHandleDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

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
