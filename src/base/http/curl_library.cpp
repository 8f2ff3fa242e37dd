#include "http/curl_library.hpp"

#include <dlfcn.h>

#include <exception>
#include <string>
#include <thread>
#include <type_traits>

#include "http/http_client.hpp"
#include "log/best_effort.hpp"

namespace kelvane::http::detail {

namespace {

// The soname of libcurl 7.x and 8.x, the ABI the headers describe.
constexpr const char* kLibraryName = "libcurl.so.4";

[[noreturn]] void fail(const std::string& what) {
  throw Error(what, TransportError(CURLE_FAILED_INIT)).context("load libcurl");
}

CurlLibrary load() {
  // Never closed: handles and callbacks into it may live until exit. Lazy
  // binding: libcurl and its thirty-odd libraries export thousands of
  // functions and a command calls a few dozen; the ones we call are checked
  // below.
  void* lib = ::dlopen(kLibraryName, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* reason = ::dlerror();
    fail(reason != nullptr ? reason : std::string("cannot open ") + kLibraryName);
  }
  auto find = [lib](auto& slot, const char* name) {
    void* symbol = ::dlsym(lib, name);
    if (symbol == nullptr) fail(std::string(kLibraryName) + " has no function " + name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  CurlLibrary c{};
  find(c.easy_init, "curl_easy_init");
  find(c.easy_reset, "curl_easy_reset");
  find(c.easy_cleanup, "curl_easy_cleanup");
  find(c.easy_setopt, "curl_easy_setopt");
  find(c.easy_getinfo, "curl_easy_getinfo");
  find(c.easy_pause, "curl_easy_pause");
  find(c.easy_strerror, "curl_easy_strerror");
  find(c.multi_init, "curl_multi_init");
  find(c.multi_cleanup, "curl_multi_cleanup");
  find(c.multi_add_handle, "curl_multi_add_handle");
  find(c.multi_remove_handle, "curl_multi_remove_handle");
  find(c.multi_perform, "curl_multi_perform");
  find(c.multi_poll, "curl_multi_poll");
  find(c.multi_wakeup, "curl_multi_wakeup");
  find(c.multi_info_read, "curl_multi_info_read");
  find(c.multi_strerror, "curl_multi_strerror");
  find(c.share_init, "curl_share_init");
  find(c.share_setopt, "curl_share_setopt");
  find(c.share_cleanup, "curl_share_cleanup");
  find(c.slist_append, "curl_slist_append");
  find(c.slist_free_all, "curl_slist_free_all");
  find(c.url, "curl_url");
  find(c.url_set, "curl_url_set");
  find(c.url_get, "curl_url_get");
  find(c.url_cleanup, "curl_url_cleanup");
  find(c.free, "curl_free");
  decltype(&::curl_global_init) global_init = nullptr;
  find(global_init, "curl_global_init");
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    throw Error("libcurl could not be initialised", TransportError(rc)).context("load libcurl");
  }
  return c;
}

}  // namespace

const CurlLibrary& curl() {
  // A failed load throws out of the initialiser and is tried again on the
  // next call. A call made while another thread (the preload) is inside the
  // initialiser waits for it to finish, so the library is set up only once.
  static const CurlLibrary library = load();
  return library;
}

}  // namespace kelvane::http::detail

namespace kelvane::http {

CurlPreload::CurlPreload() {
  try {
    thread_ = std::thread([] {
      try {
        (void)detail::curl();
      } catch (...) {
        // The first request loads it again and reports why it fails.
        log::best_effort_failed("kelvane::http", "preload libcurl");
      }
    });
  } catch (const std::exception&) {
    // No thread to be had: the first request loads libcurl itself.
    log::best_effort_failed("kelvane::http", "start libcurl preload");
  }
}

CurlPreload::~CurlPreload() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelvane::http
