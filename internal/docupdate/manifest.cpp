// The release manifest: fetching "latest.json" from the update server and decoding it.
#include "internal/docupdate/update.hpp"

#include "internal/docupdate/incremental.hpp"
#include "internal/platform/base/hex.hpp"
#include "internal/platform/crypto/crypto.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>

namespace docupdate {
namespace {

enum class Field { none, format, version, size, unpacked, sha256, incremental, epoch, expires };
enum class Sub { none, index, indexSize, indexSha256, archiveSha256 };

// ASCII case folding plus the two non-ASCII letters that fold onto ASCII ones (ſ → s, K → k),
// so "Version" and "SHA256" fill the same fields as "version" and "sha256".
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');  // U+017F
      ++i;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A
      i += 2;
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
  }
  return out;
}

Field fieldOf(std::string_view key) {
  std::string k = foldKey(key);
  if (k == "format") return Field::format;
  if (k == "version") return Field::version;
  if (k == "size") return Field::size;
  if (k == "unpackedsize") return Field::unpacked;
  if (k == "sha256") return Field::sha256;
  if (k == "incremental") return Field::incremental;
  if (k == "epoch") return Field::epoch;
  if (k == "expires") return Field::expires;
  return Field::none;
}

Sub subOf(std::string_view key) {
  if (key == "index") return Sub::index;
  if (key == "indexSize") return Sub::indexSize;
  if (key == "indexSha256") return Sub::indexSha256;
  if (key == "archiveSha256") return Sub::archiveSha256;
  return Sub::none;
}

// Decodes one JSON document into a release: members are applied in document order (so the last
// duplicate wins), null leaves a field as it is, integer fields take JSON integers within the
// signed 64-bit range only, string fields take strings only, any other member is skipped whatever
// it holds. A top-level null decodes to the zero release; any other non-object is a failure.
class ManifestHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  release rel;
  bool expiresGiven = false;  // "expires" held a string, perhaps an empty one
  bool incrementalBroken = false;  // the "incremental" member held something this program cannot use

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code& ec) {
    if (inIncremental() && sub_ != Sub::none) incrementalBroken = true;
    return enter(ec);
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return leave(); }
  bool on_object_begin(boost::json::error_code& ec) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_ == Field::incremental) {
      // A repeated member replaces the earlier one whole.
      rel.incremental = {};
      incrementalBroken = false;
      incrementalObject_ = true;
      sub_ = Sub::none;
      ++depth_;
      return true;
    }
    if (inIncremental() && sub_ != Sub::none) incrementalBroken = true;
    return enter(ec);
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return leave(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    part_.append(s.data(), s.size());
    std::string value = std::move(part_);
    part_.clear();
    if (inIncremental()) {
      if (sub_ == Sub::index) rel.incremental.index = std::move(value);
      else if (sub_ == Sub::indexSha256) rel.incremental.indexSha256 = std::move(value);
      else if (sub_ == Sub::archiveSha256) rel.incremental.archiveSha256 = std::move(value);
      else if (sub_ != Sub::none) incrementalBroken = true;
      return true;
    }
    if (!atMember(ec)) return !ec;
    if (field_ == Field::incremental) return ignoreIncremental();
    if (field_ == Field::version) {
      rel.Version = std::move(value);
    } else if (field_ == Field::sha256) {
      rel.SHA256 = std::move(value);
    } else if (field_ == Field::expires) {
      rel.expires = std::move(value);
      expiresGiven = true;
    } else if (field_ != Field::none) {
      return fail(ec);
    }
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    if (depth_ == 1) field_ = fieldOf(part_);
    if (inIncremental()) sub_ = subOf(part_);
    part_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    if (inIncremental()) {
      if (sub_ == Sub::indexSize) rel.incremental.indexSize = i;
      else if (sub_ != Sub::none) incrementalBroken = true;
      return true;
    }
    if (!atMember(ec)) return !ec;
    switch (field_) {
      case Field::incremental: return ignoreIncremental();
      case Field::format: rel.Format = i; return true;
      case Field::size: rel.Size = i; return true;
      case Field::unpacked: rel.Unpacked = i; return true;
      case Field::epoch: rel.epoch = i; return true;
      case Field::none: return true;
      default: return fail(ec);
    }
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) { return otherScalar(ec); }
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) { return otherScalar(ec); }
  bool on_bool(bool, boost::json::error_code& ec) { return otherScalar(ec); }
  // A top-level null decodes to the zero release; a null member leaves its field as it is.
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  static bool fail(boost::json::error_code& ec) {
    ec = boost::json::make_error_code(boost::json::error::syntax);
    return false;
  }
  // The members of the "incremental" object; anything deeper is skipped.
  bool inIncremental() const { return depth_ == 2 && incrementalObject_; }
  // A top-level "incremental" that is not an object: older applications ignore it, and so does
  // this one, which then offers no incremental install.
  bool ignoreIncremental() {
    rel.incremental = {};
    incrementalBroken = true;
    return true;
  }
  // Arrays and nested objects are only allowed as values of members we skip.
  bool enter(boost::json::error_code& ec) {
    if (depth_ == 1 && field_ == Field::incremental) {
      ignoreIncremental();
      ++depth_;
      return true;
    }
    if (depth_ == 0 || (depth_ == 1 && field_ != Field::none)) return fail(ec);
    ++depth_;
    return true;
  }
  bool leave() {
    if (--depth_ == 1) incrementalObject_ = false;
    return true;
  }
  // True when the value belongs to a top-level member; a scalar at the top level is a failure.
  bool atMember(boost::json::error_code& ec) {
    if (depth_ == 0) {
      fail(ec);
      return false;
    }
    return depth_ == 1;
  }
  bool otherScalar(boost::json::error_code& ec) {
    if (inIncremental()) {
      if (sub_ != Sub::none) incrementalBroken = true;
      return true;
    }
    if (!atMember(ec)) return !ec;
    if (field_ == Field::incremental) return ignoreIncremental();
    return field_ == Field::none ? true : fail(ec);
  }

  int depth_ = 0;
  Field field_ = Field::none;
  Sub sub_ = Sub::none;
  bool incrementalObject_ = false;  // inside the object of the "incremental" member
  std::string part_;
};

// The UTF-16 unit of the escape "\uXXXX" at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = dz::hexDigit(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// JSON's grammar allows any "\uXXXX" escape in a string, but the parser refuses a UTF-16 surrogate
// that is not part of a pair. Such an escape is rewritten to "\ufffd", the replacement character
// it stands for, which keeps every other byte in place. Escapes outside strings stay invalid.
void replaceLoneSurrogates(std::string& s) {
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!inString) {
      inString = s[i] == '"';
      continue;
    }
    if (s[i] == '"') {
      inString = false;
      continue;
    }
    if (s[i] != '\\') continue;
    const int unit = escapedUnit(s, i);
    if (unit < 0) {
      ++i;  // a one-character escape, or a malformed one that the parser rejects
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a pair
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) s.replace(i + 2, 4, "fffd");
    i += 5;
  }
}

// An index the program can fetch: a plain file name right under the update base URL (no path, no
// query, no leading dot), a size within bounds, and both digests in the form the checks compare.
bool usableOffer(const incrementalOffer& o) {
  const bool plainName = !o.index.empty() && o.index.size() <= 128 && o.index[0] != '.' &&
                         std::all_of(o.index.begin(), o.index.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '-' || c == '_';
                         });
  return plainName && o.indexSize >= 1 && o.indexSize <= maxIndexSize && isLowerHexDigest(o.indexSha256) &&
         isLowerHexDigest(o.archiveSha256);
}

// The patches of a manifest that decoded: "archiveSha256" and "patches", keys matched exactly
// (the applications before them skip both). A list that is not wholly usable offers no patch; a
// patch whose base is offered twice counts once, the first.
void readPatches(std::string_view text, const boost::json::parse_options& options, release& rel) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec || !v.is_object()) return;
  const boost::json::value* archive = v.get_object().if_contains("archiveSha256");
  const boost::json::value* list = v.get_object().if_contains("patches");
  if (archive == nullptr || !archive->is_string() || !isLowerHexDigest(archive->get_string()) || list == nullptr ||
      !list->is_array()) {
    return;
  }
  std::vector<patchOffer> patches;
  for (const boost::json::value& p : list->get_array()) {
    const boost::json::object* o = p.if_object();
    if (o == nullptr) return;
    const boost::json::value* from = o->if_contains("from");
    const boost::json::value* fromSha = o->if_contains("fromSha256");
    const boost::json::value* sha = o->if_contains("sha256");
    const boost::json::value* size = o->if_contains("size");
    if (from == nullptr || !from->is_string() || !isContentVersion(from->get_string()) || fromSha == nullptr ||
        !fromSha->is_string() || !isLowerHexDigest(fromSha->get_string()) || sha == nullptr || !sha->is_string() ||
        !isLowerHexDigest(sha->get_string()) || size == nullptr || !size->is_int64() || size->get_int64() < 1 ||
        size->get_int64() > maxPackageSize) {
      return;
    }
    patchOffer offer{std::string(from->get_string()), std::string(fromSha->get_string()),
                     std::string(sha->get_string()), size->get_int64()};
    if (std::none_of(patches.begin(), patches.end(), [&](const patchOffer& q) { return q.from == offer.from; })) {
      patches.push_back(std::move(offer));
    }
  }
  rel.archiveSha256 = std::string(archive->get_string());
  rel.patches = std::move(patches);
}

}  // namespace

dz::Result<release> decodeManifest(std::string_view body) {
  const dz::Error invalid = dz::invalidData("无效的更新清单");
  if (body.size() > maxManifestSize) return invalid;
  std::string text(body);
  replaceLoneSurrogates(text);
  boost::json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<ManifestHandler> parser(options);
  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size()) return invalid;
  release rel = parser.handler().rel;
  if (parser.handler().incrementalBroken || !usableOffer(rel.incremental)) rel.incremental = {};
  readPatches(text, options, rel);

  const dz::Error unsupported = dz::invalidData("不支持的资源清单");
  auto digest = dz::crypto::decodeHex(rel.SHA256);
  if (!digest || digest->size() != 32) return unsupported;
  if (!isContentVersion(rel.Version)) return unsupported;
  if (rel.Format != 1) return unsupported;
  if (rel.Size < 1 || rel.Size > maxPackageSize) return unsupported;
  if (rel.Unpacked < 1 || rel.Unpacked > maxUnpackedSize) return unsupported;
  if (rel.epoch < 0) return unsupported;
  if (parser.handler().expiresGiven && !isContentVersion(rel.expires)) return unsupported;
  return rel;
}

dz::Result<dz::httpclient::Response> reader::get(const dz::Context& ctx, const std::string& name) {
  return fetch_.get(ctx, name);
}

namespace {

bool signedByAny(const std::vector<std::string>& keys, std::string_view body, std::string_view signature) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return dz::crypto::verifyEd25519(key, body, signature); });
}

}  // namespace

std::vector<std::string> updateKeys() {
  // A comma-separated list of 64-digit hexadecimal keys, checked when the build is configured.
  std::vector<std::string> keys;
  std::string_view list = DAZUVURAR_UPDATE_KEYS;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (auto key = dz::crypto::decodeHex(list.substr(0, comma))) keys.push_back(std::move(*key));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return keys;
}

dz::Result<release> reader::check(const dz::Context& ctx) {
  auto body = fetch_.fetchSmall(ctx, "latest.json", maxManifestSize);
  if (!body) return body.error();
  if (body->size() > maxManifestSize) return dz::invalidData("无效的更新清单");
  // The signature covers the exact bytes read, and is checked before they are decoded.
  if (!keys.empty()) {
    auto signature = fetch_.fetchSmall(ctx, "latest.json.sig", dz::crypto::ed25519SignatureSize);
    if (!signature) return signature.error();
    if (!signedByAny(keys, *body, *signature)) return dz::invalidData("更新清单签名无效");
  }
  auto rel = decodeManifest(*body);
  if (!rel) return rel;
  // A manifest past its expiry is one its publisher no longer vouches for: a mirror that stopped
  // following the update server, or an old one played back, which must not pass for "nothing
  // newer".
  if (!rel->expires.empty() && rel->expires <= versionAt(std::chrono::system_clock::now())) {
    return dz::Error(std::string(manifestExpiredText) + ": 有效期至 " + rel->expires + " (UTC)", dz::ErrorKind::expired);
  }
  return rel;
}

}  // namespace docupdate
