// The part of WebKit's Objective-C interface that docs_reader.mm uses, declared with the
// signatures of Apple's WebKit framework (macOS 12 SDK). It exists only so that the shell can be
// compiled where that framework is missing; docs_reader.mm includes it only when <WebKit/WebKit.h>
// cannot be found, and a Mac build never sees it. Keep it to what the shell calls: every name here
// must be one that Apple's headers declare in the same way.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

// Declares a web view, the objects that configure it and the callbacks through which it consults
// its host. The configuration given at initialisation carries a content controller, whose scripts
// and message handlers connect the page with the host. A navigation reaches the delegate first as
// an action, before its request is sent, and again as a response once the reply's headers are
// known. Either answer can turn it into a WKDownload, which then asks its own delegate where to
// save.
NS_ASSUME_NONNULL_BEGIN

@class WKDownload;
@class WKNavigation;
// The delegate protocol and the script message name the view before its interface appears, and
// that interface names the protocol, so the class has to be announced first.
@class WKWebView;

// macOS 10.10; the download values from macOS 11.3.
typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
  // The values follow from the order: cancel is 0, allow 1 and download 2. They reach the
  // framework as plain integers, so reordering them would change what a decision means without a
  // compile error.
  WKNavigationActionPolicyCancel,
  WKNavigationActionPolicyAllow,
  WKNavigationActionPolicyDownload,
};

// Answers the second question, when the response is known. Both decision handlers must be called
// exactly once, on every path; WebKit raises an exception when one is dropped uncalled.
typedef NS_ENUM(NSInteger, WKNavigationResponsePolicy) {
  WKNavigationResponsePolicyCancel,
  WKNavigationResponsePolicyAllow,
  WKNavigationResponsePolicyDownload,
};

typedef NS_ENUM(NSInteger, WKNavigationType) {
  WKNavigationTypeLinkActivated,
  WKNavigationTypeFormSubmitted,
  WKNavigationTypeBackForward,
  WKNavigationTypeReload,
  WKNavigationTypeFormResubmitted,
  WKNavigationTypeOther = -1,
};

@interface WKFrameInfo : NSObject <NSCopying>
@property(nonatomic, readonly, getter=isMainFrame) BOOL mainFrame;
@property(nonatomic, readonly, copy) NSURLRequest* request;
@end

@interface WKNavigation : NSObject
@end

@interface WKNavigationAction : NSObject
@property(nonatomic, readonly) NSEventModifierFlags modifierFlags;
@property(nonatomic, readonly) NSInteger buttonNumber;
@property(nonatomic, readonly, copy) WKFrameInfo* sourceFrame;
// Nil when the navigation asks for a new window. The GTK shell passes the same fact to the reader
// as hasTargetFrame.
@property(nullable, nonatomic, readonly, copy) WKFrameInfo* targetFrame;
@property(nonatomic, readonly) WKNavigationType navigationType;
@property(nonatomic, readonly, copy) NSURLRequest* request;
// Reports only that the page wants a download; one starts when the handler answers with the
// download policy.
@property(nonatomic, readonly) BOOL shouldPerformDownload;  // macOS 11.3
@end

@interface WKNavigationResponse : NSObject
@property(nonatomic, readonly, getter=isForMainFrame) BOOL forMainFrame;
@property(nonatomic, readonly, copy) NSURLResponse* response;
@property(nonatomic, readonly) BOOL canShowMIMEType;
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)navigationResponse
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler;
// macOS 11.3
- (void)webView:(WKWebView*)webView
    navigationAction:(WKNavigationAction*)navigationAction
   didBecomeDownload:(WKDownload*)download;
- (void)webView:(WKWebView*)webView
    navigationResponse:(WKNavigationResponse*)navigationResponse
     didBecomeDownload:(WKDownload*)download;
- (void)webView:(WKWebView*)webView didFinishNavigation:(null_unspecified WKNavigation*)navigation;
@end

typedef NS_ENUM(NSInteger, WKUserScriptInjectionTime) {
  WKUserScriptInjectionTimeAtDocumentStart,
  WKUserScriptInjectionTimeAtDocumentEnd,
};

@interface WKUserScript : NSObject <NSCopying>
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly;
@end

@class WKUserContentController;

@interface WKScriptMessage : NSObject
@property(nonatomic, readonly, copy) id body;
// Weak, so it can be nil if the view has gone before the message is handled.
@property(nullable, nonatomic, readonly, weak) WKWebView* webView;
@end

@protocol WKScriptMessageHandler <NSObject>
@required
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message;
@end

@interface WKUserContentController : NSObject <NSSecureCoding>
- (void)addUserScript:(WKUserScript*)userScript;
- (void)addScriptMessageHandler:(id<WKScriptMessageHandler>)scriptMessageHandler name:(NSString*)name;
- (void)removeScriptMessageHandlerForName:(NSString*)name;
@end

@interface WKWebViewConfiguration : NSObject <NSSecureCoding, NSCopying>
@property(nonatomic, strong) WKUserContentController* userContentController;
@end

// macOS 11.3
@protocol WKDownloadDelegate <NSObject>
@required
- (void)download:(WKDownload*)download
    decideDestinationUsingResponse:(NSURLResponse*)response
                 suggestedFilename:(NSString*)suggestedFilename
                 completionHandler:(void (^)(NSURL* _Nullable destination))completionHandler;
@end

// macOS 11.3
@interface WKDownload : NSObject
@property(nonatomic, readonly, nullable) NSURLRequest* originalRequest;
@property(nonatomic, readonly, weak) WKWebView* webView;
// Weak, so the host must keep the delegate alive for the whole download. Set it in the
// didBecomeDownload callback, before the destination is asked for; answering that question with
// nil cancels the download.
@property(nonatomic, weak) id<WKDownloadDelegate> delegate;
@end

// macOS 10.15.4
@interface WKFindConfiguration : NSObject <NSCopying>
@property(nonatomic) BOOL backwards;
@property(nonatomic) BOOL caseSensitive;
@property(nonatomic) BOOL wraps;
@end

// macOS 10.15.4
@interface WKFindResult : NSObject <NSCopying>
@property(nonatomic, readonly) BOOL matchFound;
@end

@interface WKWebView : NSView
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
// Reading this gives a copy, so changes to it do not reconfigure the view. The content controller
// inside is still the shared one, and it holds its message handlers strongly: a handler that owns
// the view forms a cycle until it is removed by name.
@property(nonatomic, readonly, copy) WKWebViewConfiguration* configuration;
@property(nullable, nonatomic, readonly, copy) NSString* title;
@property(nullable, nonatomic, readonly, copy) NSURL* URL;
- (void)evaluateJavaScript:(NSString*)javaScriptString
         completionHandler:(void (^_Nullable)(_Nullable id, NSError* _Nullable error))completionHandler;
- (NSPrintOperation*)printOperationWithPrintInfo:(NSPrintInfo*)printInfo;  // macOS 11
@property(nullable, nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
@property(nonatomic) BOOL allowsBackForwardNavigationGestures;
// A factor, not a percentage: 1.0 is the normal size and 1.5 enlarges the page by half.
@property(nonatomic) CGFloat pageZoom;  // macOS 11
- (nullable WKNavigation*)loadRequest:(NSURLRequest*)request;
- (nullable WKNavigation*)goBack;
- (nullable WKNavigation*)goForward;
- (nullable WKNavigation*)reload;
// macOS 11
- (void)findString:(NSString*)string
    withConfiguration:(WKFindConfiguration*)configuration
    completionHandler:(void (^)(WKFindResult* result))completionHandler;
@end

NS_ASSUME_NONNULL_END
