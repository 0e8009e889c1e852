// Lexical handling of slash-separated paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dz::path {

// Shortest equivalent path by purely lexical processing: repeated slashes become one, "." elements
// go, each ".." removes itself and the element before it, ".." at the start of a rooted path is
// dropped, a trailing slash is removed except for the root, and an empty result becomes ".".
std::string clean(std::string_view p);

// Whether clean(p) == p, found without making the cleaned copy.
bool isClean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when every element is empty.
std::string join(std::initializer_list<std::string_view> elems);

bool isAbs(std::string_view p);

// Last element (after the final slash); "." for empty, "/" for all-slash.
std::string_view base(std::string_view p);
// Everything but the last element, cleaned.
std::string dir(std::string_view p);

// Extension: the part from the last "." after the last "/", or "".
std::string_view ext(std::string_view p);

}  // namespace dz::path
