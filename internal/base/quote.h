// Go's strconv.Quote: the one form in which this program shows text that
// came from outside (an id, a tool name, a method) inside its own messages,
// so that control characters, invisible characters and broken UTF-8 are
// seen for what they are.
#pragma once

#include <string>
#include <string_view>

namespace larkpost::base {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space (Unicode data of scripts/gen_print_table.py).
bool IsPrint(char32_t c);

// s in double quotes. Printable characters stay as they are; '"' and '\'
// get a backslash; \a \b \f \n \r \t \v their C escapes; other control
// bytes and every byte that is not part of well-formed UTF-8 become \xNN;
// other characters that are not printable become \uNNNN or \UNNNNNNNN
// (lower-case hex).
std::string GoQuote(std::string_view s);

}  // namespace larkpost::base
