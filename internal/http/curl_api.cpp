#include "internal/http/curl_api.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

namespace larkpost::http {

namespace {

constexpr const char* kPrefix = "http: loading libcurl: ";

// dlerror() text, or a stand-in when there is none to tell.
std::string lastDlError(const std::string& fallback)
{
    const char* e = dlerror();
    return e != nullptr ? std::string{e} : fallback;
}

template <class Fn>
bool resolve(void* lib, const char* symbol, Fn& out, std::string& error)
{
    dlerror();  // clear any earlier message so that a null symbol is told apart from a failure
    void* sym = dlsym(lib, symbol);
    if (sym == nullptr) {
        error = lastDlError(std::string{symbol} + ": symbol is null");
        return false;
    }
    static_assert(sizeof(Fn) == sizeof(void*));
    std::memcpy(&out, &sym, sizeof out);  // POSIX guarantees the representations match
    return true;
}

}  // namespace

base::Result<CurlApi> LoadCurlApi(const char* soname)
{
    // RTLD_LOCAL keeps the symbols of curl and its dependencies out of the
    // global scope, so nothing loaded later binds to them by accident;
    // RTLD_NOW finds a missing symbol here, as an error, instead of as a
    // crash in the middle of a request.
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return base::Fail(base::ErrorKind::Transport, kPrefix + lastDlError(std::string{soname} + ": cannot be opened"));

    CurlApi api;
    std::string error;
    bool ok = true;
#define LARKPOST_CURL_RESOLVE(member, symbol) ok = ok && resolve(lib, #symbol, api.member, error);
    LARKPOST_CURL_FUNCTIONS(LARKPOST_CURL_RESOLVE)
#undef LARKPOST_CURL_RESOLVE
    if (!ok) {
        dlclose(lib);
        return base::Fail(base::ErrorKind::Transport, kPrefix + error);
    }
    return api;
}

base::Result<const CurlApi*> Curl()
{
    // Trivially destructible, so that a client still in use while the
    // program's statics are torn down keeps a valid table.
    static CurlApi api;
    static base::Error* failure = nullptr;  // set at most once, never freed
    static std::once_flag once;
    std::call_once(once, [] {
        auto loaded = LoadCurlApi("libcurl.so.4");
        if (!loaded) {
            failure = new base::Error{std::move(loaded.error())};
            return;
        }
        if (CURLcode rc = loaded->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            failure = new base::Error{base::ErrorKind::Transport, kPrefix + std::string{"curl_global_init: "} + loaded->easy_strerror(rc)};
            return;
        }
        api = *loaded;
    });
    if (failure != nullptr) return base::Fail(*failure);
    return &api;
}

}  // namespace larkpost::http
