#include "cmd/dazuvurar/bridge/window_core/docs_reader.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

namespace dz::window {

namespace {

// A rectangle of the given size centred in `area`, at whole-unit coordinates.
Rect centred(double width, double height, const Rect& area) {
  return Rect{std::floor(area.x + area.width * 0.5 - width * 0.5),
              std::floor(area.y + area.height * 0.5 - height * 0.5), width, height};
}

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint64_t> port;  // none when the URL has no explicit port
};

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

bool intersects(const Rect& a, const Rect& b) {
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

Rect firstRunFrame(const Rect& visible) {
  double width = std::floor(std::min(0.9 * visible.width, 1680.0));
  double height = std::floor(std::min(0.9 * visible.height, 1100.0));
  return centred(width, height, visible);
}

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
                           Convention convention, const std::vector<Bookmark>& bookmarks) {
  auto item = [&](std::string_view title, Command command) {
    return MenuItem{localized(title), command, menuShortcut(convention, command), {}};
  };
  using enum Command;
  Menu marks{localized("Bookmarks"), {item("Add Bookmark", addBookmark), item("Remove Bookmark", removeBookmark)}};
  for (const Bookmark& b : bookmarks) marks.items.push_back(MenuItem{b.title, openBookmark, std::nullopt, b.page});
  return {
      Menu{"", {item("Quit", quit)}},
      Menu{localized("File"), {item("New Window", newWindow), item("Print…", print), item("Close Window", closeWindow)}},
      Menu{localized("Edit"),
           {item("Cut", cut), item("Copy", copy), item("Paste", paste), item("Select All", selectAll),
            item("Find…", find), item("Find Next", findNext), item("Find Previous", findPrevious)}},
      Menu{localized("View"),
           {item("Reload", reload), item("Zoom In", zoomIn), item("Zoom Out", zoomOut),
            item("Actual Size", actualSize), item("Full Screen", toggleFullScreen),
            item("Open in Browser", openInBrowser), item("Copy Page Address", copyAddress)}},
      Menu{localized("Go"), {item("Back", back), item("Forward", forward)}},
      std::move(marks),
  };
}

std::string titleForPage(std::string_view pageTitle, std::string_view productName) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!pageTitle.empty() && blank(pageTitle.front())) pageTitle.remove_prefix(1);
  while (!pageTitle.empty() && blank(pageTitle.back())) pageTitle.remove_suffix(1);
  if (pageTitle.empty() || pageTitle == productName) return std::string(productName);
  return std::string(pageTitle) + " \u2014 " + std::string(productName);
}

std::optional<std::string> pageOf(std::string_view url, std::string_view home) {
  if (!sameOrigin(url, home)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(url);
  std::string page(parsed->encoded_path());
  if (page.empty()) page = "/";
  if (parsed->has_query()) page += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) page += "#" + std::string(parsed->encoded_fragment());
  return page;
}

std::optional<std::string> pageUrl(std::string_view page, std::string_view home) {
  // A page is a rooted path; "//" would start an authority of its own.
  if (!page.starts_with('/') || page.starts_with("//")) return std::nullopt;
  auto parsed = boost::urls::parse_uri(home);
  if (!parsed) return std::nullopt;
  std::string url = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) + std::string(page);
  if (!pageOf(url, home)) return std::nullopt;  // a page that does not parse back
  return url;
}

// Synchronous requests keep the answer a plain value, which both toolkits' script calls return.
const char* const pageServedScript = R"((function () {
  function head(u) {
    var x = new XMLHttpRequest();
    x.open('HEAD', u, false);
    x.send();
    return [x.status, x.getResponseHeader('Content-Length'), x.getResponseHeader('Last-Modified')];
  }
  try {
    if (location.pathname == '/') return 'here';
    var page = head(location.pathname + location.search), start = head('/');
    // Without a length to compare, nothing says the page is gone.
    return page[1] && page.join(' ') == start.join(' ') ? 'gone' : 'here';
  } catch (e) {
    return 'here';
  }
})())";

std::string scrollScript(double y) {
  if (!std::isfinite(y) || y < 0) y = 0;
  return "window.scrollTo(0, " + std::to_string(static_cast<long long>(std::lround(y))) + ");";
}

const char* const scrollReporterScript = R"((function () {
  var timer = 0;
  addEventListener('scroll', function () {
    clearTimeout(timer);
    timer = setTimeout(function () {
      var h = window.webkit && webkit.messageHandlers && webkit.messageHandlers.dzScroll;
      if (h) h.postMessage(String(Math.round(window.scrollY)));
    }, 200);
  }, {passive: true});
})();)";

std::string findCountText(unsigned current, unsigned total,
                          const std::function<std::string(std::string_view)>& localized) {
  if (total == 0) return localized("No matches");
  std::string pattern = localized("{current} of {total}");
  auto put = [&pattern](std::string_view name, unsigned value) {
    if (auto at = pattern.find(name); at != std::string::npos) pattern.replace(at, name.size(), std::to_string(value));
  };
  put("{current}", current);
  put("{total}", total);
  return pattern;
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

struct DocsReader::Document {
  std::unique_ptr<Window> window;
  WebView* webView = nullptr;  // owned by window
  bool zoomedBeforeFullScreen = false;
  std::string url;
  std::string title;
  double scroll = 0;
  // The saved scroll position while the resumed page is checked.
  std::optional<double> resuming;
};

DocsReader::DocsReader(WindowSystem& system, std::string home, std::string title, Convention convention)
    : system_(system), home_(std::move(home)), title_(std::move(title)), convention_(convention) {}

DocsReader::~DocsReader() = default;

void DocsReader::applicationDidFinishLaunching() {
  StateStore& defaults = system_.defaults();
  const StateStore& marks = system_.bookmarkStore();
  {
    auto list = marks.stringList(bookmarksKey);
    std::vector<Bookmark> kept;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      if (pageUrl(list[i], home_)) kept.push_back(Bookmark{list[i + 1], list[i]});
    }
    std::ranges::sort(kept, {}, [](const Bookmark& b) { return std::tie(b.title, b.page); });
    bookmarks_ = std::move(kept);
  }
  rebuildMenu();

  const Rect mainVisible = system_.mainScreenVisibleFrame().value_or(Rect{});
  Rect frame = firstRunFrame(mainVisible);

  std::string start = home_;
  std::optional<double> resuming;
  if (auto page = defaults.stringValue(pageKey)) {
    if (auto url = pageUrl(*page, home_); url && *page != "/") {
      start = *url;
      resuming = defaults.doubleValue(scrollKey).value_or(0);
    }
  }

  auto doc = std::make_unique<Document>();
  doc->window = system_.createWindow(system_.contentRectForFrame(frame));
  Window& window = *doc->window;
  window.setTitle(productName());
  documents_.push_back(std::move(doc));
  Document& d = *documents_.back();
  key_ = &d;

  if (auto saved = defaults.savedFrame(frameName)) {
    // The toolkit may adjust a frame it is given, so the rule works on the frame it reports.
    window.setFrame(*saved);
    frame = clampRestoredFrame(window.frame(), window.screenVisibleFrame(),
                               system_.mainScreenVisibleFrame().value_or(Rect{}));
  }
  window.setFrame(frame);
  saveFrame(d);

  d.webView = &window.createWebView();
  // Before the first page, so it is drawn once, at its size.
  pageZoom_ = restoredZoom(defaults.doubleValue(pageZoomKey));
  if (pageZoom_ != 1.0) d.webView->setZoomLevel(pageZoom_);
  d.url = start;
  d.resuming = resuming;
  d.webView->load(start);
  d.webView->focus();

  window.show();

  if (defaults.boolValue(zoomedKey) && !window.isZoomed()) window.zoom();
  if (defaults.boolValue(fullScreenKey)) window.toggleFullScreen();

  system_.activate();
}

void DocsReader::openWindow(const std::string& url) {
  const Rect mainVisible = system_.mainScreenVisibleFrame().value_or(Rect{});
  Rect frame = firstRunFrame(mainVisible);
  if (Document* k = key()) {
    // A step down and right of the key window's normal frame, kept on its screen.
    constexpr double step = 30;
    Rect f = k->window->frame();
    f.x += step;
    f.y += step;
    frame = clampRestoredFrame(f, k->window->screenVisibleFrame(), mainVisible);
  } else if (auto saved = system_.defaults().savedFrame(frameName)) {
    // A window asked for after the last one closed (a reopen) comes back where that one was.
    frame = clampRestoredFrame(*saved, mainVisible, mainVisible);
  }
  const std::string start = url.empty() ? home_ : url;
  auto doc = std::make_unique<Document>();
  doc->window = system_.createWindow(system_.contentRectForFrame(frame));
  Document& d = *doc;
  documents_.push_back(std::move(doc));
  key_ = &d;
  d.window->setTitle(productName());
  d.window->setFrame(frame);
  d.webView = &d.window->createWebView();
  if (pageZoom_ != 1.0) d.webView->setZoomLevel(pageZoom_);
  d.url = start;
  d.webView->load(start);
  d.webView->focus();
  d.window->show();
  system_.activate();
}

DocsReader::Document* DocsReader::find(const Window& window) const {
  for (const auto& d : documents_) {
    if (d->window.get() == &window) return d.get();
  }
  return nullptr;
}

DocsReader::Document* DocsReader::key() const { return key_; }

Window* DocsReader::window() const { return key_ ? key_->window.get() : nullptr; }
WebView* DocsReader::webView() const { return key_ ? key_->webView : nullptr; }

WebView* DocsReader::webViewOf(const Window& window) const {
  Document* d = find(window);
  return d ? d->webView : nullptr;
}

std::vector<Window*> DocsReader::windows() const {
  std::vector<Window*> all;
  for (const auto& d : documents_) all.push_back(d->window.get());
  return all;
}

std::string DocsReader::urlOf(const Window& window) const {
  Document* d = find(window);
  return d ? d->url : std::string();
}

bool DocsReader::zoomedBeforeFullScreen() const { return key_ && key_->zoomedBeforeFullScreen; }

bool DocsReader::windowShouldZoom(Window& window) {
  if (Document* d = find(window); d && !window.isZoomed()) saveFrame(*d);
  return true;
}

void DocsReader::windowWillEnterFullScreen(Window& window) {
  Document* d = find(window);
  if (!d) return;
  d->zoomedBeforeFullScreen = window.isZoomed();
  if (!d->zoomedBeforeFullScreen) saveFrame(*d);
}

void DocsReader::windowDidBecomeKey(Window& window) {
  if (Document* d = find(window)) key_ = d;
}

void DocsReader::saveLayout(Document& d) {
  Window& window = *d.window;
  const bool fullScreen = window.isFullScreen();
  bool zoomed = false;
  if (fullScreen) {
    zoomed = d.zoomedBeforeFullScreen;  // the frame now is the screen's, not worth keeping
  } else {
    zoomed = window.isZoomed();
    if (!zoomed) saveFrame(d);
  }
  StateStore& defaults = system_.defaults();
  defaults.setBool(zoomedKey, zoomed);
  defaults.setBool(fullScreenKey, fullScreen);
  // A page still being checked keeps the position it was saved with.
  defaults.setString(pageKey, pageOf(d.url, home_).value_or("/"));
  defaults.setDouble(scrollKey, d.resuming.value_or(d.scroll));
}

void DocsReader::saveWindowLayoutForExit() {
  if (savedForExit_ || !key_) return;
  savedForExit_ = true;
  saveLayout(*key_);
}

void DocsReader::windowWillClose(Window& window) {
  Document* d = find(window);
  if (!d) return;
  if (documents_.size() == 1) {
    key_ = d;
    saveWindowLayoutForExit();
  } else if (!savedForExit_) {
    saveLayout(*d);
  }
  auto it = std::ranges::find_if(documents_, [d](const auto& p) { return p.get() == d; });
  std::unique_ptr<Document> closing = std::move(*it);
  documents_.erase(it);
  if (key_ == d) key_ = documents_.empty() ? nullptr : documents_.back().get();
}

int DocsReader::applicationShouldTerminate() {
  saveWindowLayoutForExit();
  return terminateNow;
}

void DocsReader::pageChanged(Window& window, const std::string& url) {
  Document* d = find(window);
  if (!d || url.empty() || url == d->url) return;
  d->url = url;
  d->scroll = 0;
}

void DocsReader::titleChanged(Window& window, const std::string& title) {
  Document* d = find(window);
  if (!d) return;
  d->title = title;
  window.setTitle(titleForPage(title, productName()));
}

void DocsReader::pageLoaded(Window& window) {
  Document* d = find(window);
  if (!d || !d->resuming || !d->webView) return;
  // The check answers later; the window may be gone by then, so it finds its document again.
  d->webView->runScript(pageServedScript, [this, w = &window](std::string answer) {
    Document* doc = find(*w);
    if (!doc || !doc->resuming) return;
    const double y = *doc->resuming;
    doc->resuming.reset();
    if (answer == "gone") {
      doc->url = home_;
      doc->webView->load(home_);
    } else if (y > 0) {
      doc->scroll = y;
      doc->webView->runScript(scrollScript(y), nullptr);
    }
  });
}

void DocsReader::scrollChanged(Window& window, double y) {
  if (Document* d = find(window); d && std::isfinite(y) && y >= 0) d->scroll = y;
}

Policy DocsReader::decidePolicyForNavigationAction(Window& window, const NavigationAction& action) {
  Document* d = find(window);
  if (sameOrigin(action.url, home_)) {
    if (action.shouldPerformDownload) return Policy::download;
    if (action.inNewWindow) {
      openWindow(action.url);
      return Policy::cancel;
    }
    if (action.hasTargetFrame) return Policy::allow;
    // A page's request for a new window replaces the page in this one.
    if (d && d->webView) d->webView->load(action.url);
    return Policy::cancel;
  }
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
  if (!key_) {
    completion(std::nullopt);
    return;
  }
  system_.runSaveDialog(*key_->window, suggestedName,
                        [completion = std::move(completion)](int result, std::string path) {
                          if (result == saveResultOK) {
                            completion(std::move(path));
                          } else {
                            completion(std::nullopt);
                          }
                        });
}

void DocsReader::performClose(Window& window) {
  windowWillClose(window);
  if (documents_.empty() && applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

void DocsReader::terminate() {
  if (applicationShouldTerminate() == terminateNow) system_.stop();
}

std::optional<Command> DocsReader::commandForKey(KeyPress press) const {
  if (normalised(press) == KeyPress{key::escape, 0}) {
    Window* w = window();
    if (w && w->isFindShown()) return Command::closeFind;
    if (w && w->isFullScreen()) return Command::leaveFullScreen;
    return std::nullopt;
  }
  return boundCommand(convention_, press);
}

bool DocsReader::perform(Command command, Window* from, const std::string& target) {
  Document* d = from ? find(*from) : key();
  const bool ready = d && d->webView;
  Window* w = ready ? d->window.get() : nullptr;
  WebView* view = ready ? d->webView : nullptr;
  switch (command) {
    case Command::quit:
      terminate();
      return true;
    case Command::newWindow:
      openWindow();
      return true;
    case Command::closeWindow:
      if (ready) performClose(*w);
      return ready;
    case Command::cut:
    case Command::copy:
    case Command::paste:
    case Command::selectAll:
      return false;
    case Command::find:
      if (ready) w->showFind();
      return ready;
    case Command::findNext:
    case Command::findPrevious:
      // With the bar closed these open it, so the reader sees what is being looked for.
      if (ready && !w->isFindShown()) {
        w->showFind();
      } else if (ready) {
        w->findNext(command == Command::findPrevious);
      }
      return ready;
    case Command::closeFind:
      if (ready && w->isFindShown()) w->closeFind();
      return ready;
    case Command::reload:
      if (ready) view->reload();
      return ready;
    case Command::back:
      if (ready) view->goBack();
      return ready;
    case Command::forward:
      if (ready) view->goForward();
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
      if (ready) w->toggleFullScreen();
      return ready;
    case Command::leaveFullScreen:
      if (ready && w->isFullScreen()) w->toggleFullScreen();
      return ready;
    case Command::print:
      if (ready) view->print();
      return ready;
    case Command::openInBrowser:
      if (ready) system_.openExternal(d->url);
      return ready;
    case Command::copyAddress:
      if (ready) system_.copyToClipboard(d->url);
      return ready;
    case Command::addBookmark:
      if (ready) {
        auto page = pageOf(d->url, home_);
        if (!page) return true;
        std::vector<Bookmark> marks = bookmarks_;
        std::erase_if(marks, [&](const Bookmark& b) { return b.page == *page; });
        const std::string product = productName();
        std::string title = titleForPage(d->title, product) == product ? *page : d->title;
        marks.push_back(Bookmark{std::move(title), *page});
        setBookmarks(std::move(marks));
      }
      return ready;
    case Command::removeBookmark:
      if (ready) {
        auto page = pageOf(d->url, home_);
        std::vector<Bookmark> marks = bookmarks_;
        if (page && std::erase_if(marks, [&](const Bookmark& b) { return b.page == *page; })) {
          setBookmarks(std::move(marks));
        }
      }
      return ready;
    case Command::openBookmark:
      if (ready) {
        if (auto url = pageUrl(target, home_)) {
          d->url = *url;
          view->load(*url);
        }
      }
      return ready;
  }
  return false;
}

void DocsReader::setBookmarks(std::vector<Bookmark> marks) {
  std::ranges::sort(marks, {}, [](const Bookmark& b) { return std::tie(b.title, b.page); });
  bookmarks_ = std::move(marks);
  std::vector<std::string> list;  // in one value, so one write keeps pages and titles together
  for (const Bookmark& b : bookmarks_) {
    list.push_back(b.page);
    list.push_back(b.title);
  }
  system_.bookmarkStore().setStringList(bookmarksKey, list);
  rebuildMenu();
}

std::string DocsReader::productName() const { return system_.localized(title_); }

void DocsReader::rebuildMenu() {
  system_.setMainMenu(
      mainMenu([this](std::string_view key) { return system_.localized(key); }, convention_, bookmarks_));
}

void DocsReader::setPageZoom(double level) {
  pageZoom_ = level;
  for (const auto& d : documents_) {
    if (d->webView) d->webView->setZoomLevel(level);
  }
  system_.defaults().setDouble(pageZoomKey, level);
}

void DocsReader::saveFrame(Document& d) { system_.defaults().saveFrame(frameName, d.window->frame()); }

}  // namespace dz::window
