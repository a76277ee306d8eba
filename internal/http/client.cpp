#include "internal/http/client.h"

#include <array>
#include <mutex>
#include <new>
#include <string_view>

#include "internal/http/curl_api.h"

namespace larkpost::http {

using base::Error;
using base::ErrorKind;

namespace {

constexpr long kMaxRedirects = 10;

// RFC 9110 token characters, for methods and header names.
bool isToken(std::string_view s)
{
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c >= '0' && c <= '9') continue;
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
        if (std::string_view{"!#$%&'*+-.^_`|~"}.find(static_cast<char>(c)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

bool isFieldValue(std::string_view s)
{
    return s.find_first_of(std::string_view{"\r\n\0", 3}) == std::string_view::npos;
}

bool equalsFold(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Checks the URL before curl sees it, so that a bad URL is the caller's
// error and not a network one.
std::string checkURL(const CurlApi& curl, const std::string& url)
{
    CURLU* u = curl.url();
    if (u == nullptr) return "out of memory";
    std::string problem;
    if (CURLUcode rc = curl.url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        problem = std::string{"invalid URL: "} + curl.url_strerror(rc);
    } else {
        char* scheme = nullptr;
        if (curl.url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
            problem = "invalid URL: no scheme";
        } else if (std::string_view s{scheme}; s != "http" && s != "https") {
            problem = "unsupported protocol scheme \"" + std::string{s} + "\"";
        }
        curl.free(scheme);
    }
    curl.url_cleanup(u);
    return problem;
}

// "scheme://host:port", lower-cased, or empty when the URL does not parse.
std::string origin(const CurlApi& curl, const std::string& url)
{
    CURLU* u = curl.url();
    if (u == nullptr) return {};
    std::string out;
    if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = std::string{scheme} + "://" + host + ":" + port;
            for (char& c : out) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
        }
        curl.free(scheme);
        curl.free(host);
        curl.free(port);
    }
    curl.url_cleanup(u);
    return out;
}

bool isFollowedRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer collects through curl's callbacks.
struct Transfer {
    size_t max_body = 0;
    bool follow = false;
    std::string body;
    bool too_large = false;
    bool out_of_memory = false;  // no exception may cross curl's C frames
    bool discard = false;        // the body of a redirect that will be followed

    std::vector<std::pair<std::string, std::string>> headers;
    long status = 0;
    bool header_done = false;  // the blank line after a final (non-1xx) header arrived
    bool has_location = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (t->discard) return n;
    try {
        if (t->max_body != 0 && t->body.size() + n > t->max_body) {
            t->body.append(data, t->max_body - t->body.size());
            t->too_large = true;
            return 0;  // makes curl stop with CURLE_WRITE_ERROR
        }
        t->body.append(data, n);
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return 0;
    }
    return n;
}

size_t readHeader(char* data, size_t size, size_t nmemb, Transfer* t)
{
    size_t n = size * nmemb;
    std::string_view line{data, n};
    if (line.starts_with("HTTP/")) {
        // A new answer: a redirect or an interim 1xx came before it.
        t->headers.clear();
        t->header_done = false;
        t->has_location = false;
        t->status = 0;
        if (size_t sp = line.find(' '); sp != std::string_view::npos) {
            long code = 0;
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
            t->status = code;
        }
        return n;
    }
    std::string_view content = trim(line);
    if (content.empty() && (line == "\r\n" || line == "\n")) {
        t->header_done = t->status >= 200;
        t->discard = t->header_done && t->follow && isFollowedRedirect(t->status) && t->has_location;
        return n;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        // Obsolete line folding (RFC 9112 5.2): part of the previous value.
        t->headers.back().second.append(" ").append(content);
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsFold(name, "location")) t->has_location = true;
    t->headers.emplace_back(std::string{name}, std::string{value});
    return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user)
{
    try {
        return readHeader(data, size, nmemb, static_cast<Transfer*>(user));
    } catch (const std::bad_alloc&) {
        static_cast<Transfer*>(user)->out_of_memory = true;
        return 0;
    }
}

struct SList {
    const CurlApi& curl;
    curl_slist* list = nullptr;

    explicit SList(const CurlApi& c) : curl{c} {}
    SList(const SList&) = delete;
    SList& operator=(const SList&) = delete;
    ~SList() { curl.slist_free_all(list); }
    bool Append(const std::string& s)
    {
        curl_slist* next = curl.slist_append(list, s.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// One transfer at a time runs on a slot. Its multi handle keeps the idle
// connection of the last transfer (one at most), so taking a slot from the
// pool takes its warm connection with it, and the pool's bound bounds the
// idle connections.
struct Slot {
    const CurlApi& curl;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    explicit Slot(const CurlApi& c) : curl{c} {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot()
    {
        if (multi != nullptr) curl.multi_cleanup(multi);
        if (easy != nullptr) curl.easy_cleanup(easy);
    }
};

}  // namespace

struct Client::Impl {
    Options options;
    // Both set once, by the first request: building a client costs nothing
    // of libcurl, so the program starts without loading it.
    std::once_flag started;
    const CurlApi* curl = nullptr;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    std::mutex pool_mu;
    std::vector<std::unique_ptr<Slot>> pool;  // idle slots, most recently used last

    explicit Impl(Options o) : options{std::move(o)} {}

    ~Impl()
    {
        pool.clear();  // every easy handle lets go of the share first
        if (share != nullptr) curl->share_cleanup(share);
    }

    // Loads libcurl if this process has not yet, and makes this client's
    // share. Fails only when libcurl cannot be loaded.
    base::Result<const CurlApi*> start()
    {
        auto loaded = Curl();
        if (!loaded) return loaded;
        std::call_once(started, [&] {
            curl = *loaded;
            // Name lookups and TLS sessions are shared by every slot.
            // Connections are not: libcurl does not support sharing its
            // connection cache between threads that transfer at the same
            // time, so each slot keeps its own and slots move between threads
            // whole.
            share = curl->share_init();
            if (share != nullptr) {
                curl->share_setopt(share, CURLSHOPT_USERDATA, this);
                curl->share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
                curl->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
                curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
                curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            }
        });
        return curl;
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
    }

    std::unique_ptr<Slot> take()
    {
        {
            std::lock_guard lock{pool_mu};
            if (!pool.empty()) {
                auto slot = std::move(pool.back());
                pool.pop_back();
                return slot;
            }
        }
        auto slot = std::make_unique<Slot>(*curl);
        slot->easy = curl->easy_init();
        slot->multi = curl->multi_init();
        if (slot->easy == nullptr || slot->multi == nullptr) return nullptr;
        if (share != nullptr) curl->easy_setopt(slot->easy, CURLOPT_SHARE, share);
        curl->multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
        return slot;
    }

    // A slot past the pool's bound is closed, connection and all.
    void give(std::unique_ptr<Slot> slot)
    {
        std::unique_ptr<Slot> extra;
        {
            std::lock_guard lock{pool_mu};
            if (pool.size() < options.max_idle) {
                pool.push_back(std::move(slot));
            } else {
                extra = std::move(slot);
            }
        }
        // Closing sockets is not done under the pool's lock.
        extra.reset();
    }
};


namespace {

// Wakes a slot's poll when the context ends. The context may still run the
// callback after Do has dropped it, so the handle is reached only through
// this guard, which is cleared before the slot goes back to the pool.
struct Waker {
    const CurlApi& curl;
    std::mutex mu;
    CURLM* multi = nullptr;

    Waker(const CurlApi& c, CURLM* m) : curl{c}, multi{m} {}
    void Wake()
    {
        std::lock_guard lock{mu};
        if (multi != nullptr) curl.multi_wakeup(multi);
    }
    void Detach()
    {
        std::lock_guard lock{mu};
        multi = nullptr;
    }
};

// One request on the wire: the caller's, or one made by a redirect.
struct Hop {
    std::string method;
    std::string url;
    const std::string* body = nullptr;
    bool send_body = false;
    std::vector<std::pair<std::string, std::string>> headers;
    bool once = false;
};

struct Outcome {
    bool finished = false;  // false: the context ended or the multi handle failed
    CURLcode result = CURLE_OK;
    CURLMcode mc = CURLM_OK;
    std::string detail;        // curl's description of a failure
    std::string redirect_url;  // absolute target of a 3xx answer's Location
    Transfer t;
};

bool isSensitive(std::string_view name)
{
    return equalsFold(name, "authorization") || equalsFold(name, "www-authenticate") || equalsFold(name, "cookie") ||
           equalsFold(name, "cookie2");
}

Outcome perform(Slot& slot, const base::Ctx& ctx, const Options& opts, const Hop& hop, long timeout_ms)
{
    Outcome out;
    out.t.max_body = opts.max_body;
    out.t.follow = opts.follow_redirects;

    const CurlApi& curl = slot.curl;
    CURL* easy = slot.easy;
    curl.easy_reset(easy);  // keeps the share and the handle's caches
    slot.errbuf[0] = '\0';

    SList headers{curl};
    bool ok = true;
    // Bodies go out in one piece with their length, never after an interim
    // "100 Continue" round trip.
    ok = ok && headers.Append("Expect:");
    bool has_content_type = false;
    for (const auto& h : hop.headers) has_content_type = has_content_type || equalsFold(h.first, "content-type");
    // curl labels every posted body as a form unless told otherwise; the
    // caller alone decides whether there is a Content-Type.
    if (hop.send_body && !has_content_type) ok = ok && headers.Append("Content-Type:");
    for (const auto& [name, value] : hop.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        ok = ok && headers.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!ok) {
        out.detail = "out of memory";
        out.result = CURLE_OUT_OF_MEMORY;
        out.finished = true;
        return out;
    }

    curl.easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    // curl would resolve "." and ".." segments, sending another path than
    // the one the caller built and signed.
    curl.easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl.easy_setopt(easy, CURLOPT_FRESH_CONNECT, hop.once ? 1L : 0L);
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, slot.errbuf);
    curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!opts.user_agent.empty()) curl.easy_setopt(easy, CURLOPT_USERAGENT, opts.user_agent.c_str());
    curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &out.t);
    curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl.easy_setopt(easy, CURLOPT_HEADERDATA, &out.t);
    if (hop.send_body) {
        curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl.easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
        if (hop.method != "POST") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "HEAD") {
        curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (hop.method != "GET") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    CURLM* multi = slot.multi;
    if (out.mc = curl.multi_add_handle(multi, easy); out.mc != CURLM_OK) return out;

    // The multi interface lets a cancellation wake the poll at once instead
    // of at curl's next progress tick.
    auto waker = std::make_shared<Waker>(curl, multi);
    {
        base::ScopedOnDone on_done{ctx, [waker] { waker->Wake(); }};
        for (;;) {
            int running = 0;
            if (out.mc = curl.multi_perform(multi, &running); out.mc != CURLM_OK) break;
            int queued = 0;
            while (CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    out.result = msg->data.result;
                    out.finished = true;
                }
            }
            if (out.finished || ctx->Done()) break;
            if (out.mc = curl.multi_poll(multi, nullptr, 0, /*timeout_ms=*/1000, nullptr); out.mc != CURLM_OK) break;
        }
        waker->Detach();
    }
    // Removing an unfinished transfer aborts it and closes its connection.
    curl.multi_remove_handle(multi, easy);

    if (out.result != CURLE_OK) out.detail = slot.errbuf[0] != '\0' ? std::string{slot.errbuf} : std::string{curl.easy_strerror(out.result)};
    char* location = nullptr;
    if (curl.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) out.redirect_url = location;
    return out;
}

}  // namespace

Client::Client(Options options) : m_impl{std::make_shared<Impl>(std::move(options))} {}

const Options& Client::options() const { return m_impl->options; }

base::Result<Response> Client::Do(const base::Ctx& ctx_in, const Request& req) const
{
    const base::Ctx& ctx = ctx_in ? ctx_in : base::Context::Background();
    const Options& opts = m_impl->options;
    const std::string prefix = req.method + " " + req.url + ": ";
    auto fail = [&](ErrorKind kind, const std::string& detail) { return base::Fail(kind, prefix + detail); };
    auto ended = [&] { return base::Fail(Error::Wrap(prefix, ctx->Err(), ctx->Err().kind())); };

    if (!isToken(req.method)) return fail(ErrorKind::Invalid, "invalid method");
    for (const auto& [name, value] : req.headers) {
        if (!isToken(name)) return fail(ErrorKind::Invalid, "invalid header field name \"" + name + "\"");
        if (!isFieldValue(value)) return fail(ErrorKind::Invalid, "invalid header field value for \"" + name + "\"");
    }
    auto loaded = m_impl->start();
    if (!loaded) return base::Fail(Error::Wrap(prefix, loaded.error(), ErrorKind::Transport));
    const CurlApi& curl = **loaded;
    if (std::string problem = checkURL(curl, req.url); !problem.empty()) return fail(ErrorKind::Invalid, problem);
    if (ctx->Done()) return ended();

    std::unique_ptr<Slot> slot = m_impl->take();
    if (!slot) return fail(ErrorKind::Transport, "cannot create a curl handle");
    struct GiveBack {
        Impl& impl;
        std::unique_ptr<Slot>& slot;
        bool keep = true;
        ~GiveBack()
        {
            if (keep) impl.give(std::move(slot));
        }
    } give_back{*m_impl, slot};

    const bool limited = opts.timeout.count() > 0;
    const auto deadline = base::Clock::now() + opts.timeout;
    Hop hop{req.method, req.url, &req.body, false, req.headers, req.once};
    hop.send_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";

    for (long redirects = 0;; ++redirects) {
        long timeout_ms = 0;
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
            if (left <= 0) return fail(ErrorKind::Transport, "Operation timed out after " + std::to_string(opts.timeout.count()) + " milliseconds");
            timeout_ms = static_cast<long>(left);
        }
        Outcome out = perform(*slot, ctx, opts, hop, timeout_ms);
        if (!out.finished) {
            // The transfer was cut off mid-way. Its slot is closed rather
            // than pooled: a connection the server may still be answering
            // on is not kept, nor a wake-up still pending on the slot. Many
            // waits cancelled at once must not leave their sockets behind.
            give_back.keep = false;
            if (ctx->Done()) return ended();
            return fail(ErrorKind::Transport, curl.multi_strerror(out.mc));
        }
        Transfer& t = out.t;
        if (t.out_of_memory) return fail(ErrorKind::Transport, "out of memory while reading the answer");
        if (t.too_large) {
            return base::Fail(Error::WithPayload(ErrorKind::TooLarge,
                                                 prefix + "answer larger than " + std::to_string(opts.max_body) + " bytes",
                                                 TooLarge{opts.max_body, t.status, std::move(t.body)}));
        }
        // A connection that breaks while the body is read still leaves a
        // complete header and part of the body; running out of time never
        // counts as an answer.
        if (out.result != CURLE_OK && (!t.header_done || out.result == CURLE_OPERATION_TIMEDOUT)) {
            return fail(ErrorKind::Transport, out.detail);
        }

        if (t.discard && !out.redirect_url.empty()) {
            // Redirects as browsers and Go's client make them: 301, 302 and
            // 303 become a bodiless GET (HEAD stays HEAD); 307 and 308 repeat
            // the request as it was. Credentials never go on to another origin.
            if (redirects == kMaxRedirects) return fail(ErrorKind::Transport, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
            if (std::string problem = checkURL(curl, out.redirect_url); !problem.empty()) {
                return fail(ErrorKind::Transport, "redirect to " + out.redirect_url + ": " + problem);
            }
            if (t.status != 307 && t.status != 308 && hop.method != "GET" && hop.method != "HEAD") {
                hop.method = "GET";
                hop.send_body = false;
                std::erase_if(hop.headers, [](const auto& h) { return equalsFold(h.first, "content-type"); });
            }
            if (origin(curl, out.redirect_url) != origin(curl, hop.url)) {
                std::erase_if(hop.headers, [](const auto& h) { return isSensitive(h.first); });
            }
            hop.url = std::move(out.redirect_url);
            continue;
        }

        Response resp;
        resp.status = t.status;
        resp.truncated = out.result != CURLE_OK;
        resp.headers = std::move(t.headers);
        resp.body = std::move(t.body);
        return resp;
    }
}

}  // namespace larkpost::http
