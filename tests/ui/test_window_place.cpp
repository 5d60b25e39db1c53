// Where the window opens, how small it may get, and that it comes back where it was left.

#include <chrono>
#include <filesystem>
#include <fstream>

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>

#include "app/window_place.h"
#include "core/log_capture.h"
#include "core/update.h"
#include "support/files.h"
#include "support/hostile_files.h"
#include "window_fixture.h"

namespace {

using namespace ui_test;
using pelk_desktop::app::window_bounds;
using pelk_desktop::app::WindowBounds;
namespace stdfs = std::filesystem;

struct BoundsCase {
    const char* screen;
    QRect available;
    WindowBounds expected;
};

TEST(WindowBounds, FitsTheAvailableAreaOfEachScreen) {
    const BoundsCase cases[] = {
        {"1920 x 1080", {0, 0, 1920, 1080}, {{460, 190, 1000, 700}, {880, 600}}},
        {"1366 x 768 at 150 %", {0, 0, 910, 512}, {{32, 32, 846, 448}, {846, 448}}},
        {"1280 x 720 at 125 %", {0, 0, 1024, 576}, {{32, 32, 960, 512}, {880, 512}}},
        {"left of the primary, below a panel", {-1440, 28, 1440, 872}, {{-1219, 114, 1000, 700}, {880, 600}}},
        {"right of the primary, too short", {1920, 0, 1280, 600}, {{2060, 32, 1000, 536}, {880, 536}}},
        {"smaller than the minimum", {0, 0, 800, 560}, {{32, 32, 736, 496}, {736, 496}}},
        {"tiny", {10, 10, 160, 120}, {{30, 25, 120, 90}, {120, 90}}},
    };
    for (const BoundsCase& row : cases) {
        SCOPED_TRACE(row.screen);
        const WindowBounds bounds = window_bounds(row.available);
        EXPECT_EQ(bounds.geometry, row.expected.geometry);
        EXPECT_EQ(bounds.minimum, row.expected.minimum);
        EXPECT_TRUE(row.available.contains(bounds.geometry));
    }
}

QScreen* screen_named(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == name) return screen;
    }
    return nullptr;
}

class WindowPlaceTest : public WindowTest {
protected:
    void SetUp() override {
        desktop_ = screen_named(QStringLiteral("desktop"));
        laptop_ = screen_named(QStringLiteral("laptop"));
        ASSERT_TRUE(desktop_ && laptop_) << "the UI tests run with the screens of tests/ui/screens.json";
    }

    void open_on(const QScreen* screen) { window_ = app::open_window(screen); }

    // Sets the window's geometry as a user dragging it would, and waits until it has it.
    void drag_to(const QRect& geometry) {
        window()->setGeometry(geometry);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window()->geometry() == geometry; }));
    }

    // Ends the run as the app does: the place is kept, the window goes.
    void quit() {
        ASSERT_TRUE(app::remember_place(*window()));
        window_ = {};
        settle();
    }

    stdfs::path place_file() const { return home_.data_dir() / "window.conf"; }

    // The place file as earlier versions kept it, through QSettings, holding this record.
    void keep_as_earlier_versions_did(const QByteArray& geometry) const {
        stdfs::create_directories(home_.data_dir());
        QSettings earlier(QString::fromStdString(place_file().string()), QSettings::IniFormat);
        earlier.setValue("window/geometry", geometry);
    }

    // The geometry record of a window the user left at `geometry` on the desktop screen.
    QByteArray record_of(const QRect& geometry) {
        open_on(desktop_);
        show();
        drag_to(geometry);
        QByteArray record = window()->saveGeometry();
        window_ = {};
        settle();
        return record;
    }

    QScreen* desktop_ = nullptr;
    QScreen* laptop_ = nullptr;
};

TEST_F(WindowPlaceTest, OnASmallScreenTheWindowAndItsMinimumFitWithin) {
    open_on(laptop_);
    show();
    EXPECT_TRUE(laptop_->availableGeometry().contains(window()->geometry())) << window()->geometry().x();
    EXPECT_LE(window()->minimumHeight(), laptop_->availableGeometry().height());
    EXPECT_LE(window()->minimumWidth(), laptop_->availableGeometry().width());
}

// A window shorter than the rail: Tab still reaches the update marker and the account at its
// bottom, and the rail scrolls them into view whole, rather than squeezing the rail's column
// until they overlap or leaving them below the window's edge.
TEST_F(WindowPlaceTest, TheRailScrollsToItsBottomInAShortWindow) {
    open_signed_in();
    app().update.state = pelk_desktop::update::Status::Available{{.version = "9.0.0", .notes = "修复了若干问题"}};
    app().render_now();
    window()->setMinimumSize(1, 1);
    show();
    drag_to({200, 200, 880, 160});
    QApplication::setActiveWindow(window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));

    QStringList reached;
    for (int tabs = 0; tabs < 20 && reached.size() < 2; ++tabs) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window(), Qt::Key_Tab);
        settle();
        QWidget* focused = QApplication::focusWidget();
        if (!focused || !QStringList{"rail-update", "rail-account"}.contains(focused->objectName())) continue;
        const QRect shown(focused->mapTo(window(), QPoint(0, 0)), focused->size());
        EXPECT_TRUE(window()->rect().contains(shown)) << focused->objectName().toStdString() << " at " << shown.y();
        EXPECT_GE(shown.height(), focused->minimumSizeHint().height()) << focused->objectName().toStdString();
        reached << focused->objectName();
    }
    EXPECT_EQ(reached, (QStringList{"rail-update", "rail-account"}));
}

TEST_F(WindowPlaceTest, ComesBackWhereTheUserLeftIt) {
    open_on(desktop_);
    show();
    drag_to({120, 90, 1200, 820});
    quit();
    EXPECT_EQ(stdfs::status(home_.data_dir()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

    open_on(laptop_);
    EXPECT_EQ(window()->geometry(), QRect(120, 90, 1200, 820)) << "the saved screen wins over the default one";
    EXPECT_EQ(window()->minimumSize(), QSize(880, 600));
    show();
    EXPECT_EQ(window()->geometry(), QRect(120, 90, 1200, 820));
}

TEST_F(WindowPlaceTest, ComesBackOnTheSmallScreenWithItsMinimum) {
    open_on(laptop_);
    show();
    const QRect left(laptop_->availableGeometry().topLeft() + QPoint(30, 50), QSize(860, 456));
    drag_to(left);
    quit();

    open_on(desktop_);
    EXPECT_EQ(window()->geometry(), left);
    EXPECT_EQ(window()->minimumSize(), window_bounds(laptop_->availableGeometry()).minimum);
}

TEST_F(WindowPlaceTest, ComesBackMaximizedWithTheSizeItHadBefore) {
    open_on(desktop_);
    show();
    drag_to({300, 200, 1100, 750});
    window()->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window()->isMaximized(); }));
    quit();

    open_on(desktop_);
    EXPECT_TRUE(window()->isMaximized());
    EXPECT_EQ(window()->normalGeometry(), QRect(300, 200, 1100, 750));
}

// Left on a screen that is no longer there: it comes back whole on a present one.
TEST_F(WindowPlaceTest, ASavedPlaceOffEveryScreenComesBackOnOne) {
    open_on(desktop_);
    show();
    drag_to({6000, 4000, 1000, 700});
    quit();

    open_on(desktop_);
    show();
    const QRect placed = window()->geometry();
    EXPECT_EQ(placed.size(), QSize(1000, 700));
    EXPECT_TRUE(desktop_->availableGeometry().contains(placed)) << placed.x() << "," << placed.y();
}

// A window nobody moved keeps nothing: the next start fits it to the screen of that time.
TEST_F(WindowPlaceTest, NothingIsKeptWhenTheUserChangedNothing) {
    open_on(desktop_);
    show();
    quit();
    EXPECT_FALSE(stdfs::exists(place_file()));
}

// The file earlier versions wrote through QSettings brings the window back, and the one this
// version writes reads the same to them. The corners chosen give the record the bytes of
// ',' ';' '=' '"' and '\\', which QSettings quotes or escapes.
TEST_F(WindowPlaceTest, AFileOfEarlierVersionsComesBackAndTheyReadTheNewOne) {
    const QRect earlier_place(44, 59, 1116, 802);
    keep_as_earlier_versions_did(record_of(earlier_place));

    open_on(laptop_);
    EXPECT_EQ(window()->geometry(), earlier_place);
    show();
    drag_to({61, 34, 1116, 802});
    const QByteArray kept = window()->saveGeometry();
    quit();

    const QSettings earlier(QString::fromStdString(place_file().string()), QSettings::IniFormat);
    EXPECT_EQ(earlier.value("window/geometry").toByteArray(), kept);
}

// A FIFO where the file should be is never opened blocking: the window opens at once, where
// it would the first time.
TEST_F(WindowPlaceTest, AFifoInPlaceOfTheFileDoesNotHoldUpTheWindow) {
    stdfs::create_directories(home_.data_dir());
    const test_files::Fifo fifo(place_file(), std::chrono::seconds(10));
    const auto started = std::chrono::steady_clock::now();
    open_on(desktop_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(window()->geometry(), window_bounds(desktop_->availableGeometry()).geometry);
}

// A kept place is a hundred bytes or so: a file of many keys is not read (nor held in
// memory), even with a good record at its top, and the log says why.
TEST_F(WindowPlaceTest, AFileFarLongerThanAPlaceIsSkippedWithAWarning) {
    keep_as_earlier_versions_did(record_of({120, 90, 1200, 820}));
    {
        std::ofstream padding(place_file(), std::ios::app);
        padding << "[padding]\n";
        for (int key = 0; key < 8000; ++key) padding << "key" << key << "=value\n";
    }

    const LogCapture log;
    open_on(desktop_);
    EXPECT_EQ(window()->geometry(), window_bounds(desktop_->availableGeometry()).geometry);
    const auto warnings = log.messages(pelk_desktop::log::Target::Fs, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("window.conf 超过 65536 字节"), std::string::npos) << warnings[0];
}

// A link in place of the file is replaced by the file itself: what it led to stays as it was.
TEST_F(WindowPlaceTest, ALinkInPlaceOfTheFileIsReplacedNotWrittenThrough) {
    stdfs::create_directories(home_.data_dir());
    const stdfs::path elsewhere = home_.path() / "notes.txt";
    std::ofstream(elsewhere) << "mine\n";
    stdfs::create_symlink(elsewhere, place_file());

    open_on(desktop_);
    show();
    drag_to({120, 90, 1200, 820});
    quit();
    EXPECT_EQ(test_files::read_bytes(elsewhere), "mine\n");
    EXPECT_FALSE(stdfs::is_symlink(place_file()));

    open_on(laptop_);
    EXPECT_EQ(window()->geometry(), QRect(120, 90, 1200, 820));
}

}  // namespace
