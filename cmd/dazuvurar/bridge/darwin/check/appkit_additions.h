// AppKit interfaces that docs_reader.mm uses and GNUstep's AppKit lacks, declared as Apple's AppKit
// declares them. The compile check includes this before the source; a Mac build never sees it.
#pragma once
#import <AppKit/AppKit.h>

NS_ASSUME_NONNULL_BEGIN

@interface NSApplication (DocsReaderAppleAppKit)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;  // macOS 10.6
@end

@interface NSWindow (DocsReaderAppleAppKit)
- (void)toggleFullScreen:(nullable id)sender;  // macOS 10.7
@end

NS_ASSUME_NONNULL_END
