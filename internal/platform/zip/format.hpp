// Record signatures, fixed record lengths and extra-field tags of the zip format, shared by the
// reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dz::zip::format {

inline constexpr std::uint32_t sigLocal = 0x04034b50;
inline constexpr std::uint32_t sigCentral = 0x02014b50;
inline constexpr std::uint32_t sigEnd = 0x06054b50;
inline constexpr std::uint32_t sigEnd64 = 0x06064b50;
inline constexpr std::uint32_t sigLocator64 = 0x07064b50;

inline constexpr std::size_t localLen = 30;
inline constexpr std::size_t centralLen = 46;
inline constexpr std::size_t endLen = 22;
inline constexpr std::size_t locator64Len = 20;
inline constexpr std::size_t end64Len = 56;

inline constexpr std::uint16_t extraZip64 = 0x0001;
inline constexpr std::uint16_t extraTimestamp = 0x5455;

}  // namespace dz::zip::format
