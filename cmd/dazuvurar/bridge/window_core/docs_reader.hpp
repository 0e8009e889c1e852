// DocsReader: the document window's behaviour, independent of the toolkit. It builds the menu and
// the window, restores and saves the window's frame, zoom and full-screen state and the page zoom,
// runs the commands of the menu and the keys, and decides the web view's navigations and
// downloads. Toolkit shells forward their events to its methods.
#pragma once

#include "cmd/dazuvurar/bridge/window_core/keys.hpp"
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
inline constexpr std::string_view pageZoomKey = "DocsReaderPageZoom";

// The schemes that a clicked link may hand to another application.
inline constexpr std::string_view externalSchemes[] = {"https",  "http",  "mailto", "vscode",
                                                       "cursor", "devin", "qoder",  "trae"};

// The frame of a first run: 0.9 of the visible frame, at most 1680 × 1100, centred, whole units.
Rect firstRunFrame(const Rect& visible);

// A restored frame `saved` kept inside the visible frame of its screen: its size shrunk to fit;
// moved just inside when it overlaps that screen, else centred (whole units) on `fallback`, the
// main screen's visible frame. `screen` is none when the window is on no screen.
Rect clampRestoredFrame(const Rect& saved, const std::optional<Rect>& screen, const Rect& fallback);

// The hint shown on entering full screen in the Linux shell, also the key of its translation.
inline constexpr std::string_view fullScreenHintKey = "Press F11 or Esc to leave full screen";

// The menu bar: an application menu with Quit, File with Close Window, Edit with the editing and
// find commands, View with reload, zoom and full screen, Go with back and forward; each item shows
// its shortcut under `convention`.
std::vector<Menu> mainMenu(const std::function<std::string(std::string_view)>& localized,
                           Convention convention = nativeConvention);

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
  // `title`: the product's name in English, the window's title and the key of its translation.
  DocsReader(WindowSystem& system, std::string home, std::string title, Convention convention = nativeConvention);

  // Menu, first-run frame, window, restore, save, web view at its saved page zoom loading home,
  // show, the saved zoom and full-screen state, activation; in this order.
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

  // The command a key press in the window means, if any: the convention's bindings, and Escape,
  // which closes the find bar when it is shown, else leaves full screen, else is the page's.
  std::optional<Command> commandForKey(KeyPress press) const;
  // Runs a command of the menu or the keys; false when it is not the reader's to run: the editing
  // commands, which each toolkit routes to the focused view itself, and window commands before the
  // window exists.
  bool perform(Command command);

  const std::string& home() const { return home_; }
  Window* window() const { return window_.get(); }
  WebView* webView() const { return webView_; }
  bool savedForExit() const { return savedForExit_; }
  bool zoomedBeforeFullScreen() const { return zoomedBeforeFullScreen_; }
  double pageZoom() const { return pageZoom_; }

 private:
  void saveFrame();
  void setPageZoom(double level);

  WindowSystem& system_;
  std::string home_;
  std::string title_;
  Convention convention_;
  std::unique_ptr<Window> window_;
  WebView* webView_ = nullptr;  // owned by window_
  bool savedForExit_ = false;
  bool zoomedBeforeFullScreen_ = false;
  double pageZoom_ = 1.0;
};

}  // namespace dz::window
