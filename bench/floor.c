/* The floor of the start-up benchmark: the least a stdio MCP server can do.
 * It answers the initialize and tools/list lines with fixed texts, the very
 * bytes larkpost-mcp answers (bench/startup.mjs captures them and passes
 * them in floor_answers.h), and parses nothing else: no JSON, no catalogue,
 * no key. It exits 0 at the end of its input. Built by bench/startup.mjs:
 *   cc -O2 -I DIR -o floor bench/floor.c    (DIR holds floor_answers.h) */
#include <string.h>
#include <unistd.h>

#include "floor_answers.h" /* static const char kInitialize[], kToolsList[] */

static int write_all(const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static char buf[1 << 16];

int main(void)
{
    size_t len = 0;
    for (;;) {
        ssize_t r = read(0, buf + len, sizeof buf - len);
        if (r <= 0) return r == 0 ? 0 : 1;
        len += (size_t)r;
        char* start = buf;
        char* nl;
        while ((nl = memchr(start, '\n', (size_t)(buf + len - start))) != NULL) {
            *nl = '\0';
            /* Only these two requests reach it; notifications get no answer. */
            if (strstr(start, "\"method\":\"initialize\"") != NULL) {
                if (write_all(kInitialize, sizeof kInitialize - 1) != 0) return 1;
            } else if (strstr(start, "\"method\":\"tools/list\"") != NULL) {
                if (write_all(kToolsList, sizeof kToolsList - 1) != 0) return 1;
            }
            start = nl + 1;
        }
        len = (size_t)(buf + len - start);
        memmove(buf, start, len);
        if (len == sizeof buf) return 1; /* a line longer than any it expects */
    }
}
