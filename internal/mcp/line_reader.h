// Cutting the input stream into message lines, with a cap on their length.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace larkpost::mcp::detail {

// What the reader hands on: a whole line (its line feed removed), or word
// that a line passed the cap (its bytes already dropped).
struct Line {
    std::string_view text;
    bool too_long = false;
};

// Returns false to stop: the rest of the chunk is not looked at.
using LineSink = std::function<bool(const Line&)>;

class LineReader {
public:
    // Reads of this size keep the memory held for a line near its length.
    static constexpr std::size_t kReadChunk = 64 * 1024;

    explicit LineReader(std::size_t cap) : m_cap{cap} {}

    // Takes the next bytes of input; calls sink for every line they end.
    // A line longer than the cap is skipped as it streams past, never held
    // whole, and reported once when its line feed comes.
    void Feed(std::string_view chunk, const LineSink& sink);

    // The input ended: the last line may lack its line feed.
    void Finish(const LineSink& sink);

private:
    void endLine(const LineSink& sink, bool& go_on);

    std::size_t m_cap;
    std::vector<char> m_line;  // a vector, because it reserves exactly what it is asked
    bool m_skipping = false;   // inside a line that passed the cap
};

}  // namespace larkpost::mcp::detail
