/*
 * Tests a docs-reading window application against an in-memory desktop, so no real screen, web
 * engine or settings file is needed. Each test builds an AppRun, which ties the reader to a fake
 * system; launching makes the reader create its window and web view through that system, and the
 * fake window calls back into the reader before it zooms or enters full screen. The window, web
 * view and store append to one shared journal, which lets tests check the order of effects across
 * objects. State that must survive a restart is tested by copying the first run's store contents
 * into a second run. The remaining tests check key bindings, zoom steps, URL origins and
 * navigation decisions, mostly as tables of cases.
 */
#include "cmd/dazuvurar/bridge/window_core/docs_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace dz::window {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Rect and outside the unnamed one below. Without it, failed frame comparisons would not print
// in this readable form.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ") " << r.width << "x" << r.height;
}

namespace {

constexpr double titleBar = 22;  // the fake's windows have a title bar inside their frame

// Everything the fakes are asked to do, in order, as short texts.
using Journal = std::vector<std::string>;

// Keeps the reader's settings in plain maps that tests can fill before launch and inspect
// afterwards. An absent flag reads as false, while an absent frame or number reads as nullopt, so
// "never saved" stays distinct from a saved zero.
class FakeStore : public StateStore {
 public:
  bool boolValue(std::string_view key) const override {
    auto it = bools.find(std::string(key));
    return it != bools.end() && it->second;
  }
  void setBool(std::string_view key, bool value) override {
    bools[std::string(key)] = value;
    ++writes;
  }
  std::optional<Rect> savedFrame(std::string_view name) const override {
    auto it = frames.find(std::string(name));
    if (it == frames.end()) return std::nullopt;
    return it->second;
  }
  void saveFrame(std::string_view name, const Rect& frame) override {
    frames[std::string(name)] = frame;
    ++writes;
    if (journal) journal->push_back("save frame");
  }
  std::optional<double> doubleValue(std::string_view key) const override {
    auto it = doubles.find(std::string(key));
    if (it == doubles.end()) return std::nullopt;
    return it->second;
  }
  void setDouble(std::string_view key, double value) override {
    doubles[std::string(key)] = value;
    ++writes;
  }

  // These three maps are all that passes from one run to the next; the write counter and the
  // journal pointer belong to a single run.
  std::map<std::string, bool> bools;
  std::map<std::string, Rect> frames;
  std::map<std::string, double> doubles;
  // Counts every setter call, even one that stores the value already present, so a test can prove
  // that nothing was saved again.
  int writes = 0;
  // Not owned, and null for a store used by itself. Only frame saves are journalled; flags and
  // numbers show up in the maps and in the write count.
  Journal* journal = nullptr;
};

class FakeSystem;

// Records what the reader asks of the page. Loaded URLs are also kept in their own list, so
// navigation tests can compare them without the other journal entries.
class FakeWebView : public WebView {
 public:
  explicit FakeWebView(Journal& journal) : journal_(journal) {}
  void load(const std::string& url) override {
    loaded.push_back(url);
    journal_.push_back("load " + url);
  }
  void focus() override { journal_.push_back("focus"); }
  void goBack() override { journal_.push_back("back"); }
  void goForward() override { journal_.push_back("forward"); }
  void reload() override { journal_.push_back("reload"); }
  void setZoomLevel(double level) override { journal_.push_back("page zoom " + testing::PrintToString(level)); }
  std::vector<std::string> loaded;

 private:
  // A reference to the system's journal, so the system has to outlive the view.
  Journal& journal_;
};

// A window that behaves like a desktop one: zooming fills the visible frame of its screen, full
// screen covers the screen, and both tell the reader before they happen.
class FakeWindow : public Window {
 public:
  // The reader passes a content rectangle, and the title bar height is added back here. This is
  // the inverse of contentRectForFrame: a frame 787 high gives content 765 high, and the window
  // gets a frame of 787 again.
  FakeWindow(FakeSystem& system, const Rect& content)
      : system_(system), frame_{content.x, content.y, content.width, content.height + titleBar} {}

  Rect frame() const override { return frame_; }
  void setFrame(const Rect& frame) override;
  std::optional<Rect> screenVisibleFrame() const override;
  void setTitle(const std::string& title) override { this->title = title; }
  bool isZoomed() const override { return zoomed_; }
  void zoom() override;
  bool isFullScreen() const override { return fullScreen_; }
  void toggleFullScreen() override;
  WebView& createWebView() override;
  void show() override;
  bool isFindShown() const override { return findShown; }
  void showFind() override;
  void closeFind() override;
  void findNext(bool backwards) override;

  std::string title;
  bool findShown = false;
  std::unique_ptr<FakeWebView> webView;

 private:
  FakeSystem& system_;
  Rect frame_;
  // Written on entering full screen and read on leaving it, so it has meaning only while
  // fullScreen_ is true.
  Rect frameBeforeFullScreen_;
  bool zoomed_ = false;
  bool fullScreen_ = false;
};

// Stands in for the desktop and owns the store and the journal. The store points at the journal
// inside the same object, so a copied or moved FakeSystem would keep pointing at the old one.
class FakeSystem : public WindowSystem {
 public:
  // The visible frames of the screens; the first is the main screen.
  explicit FakeSystem(std::vector<Rect> screens) : screens(std::move(screens)) { store.journal = &journal; }

  std::optional<Rect> mainScreenVisibleFrame() const override {
    if (screens.empty()) return std::nullopt;
    return screens.front();
  }
  Rect contentRectForFrame(const Rect& frame) const override {
    return Rect{frame.x, frame.y, frame.width, frame.height - titleBar};
  }
  // Ownership goes to the caller, and only a plain pointer is kept for the tests. That pointer is
  // valid as long as the reader keeps its window, which includes the time after performClose.
  std::unique_ptr<Window> createWindow(const Rect& contentRect) override {
    journal.push_back("create window");
    createdWithContent = contentRect;
    auto w = std::make_unique<FakeWindow>(*this, contentRect);
    window = w.get();
    return w;
  }
  void setMainMenu(const std::vector<Menu>& menus) override {
    journal.push_back("menu");
    this->menus = menus;
  }
  // The angle brackets mark text that went through translation, so a title that skipped it shows
  // up in a comparison.
  std::string localized(std::string_view key) const override { return "<" + std::string(key) + ">"; }
  void activate() override { journal.push_back("activate"); }
  void stop() override {
    journal.push_back("stop");
    ++stops;
  }
  StateStore& defaults() override { return store; }
  void openExternal(const std::string& url) override { opened.push_back(url); }
  // Returns at once and keeps the callback; the test ends the dialog later by calling dialogDone
  // with a result of its choice.
  void runSaveDialog(Window&, const std::string& suggestedName,
                     std::function<void(int, std::string)> done) override {
    dialogName = suggestedName;
    dialogDone = std::move(done);
  }

  std::vector<Rect> screens;
  FakeStore store;
  Journal journal;
  // Has to be set before a window zooms or enters full screen, since both call through it without
  // a null check. AppRun sets it.
  DocsReader* reader = nullptr;
  FakeWindow* window = nullptr;
  Rect createdWithContent;
  std::vector<Menu> menus;
  std::vector<std::string> opened;
  int stops = 0;
  std::string dialogName;
  std::function<void(int, std::string)> dialogDone;
};

void FakeWindow::setFrame(const Rect& frame) {
  frame_ = frame;
  system_.journal.push_back("set frame");
}

// Takes the first screen in list order that the frame touches, not the one with the largest
// overlap. A frame outside all screens gives nullopt.
std::optional<Rect> FakeWindow::screenVisibleFrame() const {
  for (const Rect& s : system_.screens) {
    if (intersects(frame_, s)) return s;
  }
  return std::nullopt;
}

void FakeWindow::zoom() {
  system_.journal.push_back("zoom");
  // The reader is told while the frame and the zoomed flag still have their old values. If the
  // flag changed first, the reader would see an already zoomed window and could not save the
  // normal frame.
  system_.reader->windowShouldZoom();
  zoomed_ = !zoomed_;
  if (zoomed_) frame_ = screenVisibleFrame().value_or(Rect{});
}

void FakeWindow::toggleFullScreen() {
  system_.journal.push_back("full screen");
  if (!fullScreen_) {
    // Only entering is announced, and it happens before the frame and the flag change, so the
    // reader can still read the frame to keep and whether the window was zoomed.
    system_.reader->windowWillEnterFullScreen();
    frameBeforeFullScreen_ = frame_;
    // Larger than the test screens, so a full-screen frame saved by mistake cannot be confused
    // with a normal one.
    frame_ = Rect{0, 0, 9999, 9999};
  } else {
    frame_ = frameBeforeFullScreen_;
  }
  fullScreen_ = !fullScreen_;
}

WebView& FakeWindow::createWebView() {
  system_.journal.push_back("create web view");
  webView = std::make_unique<FakeWebView>(system_.journal);
  return *webView;
}

void FakeWindow::show() { system_.journal.push_back("show"); }

void FakeWindow::showFind() {
  system_.journal.push_back("show find");
  findShown = true;
}

void FakeWindow::closeFind() {
  system_.journal.push_back("close find");
  findShown = false;
}

void FakeWindow::findNext(bool backwards) { system_.journal.push_back(backwards ? "find previous" : "find next"); }

// Starts at y 25, not 0, so code that forgets the offset of the visible frame gives wrong
// positions in the tests.
const Rect laptop{0, 25, 1440, 875};
const Rect wide{0, 0, 2560, 1415};
const std::string home = "http://127.0.0.1:46173/";

// One run of the application over a store that outlives it.
struct AppRun {
  // Copies only the saved values. Assigning the whole store would also bring over the earlier
  // run's write count and its journal pointer, and saves would then be logged in the wrong run.
  explicit AppRun(std::vector<Rect> screens, const FakeStore* previous = nullptr) : system(std::move(screens)) {
    if (previous) {
      system.store.bools = previous->bools;
      system.store.frames = previous->frames;
      system.store.doubles = previous->doubles;
    }
    system.reader = &reader;
  }
  void launch() { reader.applicationDidFinishLaunching(); }
  // Valid only after launch, because the window pointer is null until the reader has created its
  // window.
  FakeWindow& window() { return *system.window; }
  std::optional<Rect> saved() const { return system.store.savedFrame(frameName); }

  FakeSystem system;
  // Declared after system because members are built in declaration order and destroyed in reverse,
  // so the reader is given a finished system and goes away before it.
  DocsReader reader{system, home, "Acme Handbook", Convention::linuxDesktop};
};

TEST(DocsReaderLaunch, FirstRunFrameIsCentredInTheVisibleFrameAndSavedAtOnce) {
  // The expected sizes are nine tenths of the visible frame, rounded down and at most 1680 by
  // 1100. On laptop 875 gives 787.5, so 787, and y is 25 + (875 - 787) / 2 = 69. On wide both
  // limits apply, and the odd 801 by 601 screen shows that positions are rounded down too: 40.5
  // becomes 40.
  struct Case {
    Rect visible;
    Rect frame;
  };
  for (const Case& c : {Case{laptop, {72, 69, 1296, 787}}, Case{wide, {440, 157, 1680, 1100}},
                        Case{{0, 0, 801, 601}, {40, 30, 720, 540}}}) {
    SCOPED_TRACE(testing::PrintToString(c.visible));
    AppRun run({c.visible});
    run.launch();
    EXPECT_EQ(run.window().frame(), c.frame);
    EXPECT_EQ(run.system.createdWithContent, (Rect{c.frame.x, c.frame.y, c.frame.width, c.frame.height - titleBar}));
    EXPECT_EQ(run.saved(), c.frame);
    EXPECT_FALSE(run.window().isZoomed());
    EXPECT_FALSE(run.window().isFullScreen());
  }
}

// A machine without screens must still start: the window is created, with an all-zero frame.
TEST(DocsReaderLaunch, NoScreenGivesAnEmptyFrame) {
  AppRun run({});
  run.launch();
  EXPECT_EQ(run.window().frame(), Rect{});
}

TEST(DocsReaderLaunch, StepsRunInOrder) {
  AppRun run({laptop});
  // The keys are written out here instead of using the constants, which fixes their stored
  // spelling. Renaming one would make the application forget the state users already have.
  run.system.store.bools = {{"DocsReaderZoomed", true}, {"DocsReaderFullScreen", true}};
  run.launch();
  // The second "save frame" comes from the zoom callback. None follows "full screen", because the
  // window is zoomed by then and its frame is no longer the normal one. The page is loading before
  // the window is shown, and zoom precedes full screen so that the window is zoomed underneath.
  const Journal expected = {"menu", "create window", "set frame", "save frame", "create web view",
                            "load " + home, "focus", "show", "zoom", "save frame", "full screen", "activate"};
  EXPECT_EQ(run.system.journal, expected);
  EXPECT_EQ(run.window().title, "<Acme Handbook>");  // the product's name, translated
}

TEST(DocsReaderLaunch, MenuBarWithLocalisedTitlesAndTheConventionsShortcuts) {
  AppRun run({laptop});
  run.launch();
  const auto& menus = run.system.menus;
  std::vector<std::string> titles;
  for (const Menu& m : menus) titles.push_back(m.title);
  // The first menu has a truly empty title, not "<>", so it is not passed through translation.
  EXPECT_EQ(titles, (std::vector<std::string>{"", "<File>", "<Edit>", "<View>", "<Go>"}));

  using enum Command;
  constexpr unsigned ctrl = mod::control, cmd = mod::command, shift = mod::shift;
  struct Item {
    std::size_t menu;
    std::string title;
    Command command;
    KeyPress onLinux;
    KeyPress onMac;
  };
  const std::vector<Item> expected = {
      {0, "<Quit>", quit, {U'q', ctrl}, {U'q', cmd}},
      {1, "<Close Window>", closeWindow, {U'w', ctrl}, {U'w', cmd}},
      {2, "<Cut>", cut, {U'x', ctrl}, {U'x', cmd}},
      {2, "<Copy>", copy, {U'c', ctrl}, {U'c', cmd}},
      {2, "<Paste>", paste, {U'v', ctrl}, {U'v', cmd}},
      {2, "<Select All>", selectAll, {U'a', ctrl}, {U'a', cmd}},
      {2, "<Find…>", find, {U'f', ctrl}, {U'f', cmd}},
      {2, "<Find Next>", findNext, {U'g', ctrl}, {U'g', cmd}},
      {2, "<Find Previous>", findPrevious, {U'g', ctrl | shift}, {U'g', cmd | shift}},
      {3, "<Reload>", reload, {U'r', ctrl}, {U'r', cmd}},
      {3, "<Zoom In>", zoomIn, {U'+', ctrl}, {U'+', cmd}},
      {3, "<Zoom Out>", zoomOut, {U'-', ctrl}, {U'-', cmd}},
      {3, "<Actual Size>", actualSize, {U'0', ctrl}, {U'0', cmd}},
      {3, "<Full Screen>", toggleFullScreen, {key::f11, 0}, {U'f', cmd | ctrl}},
      {4, "<Back>", back, {key::left, mod::alt}, {U'[', cmd}},
      {4, "<Forward>", forward, {key::right, mod::alt}, {U']', cmd}},
  };
  // The run uses the Linux convention, so the macOS menu is built directly. Both must hold the
  // same commands at the same places and differ only in shortcuts.
  const auto mac = mainMenu([](std::string_view k) { return "<" + std::string(k) + ">"; }, Convention::macOS);
  // Counts items across all menus to walk the flat table. The final check against the table size
  // catches items missing at the end, which the loop alone would not notice.
  std::size_t n = 0;
  for (std::size_t m = 0; m < menus.size(); ++m) {
    ASSERT_EQ(menus[m].items.size(), mac[m].items.size());
    for (std::size_t i = 0; i < menus[m].items.size(); ++i, ++n) {
      ASSERT_LT(n, expected.size());
      const Item& e = expected[n];
      SCOPED_TRACE(e.title);
      EXPECT_EQ(m, e.menu);
      EXPECT_EQ(menus[m].items[i].title, e.title);
      EXPECT_EQ(menus[m].items[i].command, e.command);
      EXPECT_EQ(menus[m].items[i].shortcut, std::optional(e.onLinux));
      EXPECT_EQ(mac[m].items[i].command, e.command);
      EXPECT_EQ(mac[m].items[i].shortcut, std::optional(e.onMac));
    }
  }
  EXPECT_EQ(n, expected.size());
}

TEST(DocsReaderLaunch, RestoredFrameIsKeptInsideItsScreen) {
  // Touches the laptop screen's right edge, so a frame that sticks out there lies on both screens.
  const Rect second{1440, 0, 1920, 1080};
  struct Case {
    const char* what;
    Rect saved;
    Rect frame;
  };
  // A frame keeps its size where it fits and is moved only as far as needed. In the first case the
  // right edge would be at 1800, so x becomes 1440 - 800 = 640; on the second screen x is 1440 +
  // 1920 - 800 = 2560 and y is 1080 - 600 = 480. In the last case y is 25 + (875 - 501) / 2 = 212.
  for (const Case& c : {
           Case{"past the right edge", {1000, 100, 800, 600}, {640, 100, 800, 600}},
           Case{"larger than the screen", {100, 50, 2000, 1200}, laptop},
           Case{"above and left of it", {-300, -100, 800, 600}, {0, 25, 800, 600}},
           Case{"inside, kept as it is", {10.5, 30.25, 800, 600}, {10.5, 30.25, 800, 600}},
           Case{"on the second screen", {3000, 500, 800, 600}, {2560, 480, 800, 600}},
           // on no screen: centred on the main screen, size shrunk to it, whole units
           Case{"on no screen", {9000, 9000, 2000, 501}, {0, 212, 1440, 501}},
       }) {
    SCOPED_TRACE(c.what);
    AppRun run({laptop, second});
    run.system.store.frames[std::string(frameName)] = c.saved;
    run.launch();
    EXPECT_EQ(run.window().frame(), c.frame);
    EXPECT_EQ(run.saved(), c.frame);
  }
}

TEST(DocsReaderLayout, ZoomThenQuitKeepsThePreZoomFrameAndZoomsNextTime) {
  AppRun first({laptop});
  first.launch();
  const Rect resized{100, 100, 900, 700};
  first.window().setFrame(resized);
  first.window().zoom();
  // The frame is saved when zooming starts. The second check, after terminate, shows that quitting
  // while zoomed does not replace it with the zoomed frame.
  EXPECT_EQ(first.saved(), resized);
  first.reader.terminate();
  EXPECT_EQ(first.system.stops, 1);
  EXPECT_EQ(first.saved(), resized);
  EXPECT_TRUE(first.system.store.boolValue(zoomedKey));
  EXPECT_FALSE(first.system.store.boolValue(fullScreenKey));

  AppRun next({laptop}, &first.system.store);
  next.launch();
  EXPECT_TRUE(next.window().isZoomed());
  EXPECT_FALSE(next.window().isFullScreen());
  // The second launch zooms again, which saves again. The value stays right because the normal
  // frame was restored before the zoom.
  EXPECT_EQ(next.saved(), resized);
}

TEST(DocsReaderLayout, FullScreenFromZoomedThenQuit) {
  AppRun first({laptop});
  first.launch();
  const Rect normal = first.window().frame();
  first.window().zoom();
  first.window().toggleFullScreen();
  // While the window is full screen, the reader relies on this remembered value to write the
  // zoomed flag at exit.
  EXPECT_TRUE(first.reader.zoomedBeforeFullScreen());
  first.reader.terminate();
  EXPECT_TRUE(first.system.store.boolValue(zoomedKey));
  EXPECT_TRUE(first.system.store.boolValue(fullScreenKey));
  EXPECT_EQ(first.saved(), normal);

  AppRun next({laptop}, &first.system.store);
  next.launch();
  EXPECT_TRUE(next.window().isZoomed());
  EXPECT_TRUE(next.window().isFullScreen());
  const Journal& j = next.system.journal;
  auto zoom = std::find(j.begin(), j.end(), "zoom");
  auto full = std::find(j.begin(), j.end(), "full screen");
  // The order matters on restore: entering full screen first would make the reader remember an
  // unzoomed window and lose that state at the next exit.
  EXPECT_LT(zoom, full);
}

TEST(DocsReaderLayout, FullScreenFromNormalAfterResizeSavesTheResizedFrame) {
  AppRun first({laptop});
  first.launch();
  const Rect resized{200, 120, 1000, 640};
  first.window().setFrame(resized);
  first.window().toggleFullScreen();
  EXPECT_EQ(first.saved(), resized);
  EXPECT_FALSE(first.reader.zoomedBeforeFullScreen());
  first.reader.terminate();
  EXPECT_EQ(first.saved(), resized);  // not the full-screen frame
  EXPECT_FALSE(first.system.store.boolValue(zoomedKey));
  EXPECT_TRUE(first.system.store.boolValue(fullScreenKey));

  AppRun next({laptop}, &first.system.store);
  next.launch();
  EXPECT_TRUE(next.window().isFullScreen());
  next.window().toggleFullScreen();
  // Leaving full screen returns to the frame set before entering it, so this holds only if launch
  // applied the saved frame first.
  EXPECT_EQ(next.window().frame(), resized);
}

TEST(DocsReaderLayout, MovedWindowIsSavedAtExit) {
  AppRun run({laptop});
  run.launch();
  const Rect moved{300, 200, 700, 500};
  run.window().setFrame(moved);
  EXPECT_NE(run.saved(), moved);  // no saving on every move
  EXPECT_EQ(run.reader.applicationShouldTerminate(), terminateNow);
  EXPECT_EQ(run.saved(), moved);
  EXPECT_FALSE(run.system.store.boolValue(zoomedKey));
  EXPECT_FALSE(run.system.store.boolValue(fullScreenKey));
}

TEST(DocsReaderLayout, CloseSavesOnceAndTheTerminationAfterItNothingMore) {
  AppRun run({laptop});
  run.launch();
  run.window().setFrame({300, 200, 700, 500});
  const int before = run.system.store.writes;
  run.reader.performClose();
  EXPECT_TRUE(run.reader.savedForExit());
  // The page zoom is not among these writes; it is stored when it changes.
  EXPECT_EQ(run.system.store.writes, before + 3);  // the frame and two flags
  EXPECT_EQ(run.system.stops, 1);
  // Changes the frame after the exit save, so a second save would be visible in the stored frame
  // as well as in the write count.
  run.window().setFrame({0, 25, 100, 100});
  EXPECT_EQ(run.reader.applicationShouldTerminate(), terminateNow);
  EXPECT_EQ(run.system.store.writes, before + 3);
  EXPECT_EQ(run.saved(), (Rect{300, 200, 700, 500}));
}

// The application can be asked to quit before launch has finished. With no window there is no
// frame to read, and writing anything would overwrite the state of the previous run.
TEST(DocsReaderLayout, TerminationBeforeTheWindowExistsSavesNothing) {
  AppRun run({laptop});
  EXPECT_EQ(run.reader.applicationShouldTerminate(), terminateNow);
  EXPECT_FALSE(run.reader.savedForExit());
  EXPECT_EQ(run.system.store.writes, 0);
  EXPECT_TRUE(run.reader.applicationShouldTerminateAfterLastWindowClosed());
}

TEST(Keys, PressesMeanTheirConventionsCommands) {
  using enum Command;
  constexpr unsigned ctrl = mod::control, cmd = mod::command, shift = mod::shift, alt = mod::alt;
  struct Case {
    Convention convention;
    KeyPress press;
    std::optional<Command> command;
  };
  // The trailing underscore avoids the macro named linux, which GCC and Clang predefine on that
  // platform in their GNU modes.
  const Convention linux_ = Convention::linuxDesktop, mac = Convention::macOS;
  // Letter case carries shift: an upper-case G counts as shift and g, so it finds the previous
  // match. For a plus sign shift is ignored, since many layouts need it to type the character.
  // Escape has no fixed binding here because its meaning depends on the state of the window.
  for (const Case& c : std::vector<Case>{
           {linux_, {key::left, alt}, back},
           {linux_, {key::right, alt}, forward},
           {linux_, {key::left, 0}, std::nullopt},  // the page's own
           {linux_, {key::f5, 0}, reload},
           {linux_, {U'r', ctrl}, reload},
           {linux_, {U'R', ctrl}, std::nullopt},  // Ctrl+Shift+R is not bound
           {linux_, {U'f', ctrl}, find},
           {linux_, {U'G', ctrl}, findPrevious},  // upper case comes with shift
           {linux_, {U'g', ctrl | shift}, findPrevious},
           {linux_, {U'+', ctrl | shift}, zoomIn},  // shift typed the plus
           {linux_, {U'=', ctrl}, zoomIn},
           {linux_, {U'-', ctrl}, zoomOut},
           {linux_, {U'0', ctrl}, actualSize},
           {linux_, {U'0', ctrl | alt}, std::nullopt},
           {linux_, {key::f11, 0}, toggleFullScreen},
           {linux_, {key::f11, shift}, std::nullopt},
           {linux_, {U'q', ctrl}, quit},
           {linux_, {U'f', cmd}, std::nullopt},  // Super is no Control
           {linux_, {key::escape, 0}, std::nullopt},
           {mac, {U'[', cmd}, back},
           {mac, {U']', cmd}, forward},
           {mac, {U'f', cmd}, find},
           {mac, {U'f', cmd | ctrl}, toggleFullScreen},
           {mac, {U'+', cmd | shift}, zoomIn},
           {mac, {U'r', cmd}, reload},
           {mac, {U'f', ctrl}, std::nullopt},
           {mac, {key::f11, 0}, std::nullopt},
       }) {
    SCOPED_TRACE(testing::Message() << (c.convention == mac ? "mac " : "linux ") << std::hex
                                    << unsigned(c.press.key) << " mods " << c.press.modifiers);
    EXPECT_EQ(boundCommand(c.convention, c.press), c.command);
  }
  // Each fixed binding is spelt as normalised leaves it, and no press means two commands.
  for (Convention convention : {linux_, mac}) {
    const auto bindings = keyBindings(convention);
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      // A binding spelt in another form, such as an upper-case letter without shift, could not
      // equal a normalised press.
      EXPECT_EQ(normalised(bindings[i].press), bindings[i].press);
      for (std::size_t j = i + 1; j < bindings.size(); ++j) EXPECT_NE(bindings[i].press, bindings[j].press);
    }
  }
}

TEST(Keys, FindFieldKeys) {
  EXPECT_EQ(findFieldCommand({key::enter, 0}), Command::findNext);
  EXPECT_EQ(findFieldCommand({key::enter, mod::shift}), Command::findPrevious);
  EXPECT_EQ(findFieldCommand({key::escape, 0}), Command::closeFind);
  EXPECT_EQ(findFieldCommand({key::enter, mod::control}), std::nullopt);
  EXPECT_EQ(findFieldCommand({U'a', 0}), std::nullopt);
}

// Escape is decided by the reader from the window's state, one layer per press: an open find bar
// comes before full screen, and with neither the key is left to the page.
TEST(Keys, EscapeClosesTheFindBarFirstThenLeavesFullScreenElseIsThePages) {
  AppRun run({laptop});
  EXPECT_EQ(run.reader.commandForKey({key::escape, 0}), std::nullopt) << "before the window exists";
  // With no window yet, the command reports that it was not handled.
  EXPECT_FALSE(run.reader.perform(Command::leaveFullScreen));
  run.launch();
  EXPECT_EQ(run.reader.commandForKey({key::escape, 0}), std::nullopt);
  run.reader.perform(Command::toggleFullScreen);
  run.reader.perform(Command::find);
  EXPECT_EQ(run.reader.commandForKey({key::escape, 0}), Command::closeFind);
  run.reader.perform(*run.reader.commandForKey({key::escape, 0}));
  EXPECT_FALSE(run.window().isFindShown());
  EXPECT_TRUE(run.window().isFullScreen());
  EXPECT_EQ(run.reader.commandForKey({key::escape, 0}), Command::leaveFullScreen);
  run.reader.perform(Command::leaveFullScreen);
  EXPECT_FALSE(run.window().isFullScreen());
  run.reader.perform(Command::leaveFullScreen);  // leaving never enters
  EXPECT_FALSE(run.window().isFullScreen());
  EXPECT_EQ(run.reader.commandForKey({key::escape, mod::shift}), std::nullopt);
}

TEST(Keys, CommandsReachTheWebViewAndTheFindBar) {
  AppRun run({laptop});
  run.launch();
  // Drops the launch entries so that the comparison below sees only what the commands did.
  run.system.journal.clear();
  using enum Command;
  // Nine commands give eight entries. The first findNext only opens the bar and the second one
  // searches; the second closeFind leaves no entry but still counts as handled.
  for (Command c : {back, forward, reload, findNext, findNext, findPrevious, closeFind, closeFind, find}) {
    EXPECT_TRUE(run.reader.perform(c));
  }
  // Find next with the bar closed opens it; closing a closed bar does nothing.
  const Journal expected = {"back", "forward", "reload", "show find", "find next", "find previous",
                            "close find", "show find"};
  EXPECT_EQ(run.system.journal, expected);
  // False tells the caller that the reader did not handle the command; these editing commands also
  // leave the reader's own state alone.
  for (Command c : {cut, copy, paste, selectAll}) EXPECT_FALSE(run.reader.perform(c));
  run.reader.perform(quit);
  EXPECT_EQ(run.system.stops, 1);
}

// A level between two steps moves to the nearest step in the chosen direction, so 1.3 goes up to
// 1.5 or down to 1.25. At 3.0 and 0.5 the level stays where it is.
TEST(PageZoom, StepsAlongTheLadderAndHoldsAtItsEnds) {
  EXPECT_EQ(zoomedIn(1.0), 1.1);
  EXPECT_EQ(zoomedOut(1.0), 0.9);
  EXPECT_EQ(zoomedIn(1.1000000000000001), 1.25);  // as a saved 1.1 may read back
  EXPECT_EQ(zoomedIn(1.3), 1.5);                   // from between two steps
  EXPECT_EQ(zoomedOut(1.3), 1.25);
  EXPECT_EQ(zoomedIn(3.0), 3.0);
  EXPECT_EQ(zoomedOut(0.5), 0.5);
  // A stored level is not moved to a step, so 1.3 stays 1.3. Finite positive values are held
  // between 0.5 and 3.0, while missing, zero, negative, infinite and NaN values fall back to 1.0.
  // A missing value is printed as -1 in the failure text.
  for (auto [saved, level] : std::vector<std::pair<std::optional<double>, double>>{
           {std::nullopt, 1.0}, {1.25, 1.25}, {1.3, 1.3}, {0.0, 1.0}, {-2.0, 1.0}, {0.1, 0.5}, {40.0, 3.0},
           {std::numeric_limits<double>::quiet_NaN(), 1.0}, {std::numeric_limits<double>::infinity(), 1.0}}) {
    EXPECT_EQ(restoredZoom(saved), level) << (saved ? *saved : -1);
  }
}

TEST(PageZoom, KeptWithTheWindowStateAndAppliedBeforeTheFirstPage) {
  AppRun first({laptop});
  first.launch();
  EXPECT_EQ(std::count(first.system.journal.begin(), first.system.journal.end(), "page zoom 1"), 0)
      << "the page's own size needs no call";
  // Goes from 1.0 to 1.1, then 1.25, then back to 1.1. The store is checked before quitting, which
  // shows that each change is saved at once.
  for (Command c : {Command::zoomIn, Command::zoomIn, Command::zoomOut}) first.reader.perform(c);
  EXPECT_EQ(first.reader.pageZoom(), 1.1);
  EXPECT_EQ(first.system.store.doubles.at(std::string(pageZoomKey)), 1.1);
  first.reader.perform(Command::quit);

  AppRun second({laptop}, &first.system.store);
  second.launch();
  EXPECT_EQ(second.reader.pageZoom(), 1.1);
  const auto& j = second.system.journal;
  auto zoom = std::find(j.begin(), j.end(), "page zoom 1.1");
  ASSERT_NE(zoom, j.end());
  // Setting the level before loading means the first page never appears at the wrong size.
  EXPECT_LT(zoom, std::find(j.begin(), j.end(), "load " + home));
  second.reader.perform(Command::actualSize);
  EXPECT_EQ(second.system.store.doubles.at(std::string(pageZoomKey)), 1.0);

  AppRun broken({laptop});
  broken.system.store.doubles[std::string(pageZoomKey)] = 99;
  broken.launch();
  EXPECT_EQ(broken.reader.pageZoom(), 3.0);
}

TEST(Origin, SameOriginComparesSchemeHostAndPortNumber) {
  struct Case {
    const char* url;
    bool same;
  };
  for (const Case& c : {Case{"http://127.0.0.1:46173/guide/", true}, Case{"http://127.0.0.1:046173/x", true},
                        Case{"http://localhost:46173/", false}, Case{"http://127.0.0.1:8080/", false},
                        Case{"http://127.0.0.1/", false}, Case{"http://127.0.0.1:/", false},
                        Case{"https://127.0.0.1:46173/", false}, Case{"HTTP://127.0.0.1:46173/", false},
                        Case{"not a url", false}}) {
    EXPECT_EQ(sameOrigin(c.url, home), c.same) << c.url;
  }
  // Even identical URLs are refused without a written port; no default port is filled in.
  EXPECT_FALSE(sameOrigin("http://127.0.0.1/", "http://127.0.0.1/"));  // no explicit port on either side
  EXPECT_TRUE(sameOrigin("http://[::1]:8080/a", "http://[::1]:8080/"));
}

TEST(Navigation, ActionDecisions) {
  constexpr int clicked = navigationLinkActivated;
  constexpr int formSubmitted = 1;
  constexpr int other = 5;
  // The action lists the URL, whether a download was asked for, whether there is a target frame,
  // and the navigation type.
  struct Case {
    NavigationAction action;
    Policy policy;
    const char* loaded;  // loaded in the same view, or null
    bool opened;         // handed to the default application
  };
  const std::string page = home + "guide/";
  // Pages of the reader's own origin stay inside: one without a target frame is cancelled and
  // loaded in the same view, because there is no second window to open it in. Elsewhere, a link
  // goes to the default application only when it was clicked and its scheme is on the list. A
  // download request does not change that, and scripted or form navigation is dropped.
  std::vector<Case> cases = {
      {{page, false, true, clicked}, Policy::allow, nullptr, false},
      {{page, false, true, other}, Policy::allow, nullptr, false},
      {{page, false, false, clicked}, Policy::cancel, "http://127.0.0.1:46173/guide/", false},
      {{page, true, true, clicked}, Policy::download, nullptr, false},
      {{page, true, false, clicked}, Policy::download, nullptr, false},
      {{"http://localhost:46173/", false, true, clicked}, Policy::cancel, nullptr, true},
      {{"http://127.0.0.1:8080/", false, true, clicked}, Policy::cancel, nullptr, true},
      {{"http://127.0.0.1/", false, true, clicked}, Policy::cancel, nullptr, true},
      {{"https://docs.example/", false, false, clicked}, Policy::cancel, nullptr, true},
      {{"https://docs.example/", true, true, clicked}, Policy::cancel, nullptr, true},
      {{"https://docs.example/", false, true, other}, Policy::cancel, nullptr, false},
      {{"https://docs.example/", false, true, formSubmitted}, Policy::cancel, nullptr, false},
      {{"HTTPS://docs.example/", false, true, clicked}, Policy::cancel, nullptr, false},
      {{"ftp://files.example/a", false, true, clicked}, Policy::cancel, nullptr, false},
      {{"file:///etc/passwd", false, true, clicked}, Policy::cancel, nullptr, false},
      {{"tel:+15550100", false, true, clicked}, Policy::cancel, nullptr, false},
  };
  for (std::string_view scheme : externalSchemes) {
    const std::string url = std::string(scheme) + "://open/item";
    cases.push_back({{url, false, true, clicked}, Policy::cancel, nullptr, true});
    cases.push_back({{url, false, true, other}, Policy::cancel, nullptr, false});
  }
  // A mailto address has no slashes after the colon, so it does not fit the pattern used in the
  // loop above.
  cases.push_back({{"mailto:docs@tavrin.example", false, true, clicked}, Policy::cancel, nullptr, true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.action.url + " download=" + std::to_string(c.action.shouldPerformDownload) +
                 " target=" + std::to_string(c.action.hasTargetFrame) + " type=" +
                 std::to_string(c.action.navigationType));
    AppRun run({laptop});
    run.launch();
    FakeWebView& view = *run.window().webView;
    // Launch has already loaded the home page, which would otherwise be counted as the result of
    // the decision.
    view.loaded.clear();
    EXPECT_EQ(run.reader.decidePolicyForNavigationAction(c.action), c.policy);
    EXPECT_EQ(view.loaded, c.loaded ? std::vector<std::string>{c.loaded} : std::vector<std::string>{});
    EXPECT_EQ(run.system.opened, c.opened ? std::vector<std::string>{c.action.url} : std::vector<std::string>{});
  }
}

TEST(Navigation, ResponseDecision) {
  AppRun run({laptop});
  EXPECT_EQ(run.reader.decidePolicyForNavigationResponse(true), Policy::allow);
  EXPECT_EQ(run.reader.decidePolicyForNavigationResponse(false), Policy::download);
  // Fixes the numeric values, so reordering the enumerators fails here instead of silently
  // changing what a number means to code that passes these policies as integers.
  EXPECT_EQ(static_cast<int>(Policy::cancel), 0);
  EXPECT_EQ(static_cast<int>(Policy::allow), 1);
  EXPECT_EQ(static_cast<int>(Policy::download), 2);
}

TEST(Navigation, DownloadDestinationFollowsTheSaveDialog) {
  struct Case {
    int result;
    std::optional<std::string> destination;
  };
  // The path is passed to the callback in all three cases, so the last two show that the result
  // code decides and that a path from a cancelled dialog is ignored.
  for (const Case& c : {Case{saveResultOK, "/home/r/Downloads/docs.zip"}, Case{0, std::nullopt}, Case{-1, std::nullopt}}) {
    SCOPED_TRACE(c.result);
    AppRun run({laptop});
    run.launch();
    int calls = 0;
    std::optional<std::string> got;
    run.reader.decideDownloadDestination("docs.zip", [&](std::optional<std::string> path) {
      ++calls;
      got = std::move(path);
    });
    EXPECT_EQ(run.system.dialogName, "docs.zip");
    EXPECT_EQ(calls, 0);  // not before the dialog ends
    // Stops the test here if no dialog was started, since calling an empty std::function throws.
    ASSERT_TRUE(run.system.dialogDone);
    run.system.dialogDone(c.result, "/home/r/Downloads/docs.zip");
    // The completion must run exactly once, also when the dialog is cancelled, or the download
    // would be left waiting for an answer.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, c.destination);
  }
}

}  // namespace
}  // namespace dz::window
