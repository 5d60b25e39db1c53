#include "app/macos_window.h"

#import <AppKit/AppKit.h>

namespace pelk_desktop::app::macos {

namespace {

constexpr CGFloat BUTTONS_X = 9;
constexpr CGFloat BUTTONS_Y = 9;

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
        x += frame.size.width + 6;
    }
}

}  // namespace

void style_window(QWidget& widget) {
    NSView* view = reinterpret_cast<NSView*>(widget.winId());
    NSWindow* window = view.window;
    if (!window) return;
    window.titlebarAppearsTransparent = YES;
    window.titleVisibility = NSWindowTitleHidden;
    window.styleMask |= NSWindowStyleMaskFullSizeContentView;
    window.opaque = YES;
    place_buttons(window);
    // AppKit puts the buttons back on every resize and full-screen change.
    for (NSNotificationName name : {NSWindowDidResizeNotification, NSWindowDidExitFullScreenNotification}) {
        [[NSNotificationCenter defaultCenter] addObserverForName:name
                                                          object:window
                                                           queue:nil
                                                      usingBlock:^(NSNotification*) { place_buttons(window); }];
    }
}

}  // namespace pelk_desktop::app::macos
