#include <gtest/gtest.h>

#include <QApplication>

#include "ui/theme.h"

int main(int argc, char** argv) {
    // The offscreen platform's own screen is 800 x 800, smaller than the window: the tests get
    // a 1920 x 1080 primary screen, where the window opens at its full size, and a small
    // second one (a 1366 x 768 laptop at 150 %) for the window's fitting.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "offscreen") {
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" PELK_TESTS_DIR "/ui/screens.json");
    }
    testing::InitGoogleTest(&argc, argv);
    QApplication toolkit(argc, argv);
    pelk_desktop::theme::apply(toolkit);
    return RUN_ALL_TESTS();
}
