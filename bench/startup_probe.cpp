// Starts the app exactly as the product does and prints, at its first painted frame,
// "first-frame <ms since main> <peak RSS KiB>", then quits.

#include <chrono>
#include <cstdio>

#include <sys/resource.h>

#include <QApplication>
#include <QTimer>

#include "app/startup.h"

namespace {

const auto STARTED = std::chrono::steady_clock::now();

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    return usage.ru_maxrss / 1024;
#else
    return usage.ru_maxrss;
#endif
}

class FirstFrame : public QObject {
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

}  // namespace

int main(int argc, char** argv) {
    FirstFrame probe;
    return pelk_desktop::app::run(argc, argv, [&probe](QWidget&) { qApp->installEventFilter(&probe); });
}
