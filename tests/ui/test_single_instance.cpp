#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <signal.h>
#include <unistd.h>

#include "app/single_instance.h"
#include "core/log_capture.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "window_fixture.h"

namespace {

namespace stdfs = std::filesystem;
using pelk_desktop::app::bring_to_front;
using pelk_desktop::app::InstanceGuard;
using pelk_desktop::app::Launch;
using pelk_desktop::app::socket_name;
using pelk_desktop::log::Target;

// A launch that opens no window is over in well under a second; this only bounds a hang.
constexpr int APP_EXIT_MS = 15000;
constexpr int APP_START_MS = 15000;
constexpr int SIGNAL_WAIT_MS = 5000;

QString qpath(const stdfs::path& path) { return QFile::decodeName(path.c_str()); }

stdfs::path lock_path(const TempHome& home) { return home.data_dir() / "instance.lock"; }

// Settings pointing at a closed local port, so a started app sends nothing off the machine.
void keep_offline(const TempHome& home) {
    home.put("settings.json", ui_test::settings_json("null", "null", "http://127.0.0.1:9"));
}

// The real app under the current HOME, on the offscreen platform.
void start_app(QProcess& process) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PELK_DESKTOP_BINARY), {});
}

std::string output_of(QProcess& process) {
    return (process.readAllStandardOutput() + process.readAllStandardError()).toStdString();
}

qint64 lock_holder(const TempHome& home) {
    qint64 pid = 0;
    return QLockFile(qpath(lock_path(home))).getLockInfo(&pid, nullptr, nullptr) ? pid : 0;
}

// The app holds the folder's lock and answers on its socket.
bool holds_the_folder(const TempHome& home, const QProcess& app) {
    if (lock_holder(home) != app.processId()) return false;
    QLocalSocket probe;
    probe.connectToServer(socket_name(home.data_dir()));
    return probe.waitForConnected(100);
}

// Waits until the app holds the folder, then kills it without a chance to clean up.
void start_and_kill_app(const TempHome& home) {
    QProcess app;
    start_app(app);
    ASSERT_TRUE(app.waitForStarted()) << app.errorString().toStdString();
    const bool held = QTest::qWaitFor([&] { return holds_the_folder(home, app); }, APP_START_MS);
    app.kill();
    app.waitForFinished();
    ASSERT_TRUE(held) << output_of(app);
}

// The pid of a process that has ended.
qint64 pid_of_an_ended_process() {
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    if (!shell.waitForStarted()) return 0;
    const qint64 pid = shell.processId();
    shell.waitForFinished();
    return pid;
}

// A lock file in Qt's own format, naming a process that has ended.
void write_lock_of_ended_process(const TempHome& home) {
    const qint64 dead = pid_of_an_ended_process();
    ASSERT_GT(dead, 0);
    ASSERT_NE(::kill(static_cast<pid_t>(dead), 0), 0);
    QLockFile model(qpath(home.path() / "model.lock"));
    ASSERT_TRUE(model.tryLock());
    const std::string ours = test_files::read_bytes(home.path() / "model.lock");
    model.unlock();
    const std::string details = ours.substr(ours.find('\n'));
    home.put("instance.lock", std::to_string(dead) + details);
}

// The first guard of a folder gets exactly one raise request from a later launch.
void expect_one_raise(QSignalSpy& raised) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return raised.count() > 0; }, SIGNAL_WAIT_MS));
    ui_test::settle();
    EXPECT_EQ(raised.count(), 1);
}

TEST(SingleInstanceTest, SecondLaunchRaisesTheFirstAndExits) {
    TempHome home;
    keep_offline(home);
    InstanceGuard first;
    ASSERT_EQ(first.claim(), Launch::First);
    QSignalSpy raised(&first, &InstanceGuard::raise_requested);

    QProcess second;
    start_app(second);
    // Had it opened a window, it would run its event loop and never end by itself.
    ASSERT_TRUE(second.waitForFinished(APP_EXIT_MS)) << output_of(second);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << output_of(second);
    expect_one_raise(raised);
    EXPECT_EQ(lock_holder(home), QCoreApplication::applicationPid());
}

// The running app keeps its guard (lock and listener) for as long as its window is open.
TEST(SingleInstanceTest, RunningAppAnswersLaterLaunches) {
    TempHome home;
    keep_offline(home);
    QProcess first;
    start_app(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return holds_the_folder(home, first); }, APP_START_MS)) << output_of(first);

    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        QProcess later;
        start_app(later);
        ASSERT_TRUE(later.waitForFinished(APP_EXIT_MS)) << output_of(later);
        EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(later.exitCode(), 0) << output_of(later);
    }
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(lock_holder(home), first.processId());

    first.kill();
    first.waitForFinished();
    QLocalServer::removeServer(socket_name(home.data_dir()));
}

TEST(SingleInstanceTest, LockLeftByAnEndedRunIsTakenOver) {
    struct Case {
        const char* label;
        std::function<void(const TempHome&)> leave_lock;
    };
    const Case cases[] = {
        // Leaves the socket behind as well.
        {"app killed while running", start_and_kill_app},
        {"lock naming an ended process", write_lock_of_ended_process},
        {"crash before the lock's details were written", [](const TempHome& home) { home.put("instance.lock", ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        keep_offline(home);
        ASSERT_NO_FATAL_FAILURE(c.leave_lock(home));
        ASSERT_TRUE(stdfs::exists(lock_path(home)));

        InstanceGuard guard;
        ASSERT_EQ(guard.claim(), Launch::First);
        EXPECT_EQ(lock_holder(home), QCoreApplication::applicationPid());
        QSignalSpy raised(&guard, &InstanceGuard::raise_requested);
        InstanceGuard later;
        EXPECT_EQ(later.claim(), Launch::Second);
        expect_one_raise(raised);
    }
}

// A live holder that does not answer still keeps a second window away, after a bounded wait.
TEST(SingleInstanceTest, SilentHolderStillMeansNoSecondWindow) {
    TempHome home;
    keep_offline(home);
    stdfs::create_directories(home.data_dir());
    QLockFile holder(qpath(lock_path(home)));
    ASSERT_TRUE(holder.tryLock());

    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    InstanceGuard later;
    EXPECT_EQ(later.claim(), Launch::Second);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(log.messages(Target::App, spdlog::level::warn).size(), 1u);
    EXPECT_TRUE(holder.isLocked());
    EXPECT_EQ(lock_holder(home), QCoreApplication::applicationPid());
}

TEST(SingleInstanceTest, HomesDoNotSeeEachOther) {
    TempHome first_home;
    InstanceGuard first;
    ASSERT_EQ(first.claim(), Launch::First);
    QSignalSpy first_raised(&first, &InstanceGuard::raise_requested);
    {
        TempHome second_home;
        EXPECT_NE(socket_name(second_home.data_dir()), socket_name(first_home.data_dir()));
        InstanceGuard second;
        ASSERT_EQ(second.claim(), Launch::First);
        QSignalSpy second_raised(&second, &InstanceGuard::raise_requested);

        InstanceGuard later;
        EXPECT_EQ(later.claim(), Launch::Second);
        expect_one_raise(second_raised);
    }
    EXPECT_EQ(first_raised.count(), 0);
    EXPECT_EQ(lock_holder(first_home), QCoreApplication::applicationPid());
}

TEST(SingleInstanceTest, ClosingTheFirstFreesTheFolder) {
    TempHome home;
    {
        InstanceGuard first;
        ASSERT_EQ(first.claim(), Launch::First);
    }
    EXPECT_FALSE(stdfs::exists(lock_path(home)));
    QLocalSocket probe;
    probe.connectToServer(socket_name(home.data_dir()));
    EXPECT_FALSE(probe.waitForConnected(100));

    InstanceGuard next;
    EXPECT_EQ(next.claim(), Launch::First);
}

// Where no lock can be written the app starts anyway, with a warning.
TEST(SingleInstanceTest, UnwritableFolderStartsWithoutTheGuard) {
    struct Case {
        const char* label;
        std::function<void(const TempHome&)> spoil;
        bool needs_permissions;
    };
    const Case cases[] = {
        {"a file where the folder's parent belongs",
         [](const TempHome& home) {
             test_files::write_bytes(home.path() / *stdfs::path(SETTINGS_IN_HOME).begin(), "not a folder");
         },
         false},
        {"a folder in the lock file's place", [](const TempHome& home) { stdfs::create_directories(lock_path(home)); },
         false},
        {"read-only home",
         [](const TempHome& home) {
             stdfs::permissions(home.path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Permission bits do not stop the superuser.
        if (c.needs_permissions && ::geteuid() == 0) continue;
        TempHome home;
        c.spoil(home);
        LogCapture log;
        InstanceGuard guard;
        EXPECT_EQ(guard.claim(), Launch::Unguarded);
        EXPECT_EQ(log.messages(Target::App, spdlog::level::warn).size(), 1u);
    }
}

TEST(SingleInstanceTest, BringToFrontRestoresTheWindow) {
    struct Case {
        const char* label;
        std::function<void(QWidget& window, QWidget& other)> before;
        Qt::WindowStates expected;
    };
    const Case cases[] = {
        {"hidden", [](QWidget&, QWidget&) {}, Qt::WindowNoState},
        {"minimized", [](QWidget& window, QWidget&) { window.showMinimized(); }, Qt::WindowNoState},
        {"maximized, then minimized",
         [](QWidget& window, QWidget&) {
             window.showMaximized();
             window.setWindowState(window.windowState() | Qt::WindowMinimized);
         },
         Qt::WindowMaximized},
        {"behind another window",
         [](QWidget& window, QWidget& other) {
             window.show();
             other.show();
             other.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
         },
         Qt::WindowNoState},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QWidget window;
        QWidget other;
        ASSERT_NO_FATAL_FAILURE(c.before(window, other));
        bring_to_front(window);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.windowState() & ~Qt::WindowActive, c.expected);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
}

}  // namespace
