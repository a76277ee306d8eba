// A sandbox service (sandbox/<name>/server.js) run as a child process for a
// test: started with node, its {"url"} line read, its admin API called, and
// stopped at the end. Tests skip when node or the npm packages are missing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/http/client.h"
#include "internal/json/json.h"

extern char** environ;

namespace larkpost::testkit {

inline const std::string kSourceDir = LARKPOST_SOURCE_DIR;

// Runs a program with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

inline std::optional<Child> Spawn(const std::vector<std::string>& argv, bool quiet_stderr = false)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    return Child{pid, fds[0]};
}

// Why the sandbox cannot run here, or empty.
inline std::string SandboxUnavailable()
{
    auto probe = Spawn({"node", "--version"}, /*quiet_stderr=*/true);
    if (!probe) return "node is not installed; the sandbox needs it";
    ::close(probe->out);
    int status = 0;
    ::waitpid(probe->pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "node is not installed; the sandbox needs it";
    if (!std::filesystem::exists(kSourceDir + "/node_modules/@cashu/cashu-ts/package.json")) {
        return "@cashu/cashu-ts is not installed under " + kSourceDir + "/node_modules (run npm ci)";
    }
    return {};
}

class SandboxProcess {
public:
    SandboxProcess() = default;
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;
    ~SandboxProcess() { Stop(); }

    // Starts `node sandbox/<name>/server.js flags...` and reads its URL line.
    // Use with ASSERT_NO_FATAL_FAILURE.
    void Start(const std::string& name, const std::vector<std::string>& flags = {})
    {
        StartScript(kSourceDir + "/sandbox/" + name + "/server.js", flags);
    }

    // The same for any Node program that announces its URL that way.
    void StartScript(const std::string& script, const std::vector<std::string>& flags = {})
    {
        using namespace std::chrono_literals;
        const std::string& name = script;
        std::vector<std::string> argv = {"node", script};
        argv.insert(argv.end(), flags.begin(), flags.end());
        auto child = Spawn(argv);
        ASSERT_TRUE(child.has_value()) << "cannot start node";
        m_child = *child;
        std::string line;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (line.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            ASSERT_GT(left.count(), 0) << "the sandbox " << name << " did not announce its URL";
            pollfd p{m_child.out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(m_child.out, buf, sizeof buf);
            ASSERT_GT(n, 0) << "the sandbox " << name << " exited before it listened";
            line.append(buf, static_cast<size_t>(n));
        }
        auto v = json::Parse(line.substr(0, line.find('\n')));
        ASSERT_TRUE(v && v->contains("url")) << line;
        m_url = (*v)["url"].get<std::string>();
    }

    void Stop()
    {
        using namespace std::chrono_literals;
        if (m_child.pid > 0) {
            ::kill(m_child.pid, SIGTERM);
            int status = 0;
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (::waitpid(m_child.pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(m_child.pid, SIGKILL);
                    ::waitpid(m_child.pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            m_child.pid = -1;
        }
        if (m_child.out >= 0) ::close(m_child.out);
        m_child.out = -1;
    }

    const std::string& Url() const { return m_url; }

    // A raw call: the admin API, or an endpoint the client has no call for.
    // A failure is a test failure; the answer is then null.
    json::Value Call(const std::string& method, const std::string& path, const json::Value& body = nullptr)
    {
        http::Request req{method, m_url + path, {}, body.is_null() ? "" : json::Dump(body)};
        if (!body.is_null()) req.headers.emplace_back("Content-Type", "application/json");
        auto resp = m_http.Do(base::Context::Background(), req);
        if (!resp) {
            ADD_FAILURE() << method << " " << path << ": " << resp.error().message();
            return nullptr;
        }
        auto v = json::Parse(resp->body);
        if (resp->status != 200 || !v) {
            ADD_FAILURE() << method << " " << path << ": " << resp->status << " " << resp->body;
            return nullptr;
        }
        return *v;
    }

private:
    Child m_child;
    std::string m_url;
    http::Client m_http{http::Options{std::chrono::seconds{30}, 0, "", true}};
};

}  // namespace larkpost::testkit
