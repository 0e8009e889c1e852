// DocsReader: the document windows' behaviour, independent of the toolkit. It builds the menu and
// the windows, restores and saves a window's frame, zoom and full-screen state, page and scroll
// position and the page zoom, keeps the bookmarks, follows each page's title, runs the commands of
// the menu and the keys, and decides the web views' navigations and downloads. Toolkit shells
// forward their events to its methods.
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
// The page the last closed window showed (path, query and fragment, without the origin, so a
// later start on another port finds it) and how far it was scrolled.
inline constexpr std::string_view pageKey = "DocsReaderPage";
inline constexpr std::string_view scrollKey = "DocsReaderScroll";
// The bookmarks: one list of texts, each bookmark's page (as pageKey spells it) followed by its title.
inline constexpr std::string_view bookmarksKey = "Bookmarks";

// The schemes that a clicked link may hand to another application.
inline constexpr std::string_view externalSchemes[] = {"https",  "http",  "mailto", "vscode",
                                                       "cursor", "devin", "qoder",  "trae"};

// The frame of a first run: 0.9 of the visible frame, at most 1680 × 1100, centred, whole units.
Rect firstRunFrame(const Rect& visible);

// A restored frame `saved` kept inside the visible frame of its screen: its size shrunk to fit;
// moved just inside when it overlaps that screen, else centred (whole units) on `fallback`, the
// main screen's visible frame. `screen` is none when the window is on no screen.
Rect clampRestoredFrame(const Rect& saved, const std::optional<Rect>& screen, const Rect& fallback);

// The window title for a page: its title, a dash and the product's name; the name alone for a page
// without a title.
std::string titleForPage(std::string_view pageTitle, std::string_view productName);

// The page of a same-origin `url` as pageKey keeps it: its path, query and fragment; none for a URL
// of another origin. `pageUrl` turns a page back into a URL of `home`; none for text that is no page.
std::optional<std::string> pageOf(std::string_view url, std::string_view home);
std::optional<std::string> pageUrl(std::string_view page, std::string_view home);

// A script for the web view whose value is "gone" when the page shown is the single-page fallback
// (the site's entry file served for a page that no longer exists: the same length and date as
// the start page) and "here" otherwise.
extern const char* const pageServedScript;
// A script that scrolls the page to a saved position, given in CSS pixels.
std::string scrollScript(double y);
// The name of the message handler through which the page reports its scroll position, and the
// script that each page runs to report it (a number of CSS pixels, after scrolling settles).
inline constexpr std::string_view scrollMessageName = "dzScroll";
extern const char* const scrollReporterScript;

// The find bar's count: "n of m", or the localised "No matches".
std::string findCountText(unsigned current, unsigned total,
                          const std::function<std::string(std::string_view)>& localized);

struct Bookmark {
  std::string title;
  std::string page;
  friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

// The hint shown on entering full screen in the Linux shell, also the key of its translation.
inline constexpr std::string_view fullScreenHintKey = "Press F11 or Esc to leave full screen";

// The menu bar: an application menu with Quit; File with New Window, Print… and Close Window; Edit
// with the editing and find commands; View with reload, zoom, full screen, Open in Browser and Copy
// Page Address; Go with back and forward; Bookmarks with Add and Remove Bookmark and then one item
// per bookmark, by title. Each item shows its shortcut under `convention`.
std::vector<Menu> mainMenu(const std::function<std::string(std::string_view)>& localized,
                           Convention convention = nativeConvention, const std::vector<Bookmark>& bookmarks = {});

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
  bool inNewWindow = false;            // the reader asked for a new window (middle or Ctrl+click)
};

// The application with its document windows. Methods that take a window are told which one the
// event came from; the others act on the key window, the one last made key.
class DocsReader {
 public:
  // `title`: the product's name in English, the window's title and the key of its translation.
  DocsReader(WindowSystem& system, std::string home, std::string title, Convention convention = nativeConvention);
  ~DocsReader();

  // Menu, first-run frame, window, restore, save, web view at its saved page zoom loading the saved
  // page (else home), show, the saved zoom and full-screen state, activation; in this order.
  void applicationDidFinishLaunching();
  // Opens another document window on `url` (home when empty), a step down and right of the key
  // window, and makes it key. A second launch of the application asks for one too.
  void openWindow(const std::string& url = {});
  // Before every zoom and unzoom: keeps the normal frame when the window is about to zoom.
  bool windowShouldZoom(Window& window);
  // Notes whether the window is zoomed and keeps the normal frame when it is not.
  void windowWillEnterFullScreen(Window& window);
  void windowDidBecomeKey(Window& window);
  // Saves the key window's layout (frame when normal, zoomed and full-screen state, page and
  // scroll position); once per process.
  void saveWindowLayoutForExit();
  // Saves the closing window's layout, as the one the next start restores, and forgets the window
  // (which ends it). The last one saves as at exit.
  void windowWillClose(Window& window);
  // Saves the layout; the answer is always terminateNow.
  int applicationShouldTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  // What the web view of `window` reports: the URL it shows (client-side navigation too), the
  // page's title, a main-frame load finished, the page's scroll position.
  void pageChanged(Window& window, const std::string& url);
  void titleChanged(Window& window, const std::string& title);
  void pageLoaded(Window& window);
  void scrollChanged(Window& window, double y);

  Policy decidePolicyForNavigationAction(Window& window, const NavigationAction& action);
  Policy decidePolicyForNavigationResponse(bool canShowMimeType) const;
  // Asks the user where to save a download; `completion` gets the chosen path, or none to cancel.
  void decideDownloadDestination(const std::string& suggestedName,
                                 std::function<void(std::optional<std::string>)> completion);

  // For toolkits that leave closing and quitting to the application: the close of a document
  // window (windowWillClose, then the termination that follows the last window) and a termination
  // request (applicationShouldTerminate, then the end of the loop).
  void performClose(Window& window);
  void terminate();

  // The command a key press in the key window means, if any: the convention's bindings, and
  // Escape, which closes the find bar when it is shown, else leaves full screen, else is the page's.
  std::optional<Command> commandForKey(KeyPress press) const;
  // Runs a command of the menu or the keys in `window` (the key window when none); `target` is the
  // page of an openBookmark item. False when it is not the reader's to run: the editing commands,
  // which each toolkit routes to the focused view itself, and window commands without a window.
  bool perform(Command command, Window* window = nullptr, const std::string& target = {});

  const std::string& home() const { return home_; }
  // The key window and its web view; none before launch and after the last window closed.
  Window* window() const;
  WebView* webView() const;
  WebView* webViewOf(const Window& window) const;
  std::vector<Window*> windows() const;
  // The URL and title that `window` shows.
  std::string urlOf(const Window& window) const;
  const std::vector<Bookmark>& bookmarks() const { return bookmarks_; }
  bool savedForExit() const { return savedForExit_; }
  bool zoomedBeforeFullScreen() const;
  double pageZoom() const { return pageZoom_; }

 private:
  struct Document;
  Document* find(const Window& window) const;
  Document* key() const;
  Document& open(const Rect& frame, const std::string& url);
  void saveLayout(Document& doc);
  void saveFrame(Document& doc);
  void setPageZoom(double level);
  void setBookmarks(std::vector<Bookmark> bookmarks);
  void rebuildMenu();
  // The window's title without a page, also what a page's title is followed by.
  std::string productName() const;

  WindowSystem& system_;
  std::string home_;
  std::string title_;
  Convention convention_;
  std::vector<std::unique_ptr<Document>> documents_;
  Document* key_ = nullptr;
  std::vector<Bookmark> bookmarks_;
  bool savedForExit_ = false;
  double pageZoom_ = 1.0;
};

}  // namespace dz::window
