// The process-wide logger: standard error, a local "YYYY/MM/DD HH:MM:SS " prefix, one write per line.
#pragma once

#include <initializer_list>
#include <string_view>

namespace dz::log {

// Writes prefix + message + "\n" as one whole line, whatever its length and whatever the descriptor
// is: lines of concurrent callers never interleave.
void line(std::string_view message);

// As line(message) for the message made of `parts`, one after another; they are not copied first.
void line(std::initializer_list<std::string_view> parts);

// Logs the message, then ends the process at once with status 1 (no clean-up).
[[noreturn]] void fatal(std::string_view message);

// Redirects the logger to another descriptor (tests); returns the previous one.
int setOutput(int fd);

}  // namespace dz::log
