// Errors as values. An Error keeps a kind, the message the user sees, a
// payload for the kinds that need one, and the error it wraps, so callers can
// test for a kind through any number of wrappers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace larkpost::base {

enum class ErrorKind {
    Generic,
    Invalid,      // bad input from the caller
    Io,           // file system
    Transport,    // network: lookup, connect, TLS, time-out
    Cancelled,    // the caller's context ended
    Decode,       // JSON or other wire decoding
    Crypto,       // key, signature or cipher failure
    Api,          // mail service answered with status >= 300 (status, body)
    Mint,         // mint refusal (status, body, code)
    WaitTimeout,  // no matching mail before the deadline
    Limit,        // a spending limit refused a payment
    NotFound,
    Exists,
    Refused,
};

class Error {
public:
    Error() = default;
    Error(ErrorKind kind, std::string message) : m_kind{kind}, m_message{std::move(message)} {}

    ErrorKind kind() const { return m_kind; }
    const std::string& message() const { return m_message; }
    // Alias kept for readability at call sites that print.
    const std::string& what() const { return m_message; }

    // Payload, meaningful for Api and Mint (and free for other kinds).
    int status = 0;
    std::string body;
    int64_t code = 0;
    std::string detail;

    const Error* cause() const { return m_cause.get(); }

    template <class P>
    static Error WithPayload(ErrorKind kind, std::string message, P payload)
    {
        Error e{kind, std::move(message)};
        e.m_payload = std::make_shared<const P>(std::move(payload));
        e.m_payload_tag = &tagOf<P>;
        return e;
    }
    template <class P>
    const P* Payload() const
    {
        return m_payload_tag == &tagOf<P> ? static_cast<const P*>(m_payload.get()) : nullptr;
    }

    // A new error whose message is prefix + cause's message ("%w" style) and
    // which keeps the cause inspectable.
    static Error Wrap(std::string prefix, Error cause, ErrorKind kind = ErrorKind::Generic)
    {
        Error e{kind, prefix + cause.m_message};
        e.m_cause = std::make_shared<Error>(std::move(cause));
        return e;
    }
    // A new error with its own full message that wraps a cause.
    static Error WithCause(ErrorKind kind, std::string message, Error cause)
    {
        Error e{kind, std::move(message)};
        e.m_cause = std::make_shared<Error>(std::move(cause));
        return e;
    }

    // The first error in the chain (this one included) of the given kind.
    const Error* Find(ErrorKind kind) const
    {
        for (const Error* e = this; e != nullptr; e = e->m_cause.get()) {
            if (e->m_kind == kind) return e;
        }
        return nullptr;
    }
    bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }

private:
    template <class P>
    static constexpr char tagOf = 0;
    std::shared_ptr<const void> m_payload;
    const char* m_payload_tag = nullptr;
    ErrorKind m_kind = ErrorKind::Generic;
    std::string m_message;
    std::shared_ptr<const Error> m_cause;
};

template <class P>
const P* FindPayload(const Error& err)
{
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (const P* p = e->template Payload<P>()) return p;
    }
    return nullptr;
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(ErrorKind kind, std::string message)
{
    return tl::unexpected<Error>(Error{kind, std::move(message)});
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace larkpost::base
