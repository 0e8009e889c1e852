// The window system as the document windows see it: screens, windows, the saved state and the
// bookmarks, a web view per window, the clipboard, the desktop's URL handlers and a save dialog. Each toolkit shell implements these with its
// own objects; DocsReader holds all the behaviour, so it can be tested with fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::window {

// A rectangle in the toolkit's screen coordinates. The rules of DocsReader are symmetric in y, so
// they hold whether y grows upwards or downwards.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Whether two rectangles share some area; an empty rectangle (no width or no height) shares none.
bool intersects(const Rect& a, const Rect& b);

// Policy values for navigation actions and responses, with the toolkit's numbering.
enum class Policy : int { cancel = 0, allow = 1, download = 2 };

// The navigation type of a clicked link.
inline constexpr int navigationLinkActivated = 0;

// The result of a save dialog that counts as a choice.
inline constexpr int saveResultOK = 1;

// The answer to a termination request: end now.
inline constexpr int terminateNow = 1;

// Commands of the menu and the keys; each goes to the object that handles it (the application,
// the window, the web view).
enum class Command {
  quit,
  closeWindow,
  cut,
  copy,
  paste,
  selectAll,
  find,
  findNext,
  findPrevious,
  closeFind,
  reload,
  zoomIn,
  zoomOut,
  actualSize,
  toggleFullScreen,
  leaveFullScreen,
  back,
  forward,
  newWindow,
  print,
  openInBrowser,
  copyAddress,
  addBookmark,
  removeBookmark,
  openBookmark,  // the menu item's target names the page
};

// A key with a mask of modifier bits; keys.hpp names both.
struct KeyPress {
  char32_t key = 0;
  unsigned modifiers = 0;
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

struct MenuItem {
  std::string title;  // localised
  Command command;
  std::optional<KeyPress> shortcut;  // shown beside the item
  std::string target;                // the page an openBookmark item opens
};

struct Menu {
  std::string title;  // localised; empty for the first menu, which shows the application's name
  std::vector<MenuItem> items;
};

// The web view that fills the window.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual void load(const std::string& url) = 0;
  // Makes the web view receive keyboard input and the editing commands.
  virtual void focus() = 0;
  // History and reload; going where the history has no page does nothing.
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual void reload() = 0;
  // The page's zoom: 1 is its own size.
  virtual void setZoomLevel(double level) = 0;
  // Runs a script in the page; `done`, if given, gets the script's value as text ("" on failure).
  virtual void runScript(const std::string& script, std::function<void(std::string)> done) = 0;
  // Prints the page through the toolkit's print dialog, which also offers saving as PDF.
  virtual void print() = 0;
};

// The document window. Frames include the title bar when the toolkit has one of its own.
class Window {
 public:
  virtual ~Window() = default;
  virtual Rect frame() const = 0;
  // Moves and resizes without redisplay.
  virtual void setFrame(const Rect& frame) = 0;
  // The visible frame of the screen the window is on; none when it lies on no screen.
  virtual std::optional<Rect> screenVisibleFrame() const = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual bool isZoomed() const = 0;
  virtual void zoom() = 0;
  virtual bool isFullScreen() const = 0;
  virtual void toggleFullScreen() = 0;
  // Creates the web view as the window's whole content; the window owns it.
  virtual WebView& createWebView() = 0;
  // Makes the window key and brings it to the front.
  virtual void show() = 0;
  // The find bar: shown with the keyboard in its field (its text selected, its matches marked);
  // closed with the matches cleared and the keyboard back in the page.
  virtual bool isFindShown() const = 0;
  virtual void showFind() = 0;
  virtual void closeFind() = 0;
  // Moves to the next (or the previous) match of the find field's text.
  virtual void findNext(bool backwards) = 0;
};

// The persistent window state: Boolean values, numbers, texts and frames saved under a name.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // A missing value counts as false.
  virtual bool boolValue(std::string_view key) const = 0;
  virtual void setBool(std::string_view key, bool value) = 0;
  // The frame saved under `name`, or none when there is none.
  virtual std::optional<Rect> savedFrame(std::string_view name) const = 0;
  virtual void saveFrame(std::string_view name, const Rect& frame) = 0;
  // A number; none when it is missing or no number.
  virtual std::optional<double> doubleValue(std::string_view key) const = 0;
  virtual void setDouble(std::string_view key, double value) = 0;
  // A text, or a list of texts; missing is none or empty.
  virtual std::optional<std::string> stringValue(std::string_view key) const = 0;
  virtual void setString(std::string_view key, const std::string& value) = 0;
  virtual std::vector<std::string> stringList(std::string_view key) const = 0;
  virtual void setStringList(std::string_view key, const std::vector<std::string>& values) = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The visible frame (without menu bars, docks, panels) of the main screen; none without a screen.
  virtual std::optional<Rect> mainScreenVisibleFrame() const = 0;
  // The content rectangle of a document window whose frame is `frame`.
  virtual Rect contentRectForFrame(const Rect& frame) const = 0;
  // A new, hidden document window with that content rectangle, able to enter full screen.
  virtual std::unique_ptr<Window> createWindow(const Rect& contentRect) = 0;
  virtual void setMainMenu(const std::vector<Menu>& menus) = 0;
  // The translation of an English text, or the text itself when there is none.
  virtual std::string localized(std::string_view key) const = 0;
  // Brings the application to the front.
  virtual void activate() = 0;
  // Ends the application loop.
  virtual void stop() = 0;
  virtual StateStore& defaults() = 0;
  // Where the reader's bookmarks are kept, beside the window state.
  virtual StateStore& bookmarkStore() = 0;
  // Puts a text on the clipboard.
  virtual void copyToClipboard(const std::string& text) = 0;
  // Opens a URL in the user's default application for its scheme; the outcome is not reported.
  virtual void openExternal(const std::string& url) = 0;
  // Shows a save dialog on `window` with `suggestedName` in its name field and returns at once;
  // `done` runs once, later, with the dialog's result and the chosen path.
  virtual void runSaveDialog(Window& window, const std::string& suggestedName,
                             std::function<void(int result, std::string path)> done) = 0;
};

}  // namespace dz::window
