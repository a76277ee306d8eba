/*
 * Checks the JSON layer from both ends: C++ structs are written to text and read back, and raw
 * text is parsed, repaired or refused. Each struct here carries a Fields() table that pairs JSON
 * names with member pointers, and the encoder, the decoder and the schema builder are all driven
 * by that table. The parsing tests work on Value trees instead, feeding damaged text, deep nesting
 * and repeated keys. Failures come back as results with a Decode kind and a message, so the tests
 * look at both. The tests share no changing state and can run in any order.
 */
#include "internal/json/json.h"

#include <limits>

#include <gtest/gtest.h>

namespace json = larkpost::json;
using json::Value;

namespace {

// Serves as the element type of Sample::Links, so that error paths and partial decoding are
// exercised one level below the top, as in "links[0].action".
struct Inner {
    std::string URL;
    bool Action = false;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("url", &Inner::URL), json::F("action", &Inner::Action));
    }
};

// Has a member for each kind of value the codec is tested on. Encoded output follows the order of
// the Fields() table, so moving an entry there changes the exact strings expected below.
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
        // The flags matter as much as the names: "tags", "flag" and "maybe" lack OmitEmpty and so
        // appear even when empty, false or null, while "count" or "links" vanish at zero or when
        // empty.
        return std::make_tuple(json::F("name", &Sample::Name), json::F("count", &Sample::Count, json::OmitEmpty),
                               json::F("big", &Sample::Big, json::OmitEmpty), json::F("flag", &Sample::Flag),
                               json::F("tags", &Sample::Tags), json::F("prices", &Sample::Prices, json::OmitEmpty),
                               json::F("expires", &Sample::Expires, json::OmitEmpty),
                               json::F("created", &Sample::Created), json::F("links", &Sample::Links, json::OmitEmpty),
                               json::F("note", &Sample::Note, json::OmitEmpty),
                               json::F("maybe", &Sample::Maybe));
    }
};

// Exists for the schema test: it mixes required and optional members, with and without description
// text, and puts a plain list beside an optional one.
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

// The edge case of a table with no entries, for which the schema has neither "properties" nor
// "required".
struct Empty {
    static constexpr auto Fields() { return std::make_tuple(); }
};

}  // namespace

TEST(JsonEncode, DeclaredOrderAndOmitEmpty)
{
    Sample s;
    s.Name = "a";
    // Inserted out of order on purpose. The map sorts its keys as strings, so "365" comes before
    // "90" because '3' is less than '9', and the output is the same on each run.
    s.Prices = {{"90", 2}, {"30", 1}, {"365", 3}};
    EXPECT_EQ(json::Encode(s),
              R"({"name":"a","flag":false,"tags":[],"prices":{"30":1,"365":3,"90":2},"created":"0001-01-01T00:00:00Z",)"
              R"("maybe":null})");
    // An optional list that is present but empty must be written as [], distinct from the null
    // written above while it was absent.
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
    // The characters <, > and & and the separators U+2028 and U+2029 are escaped, while an
    // apostrophe and valid UTF-8 pass unchanged. An invalid byte becomes U+FFFD, one for each: FF
    // FE gives two. The literals are split before "byte" because 'b' is a hex digit and would
    // otherwise be taken into the \x escape.
    const Case cases[] = {
        {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"line\u2028sep\u2029para", R"("line\u2028sep\u2029para")"},
        {std::string("bad\xff\xfe"
                     "byte"),
         "\"bad\xEF\xBF\xBD\xEF\xBF\xBD"
         "byte\""},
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
    // Members are expected in the order they were added, not sorted, and an empty array stays on
    // one line as [] instead of opening an indented block.
    Value v = Value::object();
    v["messages"] = Value::array();
    v["ok"] = true;
    v["list"] = {"x"};
    EXPECT_EQ(json::Pretty(v), "{\n  \"messages\": [],\n  \"ok\": true,\n  \"list\": [\n    \"x\"\n  ]\n}");
}

TEST(JsonDecode, NamesExactThenCaseInsensitiveUnknownIgnored)
{
    // The exact "name" stands between two spellings that differ in case, so neither "first one
    // wins" nor "last one wins" would give "exact". COUNT and Tags have no exact rival and match
    // without regard to case.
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
    // A null counts as a member that was not given, even for a string or an integer, which have no
    // null of their own. "created" is left out altogether and must also end at its zero value.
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
    // The extremes of both integer types. A double holds 53 bits of precision, so a detour through
    // one would round 18446744073709551615 to 18446744073709551616.
    s.Count = std::numeric_limits<int64_t>::min();
    s.Big = std::numeric_limits<uint64_t>::max();
    auto back = json::Decode<Sample>(json::Encode(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Count, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(back->Big, std::numeric_limits<uint64_t>::max());
    // The round trip shows just that writer and reader agree; looking for the digits shows that
    // the text itself is exact.
    EXPECT_NE(json::Encode(s).find("18446744073709551615"), std::string::npos);
    EXPECT_NE(json::Encode(s).find("-9223372036854775808"), std::string::npos);
}

TEST(JsonDecode, TypeErrorsNameTheMember)
{
    struct Case {
        const char* text;
        const char* fragment;
    };
    // Integers must be JSON integers within range: "7", 1.5 and 9223372036854775808, one past the
    // int64 maximum, all fail, as does -1 for an unsigned member. The message gives the path with
    // list indexes, and calls the top level "value". The last case is broken syntax, so no member
    // is named.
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
    // The fraction loses its trailing zeros, so .500 comes back as .5, and the written offset is
    // kept instead of being turned into UTC. A lowercase z is accepted but printed as Z. The 1969
    // case lies before the Unix epoch, where seconds are negative.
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
    // 07:00 at +02:00 is 05:00 UTC. Midnight UTC of that day is 1797206400, and five hours add
    // 18000, which gives 1797224400.
    EXPECT_EQ(json::Time::Parse("2026-12-14T07:00:00+02:00")->Unix(), 1797224400);

    // In turn: no time, no offset, a day February lacks, hour 24, a point without digits, an
    // offset without its colon, and text after the end.
    for (const char* bad : {"2026-12-14", "2026-12-14T05:46:28", "2026-02-30T00:00:00Z", "2026-12-14T24:00:00Z",
                            "2026-12-14T05:46:28.Z", "2026-12-14T05:46:28+0200", "2026-12-14T05:46:28Zjunk"}) {
        EXPECT_FALSE(json::Time::Parse(bad)) << bad;
    }
}

TEST(JsonSchema, DerivedFromTheDescription)
{
    // A plain list admits null just as an optional one does, so "to" and "cc" differ in type by
    // nothing. Being listed in "required" comes from the Required flag, not from the C++ type.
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

    // Required shapes the schema and does not make the decoder refuse null: "to" is simply read as
    // an empty list. A given false stays distinct from an absent "forward", which is why that
    // member is an optional.
    auto in = json::Decode<ToolIn>(R"({"to":null,"subject":"s","forward":false})");
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->To.empty());
    ASSERT_TRUE(in->Forward.has_value());
    EXPECT_FALSE(*in->Forward);
}

TEST(JsonParse, FirstValueOnly)
{
    // Parse demands that the text end after the value, while ParseFirst stops there and ignores
    // the rest. It still needs a value at the start, so a bare HTML page fails.
    auto v = json::ParseFirst(R"({"a":1} trailing <html>)");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 1);
    EXPECT_FALSE(json::Parse(R"({"a":1} trailing)"));
    EXPECT_FALSE(json::ParseFirst("<html>"));
}

namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

// Repeats open and close depth times around inner: Nested(2, "[", "]", "1") gives [[1]]. It loops
// instead of recursing, so a depth of 100000 costs no stack here.
std::string Nested(int depth, const std::string& open, const std::string& close, const std::string& inner = "")
{
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += inner;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
}

}  // namespace

TEST(JsonParse, LoneSurrogatesAndBadBytesReadAsReplacement)
{
    const std::string R = kFFFD;
    struct Case {
        std::string body;  // between the quotes of a JSON string
        std::string want;
    };
    const Case cases[] = {
        {R"(a\udc00b)", "a" + R + "b"},
        {R"(\ud800)", R},
        {R"(\uD800x)", R + "x"},
        {R"(\ud800\ud800\udc00)", R + "\xF0\x90\x80\x80"},
        {R"(\udc00\ud800)", R + R},
        {R"(\ud83d\u0041)", R + "A"},
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        // An escaped backslash, then plain letters: nothing to replace.
        {R"(\\udc00)", "\\udc00"},
        {R"(\\\udc00)", "\\" + R},
        {"\xff", R},
        {"x\xfe\xffy", "x" + R + R + "y"},
        {"\xC0\xAF", R + R},                  // overlong "/"
        {"\xE0\x80\xAF", R + R + R},          // overlong, three bytes
        {"\xED\xA0\x80", R + R + R},          // an encoded surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82", R},                      // truncated: one maximal subpart
        {"\xF0\x9F\x98x", R + "x"},
        {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        // Unicode's own example of maximal subparts.
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"caf\xC3\xA9 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Puts the same body in a member value and in a nested array, and a bad byte in a key, so
        // repair is checked in each of these places.
        const std::string doc = "{\"s\":\"" + c.body + "\",\"k\xff\":[\"" + c.body + "\"],\"n\":-9223372036854775808}";
        auto v = json::Parse(doc);
        ASSERT_TRUE(v) << c.body << ": " << v.error().message();
        EXPECT_EQ((*v)["s"], c.want) << c.body;
        EXPECT_EQ((*v)["k" + R][0], c.want) << c.body;
        // Numbers beside a repaired string stay exact.
        EXPECT_EQ((*v)["n"].get<int64_t>(), std::numeric_limits<int64_t>::min());
        auto first = json::ParseFirst(doc + " trailing");
        ASSERT_TRUE(first) << c.body;
        EXPECT_EQ((*first)["s"], c.want) << c.body;
    }
    // A bad byte at every offset within and across the words the fast scan
    // skips, and at the very end of the text.
    for (size_t pad = 0; pad < 20; ++pad) {
        // The tail is 0 to 2 letters long, so the bad byte is sometimes the last one before the
        // quote. For pad 4 the body is xxxx, FF, y.
        const std::string body = std::string(pad, 'x') + "\xff" + std::string(pad % 3, 'y');
        auto v = json::Parse("\"" + body + "\"");
        ASSERT_TRUE(v) << pad;
        EXPECT_EQ(*v, std::string(pad, 'x') + R + std::string(pad % 3, 'y')) << pad;
        // RepairText takes any bytes, quoted or not. The added C3 starts a two-byte sequence that
        // the end of the text cuts off, so it becomes a replacement mark as well.
        EXPECT_EQ(json::RepairText(body + "\xC3"), std::string(pad, 'x') + R + std::string(pad % 3, 'y') + R);
    }
}

TEST(JsonParse, RepairLeavesValidTextAloneAndErrorsErrors)
{
    for (const char* valid : {"", R"({"a":"plain ascii, long enough to span words"})", R"("\ud83d\ude00 \u00e9")",
                              "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", R"("\\ud800 \" \/")", R"("\udbff\udfff")"}) {
        EXPECT_EQ(json::RepairText(valid), std::nullopt) << valid;
    }
    // Outside strings a replaced byte or escape is still a syntax error.
    for (const char* bad : {"[1]\xff", "\xff[1]", R"([\udc00])", "{\"a\":1\xC0}", R"("\u12g4")", "\"\\\xff\""}) {
        auto v = json::Parse(bad);
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error().kind(), larkpost::base::ErrorKind::Decode);
    }
}

TEST(JsonParse, NestingIsBounded)
{
    struct Case {
        std::string text;
        bool ok;
    };
    const int max = json::kMaxDepth;
    // Arrays and objects count towards one shared limit, and scalars add nothing. So max - 1
    // objects around [1] reach exactly max, while max objects around {} are one too deep. The "[{"
    // cases open two levels per round, so max / 2 + 1 rounds exceed the limit whether max is even
    // or odd.
    const Case cases[] = {
        {Nested(max, "[", "]"), true},
        {Nested(max - 1, "{\"a\":", "}", "[1]"), true},
        {Nested(max / 2, "[{\"k\":", "}]", "1"), true},
        // Brackets inside strings are text, not nesting.
        {"[\"" + std::string(100000, '[') + "\"]", true},
        {Nested(max + 1, "[", "]"), false},
        {Nested(max, "{\"a\":", "}", "{}"), false},
        {Nested(max / 2 + 1, "[{\"k\":", "}]", "1"), false},
        {Nested(100000, "[", "]"), false},
        {Nested(100000, "{\"a\":", "}", "1"), false},
        {std::string(100000, '['), false},  // never closed
    };
    for (const auto& c : cases) {
        for (bool first : {false, true}) {
            auto v = first ? json::ParseFirst(c.text) : json::Parse(c.text);
            ASSERT_EQ(v.has_value(), c.ok) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
            if (!c.ok) {
                EXPECT_EQ(v.error().kind(), larkpost::base::ErrorKind::Decode);
                // The text of brackets that are never closed is the one ending in '['; for it just
                // the error kind is checked, not the wording.
                if (c.text.back() != '[') {
                    EXPECT_NE(v.error().message().find("nesting deeper than " + std::to_string(max)), std::string::npos)
                        << v.error().message();
                }
                continue;
            }
            // What walks an accepted value recursively does not run out of
            // stack: printing, copying, comparing.
            Value copy = *v;
            EXPECT_EQ(copy, *v);
            EXPECT_EQ(json::Parse(json::Dump(copy)).value_or(Value()), *v);
            EXPECT_FALSE(json::Pretty(copy).empty());
        }
    }
}

// Objects are built as nlohmann's own parse builds them, also past the
// members it searches in order and with keys given twice: first place, last
// value. Its own parse is the reference.
TEST(JsonParse, ObjectsAsTheLibraryBuildsThem)
{
    // members(2) gives {"k0":0,"k1":1}. The extra text goes in before the closing brace and brings
    // its own leading comma, so it needs n to be at least 1.
    const auto members = [](int n, const std::string& extra = "") {
        std::string t = "{";
        for (int i = 0; i < n; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        return t + extra + "}";
    };
    // By the rule above, {"a":1,"b":2,"a":3} must read as {"a":3,"b":2}. Sizes 16 and 17 sit on
    // either side of the switch in how keys are looked up, so they need to move if that threshold
    // does.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", "{}"},
        {"a key twice", R"({"a":1,"b":2,"a":3})"},
        {"a key three times, nested", R"({"o":{"x":1,"x":[2],"y":0,"x":{"z":3}},"o":{"w":4}})"},
        {"at the edge of the ordered search", members(16, R"(,"k3":"again")")},
        {"past it", members(17, R"(,"k0":"again","k16":null)")},
        {"many, repeats early and late", members(300, R"(,"k1":[1],"k299":{"a":"b"},"k1":"last")")},
        {"objects in an array, each its own", "[" + members(40) + "," + members(20, R"(,"k5":5)") + ",{}]"},
        {"keys alike but for case", members(20, R"(,"K1":"upper")")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto got = json::Parse(text);
        ASSERT_TRUE(got) << got.error().message();
        const Value want = Value::parse(text);
        EXPECT_EQ(*got, want);
        // Comparing the printed text as well pins the order of the members, at every level.
        EXPECT_EQ(json::Dump(*got), json::Dump(want));
    }
}

TEST(JsonDecode, PartialDecodeKeepsWhatIsReadable)
{
    auto strict = json::Decode<Sample>(R"({"name":"n","count":"7"})");
    ASSERT_FALSE(strict);

    Sample s;
    // Set beforehand and absent from the text, to show that decoding into an existing object
    // leaves unmentioned members as they were.
    s.Note = "kept";
    // Errors do not stop the reading: "expires" comes after all the bad members and is still
    // filled. The status is a failure all the same, and its message names "count", the first bad
    // member, so a caller has to look at both status and object.
    auto st = json::DecodePartialInto(
        R"({"name":"n","count":"7","big":5,"tags":["a",2,"c"],"prices":{"30":1,"90":"x"},"flag":"yes",)"
        R"("created":"not a time","links":[{"url":"u","action":"no"},"junk",{"url":"w"}],"expires":"2026-12-14T05:46:28Z"})",
        s);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("\"count\""), std::string::npos) << st.error().message();
    EXPECT_EQ(s.Name, "n");
    EXPECT_EQ(s.Count, 0);
    EXPECT_EQ(s.Big, 5u);
    EXPECT_FALSE(s.Flag);
    // An unreadable element keeps its place with an empty value instead of being dropped, so later
    // elements do not shift. In the same way "90" stays in the map as 0, and "junk" leaves an
    // empty link between the two good ones.
    EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(s.Prices, (std::map<std::string, int64_t>{{"30", 1}, {"90", 0}}));
    EXPECT_TRUE(s.Created.IsZero());
    ASSERT_EQ(s.Links.size(), 3u);
    EXPECT_EQ(s.Links[0].URL, "u");
    EXPECT_FALSE(s.Links[0].Action);
    EXPECT_EQ(s.Links[1].URL, "");
    EXPECT_EQ(s.Links[2].URL, "w");
    ASSERT_TRUE(s.Expires.has_value());
    EXPECT_EQ(s.Expires->Format(), "2026-12-14T05:46:28Z");
    EXPECT_EQ(s.Note, "kept");

    // Nothing to step over: success. Not an object, or not JSON: an error and
    // nothing read.
    Sample ok;
    EXPECT_TRUE(json::DecodePartialInto(R"({"name":"fine"})", ok));
    EXPECT_EQ(ok.Name, "fine");
    for (const char* bad : {"[1]", "\"s\"", "{\"name\":"}) {
        Sample none;
        EXPECT_FALSE(json::DecodePartialInto(bad, none)) << bad;
        EXPECT_EQ(none.Name, "");
    }
}
