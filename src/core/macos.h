#pragma once

// What only macOS's own frameworks do, in plain C++ for the callers: core/macos.mm, the one
// Objective-C++ file, is built on Apple only, and nothing here knows the toolkit.

#include <filesystem>
#include <memory>

#include "core/error.h"

namespace pelk_desktop::macos {

// Moves a file or folder to the trash as the Finder does: into the trash of the volume it is
// on, with the record the Finder's "Put Back" returns it by, to where it is now. Returns where
// it went (empty when the system does not say); the error says why it stayed.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& item);

// The window's title without its text, and the window buttons 9 points in from its top left
// corner, put back there after every resize and full-screen change AppKit lays them out
// again after. `native_view` is the window's content view (the NSView that QWidget::winId()
// gives), once its native window exists and before it is first shown. Stops watching the
// window when it goes, which must be before the native window does.
class TitleBar {
public:
    explicit TitleBar(void* native_view);
    ~TitleBar();
    TitleBar(const TitleBar&) = delete;
    TitleBar& operator=(const TitleBar&) = delete;

private:
    struct Observers;
    std::unique_ptr<Observers> observers_;
};

}  // namespace pelk_desktop::macos
