// An HTTP client over libcurl: one per kind of service, each with its own
// overall time limit, optional answer cap and User-Agent. Requests follow
// redirects, reuse connections across requests and threads, and end within
// milliseconds when their context ends. libcurl itself is loaded by the
// first request of the process, not at start-up (see curl_api.h).
//
// What a client holds open is bounded by the requests in flight plus
// max_idle: a request that ends with its context closes its connection, and
// of the connections left open by finished requests at most max_idle stay.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkpost::http {

struct Request {
    std::string method;  // sent exactly as given ("GET", "POST", "DELETE", ...)
    // Sent exactly as given: "." and ".." segments and escapes are left for
    // the server, so a URL that was signed is the URL that arrives.
    std::string url;
    // Sent in this order. Nothing else is added except what HTTP/1.1 needs
    // (Host, Content-Length) and curl's "Accept: */*".
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent byte for byte; POST, PUT and PATCH always carry a Content-Length
    // A request that must never reach the server twice (it moves money).
    // It goes out on a new connection: libcurl sends a request once more
    // when a reused connection turns out dead before any answer, and a
    // server that acted and then lost the connection would act twice.
    bool once = false;
};

struct Response {
    long status = 0;
    // The final answer's header fields (those of followed redirects are dropped).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The connection failed after the header had arrived: body holds what
    // was read until then. The caller decides whether a partial body will do.
    bool truncated = false;
};

struct Options {
    // Overall limit for one request, redirects and reading the body included.
    // Zero means no limit.
    std::chrono::milliseconds timeout{150000};
    // Largest answer body accepted; 0 = no limit. A larger answer fails with
    // an error of kind Decode whose payload holds the status and the first
    // max_body bytes.
    size_t max_body = 0;
    std::string user_agent;  // empty: no User-Agent header at all
    bool follow_redirects = true;
    // Connections kept open for reuse once their requests have ended (each
    // also keeps the descriptors of a wake-up channel beside its socket).
    // Eight covers the calls an agent runs at once; a burst beyond it pays a
    // new connection per extra request, nothing more.
    size_t max_idle = 8;
};

// Copies share one connection pool. Safe for concurrent use by many threads.
class Client {
public:
    explicit Client(Options options);

    // Status >= 300 is an answer, not an error. Errors: kind Invalid for a
    // request that cannot be sent as given, Transport for name lookup,
    // connection, TLS and time-out failures and for a libcurl that cannot be
    // loaded, the context's own error when it ends first (Cancelled, or
    // Transport for its deadline), Decode for an answer over max_body. Every
    // message begins with "<method> <url>: ".
    [[nodiscard]] base::Result<Response> Do(const base::Ctx& ctx, const Request& req) const;

    const Options& options() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace larkpost::http
