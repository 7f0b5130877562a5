// Go's strconv.Quote, for the %q texts of log lines and error messages: a double-quoted text in
// which '"' and '\' get a backslash, \a \b \f \n \r \t \v stand for their controls, other
// non-printable characters become \xHH, \uHHHH or \UHHHHHHHH, and each byte of invalid UTF-8
// becomes \xHH. Printable Unicode stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace mervane {

std::string goQuote(std::string_view text);

}  // namespace mervane
