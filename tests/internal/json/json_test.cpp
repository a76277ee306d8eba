#include "internal/json/json.h"

#include <limits>

#include <gtest/gtest.h>

namespace json = larkpost::json;
using json::Value;

namespace {

struct Inner {
    std::string URL;
    bool Action = false;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("url", &Inner::URL), json::F("action", &Inner::Action));
    }
};

struct Sample {
    std::string Name;
    int64_t Count = 0;
    uint64_t Big = 0;
    bool Flag = false;
    std::vector<std::string> Tags;
    std::map<std::string, int64_t> Prices;
    std::optional<json::Time> Expires;
    json::Time Created;
    std::vector<Inner> Links;
    std::string Note;
    std::optional<std::vector<std::string>> Maybe;  // a list that may be absent (null)
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("name", &Sample::Name), json::F("count", &Sample::Count, json::OmitEmpty),
                               json::F("big", &Sample::Big, json::OmitEmpty), json::F("flag", &Sample::Flag),
                               json::F("tags", &Sample::Tags), json::F("prices", &Sample::Prices, json::OmitEmpty),
                               json::F("expires", &Sample::Expires, json::OmitEmpty),
                               json::F("created", &Sample::Created), json::F("links", &Sample::Links, json::OmitEmpty),
                               json::F("note", &Sample::Note, json::OmitEmpty),
                               json::F("maybe", &Sample::Maybe));
    }
};

struct ToolIn {
    std::vector<std::string> To;
    std::string Subject;
    int64_t Days = 0;
    std::optional<bool> Forward;
    std::optional<std::vector<std::string>> Cc;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("to", &ToolIn::To, json::Required, "recipient addresses"),
                               json::F("cc", &ToolIn::Cc),
                               json::F("subject", &ToolIn::Subject, json::Required),
                               json::F("days", &ToolIn::Days, json::None, "retention"),
                               json::F("forward", &ToolIn::Forward));
    }
};

struct Empty {
    static constexpr auto Fields() { return std::make_tuple(); }
};

}  // namespace

TEST(JsonEncode, DeclaredOrderAndOmitEmpty)
{
    Sample s;
    s.Name = "a";
    s.Prices = {{"90", 2}, {"30", 1}, {"365", 3}};
    EXPECT_EQ(json::Encode(s),
              R"({"name":"a","flag":false,"tags":[],"prices":{"30":1,"365":3,"90":2},"created":"0001-01-01T00:00:00Z",)"
              R"("maybe":null})");
    s.Maybe = std::vector<std::string>{};
    s.Count = -1;
    s.Links = {{"https://x.test/?a=1&b=2", true}};
    EXPECT_EQ(json::Encode(s),
              R"({"name":"a","count":-1,"flag":false,"tags":[],"prices":{"30":1,"365":3,"90":2},)"
              R"("created":"0001-01-01T00:00:00Z","links":[{"url":"https://x.test/?a=1\u0026b=2","action":true}],)"
              R"("maybe":[]})");
}

TEST(JsonEncode, StringRules)
{
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"line\u2028sep\u2029para", R"("line\u2028sep\u2029para")"},
        {std::string("bad\xff\xfe" "byte"), "\"bad\xEF\xBF\xBD\xEF\xBF\xBD" "byte\""},
        {"quote\" back\\ nl\n tab\t", R"("quote\" back\\ nl\n tab\t")"},
        {"\x01", R"("\u0001")"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::Dump(Value(c.in)), c.want) << c.in;
    }
    // Keys follow the same rules.
    Value obj = Value::object();
    obj["a<b"] = 1;
    EXPECT_EQ(json::Dump(obj), R"({"a\u003cb":1})");
}

TEST(JsonEncode, PrettyTwoSpaces)
{
    Value v = Value::object();
    v["messages"] = Value::array();
    v["ok"] = true;
    v["list"] = {"x"};
    EXPECT_EQ(json::Pretty(v), "{\n  \"messages\": [],\n  \"ok\": true,\n  \"list\": [\n    \"x\"\n  ]\n}");
}

TEST(JsonDecode, NamesExactThenCaseInsensitiveUnknownIgnored)
{
    auto s = json::Decode<Sample>(R"({"NAME":"upper","name":"exact","Name":"other","COUNT":7,"unknown":{"x":1},"Tags":["a"]})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Name, "exact");
    EXPECT_EQ(s->Count, 7);
    EXPECT_EQ(s->Tags, std::vector<std::string>{"a"});

    auto u = json::Decode<Sample>(R"({"NaMe":"folded"})");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Name, "folded");
}

TEST(JsonDecode, MissingAndNullLeaveEmpty)
{
    auto s = json::Decode<Sample>(R"({"name":null,"count":null,"tags":null,"expires":null,"links":null})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Name, "");
    EXPECT_EQ(s->Count, 0);
    EXPECT_TRUE(s->Tags.empty());
    EXPECT_FALSE(s->Expires.has_value());
    EXPECT_TRUE(s->Created.IsZero());
}

TEST(JsonDecode, Int64ExactBothWays)
{
    Sample s;
    s.Count = std::numeric_limits<int64_t>::min();
    s.Big = std::numeric_limits<uint64_t>::max();
    auto back = json::Decode<Sample>(json::Encode(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Count, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(back->Big, std::numeric_limits<uint64_t>::max());
    EXPECT_NE(json::Encode(s).find("18446744073709551615"), std::string::npos);
    EXPECT_NE(json::Encode(s).find("-9223372036854775808"), std::string::npos);
}

TEST(JsonDecode, TypeErrorsNameTheMember)
{
    struct Case {
        const char* text;
        const char* fragment;
    };
    const Case cases[] = {
        {R"({"count":"7"})", "\"count\""},
        {R"({"count":1.5})", "\"count\""},
        {R"({"count":9223372036854775808})", "\"count\""},
        {R"({"big":-1})", "\"big\""},
        {R"({"tags":[1]})", "\"tags[0]\""},
        {R"({"links":[{"action":"yes"}]})", "\"links[0].action\""},
        {R"({"created":"yesterday"})", "created"},
        {R"([1,2])", "value"},
        {R"({"name":)", "json: "},
    };
    for (const auto& c : cases) {
        auto s = json::Decode<Sample>(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().kind(), larkpost::base::ErrorKind::Decode) << c.text;
        EXPECT_NE(s.error().message().find(c.fragment), std::string::npos) << c.text << " -> " << s.error().message();
    }
}

TEST(JsonTime, ParseAndFormat)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"2026-12-14T05:46:28Z", "2026-12-14T05:46:28Z"},
        {"2026-12-14T05:46:28.500Z", "2026-12-14T05:46:28.5Z"},
        {"2026-12-14T05:46:28.123456789+02:00", "2026-12-14T05:46:28.123456789+02:00"},
        {"2026-01-01T00:00:00.000000001-05:30", "2026-01-01T00:00:00.000000001-05:30"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"2024-02-29T23:59:59z", "2024-02-29T23:59:59Z"},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        auto t = json::Time::Parse(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(t->Format(), c.out);
    }
    EXPECT_TRUE(json::Time::Parse("0001-01-01T00:00:00Z")->IsZero());
    EXPECT_TRUE(json::Time{}.IsZero());
    EXPECT_EQ(json::Time{}.Format(), "0001-01-01T00:00:00Z");
    // The same instant in two offsets.
    EXPECT_EQ(*json::Time::Parse("2026-12-14T07:00:00+02:00"), *json::Time::Parse("2026-12-14T05:00:00Z"));
    EXPECT_EQ(json::Time::Parse("2026-12-14T07:00:00+02:00")->Unix(), 1797224400);

    for (const char* bad : {"2026-12-14", "2026-12-14T05:46:28", "2026-02-30T00:00:00Z", "2026-12-14T24:00:00Z",
                            "2026-12-14T05:46:28.Z", "2026-12-14T05:46:28+0200", "2026-12-14T05:46:28Zjunk"}) {
        EXPECT_FALSE(json::Time::Parse(bad)) << bad;
    }
}

TEST(JsonSchema, DerivedFromTheDescription)
{
    Value want = Value::parse(R"({
      "type": "object",
      "properties": {
        "to": {"type": ["null", "array"], "items": {"type": "string"}, "description": "recipient addresses"},
        "cc": {"type": ["null", "array"], "items": {"type": "string"}},
        "subject": {"type": "string"},
        "days": {"type": "integer", "description": "retention"},
        "forward": {"type": ["null", "boolean"]}
      },
      "required": ["to", "subject"],
      "additionalProperties": false
    })");
    EXPECT_EQ(json::SchemaOf<ToolIn>(), want);
    EXPECT_EQ(json::Dump(json::SchemaOf<Empty>()), R"({"type":"object","additionalProperties":false})");

    auto in = json::Decode<ToolIn>(R"({"to":null,"subject":"s","forward":false})");
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->To.empty());
    ASSERT_TRUE(in->Forward.has_value());
    EXPECT_FALSE(*in->Forward);
}

TEST(JsonParse, FirstValueOnly)
{
    auto v = json::ParseFirst(R"({"a":1} trailing <html>)");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 1);
    EXPECT_FALSE(json::Parse(R"({"a":1} trailing)"));
    EXPECT_FALSE(json::ParseFirst("<html>"));
}
