// DocsReader: the document window's behaviour, independent of the toolkit. It builds the menu and
// the window, restores and saves the window's frame, zoom and full-screen state, and decides the
// web view's navigations and downloads. Toolkit shells forward their events to its methods.
#pragma once

#include "cmd/dazuvurar/bridge/window_core/window_system.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::window {

// Names of the saved window state.
inline constexpr std::string_view frameName = "DocsReader";
inline constexpr std::string_view zoomedKey = "DocsReaderZoomed";
inline constexpr std::string_view fullScreenKey = "DocsReaderFullScreen";

// The English title of the window, also the key of its translation.
inline constexpr std::string_view windowTitleKey = "Tavrin Offline Docs";

// The schemes that a clicked link may hand to another application.
inline constexpr std::string_view externalSchemes[] = {"https",  "http",  "mailto", "vscode",
                                                       "cursor", "devin", "qoder",  "trae"};

// The frame of a first run: 0.9 of the visible frame, at most 1680 × 1100, centred, whole units.
Rect firstRunFrame(const Rect& visible);

// A restored frame `saved` kept inside the visible frame of its screen: its size shrunk to fit;
// moved just inside when it overlaps that screen, else centred (whole units) on `fallback`, the
// main screen's visible frame. `screen` is none when the window is on no screen.
Rect clampRestoredFrame(const Rect& saved, const std::optional<Rect>& screen, const Rect& fallback);

// The menu bar: an application menu with Quit, File with Close Window, Edit with the editing commands.
std::vector<Menu> mainMenu(const std::function<std::string(std::string_view)>& localized);

// Whether `url` has the scheme and host of `home` (as strings) and its port (as a number). A URL
// without an explicit port never passes; neither does one that does not parse.
bool sameOrigin(std::string_view url, std::string_view home);

// Whether the scheme of `url` is one of externalSchemes, compared exactly.
bool hasExternalScheme(std::string_view url);

struct NavigationAction {
  std::string url;                    // of the action's request
  bool shouldPerformDownload = false;  // a link with a download attribute
  bool hasTargetFrame = true;          // false for a request of a new window
  int navigationType = -1;             // navigationLinkActivated for a clicked link
};

class DocsReader {
 public:
  DocsReader(WindowSystem& system, std::string home);

  // Menu, first-run frame, window, restore, save, web view loading home, show, the saved zoom and
  // full-screen state, activation; in this order.
  void applicationDidFinishLaunching();
  // Before every zoom and unzoom: keeps the normal frame when the window is about to zoom.
  bool windowShouldZoom();
  // Notes whether the window is zoomed and keeps the normal frame when it is not.
  void windowWillEnterFullScreen();
  // Saves the frame (when normal), the zoomed and the full-screen state; once per process.
  void saveWindowLayoutForExit();
  void windowWillClose();
  // Saves the layout; the answer is always terminateNow.
  int applicationShouldTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  Policy decidePolicyForNavigationAction(const NavigationAction& action);
  Policy decidePolicyForNavigationResponse(bool canShowMimeType) const;
  // Asks the user where to save a download; `completion` gets the chosen path, or none to cancel.
  void decideDownloadDestination(const std::string& suggestedName,
                                 std::function<void(std::optional<std::string>)> completion);

  // For toolkits that leave closing and quitting to the application: the close of the document
  // window (windowWillClose, then the termination that follows the last window) and a termination
  // request (applicationShouldTerminate, then the end of the loop).
  void performClose();
  void terminate();

  const std::string& home() const { return home_; }
  Window* window() const { return window_.get(); }
  WebView* webView() const { return webView_; }
  bool savedForExit() const { return savedForExit_; }
  bool zoomedBeforeFullScreen() const { return zoomedBeforeFullScreen_; }

 private:
  void saveFrame();

  WindowSystem& system_;
  std::string home_;
  std::unique_ptr<Window> window_;
  WebView* webView_ = nullptr;  // owned by window_
  bool savedForExit_ = false;
  bool zoomedBeforeFullScreen_ = false;
};

}  // namespace dz::window
