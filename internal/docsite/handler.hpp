// The site handler: clean URLs resolved to the files of a site, with the single-page fallback to
// the entry file, over a small view of where the files are: a directory or an opened content
// archive.
#pragma once

#include "internal/platform/base/error.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/mime/mime.hpp"
#include "internal/platform/zip/zip.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace docsite {

// What a view has under a name.
struct Lookup {
  enum Kind {
    none,    // no file by that name: the handler tries the next name
    file,    // a file to serve: `size` bytes from `offset` of `fd`; fd -1 until FileView::open
    failed,  // a file is there but cannot be served: the reply is the file server's error
  } kind = none;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  dz::fs::Time modTime{};
  dz::fs::File owner;  // holds fd when it was opened for this request alone
  dz::Error error;     // for failed
  // For none, from a view over a file system: the name does not exist (ENOENT), or an element
  // before its last is no directory (ENOTDIR); see Candidates::absent.
  int absence = 0;
};

// Where the files of a site are.
class FileView {
 public:
  virtual ~FileView() = default;
  // How the handler expects a candidate to turn out: `likelyFile`, a file whose bytes the reply
  // sends (a clean URL's name.html or name/index.html, when its literal name said so), or
  // `metadata` for every other name, as likely to miss.
  enum class Expect { metadata, likelyFile };
  // The file under a candidate name (relative, clean, no NUL byte); `name.data()` is NUL-terminated.
  // A file may be found unopened (fd -1), its size and modTime read from its metadata; `expect`
  // lets a view choose the cheaper way to look.
  virtual Lookup find(std::string_view name, Expect expect = Expect::metadata) const = 0;
  // Opens a file that find left unopened: the file opened (its size and modTime as open says),
  // failed, or none when it has gone meanwhile.
  virtual Lookup open(std::string_view /*name*/, Lookup found) const { return found; }
  // Whether a file that find left unopened can be opened now: an answer from its metadata alone
  // must not hide the error that opening it would give.
  virtual bool openable(std::string_view /*name*/) const { return true; }
  // The entry file; none means the reply stays empty (the server's empty 200).
  virtual Lookup entry() const = 0;
  // The entry's name, for its type and cache policy.
  virtual std::string_view entryName() const = 0;
  // Whether replies follow the file server's path rules: 400 "invalid URL path" for a request path
  // with a ".." element and a 301 to "./" for one ending in "/index.html", before any error reply.
  virtual bool fileServerRules() const = 0;
};

// The site's directory, opened once: candidates are looked up relative to its descriptor, afresh
// for every request (a name expected to be a file to send is opened and fstat'ed at once; any other
// is stat'ed first and opened only when its bytes are sent, never for a 304 reply). A candidate that does not exist or is a directory is passed over; one that exists but
// cannot be opened, or is neither a regular file nor a directory, gets the file server's error
// reply (403, 404 or 500), as does the entry file whatever it is. `siteDir` is absolute and cleaned;
// the entry file is siteDir joined with index. Errors: "open DIR: reason".
dz::Result<std::shared_ptr<const FileView>> openDirectoryView(const std::string& siteDir, const std::string& index);

// An opened content archive as the site's files.
using View = std::shared_ptr<const dz::zip::Archive>;

// The archive's files: a name that cannot be opened, is a directory, or whose bytes cannot be read
// in full or fail their checksum is passed over, the entry file too. `entryName` is a name inside
// the archive used unchanged. There are no redirects and no ".." refusal of the raw path: a request
// path is served by its cleaned name.
std::shared_ptr<const FileView> archiveView(View archive, std::string entryName);

// The handler over `view`: a request path that cleans to a name with ".." gets 400 "invalid path";
// otherwise the first candidate the view has is served (see Candidates), else the entry file, with
// the cache policy of the file served. Content types come from `types`.
dz::http::Handler siteHandler(std::shared_ptr<const FileView> view, std::shared_ptr<const dz::mime::TypeTable> types);

// siteHandler over archiveView(view, entryName).
dz::http::Handler Handler(View view, std::string entryName, std::shared_ptr<const dz::mime::TypeTable> types);

}  // namespace docsite
