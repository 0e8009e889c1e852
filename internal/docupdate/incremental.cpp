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

#include <fcntl.h>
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
  auto n = copyCapped([&](char* buf, std::size_t k) { return decoder->read(buf, k); }, static_cast<std::int64_t>(limit),
                      [&](std::string_view piece) -> dz::Result<void> {
                        if (out.size() + piece.size() > limit) return dz::failure(badIndex);
                        out.append(piece);
                        return {};
                      });
  if (!n) return n.error();
  return out;
}

// The partial downloads of an incremental install in one folder of the cache (partialName(rel,
// offer)), held by its lock while the install runs: its index in "index", each entry file in a
// folder named by its digest. What a cut install fetched stays for the next one; all of it goes
// once the download has ended, or when one of them is dropped for the room it takes.
class keptDownloads {
 public:
  keptDownloads(const std::string& root, const release& rel) {
    const std::string name = partialName(rel, rel.incremental);
    const std::string path = dz::path::join({root, name});
    // Held by another install (or not a folder of this cache), it keeps nothing.
    auto lock = holdPartial(path);
    if (!lock) return;
    name_ = name;
    path_ = path;
    lock_ = std::move(*lock);
  }
  keptDownloads(const keptDownloads&) = delete;
  keptDownloads& operator=(const keptDownloads&) = delete;
  ~keptDownloads() {
    if (drop && !path_.empty()) (void)dz::fs::removeAll(path_);
  }

  // The partial download of one file in it, relative to the cache; "" when nothing is kept.
  std::string partial(std::string_view file) const {
    return name_.empty() ? std::string() : dz::path::join({name_, std::string(file)});
  }
  // Notes a file's download that was dropped (no room, or bytes that failed their checks).
  void droppedIf(const fetchedFile& into) {
    if (!into.partialDir.empty() && into.drop) drop = true;
  }

  bool drop = false;

 private:
  std::string name_;
  std::string path_;
  dz::fs::File lock_;
};

// The index of the offer, fetched into its partial download (else the work directory) and checked
// against the manifest before a byte of it is decoded; it must describe the release and list
// `served` as a base. An index that fails is not kept.
dz::Result<contentIndex> fetchIndex(const fetcher& fetch, const dz::Context& ctx, const std::string& root,
                                    const std::string& work, const release& rel, const std::string& served,
                                    keptDownloads& kept) {
  const incrementalOffer& offer = rel.incremental;
  const fetchTarget target{offer.index, offer.indexSize, offer.indexSha256, kept.partial("index"), rel.Unpacked,
                           "index.json.xz", dz::failure("增量索引校验失败"), true};
  std::string packed;
  {
    fetchedFile into;
    auto got = fetch.fetch(ctx, root, work, target, nullptr, into);
    kept.droppedIf(into);
    if (!got) return got.error();
    auto read = dz::fs::readRegular(into.file.path(), static_cast<std::size_t>(offer.indexSize));
    if (!read) return read.error();
    packed = std::move(*read);
  }
  auto index = [&]() -> dz::Result<contentIndex> {
    auto text = unxz(packed, maxIndexUnpacked);
    if (!text) return text.error();
    return decodeIndex(*text);
  }();
  if (index && (index->version != rel.Version ||
                std::find(index->bases.begin(), index->bases.end(), served) == index->bases.end())) {
    index = dz::failure("增量索引不包含当前版本 " + served);
  }
  if (!index) kept.drop = true;
  return index;
}

// Where each entry of the new archive comes from: the served archive (same name, size and CRC-32,
// which is checked again on the bytes copied), or an entry file fetched on its own.
struct entryPlan {
  std::vector<std::optional<std::size_t>> from;  // the served archive's entry, or none
  std::map<std::string, std::int64_t> blobs;     // entry files to fetch: digest → compressed size
  std::int64_t total = 0;                        // bytes downloaded, the index's included
};

dz::Result<entryPlan> planEntries(const contentIndex& index, const dz::zip::Archive& active, const release& rel) {
  entryPlan plan;
  plan.from.resize(index.entries.size());
  plan.total = rel.incremental.indexSize;
  std::uint64_t data = 0;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const indexEntry& e = index.entries[i];
    data += e.size;
    auto file = active.openFile(e.name);
    const dz::zip::Entry* old = file ? file->entry() : nullptr;
    if (old != nullptr && old->isRegular() && old->method == dz::zip::methodStore && old->uncompressedSize == e.size &&
        old->crc32 == e.crc32) {
      plan.from[i] = static_cast<std::size_t>(old - active.entries().data());
      continue;
    }
    if (e.blobSize == 0) return dz::failure("增量索引不完整: " + e.name);
    if (plan.blobs.emplace(e.sha256, e.blobSize).second) plan.total += e.blobSize;
  }
  // The same bounds as a full install's: no more written than the archive's announced size (its
  // entries' bytes alone must fit), and no more fetched than the package, which is then the
  // better choice anyway.
  if (data > static_cast<std::uint64_t>(rel.Unpacked)) return dz::failure("资源包长度不符");
  if (plan.total >= rel.Size) return dz::failure("增量更新不小于完整资源包");
  return plan;
}

// Where the fetched entry files lie: digest → file.
using blobFiles = std::map<std::string, std::string>;

// The changed entries, each into its partial download (else into `blobDir`), each exactly its
// announced size, with progress over the whole download (the index counted as done).
dz::Result<blobFiles> fetchEntries(const fetcher& fetch, const dz::Context& ctx, const std::string& root,
                                   const std::string& blobDir, const entryPlan& plan, const release& rel,
                                   const SizedReporter& report, keptDownloads& kept) {
  Reporter meterReport;
  if (report) meterReport = [&](std::string_view phase, std::int64_t n) { return report(phase, n, plan.total); };
  downloadMeter meter{rel.incremental.indexSize, plan.total, {}, meterReport};
  if (report) {
    if (auto r = report("downloading", rel.incremental.indexSize, plan.total); !r) return r.error();
  }
  if (auto made = dz::fs::mkdirAll(blobDir, 0700); !made) return made.error();
  blobFiles files;
  // What the install still needs room for after each file: the files after it, and the archive.
  std::int64_t rest = plan.total - rel.incremental.indexSize;
  for (const auto& [sha, size] : plan.blobs) {
    rest -= size;
    const fetchTarget target{blobFileName(sha), size, {}, kept.partial(sha), rest + rel.Unpacked,
                             dz::path::join({"entries", sha + ".xz"}), dz::failure("增量条目校验失败: " + blobFileName(sha)),
                             true};
    fetchedFile into;
    auto got = fetch.fetch(ctx, root, dz::path::dir(blobDir), target, report ? &meter : nullptr, into);
    kept.droppedIf(into);
    if (!got) return got.error();
    files.emplace(sha, into.file.path());
  }
  // With no entry file to fetch, the download ends with the index.
  if (report && plan.blobs.empty()) {
    if (auto r = report("applying", plan.total, plan.total); !r) return r.error();
  }
  return files;
}

// Adds entry `i` of the index to `zip`: copied from the served archive, or decompressed from its
// entry file, and checked against the index's CRC-32 and, for an entry file, its digest.
dz::Result<void> addEntry(dz::zipwrite::Writer& zip, const contentIndex& index, std::size_t i, const entryPlan& plan,
                          const dz::zip::Archive& active, const blobFiles& blobs) {
  const indexEntry& e = index.entries[i];
  std::optional<dz::fs::File> blob;
  std::optional<dz::xz::Decoder> decoder;
  dz::crypto::Sha256 digest;
  std::uint64_t offset = 0;
  dz::zipwrite::Source src;
  if (plan.from[i]) {
    src = [&, k = *plan.from[i]](char* buf, std::size_t n) -> dz::Result<std::size_t> {
      auto got = active.readAt(k, buf, n, offset);
      if (!got) return got.error();
      offset += *got;
      return *got;
    };
  } else {
    const auto found = blobs.find(e.sha256);
    if (found == blobs.end()) return dz::failure("增量条目校验失败: " + e.name);
    auto opened = dz::fs::openRegular(found->second, O_RDONLY);
    if (!opened) return opened.error();
    blob.emplace(std::move(*opened));
    auto d = dz::xz::Decoder::open(dz::xz::fdSource(blob->fd()));
    if (!d) return d.error();
    decoder.emplace(std::move(*d));
    src = [&](char* buf, std::size_t n) -> dz::Result<std::size_t> {
      auto got = decoder->read(buf, n);
      if (got) digest.update(std::string_view(buf, *got));
      return got;
    };
  }
  const dz::zipwrite::Time mtime{std::chrono::seconds(e.mtime)};
  if (auto added = zip.add(e.name, mtime, src, e.size); !added) return added.error();
  if (zip.lastCrc() != e.crc32 || (!plan.from[i] && dz::crypto::hexLower(digest.finish()) != e.sha256)) {
    return dz::failure("增量条目校验失败: " + e.name);
  }
  return {};
}

// The archive, entry by entry in index order, written as the packer wrote it and flushed to
// stable storage.
dz::Result<void> assembleArchive(const dz::Context& ctx, const std::string& contentPath, const contentIndex& index,
                                 const entryPlan& plan, const dz::zip::Archive& active, const blobFiles& blobs) {
  auto content = dz::fs::create(contentPath, 0666);
  if (!content) return content.error();
  std::optional<dz::Error> failed;
  {
    dz::zipwrite::Writer zip(content->fd(), contentPath);
    for (std::size_t i = 0; i < index.entries.size() && !failed; ++i) {
      if (auto c = ctx.err()) failed = *c;
      else if (auto added = addEntry(zip, index, i, plan, active, blobs); !added) failed = added.error();
    }
    if (!failed) {
      if (auto size = zip.finish(); !size) failed = size.error();
    }
  }
  if (!failed) {
    if (auto s = content->sync(); !s) failed = s.error();
  }
  auto closed = content->close();
  if (failed) return *failed;
  if (!closed) return closed.error();
  return {};
}

}  // namespace

bool reader::incrementalApplies(const release& rel) const {
  return !rel.incremental.index.empty() && current()->archive != nullptr;
}

dz::Result<void> reader::installIncremental(const dz::Context& ctx, const SizedReporter& report, const release& rel) {
  // The served archive stays open for this install even if a scan replaced it meanwhile.
  const std::shared_ptr<const Site> site = current();
  if (rel.incremental.index.empty() || !site->archive) return dz::failure("没有可用的增量更新");
  const dz::zip::Archive& active = *site->archive;

  auto made = startInstall(root, rel);
  if (!made) return made.error();
  const std::unique_ptr<WorkDir> work = std::move(*made);

  keptDownloads kept(root, rel);
  auto index = fetchIndex(fetch_, ctx, root, work->path(), rel, site->version, kept);
  if (!index) return index.error();
  auto plan = planEntries(*index, active, rel);
  if (!plan) {
    kept.drop = true;
    return plan.error();
  }
  const std::string blobDir = dz::path::join({work->path(), "entries"});
  auto blobs = fetchEntries(fetch_, ctx, root, blobDir, *plan, rel, report, kept);
  if (!blobs) return blobs.error();
  // The download has ended: its files go with this install, whatever its outcome.
  kept.drop = true;

  // From here on exactly the checks of a full install: size, digest, the archive rules.
  const std::string contentPath = dz::path::join({work->path(), "content.zip"});
  if (auto built = assembleArchive(ctx, contentPath, *index, *plan, active, *blobs); !built) return built.error();
  return placeArchive(ctx, contentPath, rel, rel.incremental.archiveSha256);
}

std::optional<std::int64_t> reader::incrementalDownload(const dz::Context& ctx, const release& rel) {
  const std::shared_ptr<const Site> site = current();
  if (rel.incremental.index.empty() || !site->archive) return std::nullopt;
  auto work = makeWorkDir(root);
  if (!work) return std::nullopt;
  // The index stays in its partial download, so that the install does not fetch it again.
  keptDownloads kept(root, rel);
  auto index = fetchIndex(fetch_, ctx, root, (*work)->path(), rel, site->version, kept);
  if (!index) return std::nullopt;
  auto plan = planEntries(*index, *site->archive, rel);
  if (!plan) {
    kept.drop = true;
    return std::nullopt;
  }
  return plan->total;
}

}  // namespace docupdate
