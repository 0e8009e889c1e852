// The window state of the Linux shell: a key file beside the language file,
// <user config dir>/<product's folder>/window-state, rewritten whole after each change.
#pragma once

#include "cmd/dazuvurar/bridge/window_core/window_system.hpp"
#include "internal/platform/base/error.hpp"

#include <glib.h>

#include <memory>
#include <string>

namespace dz::window::gtk {

class StateFile : public StateStore {
 public:
  // Reads `path` when it exists; an empty path keeps the state in memory only.
  explicit StateFile(std::string path);

  // <user config dir>/<dataFolder>/window-state, or "" without a configuration directory.
  static std::string defaultPath(std::string_view dataFolder);

  bool boolValue(std::string_view key) const override;
  void setBool(std::string_view key, bool value) override;
  std::optional<Rect> savedFrame(std::string_view name) const override;
  void saveFrame(std::string_view name, const Rect& frame) override;
  std::optional<double> doubleValue(std::string_view key) const override;
  void setDouble(std::string_view key, double value) override;

  // Writes the file with a temporary file and a rename, so a reader never sees half of it.
  Result<void> write() const;

 private:
  struct KeyFileFree {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
  };
  std::string path_;
  std::unique_ptr<GKeyFile, KeyFileFree> file_;
};

}  // namespace dz::window::gtk
