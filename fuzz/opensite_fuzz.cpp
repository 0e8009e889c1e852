// Arbitrary bytes as a content archive file: openSite accepts or refuses them, never crashes, and
// an accepted archive keeps every rule of a content archive.
#include "internal/docupdate/update.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// One in-memory file per process, rewritten for each input and opened by its /proc path.
int archiveFile() {
  static const int fd = ::memfd_create("opensite_fuzz", MFD_CLOEXEC);
  return fd;
}

bool rewrite(int fd, const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd, 0) != 0) return false;
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = archiveFile();
  if (fd < 0 || !rewrite(fd, data, size)) return 0;
  auto site = docupdate::openSite("/proc/self/fd/" + std::to_string(fd), docupdate::requiredSiteFiles);
  if (!site) return 0;
  const dz::zip::Archive& a = **site;
  if (a.size() > static_cast<std::size_t>(docupdate::maxEntries)) std::abort();
  for (const dz::zip::Entry& e : a.entries()) {
    if (!docupdate::entryProblem(e.name, e.method, e.mode, e.uncompressedSize).empty()) std::abort();
  }
  for (std::string_view name : docupdate::requiredSiteFiles) {
    auto f = a.openFile(name);
    if (!f || !f->stat().isRegular() || f->stat().size == 0) std::abort();
    (void)f->readAll();
  }
  return 0;
}
