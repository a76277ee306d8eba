#include "internal/mcp/line_reader.h"

#include <algorithm>

namespace larkpost::mcp::detail {

void LineReader::Feed(std::string_view chunk, const LineSink& sink)
{
    bool go_on = true;
    while (!chunk.empty() && go_on) {
        size_t nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        if (!m_skipping) {
            if (m_line.size() + part.size() > m_cap) {
                m_skipping = true;
                std::vector<char>().swap(m_line);
            } else {
                if (size_t need = m_line.size() + part.size(); need > m_line.capacity()) {
                    // Past one read, room for the longest line at once:
                    // growing by copies would hold up to one and a half
                    // times the cap, while pages never written cost nothing.
                    m_line.reserve(std::min(m_cap, need <= kReadChunk ? std::max(need, 2 * m_line.capacity()) : m_cap));
                }
                m_line.insert(m_line.end(), part.begin(), part.end());
            }
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        endLine(sink, go_on);
    }
}

void LineReader::Finish(const LineSink& sink)
{
    bool go_on = true;
    if (m_skipping || !m_line.empty()) endLine(sink, go_on);
}

void LineReader::endLine(const LineSink& sink, bool& go_on)
{
    if (m_skipping) {
        m_skipping = false;
        go_on = sink(Line{{}, /*too_long=*/true});
    } else {
        go_on = sink(Line{{m_line.data(), m_line.size()}});
    }
    if (m_line.capacity() > kReadChunk) {
        std::vector<char>().swap(m_line);
    } else {
        m_line.clear();
    }
}

}  // namespace larkpost::mcp::detail
