/*
 * Drives one document window through the abstract WindowSystem, Window and WebView interfaces.
 * Pure functions for geometry, the menu and URL origins come first; the DocsReader methods use
 * them at launch and when the toolkit forwards an event. Until applicationDidFinishLaunching has
 * run, window_ and webView_ are null, so the handlers that need them check first. Layout and page
 * zoom go through system_.defaults(), and closing and quitting meet in saveWindowLayoutForExit,
 * which saves once.
 */
#include "cmd/dazuvurar/bridge/window_core/docs_reader.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace dz::window {

namespace {

// A rectangle of the given size centred in `area`, at whole-unit coordinates.
Rect centred(double width, double height, const Rect& area) {
  // The origin is inside the area only when the size fits it; both callers shrink the size first.
  return Rect{std::floor(area.x + area.width * 0.5 - width * 0.5),
              std::floor(area.y + area.height * 0.5 - height * 0.5), width, height};
}

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint64_t> port;  // none when the URL has no explicit port
};

// None when the text is not an absolute URI. The parts are copied into strings because the parsed
// view ends with this function. The port must be digits to its end and fit 64 bits, else it counts
// as absent, as does an empty one.
std::optional<Origin> originOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Origin o{std::string(parsed->scheme()), std::string(parsed->encoded_host()), std::nullopt};
  std::string_view port = parsed->port();
  std::uint64_t n = 0;
  if (!port.empty()) {
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (err == std::errc() && end == port.data() + port.size()) o.port = n;
  }
  return o;
}

}  // namespace

// The comparisons are strict, so rectangles that only share an edge do not intersect: one ending
// at x 100 misses one starting at 100. An empty rectangle intersects nothing.
bool intersects(const Rect& a, const Rect& b) {
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// A visible frame of 1920 × 1080 at 0,0 gives min(1728, 1680) = 1680 by min(972, 1100) = 972,
// placed at 120,54.
Rect firstRunFrame(const Rect& visible) {
  double width = std::floor(std::min(0.9 * visible.width, 1680.0));
  double height = std::floor(std::min(0.9 * visible.height, 1100.0));
  return centred(width, height, visible);
}

// On a screen of 1920 × 1080 at 0,0, a saved 1152 × 720 frame at 1800,-50 moves to 768,0: x is cut
// to 1920 - 1152, and y is raised to the screen's edge. A frame that misses the given screen is
// centred on that screen; `fallback` serves only when there is none.
Rect clampRestoredFrame(const Rect& saved, const std::optional<Rect>& screen, const Rect& fallback) {
  const Rect& v = screen ? *screen : fallback;
  double width = std::min(saved.width, v.width);
  double height = std::min(saved.height, v.height);
  if (screen && intersects(saved, v)) {
    // Moved just far enough to lie inside; not rounded.
    return Rect{std::max(std::min(saved.x, v.x + v.width - width), v.x),
                std::max(std::min(saved.y, v.y + v.height - height), v.y), width, height};
  }
  return centred(width, height, v);
}

std::vector<Menu> mainMenu(const std::function<std::string(std::string_view)>& localized,
                           Convention convention) {
  auto item = [&](std::string_view title, Command command) {
    return MenuItem{localized(title), command, menuShortcut(convention, command)};
  };
  using enum Command;
  return {
      Menu{"", {item("Quit", quit)}},
      Menu{localized("File"), {item("Close Window", closeWindow)}},
      Menu{localized("Edit"),
           {item("Cut", cut), item("Copy", copy), item("Paste", paste), item("Select All", selectAll),
            item("Find…", find), item("Find Next", findNext), item("Find Previous", findPrevious)}},
      Menu{localized("View"),
           {item("Reload", reload), item("Zoom In", zoomIn), item("Zoom Out", zoomOut),
            item("Actual Size", actualSize), item("Full Screen", toggleFullScreen)}},
      Menu{localized("Go"), {item("Back", back), item("Forward", forward)}},
  };
}

bool sameOrigin(std::string_view url, std::string_view home) {
  auto u = originOf(url);
  auto h = originOf(home);
  return u && h && u->port && h->port && u->scheme == h->scheme && u->host == h->host && *u->port == *h->port;
}

bool hasExternalScheme(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string_view scheme = parsed->scheme();
  return std::ranges::find(externalSchemes, scheme) != std::end(externalSchemes);
}

DocsReader::DocsReader(WindowSystem& system, std::string home, std::string title, Convention convention)
    : system_(system), home_(std::move(home)), title_(std::move(title)), convention_(convention) {}

void DocsReader::applicationDidFinishLaunching() {
  system_.setMainMenu(mainMenu([this](std::string_view key) { return system_.localized(key); }, convention_));

  const Rect mainVisible = system_.mainScreenVisibleFrame().value_or(Rect{});
  Rect frame = firstRunFrame(mainVisible);

  window_ = system_.createWindow(system_.contentRectForFrame(frame));
  window_->setTitle(system_.localized(title_));

  if (auto saved = system_.defaults().savedFrame(frameName)) {
    // The toolkit may adjust a frame it is given, so the rule works on the frame it reports.
    window_->setFrame(*saved);
    frame = clampRestoredFrame(window_->frame(), window_->screenVisibleFrame(),
                               system_.mainScreenVisibleFrame().value_or(Rect{}));
  }
  // Applied even after a restore, because the clamped frame can differ from the one the window
  // took above.
  window_->setFrame(frame);
  // Saved before the zoom and full-screen steps below, so the store holds the normal frame from
  // the first run on.
  saveFrame();

  webView_ = &window_->createWebView();
  // Before the first page, so it is drawn once, at its size.
  pageZoom_ = restoredZoom(system_.defaults().doubleValue(pageZoomKey));
  if (pageZoom_ != 1.0) webView_->setZoomLevel(pageZoom_);
  webView_->load(home_);
  webView_->focus();

  window_->show();

  StateStore& defaults = system_.defaults();
  // The zoom is requested only when the window is not zoomed yet, and before full screen, so that
  // entering full screen can note it.
  if (defaults.boolValue(zoomedKey) && !window_->isZoomed()) window_->zoom();
  if (defaults.boolValue(fullScreenKey)) window_->toggleFullScreen();

  system_.activate();
}

// Once zoomed, the window no longer reports its normal frame, so this is the last moment to save
// it. When it is already zoomed, saving would overwrite that frame with the zoomed one.
bool DocsReader::windowShouldZoom() {
  if (window_ && !window_->isZoomed()) saveFrame();
  return true;
}

void DocsReader::windowWillEnterFullScreen() {
  if (!window_) return;
  // saveWindowLayoutForExit reads this flag instead of asking the window while it is in full
  // screen.
  zoomedBeforeFullScreen_ = window_->isZoomed();
  if (!zoomedBeforeFullScreen_) saveFrame();
}

// Closing leads here twice, through windowWillClose and then applicationShouldTerminate; the flag
// makes the second call do nothing. A call before the window exists leaves the flag unset, so a
// later one can still save.
void DocsReader::saveWindowLayoutForExit() {
  if (savedForExit_ || !window_) return;
  savedForExit_ = true;
  const bool fullScreen = window_->isFullScreen();
  bool zoomed = false;
  if (fullScreen) {
    zoomed = zoomedBeforeFullScreen_;  // the frame now is the screen's, not worth keeping
  } else {
    zoomed = window_->isZoomed();
    if (!zoomed) saveFrame();
  }
  StateStore& defaults = system_.defaults();
  // A window zoomed and then put in full screen stores true for both keys, while the saved frame
  // stays the normal one kept by windowShouldZoom.
  defaults.setBool(zoomedKey, zoomed);
  defaults.setBool(fullScreenKey, fullScreen);
}

void DocsReader::windowWillClose() { saveWindowLayoutForExit(); }

int DocsReader::applicationShouldTerminate() {
  saveWindowLayoutForExit();
  return terminateNow;
}

// The download check comes before the frame check, so a download link that asks for a new window
// is still saved and does not replace the page.
Policy DocsReader::decidePolicyForNavigationAction(const NavigationAction& action) {
  if (sameOrigin(action.url, home_)) {
    if (action.shouldPerformDownload) return Policy::download;
    if (action.hasTargetFrame) return Policy::allow;
    // A request for a new window replaces the page in this one.
    if (webView_) webView_->load(action.url);
    return Policy::cancel;
  }
  // Only a clicked link may start another application; a redirect or a script that leads elsewhere
  // is just cancelled.
  if (action.navigationType == navigationLinkActivated && hasExternalScheme(action.url)) {
    system_.openExternal(action.url);
  }
  return Policy::cancel;  // the window never leaves the local server
}

Policy DocsReader::decidePolicyForNavigationResponse(bool canShowMimeType) const {
  return canShowMimeType ? Policy::allow : Policy::download;
}

void DocsReader::decideDownloadDestination(const std::string& suggestedName,
                                           std::function<void(std::optional<std::string>)> completion) {
  // The completion is answered here too, so the download is not left waiting for a destination.
  if (!window_) {
    completion(std::nullopt);
    return;
  }
  system_.runSaveDialog(*window_, suggestedName,
                        [completion = std::move(completion)](int result, std::string path) {
                          if (result == saveResultOK) {
                            completion(std::move(path));
                          } else {
                            completion(std::nullopt);
                          }
                        });
}

void DocsReader::performClose() {
  windowWillClose();
  if (applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

// Saves the layout through applicationShouldTerminate before the loop is stopped.
void DocsReader::terminate() {
  if (applicationShouldTerminate() == terminateNow) system_.stop();
}

// With the find bar open in full screen, the first Escape closes the bar and the second leaves
// full screen. Escape with a modifier skips this branch and is looked up like other keys.
std::optional<Command> DocsReader::commandForKey(KeyPress press) const {
  if (normalised(press) == KeyPress{key::escape, 0}) {
    if (window_ && window_->isFindShown()) return Command::closeFind;
    if (window_ && window_->isFullScreen()) return Command::leaveFullScreen;
    return std::nullopt;
  }
  return boundCommand(convention_, press);
}

bool DocsReader::perform(Command command) {
  // Quit and close ignore this, so they also work before the window exists.
  const bool ready = window_ && webView_;
  switch (command) {
    case Command::quit:
      terminate();
      return true;
    case Command::closeWindow:
      performClose();
      return true;
    case Command::cut:
    case Command::copy:
    case Command::paste:
    case Command::selectAll:
      return false;
    case Command::find:
      if (ready) window_->showFind();
      return ready;
    case Command::findNext:
    case Command::findPrevious:
      // With the bar closed these open it, so the reader sees what is being looked for.
      if (ready && !window_->isFindShown()) {
        window_->showFind();
      } else if (ready) {
        // The argument is true for a backward search.
        window_->findNext(command == Command::findPrevious);
      }
      return ready;
    case Command::closeFind:
      if (ready && window_->isFindShown()) window_->closeFind();
      return ready;
    case Command::reload:
      if (ready) webView_->reload();
      return ready;
    case Command::back:
      if (ready) webView_->goBack();
      return ready;
    case Command::forward:
      if (ready) webView_->goForward();
      return ready;
    case Command::zoomIn:
      if (ready) setPageZoom(zoomedIn(pageZoom_));
      return ready;
    case Command::zoomOut:
      if (ready) setPageZoom(zoomedOut(pageZoom_));
      return ready;
    case Command::actualSize:
      if (ready) setPageZoom(1.0);
      return ready;
    case Command::toggleFullScreen:
      if (ready) window_->toggleFullScreen();
      return ready;
    // Unlike toggleFullScreen, this never enters full screen, so a late or repeated request does
    // nothing.
    case Command::leaveFullScreen:
      if (ready && window_->isFullScreen()) window_->toggleFullScreen();
      return ready;
  }
  return false;
}

// Needs a web view; perform() checks that before calling. The level is stored at each change, not
// at exit like the zoomed and full-screen state.
void DocsReader::setPageZoom(double level) {
  pageZoom_ = level;
  webView_->setZoomLevel(level);
  system_.defaults().setDouble(pageZoomKey, level);
}

// Needs window_, and callers must skip it while the window is zoomed or in full screen, or the
// normal frame is lost.
void DocsReader::saveFrame() { system_.defaults().saveFrame(frameName, window_->frame()); }

}  // namespace dz::window
