#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/single_instance.h"
#include "core/fs.h"
#include "core/loopback_socket.h"
#include "core/platform.h"
#include "core/product.h"
#include "core/settings.h"
#include "core/log_capture.h"
#include "support/files.h"
#include "support/hostile_files.h"
#include "support/scoped_env.h"
#include "support/system_texts.h"
#include "support/temp_home.h"
#include "window_fixture.h"

namespace {

namespace stdfs = std::filesystem;
using pelk_desktop::app::bring_back_on_activation;
using pelk_desktop::app::bring_to_front;
using pelk_desktop::app::instance_files;
using pelk_desktop::app::InstanceFiles;
using pelk_desktop::app::InstanceGuard;
using pelk_desktop::app::Launch;
using pelk_desktop::log::Target;
using test_files::NOBODY;
using test_files::NOGROUP;
using test_files::running_as_root;

// A launch that opens no window is over in well under a second; this only bounds a hang.
constexpr int APP_EXIT_MS = 15000;
constexpr int APP_START_MS = 15000;
constexpr int SIGNAL_WAIT_MS = 5000;

InstanceFiles files_of(const TempHome& home) { return instance_files(home.data_dir()); }

// Settings pointing at a closed local port, so a started app sends nothing off the machine.
void keep_offline(const TempHome& home) {
    home.put("settings.json", ui_test::settings_json("null", "null", "http://127.0.0.1:9"));
}

// The real app under the current HOME, on the offscreen platform; what it would send to the
// update service goes to a closed local port.
void start_app(QProcess& process, const QStringList& arguments = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("https_proxy", "http://127.0.0.1:9");
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PELK_DESKTOP_BINARY), arguments);
}

std::string output_of(QProcess& process) {
    return (process.readAllStandardOutput() + process.readAllStandardError()).toStdString();
}

// Whether some process holds the lock at this path (a lock is per open file, so this process
// sees its own guard's lock too).
bool lock_is_held(const stdfs::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

sockaddr_un address_of(const stdfs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

bool answers(const stdfs::path& socket) {
    const sockaddr_un address = address_of(socket);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The app holds the folder's lock and answers on its socket.
bool holds_the_folder(const TempHome& home) {
    return lock_is_held(files_of(home).lock) && answers(files_of(home).socket);
}

// Waits until the app holds the folder, then kills it without a chance to clean up.
void start_and_kill_app(const TempHome& home) {
    QProcess app;
    start_app(app);
    ASSERT_TRUE(app.waitForStarted()) << app.errorString().toStdString();
    const bool held = QTest::qWaitFor([&] { return holds_the_folder(home); }, APP_START_MS);
    app.kill();
    app.waitForFinished();
    ASSERT_TRUE(held) << output_of(app);
    ASSERT_TRUE(stdfs::exists(files_of(home).socket));
}

// The first guard of a folder gets exactly one raise request from a later launch.
void expect_one_raise(QSignalSpy& raised) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return raised.count() > 0; }, SIGNAL_WAIT_MS));
    ui_test::settle();
    EXPECT_EQ(raised.count(), 1);
}

// Everything under a folder, as paths relative to it.
std::vector<std::string> contents_of(const stdfs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        found.push_back(stdfs::relative(entry.path(), folder).string());
    }
    return found;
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
    EXPECT_TRUE(holds_the_folder(home));
}

// The running app keeps its guard (lock and listener) for as long as its window is open.
TEST(SingleInstanceTest, RunningAppAnswersLaterLaunches) {
    TempHome home;
    keep_offline(home);
    QProcess first;
    start_app(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return holds_the_folder(home); }, APP_START_MS)) << output_of(first);

    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        QProcess later;
        start_app(later);
        ASSERT_TRUE(later.waitForFinished(APP_EXIT_MS)) << output_of(later);
        EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(later.exitCode(), 0) << output_of(later);
    }
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(holds_the_folder(home));
    first.kill();
    first.waitForFinished();
}

// A lock outlives nobody: whatever file a run left, the next launch holds the folder.
TEST(SingleInstanceTest, LockLeftByAnEndedRunIsTakenOver) {
    struct Case {
        const char* label;
        std::function<void(const TempHome&)> leave_lock;
    };
    const auto put_lock = [](const std::string& bytes) {
        return [bytes](const TempHome& home) {
            stdfs::create_directories(home.data_dir());
            test_files::write_bytes(files_of(home).lock, bytes);
        };
    };
    const Case cases[] = {
        // Leaves the socket behind as well.
        {"app killed while running", start_and_kill_app},
        {"lock naming a process on another machine", put_lock("4242\npelk-desktop\nanother-host\n")},
        {"empty lock", put_lock("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        keep_offline(home);
        ASSERT_NO_FATAL_FAILURE(c.leave_lock(home));
        ASSERT_TRUE(stdfs::exists(files_of(home).lock));

        InstanceGuard guard;
        ASSERT_EQ(guard.claim(), Launch::First);
        EXPECT_TRUE(holds_the_folder(home));
        QSignalSpy raised(&guard, &InstanceGuard::raise_requested);
        InstanceGuard later;
        EXPECT_EQ(later.claim(), Launch::Second);
        expect_one_raise(raised);
    }
}

// A holder is alive (the system frees the lock of a process that ended); one that cannot be
// reached has no listener, and this launch opens its own window instead of none at all.
TEST(SingleInstanceTest, HolderThatDoesNotAnswerLeavesTheWindowToThisLaunch) {
    struct Case {
        const char* label;
        bool dead_socket;
    };
    for (const Case c : {Case{"no socket", false}, Case{"a socket nobody listens on", true}}) {
        SCOPED_TRACE(c.label);
        TempHome home;
        stdfs::create_directories(home.data_dir());
        auto holder = pelk_desktop::fs::FileLock::try_take(files_of(home).lock);
        ASSERT_TRUE(holder && *holder);
        if (c.dead_socket) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = address_of(files_of(home).socket);
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        }

        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        InstanceGuard later;
        EXPECT_EQ(later.claim(), Launch::Unguarded);
        EXPECT_LT(clock.elapsed(), 3000);
        EXPECT_EQ(log.messages(Target::App, spdlog::level::warn).size(), 1u);
        EXPECT_TRUE(lock_is_held(files_of(home).lock));
    }
}

// Other users can neither reach the socket nor take its name: both live in the data folder,
// which is the user's own (0700), and one that is not is never used.
TEST(SingleInstanceTest, InstanceFilesLiveInTheDataFolder) {
    {
        TempHome home;
        InstanceGuard guard;
        ASSERT_EQ(guard.claim(), Launch::First);
        EXPECT_EQ(files_of(home).lock.parent_path(), home.data_dir());
        EXPECT_EQ(files_of(home).socket.parent_path(), home.data_dir());
        EXPECT_EQ(stdfs::status(home.data_dir()).permissions(), stdfs::perms::owner_all);
        EXPECT_TRUE(holds_the_folder(home));
    }
    if (!running_as_root()) GTEST_SKIP() << "giving a folder to another user needs root";
    {
        TempHome home;
        stdfs::create_directories(home.data_dir());
        ASSERT_EQ(::chown(home.data_dir().c_str(), NOBODY, NOGROUP), 0);
        LogCapture log;
        InstanceGuard guard;
        EXPECT_EQ(guard.claim(), Launch::Unguarded);
        EXPECT_EQ(log.messages(Target::App, spdlog::level::warn).size(), 1u);
        EXPECT_TRUE(stdfs::is_empty(home.data_dir()));
    }
}

// Launches with one data folder find each other whatever their environment: with and without
// a runtime folder, one anyone may write in, and a home so long that the socket's path does
// not fit in a socket address (107 bytes on Linux, 103 on macOS).
TEST(SingleInstanceTest, LaunchesOfOneDataFolderMeetWhateverTheirEnvironment) {
    struct Case {
        const char* label;
        std::optional<std::string> first_runtime;
        std::optional<std::string> later_runtime;
        bool long_home;
    };
    const std::string usual = "usual";
    const Case cases[] = {
        {"first with a runtime folder, later without", usual, std::nullopt, false},
        {"first without a runtime folder, later with", std::nullopt, usual, false},
        {"later with a runtime folder anyone may write in", usual, "open", false},
        {"a long home, no runtime folder", std::nullopt, std::nullopt, true},
        {"a long home, with a runtime folder", usual, usual, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        const stdfs::path open_runtime = home.path() / "open-runtime";
        stdfs::create_directories(open_runtime);
        stdfs::permissions(open_runtime, stdfs::perms::all);
        const auto runtime = [&](const std::optional<std::string>& which) -> std::optional<std::string> {
            if (!which) return std::nullopt;
            return *which == usual ? home.runtime_root().string() : open_runtime.string();
        };
        const stdfs::path long_home = home.path() / std::string(90, 'h');
        stdfs::create_directories(long_home);
        const ScopedEnv home_variable("HOME", (c.long_home ? long_home : home.path()).string());
        const stdfs::path data_dir = (c.long_home ? long_home : home.path()) / SETTINGS_IN_HOME / "pelk-desktop";
        if (c.long_home) {
            ASSERT_GE(instance_files(data_dir).socket.native().size(), sizeof sockaddr_un{}.sun_path);
        }
        stdfs::create_directories(data_dir);
        test_files::write_bytes(data_dir / "settings.json",
                                ui_test::settings_json("null", "null", "http://127.0.0.1:9"));

        std::optional<InstanceGuard> first;
        {
            const ScopedEnv first_environment("XDG_RUNTIME_DIR", runtime(c.first_runtime));
            first.emplace();
            ASSERT_EQ(first->claim(), Launch::First);
        }
        QSignalSpy raised(&*first, &InstanceGuard::raise_requested);
        const ScopedEnv later_environment("XDG_RUNTIME_DIR", runtime(c.later_runtime));
        QProcess later;
        start_app(later);
        ASSERT_TRUE(later.waitForFinished(APP_EXIT_MS)) << "the later launch opened a window of its own";
        EXPECT_EQ(later.exitCode(), 0) << output_of(later);
        expect_one_raise(raised);
    }
}

// Homes whose paths differ only in bytes that are not UTF-8 are different homes.
TEST(SingleInstanceTest, HomesDoNotSeeEachOther) {
    TempHome first_home;
    InstanceGuard first;
    ASSERT_EQ(first.claim(), Launch::First);
    QSignalSpy first_raised(&first, &InstanceGuard::raise_requested);
    for (const char* name : {"caf\xE9", "caf\xEF"}) {
        SCOPED_TRACE(name);
        const stdfs::path home = first_home.path() / name;
        stdfs::create_directories(home);
        const ScopedEnv other_home("HOME", home.string());
        InstanceGuard second;
        ASSERT_EQ(second.claim(), Launch::First);
        QSignalSpy second_raised(&second, &InstanceGuard::raise_requested);

        InstanceGuard later;
        EXPECT_EQ(later.claim(), Launch::Second);
        expect_one_raise(second_raised);
    }
    EXPECT_EQ(first_raised.count(), 0);
    EXPECT_TRUE(holds_the_folder(first_home));
}

TEST(SingleInstanceTest, ClosingTheFirstFreesTheFolder) {
    TempHome home;
    {
        InstanceGuard first;
        ASSERT_EQ(first.claim(), Launch::First);
        ASSERT_TRUE(holds_the_folder(home));
    }
    EXPECT_FALSE(stdfs::exists(files_of(home).lock));
    EXPECT_FALSE(stdfs::exists(files_of(home).socket));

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
        {"a file where the data folder belongs",
         [](const TempHome& home) {
             stdfs::create_directories(home.settings_root());
             test_files::write_bytes(home.data_dir(), "not a folder");
         },
         false},
        {"a link where the data folder belongs",
         [](const TempHome& home) {
             stdfs::create_directories(home.settings_root());
             stdfs::create_directory_symlink(home.path(), home.data_dir());
         },
         false},
        {"a folder in the lock file's place",
         [](const TempHome& home) { stdfs::create_directories(files_of(home).lock); }, false},
        {"read-only settings root",
         [](const TempHome& home) {
             stdfs::create_directories(home.settings_root());
             stdfs::permissions(home.settings_root(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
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

// What a first start leaves in an empty home: its log file and its empty data folder (where
// the lock and socket were), and the folders they are in; nothing else.
const std::vector<std::string> LOG_FILE_AND_DATA_FOLDER = [] {
    std::vector<std::string> entries;
    stdfs::path folder;
    for (const stdfs::path& part : stdfs::path(LOGS_IN_HOME)) entries.push_back((folder /= part).string());
    entries.push_back((folder / "pelk-desktop.log").string());
    folder.clear();
    for (const stdfs::path& part : stdfs::path(SETTINGS_IN_HOME) / "pelk-desktop") {
        entries.push_back((folder /= part).string());
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}();

// A logout, Ctrl+C or `kill` ends the app as closing its window does: status 0, the lock and
// the socket removed, and a first start leaves the home as it found it but for the log and
// the data folder.
TEST(SingleInstanceTest, EndingSignalsQuitInOrder) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TempHome home;
        QProcess app;
        start_app(app);
        ASSERT_TRUE(QTest::qWaitFor([&] { return holds_the_folder(home); }, APP_START_MS)) << output_of(app);
        ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), signal), 0);
        ASSERT_TRUE(app.waitForFinished(APP_EXIT_MS)) << output_of(app);
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output_of(app);
        EXPECT_EQ(app.exitCode(), 0) << output_of(app);
        std::vector<std::string> left = contents_of(home.path());
        std::ranges::sort(left);
        std::vector<std::string> expected = LOG_FILE_AND_DATA_FOLDER;
        std::ranges::sort(expected);
        EXPECT_EQ(left, expected);
        EXPECT_FALSE(stdfs::exists(files_of(home).lock));
        EXPECT_FALSE(stdfs::exists(files_of(home).socket));
    }
}

// A write the program could not finish leaves a temporary file holding what it wrote (the key,
// even); the next start removes those of our own names and nothing else.
TEST(SingleInstanceTest, StartRemovesTemporaryFilesAKillLeft) {
    TempHome home;
    keep_offline(home);
    const std::vector<std::string> leftovers = {".credentials.123.00ff00ff00ff00ff.tmp",
                                                ".settings.json.77.0123456789abcdef.tmp"};
    for (const auto& name : leftovers) home.put(name, "pk_live_half_written");
    home.put(".notes.tmp", "the user's");
    QProcess app;
    start_app(app);
    ASSERT_TRUE(QTest::qWaitFor([&] { return holds_the_folder(home); }, APP_START_MS)) << output_of(app);
    // The sweep removes them one by one in the folder's order: wait for the last of them. A
    // wait that runs out is reported by the checks below, which name the file left.
    (void)QTest::qWaitFor(
        [&] {
            return std::none_of(leftovers.begin(), leftovers.end(),
                                [&](const std::string& name) { return stdfs::exists(home.data_dir() / name); });
        },
        APP_START_MS);
    for (const auto& name : leftovers) EXPECT_FALSE(stdfs::exists(home.data_dir() / name)) << name;
    EXPECT_TRUE(stdfs::exists(home.data_dir() / ".notes.tmp"));
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(APP_EXIT_MS));
}

// The start-up's background work waits for the window's first frame and then runs: the update
// check reaches the service the settings name.
TEST(SingleInstanceTest, StartUpWorkRunsOnceTheWindowIsShown) {
    TempHome home;
    auto service = pelk_desktop::loopback::bind_loopback();
    ASSERT_TRUE(service) << service.error().chain();
    home.put("settings.json",
             ui_test::settings_json("null", "null", "http://127.0.0.1:" + std::to_string(service->port)));
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("no_proxy", "*");
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral(PELK_DESKTOP_BINARY), {});
    const bool asked = QTest::qWaitFor(
        [&] {
            return std::any_of(service->sockets.begin(), service->sockets.end(), [](const auto& socket) {
                return static_cast<bool>(pelk_desktop::loopback::accept_connection(socket.get()));
            });
        },
        APP_START_MS);
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(APP_EXIT_MS));
    EXPECT_TRUE(asked) << output_of(app);
}

// --help and --version answer and exit before anything starts: no window, no file, no
// request, no word to a running instance.
TEST(CommandLineTest, HelpAndVersionPrintAndExitAtOnce) {
    TempHome home;
    InstanceGuard running;
    ASSERT_EQ(running.claim(), Launch::First);
    QSignalSpy raised(&running, &InstanceGuard::raise_requested);
    // The running instance's own files in its data folder.
    const std::vector<std::string> before = contents_of(home.path());
    const std::string version = std::string("PELK Desktop ") + PELK_VERSION + "\n";
    struct Case {
        QStringList arguments;
        std::string starts_with;
    };
    const Case cases[] = {
        {{"--version"}, version},
        {{"-v"}, version},
        {{"--help"}, "用法：pelk-desktop [选项]\n"},
        {{"-h"}, "用法：pelk-desktop [选项]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcess app;
        start_app(app, c.arguments);
        ASSERT_TRUE(app.waitForFinished(APP_EXIT_MS));
        EXPECT_EQ(app.exitCode(), 0);
        const std::string out = app.readAllStandardOutput().toStdString();
        EXPECT_EQ(out.rfind(c.starts_with, 0), 0u) << out;
        EXPECT_EQ(app.readAllStandardError().toStdString(), "");
    }
    ui_test::settle();
    EXPECT_EQ(raised.count(), 0);
    EXPECT_EQ(contents_of(home.path()), before);
}

TEST(CommandLineTest, AnUnknownOptionIsOneLineAndTheUsageAndStatusTwo) {
    TempHome home;
    for (const QString& option : {QStringLiteral("--bogus"), QStringLiteral("-x"), QStringLiteral("--help-me")}) {
        SCOPED_TRACE(option.toStdString());
        QProcess app;
        start_app(app, {option});
        ASSERT_TRUE(app.waitForFinished(APP_EXIT_MS));
        EXPECT_EQ(app.exitCode(), 2);
        const std::string error = app.readAllStandardError().toStdString();
        const std::string name = option.toStdString().substr(option.startsWith("--") ? 2 : 1);
        EXPECT_EQ(error.rfind("pelk-desktop：不认识的选项 " + name + "\n\n用法：pelk-desktop [选项]\n", 0), 0u)
            << error;
    }
    // The toolkit's own options, and what Finder passes, still start the app.
    for (const QStringList& arguments : {QStringList{"-platform", "offscreen"}, QStringList{"-psn_0_12345"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        QProcess app;
        start_app(app, arguments);
        EXPECT_FALSE(app.waitForFinished(1000)) << app.readAllStandardError().toStdString();
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(APP_EXIT_MS));
    }
}

// Without any display the app says so in one line and exits 1, instead of an abort; the log
// keeps what the toolkit gave as the reason.
TEST(CommandLineTest, NoDisplayIsOneLineAndStatusOne) {
    TempHome home;
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(name);
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral(PELK_DESKTOP_BINARY), {});
    ASSERT_TRUE(app.waitForFinished(APP_EXIT_MS));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 1);
    EXPECT_EQ(app.readAllStandardError().toStdString(),
              "pelk-desktop：没有可用的图形界面（显示器），请在桌面会话里启动。\n");
    const std::string log = test_files::read_bytes(pelk_desktop::platform::logs_dir() / "pelk-desktop.log");
    EXPECT_NE(log.find("[error] 没有可用的图形界面，程序退出: "), std::string::npos) << log;
}

// A running app's log already says which build runs on what, and where its files are: a user
// who opens the log folder during a problem finds it, without quitting first.
TEST(CommandLineTest, TheLogSaysWhatRunsAndWhereWhileTheAppRuns) {
    TempHome home;
    keep_offline(home);
    QProcess app;
    start_app(app);
    const stdfs::path log_file = pelk_desktop::platform::logs_dir() / "pelk-desktop.log";
    std::string log;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            log = stdfs::exists(log_file) ? test_files::read_bytes(log_file) : std::string();
            return log.find(" 启动：") != std::string::npos;
        },
        APP_EXIT_MS))
        << log;
    EXPECT_EQ(app.state(), QProcess::Running);
    for (const std::string& part :
         {"PELK Desktop " + std::string(pelk_desktop::VERSION) + " 启动：", std::string("，Qt ") + qVersion() + "；",
          "数据目录 " + pelk_desktop::settings::data_dir().string(), "运行目录 " + home.runtime_dir().string(),
          "日志目录 " + pelk_desktop::platform::logs_dir().string()}) {
        EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
    }
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(APP_EXIT_MS));
}

// A click on the Dock icon makes the app active, whatever the window's state, and that is all
// Qt passes on: a hidden or minimized window comes back, as for a later launch.
TEST(SingleInstanceTest, ActivatingTheAppBringsBackAWindowOutOfView) {
    struct Case {
        const char* label;
        std::function<void(QWidget& window)> before;
        Qt::ApplicationState state;
        bool visible;
        Qt::WindowStates expected;
    };
    const Case cases[] = {
        {"hidden", [](QWidget&) {}, Qt::ApplicationActive, true, Qt::WindowNoState},
        {"minimized", [](QWidget& window) { window.showMinimized(); }, Qt::ApplicationActive, true, Qt::WindowNoState},
        {"maximized, then minimized",
         [](QWidget& window) {
             window.showMaximized();
             window.setWindowState(window.windowState() | Qt::WindowMinimized);
         },
         Qt::ApplicationActive, true, Qt::WindowMaximized},
        {"hidden, made inactive", [](QWidget&) {}, Qt::ApplicationInactive, false, Qt::WindowNoState},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QWidget window;
        c.before(window);
        bring_back_on_activation(window);
        emit qGuiApp->applicationStateChanged(c.state);
        EXPECT_EQ(window.isVisible(), c.visible);
        EXPECT_EQ(window.windowState() & ~Qt::WindowActive, c.expected);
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
