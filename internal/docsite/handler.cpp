#include "internal/docsite/handler.hpp"

#include "internal/docsite/site_rules.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/serve/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace docsite {

namespace {

Lookup failed(dz::Error e) {
  Lookup l;
  l.kind = Lookup::failed;
  l.error = std::move(e);
  return l;
}

// Whether open's errno says that the name is not there (or no longer).
bool surelyAbsent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG; }

class DirectoryView final : public FileView {
 public:
  DirectoryView(dz::fs::File root, std::string entryPath) : root_(std::move(root)), entryPath_(std::move(entryPath)) {}

  Lookup find(std::string_view name, Expect expect) const override {
    if (name.find('\0') != std::string_view::npos) return {};
    if (expect == Expect::likelyFile) {
      // Opened at once: a hit costs openat and fstat, no stat before them. A miss costs the one
      // failed openat; an error that does not say the name is absent (a directory on the way that
      // may not be searched, a file that may not be read) is told apart by the stat below.
      const int fd = ::openat(root_.fd(), name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) return opened(dz::fs::File(fd), true);
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        Lookup miss;
        miss.absence = err;
        return miss;
      }
    }
    // A stat first for the other candidates, as most of them miss: every open, a failed one too,
    // takes the lock of the descriptor table that all of the server's threads share.
    struct stat st;
    if (::fstatat(root_.fd(), name.data(), &st, 0) != 0) {
      const int err = errno;
      Lookup miss;
      if (err == ENOENT || err == ENOTDIR) miss.absence = err;
      return miss;
    }
    if (S_ISDIR(st.st_mode)) return {};
    Lookup l;
    l.kind = Lookup::file;
    if (!S_ISREG(st.st_mode)) return open(name, std::move(l));
    l.size = static_cast<std::uint64_t>(st.st_size);
    l.modTime = dz::fs::modTimeOf(st);
    return l;
  }

  bool openable(std::string_view name) const override {
    return ::faccessat(root_.fd(), name.data(), R_OK, AT_EACCESS) == 0;
  }

  Lookup open(std::string_view name, Lookup found) const override {
    if (found.kind != Lookup::file || found.fd >= 0) return found;
    // O_NONBLOCK keeps a FIFO from stalling the open; it has no effect on regular files.
    const int fd = ::openat(root_.fd(), name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (surelyAbsent(err)) return {};  // gone since the stat
      // A name that exists (and is no directory) but cannot be opened is answered, not passed over.
      return failed(dz::sysError("open", name, err));
    }
    return opened(dz::fs::File(fd), true);
  }

  Lookup entry() const override {
    if (entryPath_.find('\0') != std::string::npos) return failed(dz::sysError("open", entryPath_, ENOENT));
    const int fd = ::open(entryPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(dz::sysError("open", entryPath_, errno));
    return opened(dz::fs::File(fd), false);
  }

  std::string_view entryName() const override { return entryPath_; }
  bool fileServerRules() const override { return true; }

 private:
  // What fstat says of an opened name; a directory is passed over when `dirIsMiss`, and otherwise,
  // like every other file that is not regular, has no content to serve.
  static Lookup opened(dz::fs::File file, bool dirIsMiss) {
    auto info = file.stat();
    if (!info) return failed(info.error());
    if (dirIsMiss && info->isDir()) return {};
    if (!info->isRegular()) return failed(dz::Error("not a regular file", dz::ErrorKind::notExist));
    Lookup l;
    l.kind = Lookup::file;
    l.fd = file.fd();
    l.size = info->size;
    l.modTime = info->modTime;
    l.owner = std::move(file);
    return l;
  }

  dz::fs::File root_;
  std::string entryPath_;
};

class ArchiveView final : public FileView {
 public:
  ArchiveView(View archive, std::string entryName) : archive_(std::move(archive)), entry_(std::move(entryName)) {}

  Lookup find(std::string_view name, Expect /*expect*/) const override {
    if (name.find('\0') != std::string_view::npos) return {};
    auto file = archive_->openFile(name);
    if (!file) return {};
    dz::zip::FileInfo info = file->stat();
    if (info.isDir()) return {};
    // The entry's bytes are served straight from the archive file; what must hold before the first
    // byte goes out is that they can be read in full and match their checksum (checked once).
    if (!file->verify()) return {};
    auto region = file->region();
    if (!region) return {};
    Lookup l;
    l.kind = Lookup::file;
    l.fd = region->fd;  // the archive's own descriptor: the view keeps it open
    l.offset = region->offset;
    l.size = region->size;
    l.modTime = info.modTime;
    return l;
  }

  Lookup entry() const override { return find(entry_, Expect::metadata); }
  std::string_view entryName() const override { return entry_; }
  bool fileServerRules() const override { return false; }

 private:
  View archive_;
  std::string entry_;
};

// What the lookup of a clean URL's literal name said, for the names made from it.
enum class Literal { unknown, absent, directory };

// A name made from the literal one is most likely the file whose bytes the reply sends when the
// literal name said so: name.html when there is no such name (a page), name/index.html when it is a
// directory (a directory's page). Every other name is stat'ed first, as it is as likely to miss (a
// nested asset's names, a fallback's), and an open that fails takes the lock of the descriptor table
// that all of the server's threads share.
// A page's URL: no extension in its last element (a nested asset's name has one, and misses).
bool cleanUrl(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return name.find('.', slash == std::string_view::npos ? 0 : slash + 1) == std::string_view::npos;
}

FileView::Expect expectOf(std::string_view name, std::string_view literal, Literal seen) {
  if (seen == Literal::unknown || name.size() <= literal.size() || name.substr(0, literal.size()) != literal) {
    return FileView::Expect::metadata;
  }
  const std::string_view rest = name.substr(literal.size());
  if (rest == ".html" && seen == Literal::absent) return FileView::Expect::likelyFile;
  if (rest == "/index.html" && seen == Literal::directory) return FileView::Expect::likelyFile;
  return FileView::Expect::metadata;
}

// Answers with what the view found under `name`; false, with nothing written, when the file has
// gone by the time it is opened.
bool answer(dz::http::ResponseWriter& w, dz::http::Request& r, const FileView& view, std::string_view name,
            Lookup found, const dz::mime::TypeTable& types) {
  applyCachePolicy(name, w.header());
  if (view.fileServerRules() && dz::serve::answerByPath(w, r)) return true;
  if (found.kind == Lookup::file && found.fd < 0) {
    // A revalidation needs no more than the modification time.
    if (dz::serve::notModified(r, w.header(), found.modTime) && view.openable(name)) {
      dz::serve::replyNotModified(w, found.modTime);
      return true;
    }
    found = view.open(name, std::move(found));
    if (found.kind == Lookup::none) return false;
  }
  if (found.kind == Lookup::failed) {
    dz::serve::replyFileError(w, found.error);
    return true;
  }
  dz::serve::FileRegionContent content(found.fd, found.offset, found.size);
  dz::serve::serveContent(w, r, name, found.modTime, content, types);
  return true;
}

}  // namespace

dz::Result<std::shared_ptr<const FileView>> openDirectoryView(const std::string& siteDir, const std::string& index) {
#ifdef O_PATH
  constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission, as stat does not
#else
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  const int fd = ::open(siteDir.c_str(), flags);
  if (fd < 0) return dz::sysError("open", siteDir, errno);
  return std::make_shared<const DirectoryView>(dz::fs::File(fd, siteDir), dz::path::join({siteDir, index}));
}

std::shared_ptr<const FileView> archiveView(View archive, std::string entryName) {
  return std::make_shared<const ArchiveView>(std::move(archive), std::move(entryName));
}

dz::http::Handler siteHandler(std::shared_ptr<const FileView> view, std::shared_ptr<const dz::mime::TypeTable> types) {
  return [view = std::move(view), types = std::move(types)](dz::http::ResponseWriter& w, dz::http::Request& r) {
    Resolution res = resolve(r.path);
    if (res.kind == Resolution::invalid) {
      dz::http::error(w, "invalid path", 400);
      return;
    }
    if (res.kind == Resolution::name) {
      Candidates names(res.text());
      // A revalidation is answered from the metadata: nothing is opened for it.
      const bool revalidation = r.headers.has("If-None-Match") || r.headers.has("If-Modified-Since");
      Literal seen = Literal::unknown;
      bool first = true;
      while (auto name = names.next()) {
        Lookup found = view->find(*name, expectOf(*name, res.text(), seen));
        if (first && !revalidation && found.kind == Lookup::none && *name == res.text() && cleanUrl(*name)) {
          seen = found.absence == ENOENT ? Literal::absent : found.absence == 0 ? Literal::directory : Literal::unknown;
        }
        first = false;
        if (found.kind == Lookup::none) {
          if (found.absence != 0) names.absent(found.absence == ENOTDIR);
          continue;
        }
        if (answer(w, r, *view, *name, std::move(found), *types)) return;
      }
    }
    Lookup entry = view->entry();
    // When even the entry cannot be served nothing is written: the server's empty 200 reply.
    if (entry.kind != Lookup::none) answer(w, r, *view, view->entryName(), std::move(entry), *types);
  };
}

dz::http::Handler Handler(View view, std::string entryName, std::shared_ptr<const dz::mime::TypeTable> types) {
  return siteHandler(archiveView(std::move(view), std::move(entryName)), std::move(types));
}

}  // namespace docsite
