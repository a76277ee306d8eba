#include "internal/http/client.h"

#include <array>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace larkpost::http {

using base::Error;
using base::ErrorKind;

namespace {

constexpr long kMaxRedirects = 10;

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
std::string checkURL(const std::string& url)
{
    CURLU* u = curl_url();
    if (u == nullptr) return "out of memory";
    std::string problem;
    if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        problem = std::string{"invalid URL: "} + curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
            problem = "invalid URL: no scheme";
        } else if (std::string_view s{scheme}; s != "http" && s != "https") {
            problem = "unsupported protocol scheme \"" + std::string{s} + "\"";
        }
        curl_free(scheme);
    }
    curl_url_cleanup(u);
    return problem;
}

bool isFollowedRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer collects through curl's callbacks.
struct Transfer {
    size_t max_body = 0;
    std::string body;
    bool too_large = false;

    std::vector<std::pair<std::string, std::string>> headers;
    long status = 0;
    bool header_done = false;  // the blank line after a final (non-1xx) header arrived
    bool has_location = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (t->max_body != 0 && t->body.size() + n > t->max_body) {
        t->body.append(data, t->max_body - t->body.size());
        t->too_large = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user)
{
    auto* t = static_cast<Transfer*>(user);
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

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    bool Append(const std::string& s)
    {
        curl_slist* next = curl_slist_append(list, s.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// One transfer at a time runs on a slot. Its multi handle keeps the idle
// connections of earlier transfers, so taking a slot from the pool takes its
// warm connections with it.
struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot()
    {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

}  // namespace

struct Client::Impl {
    Options options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    std::mutex pool_mu;
    std::vector<std::unique_ptr<Slot>> pool;  // idle slots, most recently used last

    explicit Impl(Options o) : options{std::move(o)}
    {
        globalInit();
        // Name lookups and TLS sessions are shared by every slot. Connections
        // are not: libcurl does not support sharing its connection cache
        // between threads that transfer at the same time, so each slot keeps
        // its own and slots move between threads whole.
        share = curl_share_init();
        if (share != nullptr) {
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }

    ~Impl()
    {
        pool.clear();  // every easy handle lets go of the share first
        if (share != nullptr) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Impl*>(user)->locks.at(static_cast<size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Impl*>(user)->locks.at(static_cast<size_t>(data)).unlock();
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
        auto slot = std::make_unique<Slot>();
        slot->easy = curl_easy_init();
        slot->multi = curl_multi_init();
        if (slot->easy == nullptr || slot->multi == nullptr) return nullptr;
        if (share != nullptr) curl_easy_setopt(slot->easy, CURLOPT_SHARE, share);
        return slot;
    }

    void give(std::unique_ptr<Slot> slot)
    {
        std::lock_guard lock{pool_mu};
        pool.push_back(std::move(slot));
    }
};

namespace {

// Wakes a slot's poll when the context ends. The context may still run the
// callback after Do has dropped it, so the handle is reached only through
// this guard, which Do clears before the slot goes back to the pool.
struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;

    void Wake()
    {
        std::lock_guard lock{mu};
        if (multi != nullptr) curl_multi_wakeup(multi);
    }
    void Detach()
    {
        std::lock_guard lock{mu};
        multi = nullptr;
    }
};

}  // namespace

Client::Client(Options options) : m_impl{std::make_shared<Impl>(std::move(options))} {}

const Options& Client::options() const { return m_impl->options; }

base::Result<Response> Client::Do(const base::Ctx& ctx_in, const Request& req) const
{
    const base::Ctx& ctx = ctx_in ? ctx_in : base::Context::Background();
    const Options& opts = m_impl->options;
    const std::string prefix = req.method + " " + req.url + ": ";
    auto fail = [&](ErrorKind kind, const std::string& detail) { return base::Fail(kind, prefix + detail); };

    if (!isToken(req.method)) return fail(ErrorKind::Invalid, "invalid method");
    bool has_content_type = false;
    for (const auto& [name, value] : req.headers) {
        if (!isToken(name)) return fail(ErrorKind::Invalid, "invalid header field name \"" + name + "\"");
        if (!isFieldValue(value)) return fail(ErrorKind::Invalid, "invalid header field value for \"" + name + "\"");
        if (equalsFold(name, "content-type")) has_content_type = true;
    }
    if (std::string problem = checkURL(req.url); !problem.empty()) return fail(ErrorKind::Invalid, problem);
    if (ctx->Done()) return base::Fail(Error::Wrap(prefix, ctx->Err(), ctx->Err().kind()));

    std::unique_ptr<Slot> slot = m_impl->take();
    if (!slot) return fail(ErrorKind::Transport, "cannot create a curl handle");
    CURL* easy = slot->easy;
    curl_easy_reset(easy);  // keeps the share and the handle's caches
    slot->errbuf[0] = '\0';

    Transfer t;
    t.max_body = opts.max_body;

    SList headers;
    bool ok = true;
    // Bodies go out in one piece with their length, never after an interim
    // "100 Continue" round trip.
    ok = ok && headers.Append("Expect:");
    const bool send_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // curl labels every posted body as a form unless told otherwise; the
    // caller alone decides whether there is a Content-Type.
    if (send_body && !has_content_type) ok = ok && headers.Append("Content-Type:");
    for (const auto& [name, value] : req.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        ok = ok && headers.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!ok) {
        m_impl->give(std::move(slot));
        return fail(ErrorKind::Transport, "out of memory");
    }

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot->errbuf);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count() > 0 ? opts.timeout.count() : 0));
    // libcurl's redirect rules: 301, 302 and 303 turn a POST into a bodiless
    // GET, 307 and 308 repeat the request as it was; custom "Authorization"
    // headers are not sent on to another host.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!opts.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, opts.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

    if (send_body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
        if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (req.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLM* multi = slot->multi;
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
        m_impl->give(std::move(slot));
        return fail(ErrorKind::Transport, curl_multi_strerror(mc));
    }

    // The multi interface lets a cancellation wake the poll at once instead
    // of at curl's next progress tick.
    auto waker = std::make_shared<Waker>();
    waker->multi = multi;
    CURLcode result = CURLE_OK;
    bool finished = false;
    CURLMcode mc = CURLM_OK;
    {
        base::ScopedOnDone on_done{ctx, [waker] { waker->Wake(); }};
        for (;;) {
            int running = 0;
            mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) break;
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    result = msg->data.result;
                    finished = true;
                }
            }
            if (finished || ctx->Done()) break;
            mc = curl_multi_poll(multi, nullptr, 0, /*timeout_ms=*/1000, nullptr);
            if (mc != CURLM_OK) break;
        }
        waker->Detach();
    }
    // Removing an unfinished transfer aborts it and closes its connection.
    curl_multi_remove_handle(multi, easy);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string detail = slot->errbuf[0] != '\0' ? std::string{slot->errbuf} : std::string{curl_easy_strerror(result)};
    m_impl->give(std::move(slot));

    if (!finished) {
        if (ctx->Done()) return base::Fail(Error::Wrap(prefix, ctx->Err(), ctx->Err().kind()));
        return fail(ErrorKind::Transport, curl_multi_strerror(mc));
    }
    if (t.too_large) {
        Error e{ErrorKind::Decode, prefix + "answer larger than " + std::to_string(opts.max_body) + " bytes"};
        e.status = static_cast<int>(t.status);
        e.body = std::move(t.body);
        return base::Fail(std::move(e));
    }

    Response resp;
    if (result == CURLE_OK) {
        resp.status = status;
    } else {
        // A connection that breaks while the body is read still leaves a
        // complete header and part of the body; running out of time never
        // counts as an answer.
        bool header_complete = t.header_done && !(opts.follow_redirects && isFollowedRedirect(t.status) && t.has_location);
        if (!header_complete || result == CURLE_OPERATION_TIMEDOUT) return fail(ErrorKind::Transport, detail);
        resp.status = t.status;
        resp.truncated = true;
    }
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    return resp;
}

}  // namespace larkpost::http
