#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "core/update.h"
#include "log_capture.h"
#include "support/canned_server.h"
#include "support/files.h"

#include <sys/wait.h>
#include <unistd.h>

namespace logging = pelk_desktop::log;
using logging::Target;

namespace {

constexpr Target ALL_TARGETS[] = {Target::App,    Target::Settings, Target::Http, Target::Comfy,
                                  Target::Update, Target::Fs,       Target::Auth};

// Each test starts from, and leaves behind, the default filter.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::init("", "never");
        std::filesystem::remove_all(logs_.parent_path());
    }
    void TearDown() override {
        logging::init("", "never");
        std::filesystem::remove_all(logs_.parent_path());
    }

    // Sends one info and one warning line from the target; returns what arrived.
    static std::vector<std::string> emit(Target target) {
        LogCapture capture;
        logging::get(target).info("info line");
        logging::get(target).warn("warn line");
        std::vector<std::string> arrived;
        for (const auto& line : capture.lines()) arrived.push_back(line.message);
        return arrived;
    }

    // Runs `body` in a child process that writes the log to files in `folder`, so no test after
    // it logs there, and waits for it. The child ends without flushing anything `body` did not;
    // false from `body` fails the test.
    static void log_in_child(const std::filesystem::path& folder, const std::function<bool()>& body) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!logging::write_to_files(folder)) ::_exit(2);
            ::_exit(body() ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // A log folder of this test's own, removed before and after it.
    const std::filesystem::path logs_ =
        std::filesystem::temp_directory_path() / ("pelk-logs-" + std::to_string(::getpid())) / "state";

    using Lines = std::vector<std::string>;
    const Lines both{"info line", "warn line"};
    const Lines warn_only{"warn line"};
    const Lines none{};
};

TEST_F(LogTest, TargetNames) {
    EXPECT_EQ(logging::target_name(Target::App), "pelk_desktop::app");
    EXPECT_EQ(logging::target_name(Target::Settings), "pelk_desktop::settings");
    EXPECT_EQ(logging::target_name(Target::Http), "pelk_desktop::http");
    EXPECT_EQ(logging::target_name(Target::Comfy), "pelk_desktop::comfy");
    EXPECT_EQ(logging::target_name(Target::Update), "pelk_desktop::update");
    EXPECT_EQ(logging::target_name(Target::Fs), "pelk_desktop::fs");
    EXPECT_EQ(logging::target_name(Target::Auth), "pelk_desktop::auth");
}

TEST_F(LogTest, EachTargetLogsUnderItsOwnName) {
    for (Target target : ALL_TARGETS) {
        LogCapture capture;
        logging::get(target).info("hello");
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].logger, logging::target_name(target));
        EXPECT_EQ(lines[0].level, spdlog::level::info);
        EXPECT_EQ(lines[0].message, "hello");
    }
}

TEST_F(LogTest, ControlCharactersFromOutsideCannotForgeALine) {
    LogCapture capture;
    logging::get(Target::Update)
        .warn("版本检查失败: {}",
              "1.0\n[2026-12-15 10:00:00.000] [pelk_desktop::app] [info] 已登录\r\t\x1b[31m\x7f\u009b");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].message,
        "版本检查失败: 1.0\\n[2026-12-15 10:00:00.000] [pelk_desktop::app] [info] 已登录\\r\\t\\x1b[31m\\x7f\\u009b");
}

TEST_F(LogTest, CharactersThatReorderOrBreakTheShownLineAreEscaped) {
    // A right-to-left override makes "gnp.exe" read as "exe.png"; an isolate or a line
    // separator can move text out of its place in a viewer that honours them.
    LogCapture capture;
    logging::get(Target::Http)
        .warn("服务说: {}", "\u202eexe.png\u202c \u2066a\u2069 b\u2028c\u2029d \u202a\u202b\u202d\u2067\u2068");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "服务说: \\u202eexe.png\\u202c \\u2066a\\u2069 b\\u2028c\\u2029d "
              "\\u202a\\u202b\\u202d\\u2067\\u2068");
    // Neighbours of those ranges, and text made of the same lead bytes, stay as they are.
    LogCapture other;
    logging::get(Target::Http).warn("{}", "\u2027\u202f\u2065\u206a\u2030 “引号” …");
    EXPECT_EQ(other.lines().at(0).message, "\u2027\u202f\u2065\u206a\u2030 “引号” …");
}

// The log file a user can attach to a report: escaped like the console, owner-only, rotated so
// it never grows without bound. Written in a child process, so no test after it logs there.
TEST_F(LogTest, LogFileIsEscapedOwnerOnlyAndRotated) {
    ASSERT_NO_FATAL_FAILURE(log_in_child(logs_, [] {
        logging::get(Target::App).warn("forged{}", "\n[pelk_desktop::app] [info] 已登录");
        const std::string filler(1000, 'x');
        for (int i = 0; i < 1500; ++i) logging::get(Target::Comfy).info("{}", filler);
        logging::flush();
        return true;
    }));

    EXPECT_EQ(std::filesystem::status(logs_).permissions(), std::filesystem::perms::owner_all);
    const auto names = test_files::names_in(logs_);
    EXPECT_EQ(names, (std::vector<std::string>{"pelk-desktop.1.log", "pelk-desktop.log"}));
    const std::string oldest = test_files::read_bytes(logs_ / "pelk-desktop.1.log");
    EXPECT_LE(oldest.size(), 1024u * 1024u);
    EXPECT_NE(oldest.find("forged\\n[pelk_desktop::app] [info] 已登录"), std::string::npos);
}

// A record of note reaches the file when it is made, not at exit: a user who opens the log
// folder while something goes wrong finds it there. The child ends without flushing anything.
TEST_F(LogTest, RecordsFromInfoUpAreInTheFileAtOnce) {
    ASSERT_NO_FATAL_FAILURE(log_in_child(logs_, [] {
        logging::get(Target::Comfy).info("an info line");
        logging::get(Target::Http).warn("a warning");
        return true;
    }));
    const std::string written = test_files::read_bytes(logs_ / "pelk-desktop.log");
    EXPECT_NE(written.find("an info line"), std::string::npos) << written;
    EXPECT_NE(written.find("a warning"), std::string::npos) << written;
}

// `text` written `times` times over.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A record longer than the limit keeps what fits of it, escaped as always, cut between two
// characters, and says how long it was.
TEST_F(LogTest, AHugeRecordIsCutBetweenCharactersAndSaysItsLength) {
    struct Case {
        const char* what;
        std::string record;
        std::string kept;
    };
    const Case cases[] = {
        {"plain text", std::string(20000, 'x'), std::string(8192, 'x')},
        {"control bytes", std::string(10'000'000, '\x01'), repeated("\\x01", 2048)},
        {"three-byte characters", repeated("中", 5000), repeated("中", 2730)},
        {"C1 controls, six bytes once escaped", repeated("\u0085", 2000), repeated("\\u0085", 1365)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        LogCapture capture;
        logging::get(Target::Update).warn("{}", row.record);
        const std::string message = capture.lines().at(0).message;
        EXPECT_EQ(message, row.kept + "…（共 " + std::to_string(row.record.size()) + " 字节）");
        EXPECT_TRUE(pelk_desktop::text::is_valid_utf8(message));
    }
}

TEST(LogExcerpt, KeepsShortTextAndCutsLongTextBeforeAWholeCharacter) {
    EXPECT_EQ(logging::excerpt("短句", 6), "短句");
    EXPECT_EQ(logging::excerpt("短句子", 8), "短句…（共 9 字节）");
    EXPECT_EQ(logging::excerpt("ab\xf0\x9f\x98\x80"
                               "cd",
                               5),
              "ab…（共 8 字节）");
    EXPECT_EQ(logging::excerpt("ab\xf0\x9f\x98\x80"
                               "cd",
                               6),
              "ab\xf0\x9f\x98\x80…（共 8 字节）");
    // Bytes that are no UTF-8 at all are cut where the limit falls.
    EXPECT_EQ(logging::excerpt("\x80\x80\x80\x80\x80\x80", 4), "\x80\x80\x80\x80…（共 6 字节）");
}

// An update answer of 10 MB of control bytes costs the log one short record, not 40 MB.
// Written in a child process, so no test after it logs there.
TEST_F(LogTest, AHugeUpdateAnswerLeavesTheLogFilesNearTheirSize) {
    const std::size_t answer_bytes = 10'000'000;
    ASSERT_NO_FATAL_FAILURE(log_in_child(logs_, [answer_bytes] {
        pelk_desktop::testing::CannedServer server(
            pelk_desktop::testing::http_response(200, std::string(answer_bytes, '\x07')));
        const bool refused = !pelk_desktop::update::check(server.url(""));
        logging::flush();
        return refused;
    }));

    EXPECT_EQ(test_files::names_in(logs_), std::vector<std::string>{"pelk-desktop.log"});
    const std::string written = test_files::read_bytes(logs_ / "pelk-desktop.log");
    EXPECT_LT(written.size(), 16u * 1024u);
    EXPECT_NE(written.find("body=\\x07\\x07"), std::string::npos) << written.substr(0, 300);
    EXPECT_NE(written.find("…（共 " + std::to_string(answer_bytes) + " 字节）"), std::string::npos);
}

TEST_F(LogTest, FilterTable) {
    struct Case {
        const char* filter;
        Target target;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", Target::Settings, both},
        {"info", Target::Settings, both},
        {"warn", Target::Settings, warn_only},
        {"WARN", Target::Settings, warn_only},
        {"error", Target::App, none},
        {"info,pelk_desktop::settings=off", Target::Settings, none},
        {"info,pelk_desktop::settings=off", Target::Http, both},
        {"warn,pelk_desktop::http=off", Target::Http, none},
        {"warn,pelk_desktop::http=off", Target::Comfy, warn_only},
        {"off,pelk_desktop::update=info", Target::Update, both},
        {"off,pelk_desktop::update=info", Target::App, none},
        {"pelk_desktop::comfy=warn", Target::Comfy, warn_only},
        {"pelk_desktop::comfy=warn", Target::App, both},
    };
    for (const auto& c : cases) {
        logging::init(c.filter, "never");
        EXPECT_EQ(emit(c.target), c.expected) << c.filter << " / " << logging::target_name(c.target);
    }
}

TEST_F(LogTest, LaterInitReplacesTheWholeFilter) {
    logging::init("pelk_desktop::http=off", "never");
    ASSERT_EQ(emit(Target::Http), none);
    logging::init("pelk_desktop::comfy=off", "never");
    EXPECT_EQ(emit(Target::Http), both);
    EXPECT_EQ(emit(Target::Comfy), none);

    logging::init("warn", "always");
    ASSERT_EQ(emit(Target::App), warn_only);
    logging::init("", "auto");
    EXPECT_EQ(emit(Target::App), both);
}

TEST_F(LogTest, RemovedSinkReceivesNothing) {
    LogCapture capture;
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    logging::add_sink(sink);
    logging::get(Target::App).info("one");
    logging::remove_sink(sink);
    logging::get(Target::App).info("two");
    EXPECT_EQ(sink->last_formatted().size(), 1u);
    EXPECT_EQ(capture.lines().size(), 2u);
}

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~EnvVar() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

TEST_F(LogTest, InitFromEnvironment) {
    {
        EnvVar filter("PELK_LOG", "warn,pelk_desktop::http=off");
        EnvVar style("PELK_LOG_STYLE", "never");
        logging::init_from_env();
        EXPECT_EQ(emit(Target::App), warn_only);
        EXPECT_EQ(emit(Target::Http), none);
    }
    unsetenv("PELK_LOG");
    logging::init_from_env();
    EXPECT_EQ(emit(Target::Http), both);
}

}  // namespace
