// Kinds and typed payloads found through wrappers.
#include "internal/base/error.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkpost::base {
namespace {

struct Refusal {
    int Status = 0;
    std::string Body;
};
// Same layout, another type: never mistaken for a Refusal.
struct OtherRefusal {
    int Status = 0;
    std::string Body;
};
// An empty payload carries no data, so finding it by its type is the whole message.
struct Sentinel {};

// The status appears in both the text and the payload: refusal(404) reads "peer: 404" and holds
// Status 404. The body is fixed, which is what lets the loop below compare it without a column in
// the table.
Error refusal(int status) { return Error::WithPayload(ErrorKind::Refused, "peer: " + std::to_string(status), Refusal{status, "body"}); }

TEST(Error, PayloadsAreFoundThroughWrappers)
{
    struct Case {
        const char* name;
        Error err;
        int want_status;  // 0: no Refusal in the chain
        std::string want_message;
    };
    // Wrap puts its prefix before the inner message, while WithCause replaces it: over
    // refusal(500) the text is just "saving failed", though the 500 is still found.
    const std::vector<Case> cases = {
        {"bare", refusal(404), 404, "peer: 404"},
        {"wrapped", Error::Wrap("outer: ", refusal(409)), 409, "outer: peer: 409"},
        {"wrapped twice", Error::Wrap("a: ", Error::Wrap("b: ", refusal(402), ErrorKind::Invalid)), 402, "a: b: peer: 402"},
        {"with cause", Error::WithCause(ErrorKind::Io, "saving failed", refusal(500)), 500, "saving failed"},
        // The outermost payload of the type wins over an inner one.
        {"nested payloads", Error::Wrap("x: ", Error::WithCause(ErrorKind::Generic, "y", refusal(401))), 401, "x: y"},
        {"other type only", Error::WithPayload(ErrorKind::Refused, "other", OtherRefusal{403, "body"}), 0, "other"},
        {"kind without payload", Error{ErrorKind::Refused, "peer: 404"}, 0, "peer: 404"},
        {"plain chain", Error::Wrap("a: ", Error{ErrorKind::Transport, "down"}), 0, "a: down"},
        {"empty", Error{}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err.message(), c.want_message);
        const Refusal* got = FindPayload<Refusal>(c.err);
        // Zero marks a missing payload, so a case cannot use it as a real status. The continue
        // keeps a null pointer from being dereferenced below.
        if (c.want_status == 0) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->Status, c.want_status);
        EXPECT_EQ(got->Body, "body");
        EXPECT_EQ(FindPayload<OtherRefusal>(c.err), nullptr);
        // Is searches the chain as well: "with cause" is Io on the outside, yet Refused matches
        // through the inner error.
        EXPECT_TRUE(c.err.Is(ErrorKind::Refused));
    }
}

TEST(Error, TheOuterPayloadWinsAndOwnPayloadIsOwnOnly)
{
    const Error inner = refusal(500);
    // The outer error is Refused but has no payload of its own; the 402 sits one level down.
    // FindPayload therefore reaches it while Payload returns null.
    const Error outer = Error::WithCause(ErrorKind::Refused, "outer", Error::WithPayload(ErrorKind::Refused, "mid", Refusal{402, "b"}));
    // Two levels without a payload lie above the 500, so the search must go on past the first
    // cause.
    const Error both = Error::WithCause(ErrorKind::Generic, "top", Error::WithCause(ErrorKind::Refused, "x", inner));
    EXPECT_EQ(FindPayload<Refusal>(outer)->Status, 402);
    EXPECT_EQ(FindPayload<Refusal>(both)->Status, 500);
    // Payload() looks at the error itself, never at its causes.
    EXPECT_EQ(outer.Payload<Refusal>(), nullptr);
    ASSERT_NE(inner.Payload<Refusal>(), nullptr);
    EXPECT_EQ(inner.Payload<Sentinel>(), nullptr);

    const Error sentinel = Error::Wrap("wait: ", Error::WithPayload(ErrorKind::NotFound, "timed out", Sentinel{}));
    EXPECT_NE(FindPayload<Sentinel>(sentinel), nullptr);
    EXPECT_EQ(FindPayload<Refusal>(sentinel), nullptr);
    // The text lacks the "wait: " prefix, which shows that Find returns the matching inner error
    // and not its wrapper.
    EXPECT_EQ(sentinel.Find(ErrorKind::NotFound)->message(), "timed out");
}

// Copies share the payload, so a copy stays cheap and sees the same value.
TEST(Error, CopiesShareThePayload)
{
    const Error original = Error::WithPayload(ErrorKind::Refused, "big", Refusal{413, std::string(1 << 20, 'x')});
    const Error copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    // Compares addresses, not contents: equal pointers mean that the megabyte of text was not
    // duplicated.
    EXPECT_EQ(copy.Payload<Refusal>(), original.Payload<Refusal>());
    EXPECT_EQ(copy.kind(), ErrorKind::Refused);
}

}  // namespace
}  // namespace larkpost::base
