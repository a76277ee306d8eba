// libcurl reached through dlopen. Linking it would make every start of the
// program pay for loading and initialising its whole dependency tree (TLS
// stacks, Kerberos, LDAP, SSH, ...), though most runs send nothing for a
// while and some never do. The library is loaded at the first request instead.
#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

namespace larkpost::http {

// Every curl function this directory calls, as X(member, symbol).
#define LARKPOST_CURL_FUNCTIONS(X)                   \
    X(global_init, curl_global_init)                 \
    X(free, curl_free)                               \
    X(easy_strerror, curl_easy_strerror)             \
    X(easy_init, curl_easy_init)                     \
    X(easy_cleanup, curl_easy_cleanup)               \
    X(easy_reset, curl_easy_reset)                   \
    X(easy_setopt, curl_easy_setopt)                 \
    X(easy_getinfo, curl_easy_getinfo)               \
    X(slist_append, curl_slist_append)               \
    X(slist_free_all, curl_slist_free_all)           \
    X(url, curl_url)                                 \
    X(url_cleanup, curl_url_cleanup)                 \
    X(url_set, curl_url_set)                         \
    X(url_get, curl_url_get)                         \
    X(url_strerror, curl_url_strerror)               \
    X(multi_init, curl_multi_init)                   \
    X(multi_cleanup, curl_multi_cleanup)             \
    X(multi_setopt, curl_multi_setopt)               \
    X(multi_add_handle, curl_multi_add_handle)       \
    X(multi_remove_handle, curl_multi_remove_handle) \
    X(multi_perform, curl_multi_perform)             \
    X(multi_info_read, curl_multi_info_read)         \
    X(multi_poll, curl_multi_poll)                   \
    X(multi_wakeup, curl_multi_wakeup)               \
    X(multi_strerror, curl_multi_strerror)           \
    X(share_init, curl_share_init)                   \
    X(share_setopt, curl_share_setopt)               \
    X(share_cleanup, curl_share_cleanup)

// The functions keep the exact types <curl/curl.h> declares; the variadic
// setopt/getinfo ones are called through their variadic pointer types just
// as they would be called directly.
struct CurlApi {
#define LARKPOST_CURL_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
    LARKPOST_CURL_FUNCTIONS(LARKPOST_CURL_MEMBER)
#undef LARKPOST_CURL_MEMBER
};

// The process's libcurl, loaded and globally initialised by the first call.
// The outcome, success or failure, is kept: later calls neither retry nor
// repeat the work. Errors are of kind Transport: "http: loading libcurl: ...".
// The library is never unloaded, so the table stays valid until exit.
[[nodiscard]] base::Result<const CurlApi*> Curl();

// Opens the named library and resolves every function of the table, without
// calling anything in it. The handle is never closed on success. Exposed for
// tests of the failure paths; everything else goes through Curl().
[[nodiscard]] base::Result<CurlApi> LoadCurlApi(const char* soname);

}  // namespace larkpost::http
