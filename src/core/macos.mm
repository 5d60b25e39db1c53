#include "core/macos.h"

#include <initializer_list>
#include <string>
#include <vector>

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

// Built without ARC (the targets set no -fobjc-arc): what is kept past a call is retained and
// released here by hand.

namespace pelk_desktop::macos {

namespace {

constexpr CGFloat BUTTONS_X = 9;
constexpr CGFloat BUTTONS_Y = 9;
constexpr CGFloat BUTTONS_GAP = 6;

void place_buttons(NSWindow* window) {
    const NSWindowButton kinds[] = {NSWindowCloseButton, NSWindowMiniaturizeButton, NSWindowZoomButton};
    NSButton* first = [window standardWindowButton:NSWindowCloseButton];
    if (!first) return;
    NSView* bar = first.superview;
    CGFloat x = BUTTONS_X;
    for (NSWindowButton kind : kinds) {
        NSButton* button = [window standardWindowButton:kind];
        const NSRect frame = button.frame;
        const CGFloat y = bar.frame.size.height - BUTTONS_Y - frame.size.height;
        [button setFrameOrigin:NSMakePoint(x, y)];
        x += frame.size.width + BUTTONS_GAP;
    }
}

}  // namespace

Result<std::filesystem::path> move_to_trash(const std::filesystem::path& item) {
    @autoreleasepool {
        NSURL* url = [NSURL fileURLWithFileSystemRepresentation:item.c_str() isDirectory:NO relativeToURL:nil];
        NSURL* went = nil;
        NSError* error = nil;
        if (![NSFileManager.defaultManager trashItemAtURL:url resultingItemURL:&went error:&error]) {
            const char* description = error ? error.description.UTF8String : nullptr;
            return fail(Error(description ? description : "no reason given").context("没能移到废纸篓"));
        }
        return went ? std::filesystem::path(went.fileSystemRepresentation) : std::filesystem::path();
    }
}

struct TitleBar::Observers {
    // Retained tokens of the notification center's observers, each removed and released when
    // the title bar goes.
    std::vector<id> tokens;
};

TitleBar::TitleBar(void* native_view) : observers_(std::make_unique<Observers>()) {
    @autoreleasepool {
        NSWindow* window = static_cast<NSView*>(native_view).window;
        if (!window) return;
        window.titleVisibility = NSWindowTitleHidden;
        place_buttons(window);
        // The block takes the window from the notification: holding it would keep the window
        // alive for as long as the observer stays.
        for (NSNotificationName name : {NSWindowDidResizeNotification, NSWindowDidExitFullScreenNotification}) {
            id token = [NSNotificationCenter.defaultCenter addObserverForName:name
                                                                       object:window
                                                                        queue:nil
                                                                   usingBlock:^(NSNotification* notification) {
                                                                       place_buttons(notification.object);
                                                                   }];
            observers_->tokens.push_back([token retain]);
        }
    }
}

TitleBar::~TitleBar() {
    @autoreleasepool {
        for (id token : observers_->tokens) {
            [NSNotificationCenter.defaultCenter removeObserver:token];
            [token release];
        }
    }
}

}  // namespace pelk_desktop::macos
