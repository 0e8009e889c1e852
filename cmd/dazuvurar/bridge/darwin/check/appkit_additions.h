// AppKit interfaces that docs_reader.mm uses and GNUstep's AppKit lacks, declared as Apple's AppKit
// declares them. The compile check includes this before the source; a Mac build never sees it.
#pragma once
#import <AppKit/AppKit.h>
// Part of AppKit.h on a Mac; GNUstep's umbrella header leaves it out.
#import <AppKit/NSTitlebarAccessoryViewController.h>

NS_ASSUME_NONNULL_BEGIN

// NSEvent.h
enum : NSEventModifierFlags {
  NSEventModifierFlagShift = 1 << 17,
  NSEventModifierFlagControl = 1 << 18,
  NSEventModifierFlagOption = 1 << 19,
  NSEventModifierFlagCommand = 1 << 20,
};
enum : NSEventMask { NSEventMaskKeyDown = 1ULL << 10, NSEventMaskOtherMouseDown = 1ULL << 25 };

@interface NSEvent (DocsReaderAppleAppKit)
+ (nullable id)addLocalMonitorForEventsMatchingMask:(NSEventMask)mask
                                            handler:(NSEvent* _Nullable (^)(NSEvent* event))block;  // 10.6
+ (void)removeMonitor:(id)eventMonitor;  // 10.6
@end

@interface NSMenuItem (DocsReaderAppleAppKit)
@property(getter=isHidden) BOOL hidden;               // 10.5
@property BOOL allowsKeyEquivalentWhenHidden;         // 10.13
@end

@interface NSButton (DocsReaderAppleAppKit)
+ (instancetype)buttonWithTitle:(NSString*)title target:(nullable id)target action:(nullable SEL)action;  // 10.12
@end

@interface NSTitlebarAccessoryViewController (DocsReaderAppleAppKit)
@property NSLayoutAttribute layoutAttribute;  // 10.10
@property CGFloat fullScreenMinHeight;        // 10.10
@property(getter=isHidden) BOOL hidden;       // 10.12
@end

@interface NSApplication (DocsReaderAppleAppKit)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;  // macOS 10.6
@end

@interface NSWindow (DocsReaderAppleAppKit)
- (void)toggleFullScreen:(nullable id)sender;  // macOS 10.7
- (void)addTitlebarAccessoryViewController:(NSTitlebarAccessoryViewController*)childViewController;  // 10.10
@end

// Foundation's user defaults of a named suite, which GNUstep lacks too.
@interface NSUserDefaults (DocsReaderAppleFoundation)
- (nullable instancetype)initWithSuiteName:(nullable NSString*)suitename;  // macOS 10.9
@end

NS_ASSUME_NONNULL_END
