#pragma once

// What both start-up probes print at their first painted frame, then quit:
// "first-frame <ms since the process loaded> <peak RSS KiB>".

#include <chrono>
#include <cstdio>

#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace first_frame {

inline const auto STARTED = std::chrono::steady_clock::now();

inline long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    return usage.ru_maxrss / 1024;
#else
    return usage.ru_maxrss;
#endif
}

// Installed on the application: reports and quits once any widget has painted.
class Probe : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Any widget of the window painting means the frame is being drawn.
        if (event->type() == QEvent::Paint && !seen_ && watched->isWidgetType()) {
            seen_ = true;
            // Report once the paint has been handed to the window system.
            QTimer::singleShot(0, [] {
                const auto elapsed =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - STARTED);
                std::printf("first-frame %.1f %ld\n", elapsed.count(), peak_rss_kib());
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

}  // namespace first_frame
