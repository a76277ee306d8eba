// The writing side of one client connection: whole lines under one lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "internal/json/json.h"
#include "internal/mcp/transport.h"

namespace larkpost::mcp::detail {

class Connection {
public:
    // Does not own the transport, which must outlive every write.
    explicit Connection(Transport& transport) : m_transport{transport} {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes the message and a line feed. False once the output has failed
    // or the connection is closed; the first failure is kept, and the
    // reader is woken so it stops even while no input comes.
    bool Write(const json::Value& message);
    bool Broken() const { return m_broken.load(); }
    std::string Failure() const;

    // No line is written after this returns, so the transport may go.
    void Close();

private:
    mutable std::mutex m_mu;
    Transport& m_transport;
    bool m_closed = false;
    std::atomic<bool> m_broken{false};
    std::string m_failure;
};

}  // namespace larkpost::mcp::detail
