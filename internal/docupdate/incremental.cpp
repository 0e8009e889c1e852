// Incremental install: the new content archive assembled from the served archive's unchanged
// entries and the changed ones fetched on their own, then checked exactly as a full install's.
#include "internal/docupdate/incremental.hpp"

#include "internal/docupdate/update.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/json.hpp"
#include "internal/platform/path/path.hpp"
#include "internal/platform/xz/xz.hpp"
#include "internal/platform/zipwrite/zipwrite.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace docupdate {

bool isLowerHexDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string encodeIndex(const contentIndex& index) {
  std::string out = "{";
  if (!index.archiveSha256.empty()) {
    out += "\"archiveSha256\":";
    dz::json::appendQuoted(out, index.archiveSha256);
    out += ",\"archiveSize\":" + std::to_string(index.archiveSize) + ",";
  }
  out += "\"bases\":[";
  for (std::size_t i = 0; i < index.bases.size(); ++i) {
    if (i > 0) out += ',';
    dz::json::appendQuoted(out, index.bases[i]);
  }
  out += "],\"entries\":[";
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const indexEntry& e = index.entries[i];
    out += i > 0 ? ",[" : "[";
    dz::json::appendQuoted(out, e.name);
    out += ',' + std::to_string(e.size) + ',' + std::to_string(e.mtime) + ',' + std::to_string(e.crc32) + ',';
    dz::json::appendQuoted(out, e.sha256);
    out += ',' + std::to_string(e.blobSize) + ']';
  }
  out += "],\"format\":1,\"version\":";
  dz::json::appendQuoted(out, index.version);
  out += "}\n";
  return out;
}

namespace {

const char* const badIndex = "增量索引无效";

}  // namespace

namespace {

// One member of an entry: a string or an integer, as the JSON gave it.
struct Scalar {
  std::optional<std::string> text;
  std::optional<std::int64_t> number;
};

// The index read as it is parsed, with no tree built: each entry is checked and kept the moment
// its array closes, so that memory follows the entries kept (never more than maxEntries) and
// not the size of the JSON. Members this program does not know are skipped, whatever they hold.
class IndexHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = 1 << 16;  // longer than any name a zip can hold
  static constexpr std::size_t max_key_size = 64;

  contentIndex index;
  std::optional<std::int64_t> format;
  std::optional<std::int64_t> archiveSize;
  bool sawVersion = false, sawBases = false, sawEntries = false;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code& ec) {
    if (depth_ == 0) return enter();
    if (depth_ == 1 && key_ == Key::other) return enter();
    return skipping() ? enter() : fail(ec);
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return leave(); }
  bool on_array_begin(boost::json::error_code& ec) {
    if (depth_ == 1 && key_ == Key::bases) sawBases = true;
    else if (depth_ == 1 && key_ == Key::entries) sawEntries = true;
    else if (depth_ == 2 && key_ == Key::entries) entry_.clear();
    else if (!skipping() && !(depth_ == 1 && key_ == Key::other)) return fail(ec);
    return enter();
  }
  bool on_array_end(std::size_t, boost::json::error_code& ec) {
    if (depth_ == 3 && key_ == Key::entries) {
      auto entry = entryOf(entry_);
      if (!entry || index.entries.size() >= static_cast<std::size_t>(maxEntries)) return fail(ec);
      index.entries.push_back(std::move(*entry));
    }
    return leave();
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    if (depth_ == 1) key_ = keyOf(part_);
    part_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    part_.append(s.data(), s.size());
    std::string value = std::move(part_);
    part_.clear();
    if (depth_ == 3 && key_ == Key::entries) return member(Scalar{std::move(value), std::nullopt}, ec);
    if (depth_ == 2 && key_ == Key::bases) {
      if (!isContentVersion(value)) return fail(ec);
      index.bases.push_back(std::move(value));
      return true;
    }
    if (depth_ == 1 && key_ == Key::version) {
      sawVersion = true;
      index.version = std::move(value);
      return true;
    }
    if (depth_ == 1 && key_ == Key::archiveSha256) {
      index.archiveSha256 = std::move(value);
      return true;
    }
    return scalar(ec);
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    if (depth_ == 3 && key_ == Key::entries) return member(Scalar{std::nullopt, i}, ec);
    if (depth_ == 1 && key_ == Key::format) {
      format = i;
      return true;
    }
    if (depth_ == 1 && key_ == Key::archiveSize) {
      archiveSize = i;
      return true;
    }
    return scalar(ec);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) { return scalar(ec); }
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, boost::json::error_code& ec) { return scalar(ec); }
  bool on_null(boost::json::error_code& ec) { return scalar(ec); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  enum class Key { other, format, version, bases, entries, archiveSha256, archiveSize };
  static Key keyOf(std::string_view k) {
    if (k == "format") return Key::format;
    if (k == "version") return Key::version;
    if (k == "bases") return Key::bases;
    if (k == "entries") return Key::entries;
    if (k == "archiveSha256") return Key::archiveSha256;
    if (k == "archiveSize") return Key::archiveSize;
    return Key::other;
  }
  static bool fail(boost::json::error_code& ec) {
    ec = boost::json::make_error_code(boost::json::error::syntax);
    return false;
  }
  // Inside the value of a member this program skips.
  bool skipping() const { return depth_ >= 1 && key_ == Key::other; }
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  // A scalar where the index holds none of its own: only inside skipped members.
  bool scalar(boost::json::error_code& ec) { return depth_ >= 1 && (key_ == Key::other) ? true : fail(ec); }
  bool member(Scalar v, boost::json::error_code& ec) {
    if (entry_.size() >= 6) return fail(ec);
    entry_.push_back(std::move(v));
    return true;
  }

  // [name, size, mtime, crc32, sha256, blob size], checked as a content archive's entry.
  static std::optional<indexEntry> entryOf(std::vector<Scalar>& a) {
    if (a.size() != 6) return std::nullopt;
    auto& name = a[0].text;
    auto size = a[1].number, mtime = a[2].number, crc = a[3].number, blob = a[5].number;
    auto& sha = a[4].text;
    if (!name || !size || !mtime || !crc || !sha || !blob || *crc < 0 || *crc > 0xffffffff) return std::nullopt;
    if (*size < 0 || !entryProblem(*name, dz::zip::methodStore, S_IFREG | 0644, static_cast<std::uint64_t>(*size)).empty()) {
      return std::nullopt;
    }
    // An entry file is named by its digest; without one there is neither.
    const bool published = *blob > 0;
    if (*blob < 0 || *blob > maxPackageSize || (published ? !isLowerHexDigest(*sha) : !sha->empty())) return std::nullopt;
    return indexEntry{std::move(*name), static_cast<std::uint64_t>(*size), *mtime, static_cast<std::uint32_t>(*crc),
                      std::move(*sha), *blob};
  }

  int depth_ = 0;
  Key key_ = Key::other;
  std::vector<Scalar> entry_;
  std::string part_;
};

}  // namespace

dz::Result<contentIndex> decodeIndex(std::string_view text) {
  const dz::Error invalid = dz::failure(badIndex);
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::basic_parser<IndexHandler> parser(options);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size()) return invalid;
  IndexHandler& h = parser.handler();
  if (h.format != 1 || !h.sawVersion || !isContentVersion(h.index.version) || !h.sawBases || !h.sawEntries) return invalid;
  if (!h.index.archiveSha256.empty() || h.archiveSize) {
    if (!isLowerHexDigest(h.index.archiveSha256) || !h.archiveSize || *h.archiveSize < 1 || *h.archiveSize > maxUnpackedSize) {
      return invalid;
    }
    h.index.archiveSize = static_cast<std::uint64_t>(*h.archiveSize);
  }
  return std::move(h.index);
}

namespace {

// Copies a reply body to memory or a file, never more than `limit` + 1 bytes; returns the count.
// Every piece also goes to the digest and the meter, when given.
dz::Result<std::int64_t> copyCapped(dz::httpclient::Response& reply, std::int64_t limit, std::string* memory,
                                    dz::fs::File* file, dz::crypto::Sha256* digest, downloadMeter* meter) {
  std::array<char, 64 * 1024> buf;
  std::int64_t copied = 0;
  while (copied <= limit) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit + 1 - copied));
    auto n = reply.read(buf.data(), want);
    if (!n) return n.error();
    if (*n == 0) break;
    const std::string_view piece(buf.data(), *n);
    if (memory != nullptr) memory->append(piece);
    if (file != nullptr) {
      if (auto w = file->writeAll(piece); !w) return w.error();
    }
    if (digest != nullptr) digest->update(piece);
    if (meter != nullptr) {
      if (auto m = meter->Write(piece); !m) return m.error();
    }
    copied += static_cast<std::int64_t>(*n);
  }
  return copied;
}

// The xz text in `packed`, decompressed to at most `limit` bytes ("增量索引无效" beyond).
dz::Result<std::string> unxz(std::string_view packed, std::uint64_t limit) {
  std::size_t at = 0;
  auto decoder = dz::xz::Decoder::open([&](char* buf, std::size_t n) -> dz::Result<std::size_t> {
    const std::size_t k = std::min(n, packed.size() - at);
    std::copy_n(packed.data() + at, k, buf);
    at += k;
    return k;
  });
  if (!decoder) return decoder.error();
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = decoder->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > limit) return dz::failure(badIndex);
    out.append(buf.data(), *n);
  }
}

dz::Result<std::string> sha256OfFile(const std::string& path) {
  auto f = dz::fs::openRead(path);
  if (!f) return f.error();
  dz::crypto::Sha256 digest;
  std::array<char, 256 * 1024> buf;
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return dz::crypto::hexLower(digest.finish());
    digest.update(std::string_view(buf.data(), *n));
  }
}

}  // namespace

bool reader::incrementalApplies(const release& rel) const {
  return !rel.Incremental.Index.empty() && current()->archive != nullptr;
}

dz::Result<void> reader::installIncremental(const dz::Context& ctx, const SizedReporter& report, const release& rel) {
  const incrementalOffer& offer = rel.Incremental;
  // The served archive stays open for this install even if a scan replaced it meanwhile.
  const std::shared_ptr<const Site> site = current();
  if (offer.Index.empty() || !site->archive) return dz::failure("没有可用的增量更新");
  const dz::zip::Archive& active = *site->archive;

  if (auto made = dz::fs::mkdirAll(root, 0700); !made) return made.error();
  // Whatever killed installs left behind, and the partial downloads of other releases.
  clearLeftovers(root, partialNames(rel));
  auto made = makeWorkDir(root);
  if (!made) return made.error();
  const std::unique_ptr<WorkDir> work = std::move(*made);

  // The index, checked against the manifest before a byte of it is decoded.
  std::string packedIndex;
  {
    auto reply = get(ctx, offer.Index);
    if (!reply) return reply.error();
    dz::crypto::Sha256 digest;
    auto n = copyCapped(*reply, offer.IndexSize, &packedIndex, nullptr, &digest, nullptr);
    if (!n) return n.error();
    if (*n != offer.IndexSize || dz::crypto::hexLower(digest.finish()) != offer.IndexSHA256) {
      return dz::failure("增量索引校验失败");
    }
  }
  auto text = unxz(packedIndex, maxIndexUnpacked);
  if (!text) return text.error();
  auto index = decodeIndex(*text);
  if (!index) return index.error();
  text->clear();
  text->shrink_to_fit();
  if (index->version != rel.Version ||
      std::find(index->bases.begin(), index->bases.end(), site->version) == index->bases.end()) {
    return dz::failure("增量索引不包含当前版本 " + site->version);
  }

  // Which entries come from the served archive (same name, size and CRC-32, which is checked
  // again on the bytes copied) and which are fetched.
  std::vector<std::optional<std::size_t>> from(index->entries.size());
  std::map<std::string, std::int64_t> blobs;  // digest → compressed size
  std::int64_t total = offer.IndexSize;
  for (std::size_t i = 0; i < index->entries.size(); ++i) {
    const indexEntry& e = index->entries[i];
    auto file = active.openFile(e.name);
    const dz::zip::Entry* old = file ? file->entry() : nullptr;
    if (old != nullptr && old->isRegular() && old->method == dz::zip::methodStore && old->uncompressedSize == e.size &&
        old->crc32 == e.crc32) {
      from[i] = static_cast<std::size_t>(old - active.entries().data());
      continue;
    }
    if (e.blobSize == 0) return dz::failure("增量索引不完整: " + e.name);
    if (blobs.emplace(e.sha256, e.blobSize).second) total += e.blobSize;
  }
  // The same bounds as a full install's: no more written than the archive's announced size (its
  // entries' bytes alone must fit), and no more fetched than the package, which is then the
  // better choice anyway.
  std::uint64_t data = 0;
  for (const indexEntry& e : index->entries) data += e.size;
  if (data > static_cast<std::uint64_t>(rel.Unpacked)) return dz::failure("资源包长度不符");
  if (total >= rel.Size) return dz::failure("增量更新不小于完整资源包");

  // The changed entries, each exactly its announced size.
  Reporter meterReport;
  if (report) meterReport = [&](std::string_view phase, std::int64_t n) { return report(phase, n, total); };
  downloadMeter meter{offer.IndexSize, total, {}, meterReport};
  if (report) {
    if (auto r = report("downloading", offer.IndexSize, total); !r) return r.error();
  }
  const std::string blobDir = dz::path::join({work->path(), "entries"});
  if (auto made = dz::fs::mkdirAll(blobDir, 0700); !made) return made.error();
  for (const auto& [sha, size] : blobs) {
    auto reply = get(ctx, blobFileName(sha));
    if (!reply) return reply.error();
    auto file = dz::fs::create(dz::path::join({blobDir, sha + ".xz"}), 0600);
    if (!file) return file.error();
    auto n = copyCapped(*reply, size, nullptr, &*file, nullptr, report ? &meter : nullptr);
    if (!n) return n.error();
    if (*n != size) return dz::failure("增量条目校验失败: " + blobFileName(sha));
    if (auto c = file->close(); !c) return c.error();
  }
  if (report) {
    if (auto r = report("applying", total, total); !r) return r.error();
  }

  // The archive, entry by entry in index order, written as the packer wrote it.
  const std::string contentPath = dz::path::join({work->path(), "content.zip"});
  auto content = dz::fs::create(contentPath, 0666);
  if (!content) return content.error();
  std::optional<dz::Error> failed;
  std::uint64_t written = 0;
  {
    dz::zipwrite::Writer zip(content->fd(), contentPath);
    dz::crypto::Sha256 digest;
    for (std::size_t i = 0; i < index->entries.size() && !failed; ++i) {
      const indexEntry& e = index->entries[i];
      if (auto c = ctx.err()) {
        failed = *c;
        break;
      }
      std::optional<dz::fs::File> blob;
      std::optional<dz::xz::Decoder> decoder;
      std::uint64_t offset = 0;
      dz::zipwrite::Source src;
      if (from[i]) {
        src = [&, k = *from[i]](char* buf, std::size_t n) -> dz::Result<std::size_t> {
          auto got = active.readAt(k, buf, n, offset);
          if (!got) return got.error();
          offset += *got;
          return *got;
        };
      } else {
        auto opened = dz::fs::openRead(dz::path::join({blobDir, e.sha256 + ".xz"}));
        if (!opened) {
          failed = opened.error();
          break;
        }
        blob.emplace(std::move(*opened));
        auto d = dz::xz::Decoder::open(dz::xz::fdSource(blob->fd()));
        if (!d) {
          failed = d.error();
          break;
        }
        decoder.emplace(std::move(*d));
        src = [&](char* buf, std::size_t n) -> dz::Result<std::size_t> {
          auto got = decoder->read(buf, n);
          if (got) digest.update(std::string_view(buf, *got));
          return got;
        };
      }
      const dz::zipwrite::Time mtime{std::chrono::seconds(e.mtime)};
      if (auto added = zip.add(e.name, mtime, src, e.size); !added) {
        failed = added.error();
      } else if (zip.lastCrc() != e.crc32 || (!from[i] && dz::crypto::hexLower(digest.finish()) != e.sha256)) {
        failed = dz::failure("增量条目校验失败: " + e.name);
      }
    }
    if (!failed) {
      auto size = zip.finish();
      if (!size) failed = size.error();
      else written = *size;
    }
  }
  if (!failed) {
    if (auto s = content->sync(); !s) failed = s.error();
  }
  auto closed = content->close();
  if (failed) return *failed;
  if (!closed) return closed.error();

  // From here on exactly the checks of a full install: size, digest, the archive rules.
  if (written != static_cast<std::uint64_t>(rel.Unpacked)) return dz::failure("资源包长度不符");
  auto whole = sha256OfFile(contentPath);
  if (!whole) return whole.error();
  if (*whole != offer.ArchiveSHA256) return dz::failure("资源包校验失败");
  return placeArchive(ctx, contentPath, rel.Version);
}

}  // namespace docupdate
