// The writing side of one client connection: whole lines under one lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "internal/json/json.h"

namespace larkpost::mcp::detail {

class Connection {
public:
    // Does not take ownership of out_fd. The wake pipe tells the reader when
    // the output has failed, so it stops even while no input comes.
    explicit Connection(int out_fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether the wake pipe could be made.
    bool Ok() const { return m_wake_read >= 0; }
    int WakeFd() const { return m_wake_read; }

    // Writes the message and a line feed. False once the output has failed
    // or the connection is closed; the first failure is kept.
    bool Write(const json::Value& message);
    bool Broken() const { return m_broken.load(); }
    std::string Failure() const;

    // No line is written after this returns, so the caller may close out_fd.
    void Close();

private:
    bool writeAll(const std::string& text);

    mutable std::mutex m_mu;
    int m_out;
    int m_wake_read = -1;
    int m_wake_write = -1;
    bool m_closed = false;
    std::atomic<bool> m_broken{false};
    std::string m_failure;
};

}  // namespace larkpost::mcp::detail
