// Errors as values. An Error keeps a kind, the message the user sees, an
// optional typed payload and the error it wraps, so callers can test for a
// kind or find a payload through any number of wrappers.
//
// Payload types belong to the module that defines them (a service refusal to
// the mail client, a mint refusal to the mint client): this header never
// learns a domain, and a new one needs no new kind here.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace larkpost::base {

enum class ErrorKind {
    Generic,
    Invalid,    // bad input from the caller
    Io,         // file system
    Transport,  // network: lookup, connect, TLS, time-out
    Cancelled,  // the caller's context ended
    Decode,     // JSON or other wire decoding
    Crypto,     // key, signature or cipher failure
    NotFound,
    Exists,
    Refused,   // a peer refused: the payload says which
    TooLarge,  // an answer over its cap
};

namespace detail {
// One address per payload type: the identity of a type without RTTI. An
// inline variable has one address in the whole program.
template <class P>
inline constexpr char kPayloadTag = 0;
}  // namespace detail

class Error {
public:
    Error() = default;
    Error(ErrorKind kind, std::string message) : m_kind{kind}, m_message{std::move(message)} {}

    ErrorKind kind() const { return m_kind; }
    const std::string& message() const { return m_message; }
    // Alias kept for readability at call sites that print.
    const std::string& what() const { return m_message; }

    const Error* cause() const { return m_cause.get(); }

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
    // An error that carries a typed payload P (any copyable type), found
    // later with FindPayload<P>. The payload is shared, never copied, when
    // the error is.
    template <class P>
    static Error WithPayload(ErrorKind kind, std::string message, P payload)
    {
        using T = std::remove_cvref_t<P>;
        Error e{kind, std::move(message)};
        e.m_payload = std::make_shared<const T>(std::move(payload));
        e.m_payload_tag = &detail::kPayloadTag<T>;
        return e;
    }

    // This error's own payload when it is a P, else nullptr.
    template <class P>
    const P* Payload() const
    {
        if (m_payload_tag != &detail::kPayloadTag<std::remove_cvref_t<P>>) return nullptr;
        return static_cast<const P*>(m_payload.get());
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
    ErrorKind m_kind = ErrorKind::Generic;
    std::string m_message;
    std::shared_ptr<const Error> m_cause;
    std::shared_ptr<const void> m_payload;
    const char* m_payload_tag = nullptr;
};

// The first payload of type P in err's chain (err itself first), or nullptr.
template <class P>
const P* FindPayload(const Error& err)
{
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (const P* p = e->Payload<P>()) return p;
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
