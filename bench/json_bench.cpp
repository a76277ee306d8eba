// Reading service answers: json::Parse (the scan for lone surrogate escapes
// and ill-formed UTF-8, then nlohmann's parser under a nesting bound) against
// nlohmann's own parse of the same valid text, which does neither. The ratio
// is the cost of reading leniently and safely when nothing needs repair.
// bench/json.mjs runs it with interleaved repetitions and reports the ranges.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/json/json.h"

namespace {

using larkpost::json::Value;

// A page of 500 messages as the service lists them: ASCII with some
// multi-byte text and escapes, about 300 kB.
const std::string& Page()
{
    static const std::string page = [] {
        std::string s = "{\"messages\":[";
        for (int i = 0; i < 500; ++i) {
            if (i) s += ',';
            s += "{\"id\":\"m" + std::to_string(1000000000 + i) +
                 "\",\"to\":\"agent@larkpost.test\",\"mail_from\":\"bounce@site.example\",\"from\":\"Caf\xC3\xA9 "
                 "Site \\u003cno-reply@site.example\\u003e\",\"subject\":\"Your code \xE2\x80\x94 " +
                 std::to_string(100000 + i) +
                 " \xF0\x9F\x94\x91\",\"received_at\":\"2026-12-14T05:46:28Z\",\"auth\":{\"spf\":\"pass\",\"dkim\":["
                 "\"pass\"],\"aligned\":true},\"codes\":[\"" +
                 std::to_string(100000 + i) +
                 "\"],\"warnings\":[],\"links\":[{\"url\":\"https://site.example/verify?t=abc\\u0026u=" +
                 std::to_string(i) + "\",\"action\":true}],\"text\":\"Hello,\\n\\nyour code is " +
                 std::to_string(100000 + i) + ".\\n\",\"size\":" + std::to_string(4000 + i) + "}";
        }
        return s + "]}";
    }();
    return page;
}

void BM_ParseOurs(benchmark::State& state)
{
    const std::string& text = Page();
    // A figure only counts if both parsers read the same value.
    if (auto v = larkpost::json::Parse(text); !v || *v != Value::parse(text)) {
        state.SkipWithError("json::Parse and nlohmann read the page differently");
        return;
    }
    for (auto _ : state) {
        auto v = larkpost::json::Parse(text);
        if (!v) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseNlohmann(benchmark::State& state)
{
    const std::string& text = Page();
    for (auto _ : state) {
        auto v = Value::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The scan alone, on the same valid text.
void BM_RepairScan(benchmark::State& state)
{
    const std::string& text = Page();
    for (auto _ : state) {
        auto r = larkpost::json::RepairText(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ParseOurs);
BENCHMARK(BM_ParseNlohmann);
BENCHMARK(BM_RepairScan);
BENCHMARK_MAIN();
