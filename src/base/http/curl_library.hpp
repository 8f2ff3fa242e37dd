#pragma once
// libcurl, loaded when the first request (see http_client.hpp) or URL parse
// needs it, or ahead of that by `http::preload`, rather than at program
// start: libcurl pulls in some thirty shared libraries (TLS, Kerberos, LDAP,
// ...) whose loading and relocation would otherwise cost every run of the
// program, including the many that never touch the network.
//
// Internal to src/http. The table holds libcurl's own functions under their
// names without the "curl_" prefix; call them as `curl().easy_init()`.

#include <curl/curl.h>

namespace kelvane::http::detail {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

/// The loaded and globally initialised libcurl; loads it on the first call
/// (thread-safe). Throws an `Error` with `TransportError(CURLE_FAILED_INIT)`
/// when the library or one of its functions cannot be found.
const CurlLibrary& curl();

}  // namespace kelvane::http::detail
