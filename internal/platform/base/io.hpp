// The read and write loops every file and pipe user needs: short transfers and EINTR retried.
#pragma once

#include "internal/platform/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dz {

// Writes every byte of `data` to `fd`. A failure reads "write PATH: reason" ("write: reason"
// without a path) and carries the errno.
Result<void> writeAll(int fd, std::string_view data, std::string_view path = {});

// Reads `n` bytes at `offset`, or fewer when the file ends first; how many were read. A failure
// reads "read PATH: reason" ("read: reason" without a path).
Result<std::size_t> preadFull(int fd, char* buf, std::size_t n, std::uint64_t offset, std::string_view path = {});

}  // namespace dz
