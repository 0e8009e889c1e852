#include "cmd/dazuvurar/bridge/gtk/state_file.hpp"

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/path/path.hpp"

#include <cmath>

namespace dz::window::gtk {

namespace {

constexpr const char* group = "Window";

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

}  // namespace

StateFile::StateFile(std::string path) : path_(std::move(path)), file_(g_key_file_new()) {
  // A missing or unreadable file counts as no saved state.
  if (!path_.empty()) g_key_file_load_from_file(file_.get(), path_.c_str(), G_KEY_FILE_NONE, nullptr);
}

std::string StateFile::defaultPath(std::string_view dataFolder) {
  auto config = dz::fs::userConfigDir();
  if (!config) return {};
  return dz::path::join({*config, dataFolder, "window-state"});
}

bool StateFile::boolValue(std::string_view key) const {
  // A missing or malformed value reads as false.
  return g_key_file_get_boolean(file_.get(), group, std::string(key).c_str(), nullptr) != FALSE;
}

void StateFile::setBool(std::string_view key, bool value) {
  g_key_file_set_boolean(file_.get(), group, std::string(key).c_str(), value);
  (void)write();  // the window reports no errors; the state is only lost for the next run
}

std::optional<Rect> StateFile::savedFrame(std::string_view name) const {
  gsize n = 0;
  std::unique_ptr<gdouble, decltype(&g_free)> v(
      g_key_file_get_double_list(file_.get(), group, std::string(name).c_str(), &n, nullptr), &g_free);
  if (!v || n != 4) return std::nullopt;
  Rect r{v.get()[0], v.get()[1], v.get()[2], v.get()[3]};
  for (double d : {r.x, r.y, r.width, r.height}) {
    if (!std::isfinite(d)) return std::nullopt;
  }
  return r;
}

void StateFile::saveFrame(std::string_view name, const Rect& frame) {
  gdouble v[] = {frame.x, frame.y, frame.width, frame.height};
  g_key_file_set_double_list(file_.get(), group, std::string(name).c_str(), v, 4);
  (void)write();
}

std::optional<double> StateFile::doubleValue(std::string_view key) const {
  // GLib reads the number in the C locale's form, whatever the process's locale.
  GError* raw = nullptr;
  const double v = g_key_file_get_double(file_.get(), group, std::string(key).c_str(), &raw);
  if (raw) {
    g_error_free(raw);
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

void StateFile::setDouble(std::string_view key, double value) {
  g_key_file_set_double(file_.get(), group, std::string(key).c_str(), value);
  (void)write();
}

Result<void> StateFile::write() const {
  if (path_.empty()) return {};
  if (auto made = dz::fs::mkdirAll(dz::path::dir(path_), 0700); !made) return made.error();
  GError* raw = nullptr;
  // g_key_file_save_to_file writes a temporary file beside the target and renames it over.
  if (!g_key_file_save_to_file(file_.get(), path_.c_str(), &raw)) {
    std::unique_ptr<GError, ErrorFree> err(raw);
    return dz::failure("write " + path_ + ": " + err->message);
  }
  return {};
}

}  // namespace dz::window::gtk
