// The document window on macOS. The Objective-C class DocsReader is the delegate that AppKit and
// WebKit call; it forwards every decision to dz::window::DocsReader, and the small C++ classes
// below only translate between that core's window system and AppKit.
#import <AppKit/AppKit.h>
#if __has_include(<WebKit/WebKit.h>)
#import <WebKit/WebKit.h>
#else
// Only for compiling the shell where Apple's WebKit is absent.
#import "cmd/dazuvurar/bridge/darwin/webkit_interfaces.h"
#endif

#include "cmd/dazuvurar/bridge/bridge.h"
#include "cmd/dazuvurar/bridge/window_core/docs_reader.hpp"

#include <cstring>
#include <memory>

namespace dw = dz::window;

static constexpr NSWindowStyleMask documentStyle = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                                  NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;

static NSRect toNS(const dw::Rect& r) { return NSMakeRect(r.x, r.y, r.width, r.height); }
static dw::Rect fromNS(NSRect r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }
static NSString* toNS(std::string_view s) {
  return [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
}

// Keys as the core spells them: the character typed (AppKit's function-key code points for keys
// that type none) and its modifier bits.
static NSString* keyEquivalentOf(char32_t key) {
  const unichar c = unichar(key);
  return [NSString stringWithCharacters:&c length:1];
}

struct ModifierFlag {
  unsigned bit;
  NSEventModifierFlags flag;
};
static constexpr ModifierFlag modifierFlags[] = {{dw::mod::shift, NSEventModifierFlagShift},
                                                 {dw::mod::control, NSEventModifierFlagControl},
                                                 {dw::mod::alt, NSEventModifierFlagOption},
                                                 {dw::mod::command, NSEventModifierFlagCommand}};

static NSEventModifierFlags modifierMaskOf(unsigned modifiers) {
  NSEventModifierFlags mask = 0;
  for (const ModifierFlag& m : modifierFlags) {
    if (modifiers & m.bit) mask |= m.flag;
  }
  return mask;
}

static std::optional<dw::KeyPress> keyPressOf(NSEvent* event) {
  NSString* chars = event.charactersIgnoringModifiers;
  if (chars.length != 1) return std::nullopt;
  char32_t key = [chars characterAtIndex:0];
  if (key == NSEnterCharacter) key = dw::key::enter;  // the keypad's Enter
  unsigned modifiers = 0;
  for (const ModifierFlag& m : modifierFlags) {
    if (event.modifierFlags & m.flag) modifiers |= m.bit;
  }
  return dw::KeyPress{key, modifiers};
}

@interface DocsReader : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate, WKDownloadDelegate>
@property(strong) NSURL* home;
@property(strong) NSWindow* window;
// The core keeps these two; the properties read them from there.
@property(readonly) BOOL savedForExit;
@property(readonly) BOOL zoomedBeforeFullScreen;
- (instancetype)initWithHome:(const char*)url product:(const DocsProduct*)product;
- (void)saveWindowLayoutForExit;
// The action of the reader's own menu items and of the find bar's Done button: the sender's tag is
// the core's command.
- (void)performReaderCommand:(id)sender;
@end

// The find bar: a search field and a Done button under the title bar, hidden until it is asked
// for. As a title bar accessory it leaves the web view the window's content view, and it stays in
// view in full screen. Its keys (Enter, Shift+Enter, Escape) are taken before the field sees them.
@interface DocsFindBar : NSTitlebarAccessoryViewController
@property(readonly, strong) NSSearchField* field;
- (instancetype)initWithDoneTitle:(NSString*)done;
@end

@implementation DocsFindBar

- (instancetype)initWithDoneTitle:(NSString*)done {
  if ((self = [super initWithNibName:nil bundle:nil])) {
    const CGFloat width = 480, height = 30, fieldWidth = 240, gap = 8;
    NSView* bar = [[NSView alloc] initWithFrame:NSMakeRect(0, 0, width, height)];
    // Both controls keep to the right edge as the window's width changes.
    NSButton* button = [NSButton buttonWithTitle:done target:nil action:@selector(performReaderCommand:)];
    button.tag = NSInteger(dw::Command::closeFind);
    [button sizeToFit];
    NSRect b = button.frame;
    b.origin = NSMakePoint(width - gap - b.size.width, (height - b.size.height) / 2);
    button.frame = b;
    button.autoresizingMask = NSViewMinXMargin;
    _field = [[NSSearchField alloc] initWithFrame:NSMakeRect(b.origin.x - gap - fieldWidth, 4, fieldWidth, 22)];
    _field.autoresizingMask = NSViewMinXMargin;
    [bar addSubview:_field];
    [bar addSubview:button];
    self.view = bar;
    self.layoutAttribute = NSLayoutAttributeBottom;
    self.fullScreenMinHeight = height;
    self.hidden = YES;
  }
  return self;
}

@end

namespace {

class MacWebView : public dw::WebView {
 public:
  explicit MacWebView(WKWebView* view) : view_(view) {}
  // While a navigation action is decided, the core's load of its URL (a page's request for a new
  // window) loads the action's own request, with its method, body and headers.
  void load(const std::string& url) override {
    NSString* target = toNS(url);
    const bool own = deciding_ && [deciding_.URL.absoluteString isEqualToString:target];
    [view_ loadRequest:own ? deciding_ : [NSURLRequest requestWithURL:[NSURL URLWithString:target]]];
  }
  // Marks the request of the action being decided while it lives.
  class Deciding {
   public:
    Deciding(MacWebView* web, NSURLRequest* request) : web_(web) {
      if (web_) web_->deciding_ = request;
    }
    ~Deciding() {
      if (web_) web_->deciding_ = nil;
    }
    Deciding(const Deciding&) = delete;
    Deciding& operator=(const Deciding&) = delete;

   private:
    MacWebView* web_;
  };
  void focus() override { [view_.window makeFirstResponder:view_]; }
  void goBack() override { [view_ goBack]; }
  void goForward() override { [view_ goForward]; }
  void reload() override { [view_ reload]; }
  void setZoomLevel(double level) override { view_.pageZoom = level; }

  // Selects the next (or previous) match of `text`, wrapping at the page's ends; a beep says there
  // is none, as AppKit's own find does.
  void find(NSString* text, bool backwards) {
    WKFindConfiguration* config = [[WKFindConfiguration alloc] init];
    config.backwards = backwards;
    config.caseSensitive = NO;
    config.wraps = YES;
    [view_ findString:text
        withConfiguration:config
        completionHandler:^(WKFindResult* result) {
          if (!result.matchFound) NSBeep();
        }];
  }

 private:
  WKWebView* view_;
  NSURLRequest* deciding_ = nil;
};

class MacWindow : public dw::Window {
 public:
  MacWindow(NSWindow* window, DocsReader* delegate, NSString* doneTitle)
      : window_(window), delegate_(delegate), findBar_([[DocsFindBar alloc] initWithDoneTitle:doneTitle]) {
    [window_ addTitlebarAccessoryViewController:findBar_];
  }
  dw::Rect frame() const override { return fromNS(window_.frame); }
  void setFrame(const dw::Rect& frame) override { [window_ setFrame:toNS(frame) display:NO]; }
  std::optional<dw::Rect> screenVisibleFrame() const override {
    if (!window_.screen) return std::nullopt;
    return fromNS(window_.screen.visibleFrame);
  }
  void setTitle(const std::string& title) override { window_.title = toNS(title); }
  bool isZoomed() const override { return window_.isZoomed; }
  void zoom() override { [window_ zoom:nil]; }
  bool isFullScreen() const override { return (window_.styleMask & NSWindowStyleMaskFullScreen) != 0; }
  void toggleFullScreen() override { [window_ toggleFullScreen:nil]; }
  dw::WebView& createWebView() override {
    NSView* content = window_.contentView;
    WKWebView* view = [[WKWebView alloc] initWithFrame:content.bounds];
    view.navigationDelegate = delegate_;
    view.allowsBackForwardNavigationGestures = YES;
    window_.contentView = view;
    web_ = std::make_unique<MacWebView>(view);
    return *web_;
  }
  void show() override { [window_ makeKeyAndOrderFront:nil]; }

  bool isFindShown() const override { return !findBar_.hidden; }
  void showFind() override {
    findBar_.hidden = NO;
    [findBar_.field selectText:nil];  // the keyboard in the field, its text selected
  }
  void closeFind() override {
    findBar_.hidden = YES;
    if (web_) web_->focus();
  }
  void findNext(bool backwards) override {
    NSString* text = findBar_.field.stringValue;
    if (web_ && text.length > 0) web_->find(text, backwards);
  }
  // Whether the keyboard is in the find field: the field edits through the window's field editor,
  // whose delegate it is.
  bool findHasFocus() const {
    NSResponder* r = window_.firstResponder;
    return r == findBar_.field || ([r isKindOfClass:[NSText class]] && [(NSText*)r delegate] == (id)findBar_.field);
  }

  NSWindow* nsWindow() const { return window_; }

 private:
  NSWindow* window_;
  __weak DocsReader* delegate_;
  DocsFindBar* findBar_;
  std::unique_ptr<MacWebView> web_;
};

// The product's user defaults: the standard ones inside its bundle, whose Info.plist names the
// product's id; a suite of that id when the program runs from elsewhere, so that two products
// never share a setting. Frames are kept as NSWindow keeps them under a name ("NSWindow Frame
// <name>", in its saved-frame text), in the same defaults, so the store needs the window.
class MacDefaults : public dw::StateStore {
 public:
  explicit MacDefaults(NSString* productId)
      : store_([NSBundle.mainBundle.bundleIdentifier isEqualToString:productId]
                   ? NSUserDefaults.standardUserDefaults
                   : [[NSUserDefaults alloc] initWithSuiteName:productId]) {}

  bool boolValue(std::string_view key) const override { return [store_ boolForKey:toNS(key)]; }
  void setBool(std::string_view key, bool value) override { [store_ setBool:value forKey:toNS(key)]; }
  // Applies the saved frame to the window, as setFrameUsingName: does, and reports it.
  std::optional<dw::Rect> savedFrame(std::string_view name) const override {
    NSString* saved = [store_ stringForKey:frameKey(name)];
    if (!window || !saved) return std::nullopt;
    [window setFrameFromString:saved];
    return fromNS(window.frame);
  }
  // The frame given is always the window's current one, which is what stringWithSavedFrame holds.
  void saveFrame(std::string_view name, const dw::Rect&) override {
    if (window) [store_ setObject:[window stringWithSavedFrame] forKey:frameKey(name)];
  }
  std::optional<double> doubleValue(std::string_view key) const override {
    id value = [store_ objectForKey:toNS(key)];
    if (![value isKindOfClass:[NSNumber class]]) return std::nullopt;
    return [(NSNumber*)value doubleValue];
  }
  void setDouble(std::string_view key, double value) override { [store_ setDouble:value forKey:toNS(key)]; }

  NSWindow* window = nil;

 private:
  static NSString* frameKey(std::string_view name) { return [@"NSWindow Frame " stringByAppendingString:toNS(name)]; }
  NSUserDefaults* store_;
};

class MacSystem : public dw::WindowSystem {
 public:
  MacSystem(DocsReader* delegate, NSString* productId) : delegate_(delegate), defaults_(productId) {}

  std::optional<dw::Rect> mainScreenVisibleFrame() const override {
    if (!NSScreen.mainScreen) return std::nullopt;
    return fromNS(NSScreen.mainScreen.visibleFrame);
  }
  dw::Rect contentRectForFrame(const dw::Rect& frame) const override {
    return fromNS([NSWindow contentRectForFrameRect:toNS(frame) styleMask:documentStyle]);
  }
  std::unique_ptr<dw::Window> createWindow(const dw::Rect& contentRect) override {
    NSWindow* w = [[NSWindow alloc] initWithContentRect:toNS(contentRect)
                                              styleMask:documentStyle
                                                backing:NSBackingStoreBuffered
                                                  defer:NO];
    w.releasedWhenClosed = NO;
    w.collectionBehavior = w.collectionBehavior | NSWindowCollectionBehaviorFullScreenPrimary;
    w.delegate = delegate_;
    defaults_.window = w;
    return std::make_unique<MacWindow>(w, delegate_, toNS(localized("Done")));
  }
  void setMainMenu(const std::vector<dw::Menu>& menus) override {
    NSMenu* bar = [[NSMenu alloc] init];
    for (const dw::Menu& m : menus) {
      NSMenu* sub = m.title.empty() ? [[NSMenu alloc] init] : [[NSMenu alloc] initWithTitle:toNS(m.title)];
      for (const dw::MenuItem& i : m.items) {
        [sub addItem:menuItem(i.title, i.command, i.shortcut)];
        // Other keys of the same command (Command-= beside Command-+) as hidden items that still
        // answer their keys.
        for (const dw::KeyBinding& b : dw::keyBindings(dw::Convention::macOS)) {
          if (b.command != i.command || b.press == i.shortcut) continue;
          NSMenuItem* alternative = menuItem(i.title, i.command, b.press);
          alternative.hidden = YES;
          alternative.allowsKeyEquivalentWhenHidden = YES;
          [sub addItem:alternative];
        }
      }
      // Sent to the item as added: AppKit types it NSMenuItem, GNUstep id<NSMenuItem>.
      [[bar addItemWithTitle:toNS(m.title) action:nullptr keyEquivalent:@""] setSubmenu:sub];
    }
    NSApp.mainMenu = bar;
  }
  std::string localized(std::string_view key) const override {
    return [NSBundle.mainBundle localizedStringForKey:toNS(key) value:@"" table:nil].UTF8String;
  }
  void activate() override { [NSApp activateIgnoringOtherApps:YES]; }
  // AppKit closes and terminates by itself through the delegate, so the core never asks for this.
  void stop() override { [NSApp terminate:nil]; }
  dw::StateStore& defaults() override { return defaults_; }
  void openExternal(const std::string& url) override {
    [NSWorkspace.sharedWorkspace openURL:[NSURL URLWithString:toNS(url)]];
  }
  void runSaveDialog(dw::Window& window, const std::string& suggestedName,
                     std::function<void(int, std::string)> done) override {
    NSSavePanel* panel = [NSSavePanel savePanel];
    panel.nameFieldStringValue = toNS(suggestedName);
    // The block keeps the panel and `done` alive until the sheet ends.
    [panel beginSheetModalForWindow:static_cast<MacWindow&>(window).nsWindow()
                  completionHandler:^(NSModalResponse result) {
                    const char* path = result == NSModalResponseOK ? panel.URL.path.UTF8String : nullptr;
                    done(int(result), path ? path : "");
                  }];
  }

 private:
  // No item has a target: each action goes up the responder chain, where the web view takes the
  // editing commands, the window closing and full screen (AppKit titles that item Enter or Exit
  // Full Screen), the application quitting, and DocsReader, the window's and the application's
  // delegate, the reader's own commands.
  static NSMenuItem* menuItem(const std::string& title, dw::Command command,
                              const std::optional<dw::KeyPress>& shortcut) {
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:toNS(title)
                                                  action:actionOf(command)
                                           keyEquivalent:shortcut ? keyEquivalentOf(shortcut->key) : @""];
    if (shortcut) item.keyEquivalentModifierMask = modifierMaskOf(shortcut->modifiers);
    item.tag = NSInteger(command);
    return item;
  }

  static SEL actionOf(dw::Command c) {
    switch (c) {
      case dw::Command::quit: return @selector(terminate:);
      case dw::Command::closeWindow: return @selector(performClose:);
      case dw::Command::cut: return @selector(cut:);
      case dw::Command::copy: return @selector(copy:);
      case dw::Command::paste: return @selector(paste:);
      case dw::Command::selectAll: return @selector(selectAll:);
      case dw::Command::toggleFullScreen: return @selector(toggleFullScreen:);
      default: return @selector(performReaderCommand:);
    }
  }

  __weak DocsReader* delegate_;
  MacDefaults defaults_;
};

}  // namespace

@implementation DocsReader {
  std::unique_ptr<MacSystem> _system;
  std::unique_ptr<dw::DocsReader> _core;
  NSArray* _eventMonitors;
}

- (instancetype)initWithHome:(const char*)url product:(const DocsProduct*)product {
  if ((self = [super init])) {
    _home = [NSURL URLWithString:[NSString stringWithUTF8String:url]];
    _system = std::make_unique<MacSystem>(self, [NSString stringWithUTF8String:product->id]);
    _core = std::make_unique<dw::DocsReader>(*_system, url, product->name, dw::Convention::macOS);
  }
  return self;
}

- (void)dealloc {
  for (id monitor in _eventMonitors) [NSEvent removeMonitor:monitor];
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  _core->applicationDidFinishLaunching();
  self.window = static_cast<MacWindow*>(_core->window())->nsWindow();
  __weak DocsReader* weakSelf = self;
  id keys = [NSEvent addLocalMonitorForEventsMatchingMask:NSEventMaskKeyDown
                                                  handler:^NSEvent*(NSEvent* event) {
                                                    DocsReader* reader = weakSelf;
                                                    return reader ? [reader keyDownBeforeDispatch:event] : event;
                                                  }];
  id buttons = [NSEvent addLocalMonitorForEventsMatchingMask:NSEventMaskOtherMouseDown
                                                     handler:^NSEvent*(NSEvent* event) {
                                                       DocsReader* reader = weakSelf;
                                                       return reader ? [reader otherMouseDownBeforeDispatch:event] : event;
                                                     }];
  NSMutableArray* monitors = [NSMutableArray array];
  if (keys) [monitors addObject:keys];
  if (buttons) [monitors addObject:buttons];
  _eventMonitors = monitors;
}

- (BOOL)windowShouldZoom:(NSWindow*)window toFrame:(NSRect)newFrame {
  return _core->windowShouldZoom();
}

- (void)windowWillEnterFullScreen:(NSNotification*)notification {
  _core->windowWillEnterFullScreen();
}

- (void)saveWindowLayoutForExit {
  _core->saveWindowLayoutForExit();
}

- (void)windowWillClose:(NSNotification*)notification {
  _core->windowWillClose();
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  return NSApplicationTerminateReply(_core->applicationShouldTerminate());
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return _core->applicationShouldTerminateAfterLastWindowClosed();
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  dw::NavigationAction a;
  a.url = action.request.URL.absoluteString.UTF8String ?: "";
  a.shouldPerformDownload = action.shouldPerformDownload;
  a.hasTargetFrame = action.targetFrame != nil;
  a.navigationType = int(action.navigationType);
  const MacWebView::Deciding deciding(static_cast<MacWebView*>(_core->webView()), action.request);
  decisionHandler(WKNavigationActionPolicy(_core->decidePolicyForNavigationAction(a)));
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)response
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler {
  decisionHandler(WKNavigationResponsePolicy(_core->decidePolicyForNavigationResponse(response.canShowMIMEType)));
}

- (void)webView:(WKWebView*)webView navigationAction:(WKNavigationAction*)action didBecomeDownload:(WKDownload*)download {
  download.delegate = self;
}

- (void)webView:(WKWebView*)webView
    navigationResponse:(WKNavigationResponse*)response
     didBecomeDownload:(WKDownload*)download {
  download.delegate = self;
}

- (void)download:(WKDownload*)download
    decideDestinationUsingResponse:(NSURLResponse*)response
                 suggestedFilename:(NSString*)suggestedFilename
                 completionHandler:(void (^)(NSURL*))completionHandler {
  _core->decideDownloadDestination(suggestedFilename.UTF8String ?: "", [completionHandler](std::optional<std::string> path) {
    completionHandler(path ? [NSURL fileURLWithPath:toNS(*path)] : nil);
  });
}

- (void)performReaderCommand:(id)sender {
  _core->perform(static_cast<dw::Command>([sender tag]));
}

// Key presses in the document window before AppKit dispatches them. The menu's key equivalents
// carry the fixed bindings; this takes the find field's keys and those whose meaning depends on
// the window (Escape closes the find bar, else leaves full screen), and passes on everything else.
- (NSEvent*)keyDownBeforeDispatch:(NSEvent*)event {
  auto* window = static_cast<MacWindow*>(_core->window());
  if (!window || event.window != window->nsWindow()) return event;
  const std::optional<dw::KeyPress> press = keyPressOf(event);
  if (!press) return event;
  std::optional<dw::Command> command;
  if (window->findHasFocus()) command = dw::findFieldCommand(*press);
  if (!command && !dw::boundCommand(dw::Convention::macOS, *press)) command = _core->commandForKey(*press);
  return command && _core->perform(*command) ? nil : event;
}

// The pointer's back and forward buttons (AppKit numbers them 3 and 4) in the document window.
- (NSEvent*)otherMouseDownBeforeDispatch:(NSEvent*)event {
  if (!self.window || event.window != self.window) return event;
  const NSInteger button = event.buttonNumber;
  if (button != 3 && button != 4) return event;
  return _core->perform(button == 3 ? dw::Command::back : dw::Command::forward) ? nil : event;
}

- (BOOL)savedForExit {
  return _core->savedForExit();
}

- (BOOL)zoomedBeforeFullScreen {
  return _core->zoomedBeforeFullScreen();
}

@end

extern "C" void runDocsWindow(const char* url, const DocsProduct* product) {
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    DocsReader* reader = [[DocsReader alloc] initWithHome:url product:product];
    app.delegate = reader;  // the application does not own its delegate; `reader` holds it
    [app run];
  }
}

extern "C" char* docsSystemLanguage(void) {
  @autoreleasepool {
    NSString* first = NSLocale.preferredLanguages.firstObject;
    return strdup(first ? first.UTF8String : "");
  }
}
