// Media types: a built-in table extended by the system's type files, and content sniffing.
#pragma once

#include <string>
#include <string_view>

namespace dz::mime {

// The type for an extension such as ".js" (compared without regard to case), or "" when unknown.
// Built-in entries may be extended or replaced by /etc/mime.types (and the Apache type files);
// text/* types from those files get "; charset=utf-8" when they carry no charset.
std::string typeByExtension(std::string_view ext);

// The WHATWG MIME Sniffing algorithm over the first 512 bytes of `data`; always returns a type,
// "application/octet-stream" when nothing matches.
std::string sniff(std::string_view data);

}  // namespace dz::mime
