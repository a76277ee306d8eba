// The host part of a URL, as the Lightning address shows it.
#include "internal/http/url.h"

#include <utility>

#include <gtest/gtest.h>

namespace larkpost::http {
namespace {

TEST(URL, HostAsWritten)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://zapdock.example", "zapdock.example"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080"},
        {"http://127.0.0.1:8080/api/v2?x=1#f", "127.0.0.1:8080"},
        {"https://Pay.Example.ORG/", "Pay.Example.ORG"},
        {"https://user:pw@zap.test:443/x", "zap.test:443"},
        {"http://[::1]:9000/", "[::1]:9000"},
        {"http://host:/", "host:"},
        // No scheme, so no host part.
        {"zapdock.example", ""},
        {"localhost:8080", ""},
        {"//zap.test", ""},
        {"", ""},
        // Not a URL: a port that is not a number.
        {"http://zap.test:abc", ""},
        {"1http://zap.test", ""},
        // A scheme without "//" has an opaque part, no host.
        {"mailto:pay@zap.test", ""},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(URLHost(url), want) << url;
}

}  // namespace
}  // namespace larkpost::http
