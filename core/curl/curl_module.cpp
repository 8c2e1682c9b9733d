// The module qv5_curl: the only object of the tree that links libcurl.
#include "core/curl/curl_api.hpp"

extern "C" const qv5::CurlApi* qv5_curl_api() {
  // The initialisers are matched to the fields of CurlApi by position, so a function added to the
  // struct needs its entry at the same place here. The table is static, so the returned pointer
  // outlives the call.
  static const qv5::CurlApi api{
      sizeof(qv5::CurlApi),
      &::curl_global_init,
      &::curl_easy_init,
      &::curl_easy_cleanup,
      &::curl_easy_setopt,
      &::curl_easy_getinfo,
      &::curl_easy_perform,
      &::curl_easy_pause,
      &::curl_easy_strerror,
      &::curl_slist_append,
      &::curl_slist_free_all,
      &::curl_free,
      &::curl_url,
      &::curl_url_set,
      &::curl_url_get,
      &::curl_url_cleanup,
      &::curl_multi_init,
      &::curl_multi_add_handle,
      &::curl_multi_remove_handle,
      &::curl_multi_perform,
      &::curl_multi_poll,
      &::curl_multi_info_read,
      &::curl_multi_strerror,
      &::curl_multi_cleanup,
  };
  return &api;
}
