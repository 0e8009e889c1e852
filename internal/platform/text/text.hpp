// Text forms that users read: quoted strings and durations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace dz::text {

// Double-quoted, with backslash escapes for the quote, the backslash, control and non-printable
// characters (\a \b \f \n \r \t \v, \xNN for invalid UTF-8 bytes and other bytes below 0x20 and 0x7f,
// \uNNNN / \UNNNNNNNN for non-printable code points); printable Unicode stays as it is.
std::string quote(std::string_view s);

// "0s", "850ns", "1.5µs", "1.52ms", "2.003s", "1m0s", "1h2m3.5s": no trailing zeros.
std::string formatDuration(std::chrono::nanoseconds d);

// True when every byte sequence is valid UTF-8.
bool validUtf8(std::string_view s);

}  // namespace dz::text
