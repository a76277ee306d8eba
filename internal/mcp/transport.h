// The byte stream a server speaks over: standard input and output, or an
// in-memory pair for tests and fuzzing. Lines are framed above this layer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkpost::mcp {

class Transport {
public:
    virtual ~Transport() = default;

    // Blocks until some input arrives and returns how many bytes it put in
    // buf; 0 means the input has ended. Interrupt makes a waiting Read
    // return an error of kind Cancelled, so the reader can look at why.
    [[nodiscard]] virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;

    // Writes all of text. On failure returns the reason (as strerror would
    // word it); the caller never writes again after a failure.
    [[nodiscard]] virtual std::optional<std::string> Write(std::string_view text) = 0;

    // Wakes a Read that waits, now or later. Safe from any thread.
    virtual void Interrupt() = 0;
};

// Standard input and output, or any pair of descriptors. Owns neither.
class FdTransport final : public Transport {
public:
    FdTransport(int in_fd, int out_fd);
    ~FdTransport() override;
    FdTransport(const FdTransport&) = delete;
    FdTransport& operator=(const FdTransport&) = delete;

    // Whether the wake pipe could be made; nothing works without it.
    bool Ok() const { return m_wake_read >= 0; }

    base::Result<std::size_t> Read(std::span<char> buf) override;
    std::optional<std::string> Write(std::string_view text) override;
    void Interrupt() override;

private:
    int m_in, m_out;
    // A self-pipe: a write from another thread gets the reader out of poll.
    int m_wake_read = -1;
    int m_wake_write = -1;
};

// Both directions in memory. The input holds a bounded number of bytes, as a
// pipe does, so a fast writer waits for the reader instead of queueing a
// whole huge message.
class MemoryTransport final : public Transport {
public:
    explicit MemoryTransport(std::size_t input_capacity = 64 * 1024) : m_capacity{input_capacity} {}

    // ---- The client's side.
    // Appends to the server's input, waiting while it is full. False once the
    // input was closed.
    bool Send(std::string_view bytes);
    void CloseInput();
    // The next whole line the server wrote (without its line feed), or
    // nothing when none came in time or the output was closed.
    std::optional<std::string> NextLine(std::chrono::milliseconds timeout);
    // Every later server write fails with this reason, as a closed pipe would.
    void BreakOutput(std::string reason);
    // No more lines will come: NextLine returns what is left, then nothing.
    void CloseOutput();

    // ---- The server's side.
    base::Result<std::size_t> Read(std::span<char> buf) override;
    std::optional<std::string> Write(std::string_view text) override;
    void Interrupt() override;

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    const std::size_t m_capacity;
    std::deque<char> m_in;
    bool m_in_closed = false;
    bool m_interrupted = false;
    std::string m_out;
    bool m_out_closed = false;
    std::optional<std::string> m_broken;
};

}  // namespace larkpost::mcp
