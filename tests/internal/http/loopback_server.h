// A small HTTP/1.1 server on 127.0.0.1 for the client tests. It records every
// request exactly as it arrived (header names in their original case, in
// order), numbers the connections it accepts, and answers each request with
// whatever the test's handler asks for: a normal answer, raw bytes, a delay,
// or no answer at all until the client goes away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace larkpost::http::testing {

struct Received {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // numbered from 1 in the order of accept()

    // The value of the first header with this name (case-insensitive).
    std::optional<std::string> Header(std::string_view name) const
    {
        for (const auto& [n, v] : headers) {
            if (n.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < n.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return v;
        }
        return std::nullopt;
    }
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Written instead of the answer above, then the connection is closed
    // (or held, with hold).
    std::string raw;
    // Wait this long before answering (or until the client leaves).
    std::chrono::milliseconds delay{0};
    // Never answer; keep the connection until the client closes it.
    bool hold = false;
    // Close the connection without a word.
    bool close = false;
};

class LoopbackServer {
public:
    using Handler = std::function<Reply(const Received&)>;

    explicit LoopbackServer(Handler handler) : m_handler{std::move(handler)}
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 64) != 0) {
            std::perror("loopback server");
            std::abort();
        }
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_accept = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_accept.join();
        ::close(m_listen);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock{m_mu};
            for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
            threads.swap(m_threads);
        }
        for (auto& t : threads) t.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return m_port; }
    std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string{path}; }

    std::vector<Received> requests() const
    {
        std::lock_guard lock{m_mu};
        return m_requests;
    }
    int connections() const { return m_connections.load(); }
    // Connections accepted and not yet closed by the client.
    size_t openConnections() const
    {
        std::lock_guard lock{m_mu};
        return m_open.size();
    }
    // When a held connection was closed by the client, in order.
    std::vector<std::chrono::steady_clock::time_point> holdsEnded() const
    {
        std::lock_guard lock{m_mu};
        return m_holds_ended;
    }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                if (m_stop) return;
                continue;
            }
            int id = ++m_connections;
            std::lock_guard lock{m_mu};
            m_open.push_back(fd);
            m_threads.emplace_back([this, fd, id] { serve(fd, id); });
        }
    }

    // Waits up to d for the client to close (true) or for d to pass (false).
    bool waitForClose(int fd, std::chrono::milliseconds d)
    {
        auto until = std::chrono::steady_clock::now() + d;
        while (!m_stop) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20)));
            if (r > 0) {
                char c;
                if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return true;
                return false;  // the client sent more; not expected while waiting
            }
        }
        return true;
    }

    static bool writeAll(int fd, std::string_view s)
    {
        while (!s.empty()) {
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void serve(int fd, int id)
    {
        std::string buf;
        char chunk[65536];
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return finish(fd);
                buf.append(chunk, static_cast<size_t>(n));
            }
            Received r;
            r.connection = id;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t line_end = head.find("\r\n");
            std::string request_line = head.substr(0, line_end);
            size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
            r.method = request_line.substr(0, sp1);
            r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                size_t next = head.find("\r\n", pos);
                if (next == std::string::npos) next = head.size();
                std::string line = head.substr(pos, next - pos);
                size_t colon = line.find(':');
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                r.headers.emplace_back(line.substr(0, colon), value);
                pos = next + 2;
            }
            size_t length = 0;
            if (auto cl = r.Header("Content-Length")) length = std::stoul(*cl);
            while (buf.size() < length) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return finish(fd);
                buf.append(chunk, static_cast<size_t>(n));
            }
            r.body = buf.substr(0, length);
            buf.erase(0, length);
            {
                std::lock_guard lock{m_mu};
                m_requests.push_back(r);
            }

            Reply reply = m_handler(r);
            if (reply.hold) {
                writeAll(fd, reply.raw);
                if (waitForClose(fd, std::chrono::hours(1))) {
                    std::lock_guard lock{m_mu};
                    m_holds_ended.push_back(std::chrono::steady_clock::now());
                }
                return finish(fd);
            }
            if (reply.delay.count() > 0 && waitForClose(fd, reply.delay)) return finish(fd);
            if (reply.close) return finish(fd);
            if (!reply.raw.empty()) {
                writeAll(fd, reply.raw);
                return finish(fd);
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
            for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            if (r.method != "HEAD") out += reply.body;
            if (!writeAll(fd, out)) return finish(fd);
        }
    }

    void finish(int fd)
    {
        std::lock_guard lock{m_mu};
        std::erase(m_open, fd);
        ::close(fd);
    }

    Handler m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_accept;
    mutable std::mutex m_mu;
    std::vector<int> m_open;
    std::vector<std::thread> m_threads;
    std::vector<Received> m_requests;
    std::vector<std::chrono::steady_clock::time_point> m_holds_ended;
};

}  // namespace larkpost::http::testing
