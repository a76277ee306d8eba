// The proofs' own writer and reader (state.cpp), shared by the wallet file
// and the files of stored proofs: a map of proof key to proofs, in the one
// shape this program writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cashu/records.h"

namespace larkpost::cashu::wallet::detail {

// The map as the wallet file's "proofs" member is written, or nullopt when
// a string needs escapes (the generic JSON layer then writes it).
std::optional<std::string> ProofsText(const std::map<std::string, std::vector<Proof>>& proofs);

// A whole text that is exactly such a map (whitespace around it allowed);
// false at anything else, which the generic layer then judges.
bool ReadProofsText(std::string_view text, std::map<std::string, std::vector<Proof>>& out);

}  // namespace larkpost::cashu::wallet::detail
