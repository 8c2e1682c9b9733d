// The libcurl functions the HTTP client calls, as one table filled by the
// module qv5_curl. The client loads that module the first time it needs
// libcurl, so libcurl and what it pulls in (TLS, Kerberos, LDAP, IDN) are
// mapped only into processes that speak HTTP, not into every program that
// links the core library.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace qv5 {

struct CurlApi {
  size_t size;  // sizeof(CurlApi) in the module: a table of another build is refused
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

}  // namespace qv5

// The module's one entry point.
#define QV5_CURL_API_SYMBOL "qv5_curl_api"
extern "C" const qv5::CurlApi* qv5_curl_api();
