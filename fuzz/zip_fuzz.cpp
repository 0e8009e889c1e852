// Arbitrary bytes as an archive file: opening, name lookups, stat and reads of every entry must
// give values or errors, never a crash or an out-of-bounds access.
#include "internal/platform/zip/zip.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Copies the input into an anonymous in-memory file and returns its descriptor, or -1 when the
// file cannot be made or filled. A short write continues from `done`; a write of zero counts as
// failure, so the loop cannot spin.
int archiveFd(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("zip_fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

void touch(const dz::zip::File& f) {
  dz::zip::FileInfo fi = f.stat();
  (void)fi;
  char buf[64];
  (void)f.readAt(buf, sizeof buf, 3);
  (void)f.region();
  (void)f.verify();
  (void)f.readAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = archiveFd(data, size);
  if (fd < 0) return 0;
  auto archive = dz::zip::Archive::fromFd(fd, "fuzz.zip");
  if (!archive) return 0;
  const dz::zip::Archive& a = **archive;
  // These lookups run whatever the archive holds: the root, nested paths, one that climbs out with
  // "..", and the empty name.
  for (const char* name : {".", "index.html", "a", "a/b", "docs/handbook/index.html", "../x", ""}) {
    if (auto f = a.openFile(name)) touch(*f);
  }
  // Reading by index below needs no name lookup, so an entry whose name openFile refuses still has
  // its data read.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const dz::zip::Entry& e = a.entries()[i];
    (void)dz::zip::validName(e.name);
    if (auto f = a.openFile(e.name)) touch(*f);
    std::string_view parent = e.name;
    // "a/b/c" looks up "a/b", "/x" looks up the empty name, and a name without a slash has no
    // parent to try.
    if (auto slash = parent.rfind('/'); slash != std::string_view::npos) {
      if (auto f = a.openFile(parent.substr(0, slash))) touch(*f);
    }
    char buf[16];
    (void)a.readAt(i, buf, sizeof buf, 0);
    (void)a.verify(i);
    (void)a.readAll(i);
  }
  return 0;
}
