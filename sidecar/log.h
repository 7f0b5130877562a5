// Diagnostics on standard error: each call is one line, written with a single write loop and no
// lock, so lines from different threads never mix. No level and no time stamp. A log text often
// quotes the host's or a file's text (a path, an id, a name, a malformed request); its control
// characters are escaped (escapeControls), so a line break or a terminal escape in such a text
// cannot make up lines of its own. Standard error may be blocking or not (see writeAll).
//
// Each program sets its prefix once at start-up, before any other thread runs (the chat bridge
// uses "[mervane] "); programs that write their own prefixes into the text leave it empty.
#pragma once

#include <string_view>

namespace sidecar {

// Sets the text put in front of every line. Call once, first thing in main; the text must live
// until the process ends (a string literal).
void setLogPrefix(const char* prefix);

// Writes prefix + text, its control characters escaped, + "\n" to fd 2.
void logErr(std::string_view text);

// printf-style logErr; an error is passed as %s with its text.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text exactly as given to fd 2 (no prefix, no line end, nothing escaped): a caller that
// quotes a host's text in it escapes that text itself.
void writeStderr(std::string_view text);

}  // namespace sidecar
