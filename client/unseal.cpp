/*
 * Decrypts the sealed parts of a message with the agent's secret key and spreads the JSON inside
 * over the plain members. Header and body are opened separately, since a message may carry either,
 * both or neither.
 */
#include "client/mail_client.h"

#include "internal/seal/seal.h"

namespace larkpost::client {

namespace {

// Reads one member into a fresh value; what cannot be read stays empty.
template <class T>
T Member(const json::Value& obj, std::string_view key, bool exact = false)
{
    T out{};
    const json::Value* m = nullptr;
    if (exact) {
        if (obj.is_object()) {
            auto it = obj.find(std::string(key));
            if (it != obj.end()) m = &it.value();
        }
    } else {
        m = json::FindMember(obj, key);
    }
    // A failed read may leave the value half filled, so it is reset.
    if (m != nullptr && !json::FromValue(*m, out)) out = T{};
    return out;
}

}  // namespace

Status Client::Unseal(client::Message& m) const
{
    if (!m.Sealed.empty()) {
        auto plain = seal::Open(m_key.Secret(), m.Sealed);
        if (!plain) return tl::unexpected(Error::Wrap("decrypt message " + m.ID + ": ", plain.error()));
        // Text that decrypts but does not parse is not an error: the header is then an empty value
        // and the members read from it come out empty.
        json::Value header = json::Parse(*plain).value_or(json::Value{});
        m.To = Member<std::string>(header, "to");
        // The exact lookup bypasses json::FindMember and takes the key only as spelled here.
        m.MailFrom = Member<std::string>(header, "mail_from", /*exact=*/true);
        m.From = Member<std::string>(header, "from");
        m.Subject = Member<std::string>(header, "subject");
        m.Date = Member<std::string>(header, "date");
        m.Auth = Member<client::Auth>(header, "auth");
        m.Codes = Member<std::vector<std::string>>(header, "codes");
        m.Warnings = Member<std::vector<std::string>>(header, "warnings");
        // An empty Sealed marks the header as opened, so a second call leaves these members alone.
        m.Sealed.clear();
    }
    if (!m.SealedBody.empty()) {
        auto plain = seal::Open(m_key.Secret(), m.SealedBody);
        if (!plain) return tl::unexpected(Error::Wrap("decrypt message " + m.ID + ": ", plain.error()));
        json::Value body = json::Parse(*plain).value_or(json::Value{});
        m.Text = Member<std::string>(body, "text");
        m.HTML = Member<std::string>(body, "html");
        m.Links = Member<std::vector<Link>>(body, "links");
        m.SealedBody.clear();
    }
    // Codes and warnings are always lists for the agent ([] rather than null);
    // std::vector already is.
    return {};
}

}  // namespace larkpost::client
