// Keyset identifiers (NUT-02, version 01) and reading the mint's points.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/cashu/crypto.h"
#include "client/cashu/records.h"
#include "internal/base/error.h"

namespace larkpost::cashu {

// "01" + hex SHA-256 of "amount:key,..." (sorted by amount as unsigned
// numbers, keys lower-cased) + "|unit:" + unit, then "|input_fee_ppk:" when
// the fee is not 0 and "|final_expiry:" when the expiry is present and not 0.
// A map key that is not a decimal number counts as 0; one beyond 64 bits as
// the largest 64-bit number.
std::string KeysetIDv2(const std::map<std::string, std::string>& keys, std::string_view unit,
                       uint64_t input_fee_ppk, std::optional<int64_t> final_expiry);

// Recomputes a version-01 identifier from the keyset's keys, unit, expiry and
// the fee of the keyset listing, and refuses a keyset whose "id" differs in
// any byte. Identifiers of other versions pass unchecked.
[[nodiscard]] base::Status VerifyKeysetID(const KeysetKeys& keyset, uint64_t input_fee_ppk);

// A point from SEC 1 hex (either case). Passes on the hex-decoding error or
// the SEC 1 parsing error unchanged.
[[nodiscard]] base::Result<Point> parsePub(std::string_view hex);

// The NUT-07 "Y" of a secret: HashToCurve of the secret's text, compressed,
// lower-case hex.
[[nodiscard]] base::Result<std::string> Y(std::string_view secret);

}  // namespace larkpost::cashu
