// Lossy UTF-8: bytes that are not well-formed UTF-8 become U+FFFD, one per maximal ill-formed
// subpart (the practice Unicode recommends, which Python's decode(..., "replace") follows too).
// Used on request lines and on every text the speech engine hands back.
#pragma once

#include <string>
#include <string_view>

namespace lotisk {

// `bytes` with every ill-formed subpart replaced by U+FFFD (EF BF BD); valid text comes back
// unchanged. Surrogates (ED A0..BF) and overlong forms count as ill-formed.
std::string repairUtf8(std::string_view bytes);

}  // namespace lotisk
