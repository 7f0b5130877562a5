// Text shaping for the transcriber's results and log lines: the engine's segment texts cleaned of
// special tokens and surrounding white space, and the file name an audio path is logged under.
// Pure functions on UTF-8 text; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lotisk {

// Removes every "<|...|>" token (no "|" inside), scanning left to right once: text that a removal
// brings together is not scanned again ("<<|x|>|y|>" gives "<|y|>"). Then trims Unicode white space
// and line breaks from both ends. `text` must be valid UTF-8; an empty result means the segment is
// dropped.
std::string cleanSegmentText(std::string_view text);

// Trims Unicode white space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) from both ends of valid UTF-8 text.
std::string_view trimUnicodeSpace(std::string_view text);

// The last component of `path` read as a file path, trailing "/" ignored: "a/b/c.wav" and
// "dir/c.wav/" give "c.wav", "/" gives "/", "" gives "". Used only in log lines.
std::string logFileName(std::string_view path);

}  // namespace lotisk
