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

@interface DocsReader : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate, WKDownloadDelegate>
@property(strong) NSURL* home;
@property(strong) NSWindow* window;
// The core keeps these two; the properties read them from there.
@property(readonly) BOOL savedForExit;
@property(readonly) BOOL zoomedBeforeFullScreen;
- (instancetype)initWithHome:(const char*)url;
- (void)saveWindowLayoutForExit;
@end

namespace {

class MacWebView : public dw::WebView {
 public:
  explicit MacWebView(WKWebView* view) : view_(view) {}
  void load(const std::string& url) override {
    [view_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:toNS(url)]]];
  }
  void focus() override { [view_.window makeFirstResponder:view_]; }

 private:
  WKWebView* view_;
};

class MacWindow : public dw::Window {
 public:
  MacWindow(NSWindow* window, DocsReader* delegate) : window_(window), delegate_(delegate) {}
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
  NSWindow* nsWindow() const { return window_; }

 private:
  NSWindow* window_;
  __weak DocsReader* delegate_;
  std::unique_ptr<MacWebView> web_;
};

// Frames go through NSWindow's own saving under a name, so the store needs the window.
class MacDefaults : public dw::StateStore {
 public:
  bool boolValue(std::string_view key) const override {
    return [NSUserDefaults.standardUserDefaults boolForKey:toNS(key)];
  }
  void setBool(std::string_view key, bool value) override {
    [NSUserDefaults.standardUserDefaults setBool:value forKey:toNS(key)];
  }
  // Applies the saved frame to the window, as setFrameUsingName: does, and reports it.
  std::optional<dw::Rect> savedFrame(std::string_view name) const override {
    if (!window || ![window setFrameUsingName:toNS(name)]) return std::nullopt;
    return fromNS(window.frame);
  }
  // The frame given is always the window's current one, which is what saveFrameUsingName: stores.
  void saveFrame(std::string_view name, const dw::Rect&) override { [window saveFrameUsingName:toNS(name)]; }

  NSWindow* window = nil;
};

class MacSystem : public dw::WindowSystem {
 public:
  explicit MacSystem(DocsReader* delegate) : delegate_(delegate) {}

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
    return std::make_unique<MacWindow>(w, delegate_);
  }
  void setMainMenu(const std::vector<dw::Menu>& menus) override {
    NSMenu* bar = [[NSMenu alloc] init];
    for (const dw::Menu& m : menus) {
      NSMenu* sub = m.title.empty() ? [[NSMenu alloc] init] : [[NSMenu alloc] initWithTitle:toNS(m.title)];
      for (const dw::MenuItem& i : m.items) {
        [sub addItemWithTitle:toNS(i.title) action:actionOf(i.command) keyEquivalent:toNS(std::string(1, i.key))];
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
  static SEL actionOf(dw::Command c) {
    switch (c) {
      case dw::Command::quit: return @selector(terminate:);
      case dw::Command::closeWindow: return @selector(performClose:);
      case dw::Command::cut: return @selector(cut:);
      case dw::Command::copy: return @selector(copy:);
      case dw::Command::paste: return @selector(paste:);
      case dw::Command::selectAll: return @selector(selectAll:);
    }
    return nullptr;
  }

  __weak DocsReader* delegate_;
  MacDefaults defaults_;
};

}  // namespace

@implementation DocsReader {
  std::unique_ptr<MacSystem> _system;
  std::unique_ptr<dw::DocsReader> _core;
}

- (instancetype)initWithHome:(const char*)url {
  if ((self = [super init])) {
    _home = [NSURL URLWithString:[NSString stringWithUTF8String:url]];
    _system = std::make_unique<MacSystem>(self);
    _core = std::make_unique<dw::DocsReader>(*_system, url);
  }
  return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  _core->applicationDidFinishLaunching();
  self.window = static_cast<MacWindow*>(_core->window())->nsWindow();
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

- (BOOL)savedForExit {
  return _core->savedForExit();
}

- (BOOL)zoomedBeforeFullScreen {
  return _core->zoomedBeforeFullScreen();
}

@end

extern "C" void runDocsWindow(const char* url) {
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    DocsReader* reader = [[DocsReader alloc] initWithHome:url];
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
