/*
 * Pins down how the settings record is turned into settings.json and back, what happens when the
 * file is missing, damaged, linked or owned by someone else, and what is logged in those cases.
 * File tests run on a temporary home: they lay down raw bytes or an obstacle, call load, save or
 * saved_with, then compare the returned record, the bytes on disk and the captured log lines.
 * Parsing, base address, initial and key prefix are tested on plain values with no home at all.
 * The paths come from the home in force, so the temporary home must exist before any settings
 * call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "support/files.h"
#include "support/hostile_files.h"
#include "log_capture.h"
#include "support/temp_home.h"

namespace settings = pelk_desktop::settings;
namespace stdfs = std::filesystem;
using pelk_desktop::log::Target;
using settings::Account;
using settings::Settings;
using namespace test_files;

namespace {

// The exact output for a default record: two-space indent, fixed key order, an empty list on one
// line and no newline at the end. It also serves as a valid starting file, so a changed default or
// format shows up in several tests.
const std::string DEFAULT_BYTES =
    "{\n"
    "  \"base_url\": \"https://pelk.ai\",\n"
    "  \"account\": null,\n"
    "  \"extra_comfy_roots\": [],\n"
    "  \"skipped_version\": null\n"
    "}";

// Load's warning starts with this and goes on with the parser's own message, so the tests check
// the start and then search only what follows.
const std::string WARNING_PREFIX = "settings.json 解析失败，用默认值继续: ";

// The members are built before SetUp runs, so log_ is already attached when init is called, and
// the tests rely on init leaving that capture in place. Members are destroyed in reverse order, so
// the capture goes before the home.
class SettingsTest : public ::testing::Test {
protected:
    // An empty filter lets info lines and warnings through, so a test that expects an empty log
    // really shows that nothing was said.
    void SetUp() override { pelk_desktop::log::init("", "never"); }

    stdfs::path dir() const { return home_.data_dir(); }
    stdfs::path file() const { return dir() / "settings.json"; }

    // Often the first step of a test, with no folder made beforehand, so it depends on the
    // temporary home creating the data folder.
    void put(const std::string& bytes) const { home_.put("settings.json", bytes); }

    TempHome home_;
    LogCapture log_;
};

TEST_F(SettingsTest, DataDirIsUnderHomeAndTouchesNothing) {
    EXPECT_EQ(settings::data_dir(), home_.path() / SETTINGS_IN_HOME / "pelk-desktop");
    // Looks at the settings root rather than the data folder, so creating even the parent would
    // fail the test.
    EXPECT_FALSE(stdfs::exists(home_.settings_root()));
}

TEST_F(SettingsTest, NoFileGivesDefaultsSilentlyAndCreatesNothing) {
    EXPECT_EQ(Settings::load(), Settings());
    EXPECT_FALSE(stdfs::exists(home_.settings_root()));
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SettingsTest, DefaultsAreTheDocumentedValues) {
    const Settings defaults;
    EXPECT_EQ(defaults.base_url, "https://pelk.ai");
    EXPECT_EQ(defaults.account, std::nullopt);
    EXPECT_TRUE(defaults.extra_comfy_roots.empty());
    EXPECT_EQ(defaults.skipped_version, std::nullopt);
}

TEST_F(SettingsTest, FirstSaveCreatesOwnerOnlyDirAndDefaultBytes) {
    Settings().save();
    EXPECT_EQ(mode_of(dir()), stdfs::perms::owner_all);
    EXPECT_EQ(read_bytes(file()), DEFAULT_BYTES);
    // The folder listing must hold one name: a temporary file left behind by the write would show
    // up here.
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(log_.lines().empty());
}

// Owner-only access is applied to a folder that already exists too, not just to one that save
// creates: 0755 becomes 0700.
TEST_F(SettingsTest, SaveTightensAnExistingDir) {
    stdfs::create_directories(dir());
    stdfs::permissions(dir(), stdfs::perms(0755));
    Settings().save();
    EXPECT_EQ(mode_of(dir()), stdfs::perms::owner_all);
    EXPECT_EQ(read_bytes(file()), DEFAULT_BYTES);
}

TEST_F(SettingsTest, RoundTripKeepsExactBytes) {
    Settings original;
    original.base_url = "https://staging.pelk.ai/";
    original.account = Account{"li@example.com", "李雷", "pk_live_abcd"};
    original.extra_comfy_roots = {"/Users/li/ComfyUI", "/Volumes/外置盘/ComfyUI"};
    original.skipped_version = "1.2.0";
    original.save();

    EXPECT_EQ(read_bytes(file()),
              "{\n"
              "  \"base_url\": \"https://staging.pelk.ai/\",\n"
              "  \"account\": {\n"
              "    \"email\": \"li@example.com\",\n"
              "    \"name\": \"李雷\",\n"
              "    \"key_prefix\": \"pk_live_abcd\"\n"
              "  },\n"
              "  \"extra_comfy_roots\": [\n"
              "    \"/Users/li/ComfyUI\",\n"
              "    \"/Volumes/外置盘/ComfyUI\"\n"
              "  ],\n"
              "  \"skipped_version\": \"1.2.0\"\n"
              "}");
    EXPECT_EQ(Settings::load(), original);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SettingsTest, DamagedFileGivesDefaultsWithWarningAndStaysUntouched) {
    struct Case {
        std::string bytes;
        std::string in_message;  // part of the parser's message that must reach the log
    };
    // An empty file counts as damaged, unlike a missing one. Repeated keys are refused at the top
    // level and inside the account, and null is refused for base_url, extra_comfy_roots and the
    // account's name, although it is valid for account and skipped_version.
    const Case cases[] = {
        {"not json", ""},
        {"", ""},
        {"{} x", ""},
        {R"({"base_url": "https://a", "base_url": "https://b"})", "重复的键"},
        {R"({"account": {"email": "a@x", "name": "A", "email": "b@x"}})", "重复的键"},
        {R"({"base_url": 1})", "\"base_url\""},
        {R"({"base_url": null})", "\"base_url\""},
        {R"({"extra_comfy_roots": null})", "\"extra_comfy_roots\""},
        {R"({"extra_comfy_roots": ["/ok", 1]})", "\"extra_comfy_roots\""},
        {R"({"extra_comfy_roots": "/Users/a/ComfyUI"})", "\"extra_comfy_roots\""},
        {R"({"account": "alice"})", "\"account\""},
        {R"({"account": {"email": 7}})", "\"email\""},
        {R"({"account": {"name": null}})", "\"name\""},
        {R"({"skipped_version": 2})", "\"skipped_version\""},
        {R"([])", ""},
        {R"("settings")", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        put(c.bytes);
        // A fresh capture for this row, because the fixture's log_ keeps gathering lines from the
        // rows before it.
        LogCapture capture;

        EXPECT_EQ(Settings::load(), Settings());

        const auto warnings = capture.messages(Target::Settings, spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(WARNING_PREFIX, 0), 0u) << warnings[0];
        EXPECT_GT(warnings[0].size(), WARNING_PREFIX.size());
        // The search starts after the prefix, so the key name has to come from the parser's
        // message. For rows with an empty in_message it succeeds at once, leaving the size check
        // above to prove that there is a message.
        EXPECT_NE(warnings[0].find(c.in_message, WARNING_PREFIX.size()), std::string::npos) << warnings[0];
        // Counts lines of any level from any target, so a second report of the same damage fails
        // the row.
        EXPECT_EQ(capture.lines().size(), 1u);

        EXPECT_EQ(read_bytes(file()), c.bytes);
        EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
    }
}

TEST_F(SettingsTest, AHugeDamagedFileIsReadInProportionToItsSize) {
    // 200,000 empty objects: once 22 s of a frozen start, now about 20 ms (the bound leaves
    // room for a loaded machine).
    std::string bytes = R"({"extra_comfy_roots": [)";
    // The first object has no comma before it, which keeps the JSON well formed at about 600 KB.
    // The fault is one of type, objects where strings belong, so the parser has to deal with a
    // long list instead of stopping at a syntax error.
    for (int i = 0; i < 200'000; ++i) bytes += i ? ",{}" : "{}";
    put(bytes + "]}");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Settings::load(), Settings());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(log_.messages(Target::Settings, spdlog::level::warn).size(), 1u);
}

// \xE9 opens a three-byte sequence, but a quote follows it, so the bytes are not UTF-8. Such a
// file is handled like one that cannot be read: defaults and no warning, in contrast to damaged
// JSON.
TEST_F(SettingsTest, FileThatIsNotUtf8GivesDefaultsWithoutWarning) {
    const std::string bytes = "{\"base_url\": \"https://caf\xE9\"}";
    put(bytes);
    EXPECT_EQ(Settings::load(), Settings());
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(read_bytes(file()), bytes);
}

TEST_F(SettingsTest, UnreadableFileGivesDefaultsWithoutWarning) {
    // A folder in the file's place makes reading fail even for root, which removing read
    // permission would not do.
    stdfs::create_directories(file());
    EXPECT_EQ(Settings::load(), Settings());
    EXPECT_TRUE(log_.lines().empty());
}

TEST(SettingsParse, MissingFieldsTakeTheirDefaults) {
    struct Case {
        const char* text;
        Settings expected;
    };
    Settings email_only;
    email_only.account = Account{"a@x.com", "", ""};
    Settings empty_base;
    // An empty base_url that is present in the file is kept; the default address is for a missing
    // key.
    empty_base.base_url = "";
    Settings one_root;
    one_root.extra_comfy_roots = {"/opt/comfy"};

    const Case cases[] = {
        {"{}", Settings()},
        {" {\n}\n", Settings()},
        {R"({"account": null, "skipped_version": null})", Settings()},
        {R"({"account": {"email": "a@x.com"}})", email_only},
        {R"({"base_url": ""})", empty_base},
        {R"({"extra_comfy_roots": ["/opt/comfy"]})", one_root},
        {R"({"extra_comfy_roots": []})", Settings()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settings::parse(c.text), c.expected) << c.text;
    }
}

// Keys are ignored at any depth, here also inside account. Saving writes the known fields alone,
// so theme, plan and window are gone afterwards, and the account's missing name and key_prefix
// come back as empty strings.
TEST_F(SettingsTest, UnknownKeysAreIgnoredAndDroppedAtNextSave) {
    put(R"({
  "theme": "dark",
  "base_url": "https://a.example",
  "account": {"plan": "pro", "email": "e@x", "extra": {"deep": [1, 2]}},
  "extra_comfy_roots": [],
  "skipped_version": null,
  "window": {"width": 800}
})");
    const Settings loaded = Settings::load();
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(loaded.base_url, "https://a.example");
    EXPECT_EQ(loaded.account, (Account{"e@x", "", ""}));

    loaded.save();
    EXPECT_EQ(read_bytes(file()),
              "{\n"
              "  \"base_url\": \"https://a.example\",\n"
              "  \"account\": {\n"
              "    \"email\": \"e@x\",\n"
              "    \"name\": \"\",\n"
              "    \"key_prefix\": \"\"\n"
              "  },\n"
              "  \"extra_comfy_roots\": [],\n"
              "  \"skipped_version\": null\n"
              "}");
}

// Two windows on one data folder (when the single-instance guard could not keep the second
// away): a change one saves keeps what the other saved after it was opened, a sign-in above
// all, and is itself what the file holds afterwards.
TEST_F(SettingsTest, AChangeKeepsWhatAnotherWindowSavedMeanwhile) {
    // Plays the other window. It sets two fields, so a sign-out in this window can be seen to
    // clear the account while /theirs stays.
    const auto their_sign_in = [](Settings& s) {
        s.account = Account{"a@example.com", "A", "pk_live_0123"};
        s.extra_comfy_roots = {"/theirs"};
    };
    const std::pair<const char*, std::function<void(Settings&)>> changes[] = {
        {"skips a version", [](Settings& s) { s.skipped_version = "9.9.9"; }},
        {"adds a folder", [](Settings& s) { s.extra_comfy_roots.emplace_back("/mine"); }},
        {"signs out", [](Settings& s) { s.account.reset(); }},
    };
    for (const auto& [label, change] : changes) {
        SCOPED_TRACE(label);
        put(DEFAULT_BYTES);
        // Must be loaded before the other window saves: this copy is then out of date, and saving
        // it whole would wipe out the sign-in.
        const Settings mine = Settings::load();
        (void)Settings::load().saved_with(their_sign_in);
        const Settings saved = mine.saved_with(change);
        // Their sign-in, then this window's change.
        Settings expected;
        their_sign_in(expected);
        // Same order as on disk. For the added folder this gives /theirs and then /mine, which a
        // change applied to the stale copy would not.
        change(expected);
        EXPECT_EQ(saved, expected);
        EXPECT_EQ(Settings::load(), expected);
    }
    // Without a file to read, this window's own record is what the change starts from.
    stdfs::remove(file());
    Settings mine;
    mine.base_url = "https://mine.example";
    const Settings saved = mine.saved_with([](Settings& s) { s.skipped_version = "1.0.0"; });
    EXPECT_EQ(saved.base_url, "https://mine.example");
    EXPECT_EQ(Settings::load(), saved);
}

TEST(SettingsBase, DropsEveryTrailingSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://x", "https://x"},
        {"https://x/", "https://x"},
        {"https://x//", "https://x"},
        {"https://x/api/", "https://x/api"},
        {"///", ""},
        {"", ""},
    };
    for (const auto& [base_url, expected] : cases) {
        Settings s;
        s.base_url = base_url;
        EXPECT_EQ(s.base(), expected) << base_url;
    }
}

TEST_F(SettingsTest, SaveFailureIsLoggedNotThrown) {
    // A folder named settings.json blocks the write, and it must still be there afterwards with no
    // temporary file beside it.
    stdfs::create_directories(file());

    EXPECT_NO_THROW(Settings().save());

    const auto errors = log_.messages(Target::Settings, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    const std::string prefix = "设置写入失败: 写入 " + file().string() + ": ";
    EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
    // Something must follow the path, namely the reason for the failure.
    EXPECT_GT(errors[0].size(), prefix.size());
    EXPECT_TRUE(stdfs::is_directory(file()));
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
}

// Here the data folder itself cannot be made, because a file holds its name. That file's bytes
// must survive the attempt.
TEST_F(SettingsTest, SaveFailsWhenTheDataDirIsAFile) {
    stdfs::create_directories(dir().parent_path());
    write_bytes(dir(), "occupied");

    EXPECT_NO_THROW(Settings().save());

    const auto errors = log_.messages(Target::Settings, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("设置写入失败: ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), std::string("设置写入失败: ").size());
    EXPECT_EQ(read_bytes(dir()), "occupied");
}

TEST_F(SettingsTest, PathThatIsNotUtf8FailsToSerializeAndKeepsTheOldFile) {
    put(DEFAULT_BYTES);
    Settings s;
    s.extra_comfy_roots = {"/Volumes/caf\xE9"};

    // Serializing fails as a whole instead of replacing the bad byte, so save has nothing to write
    // and the old file stays.
    EXPECT_FALSE(settings::serialize(s).has_value());
    s.save();

    EXPECT_EQ(log_.messages(Target::Settings, spdlog::level::err).size(), 1u);
    EXPECT_EQ(read_bytes(file()), DEFAULT_BYTES);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
}

// A settings file the user made a link stays a link, its target written; a link to anything
// but a file of the user's own is not written through.
TEST_F(SettingsTest, SaveThroughALinkWritesItsTargetOnly) {
    const stdfs::path elsewhere = home_.path() / "dotfiles";
    stdfs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::function<void()> make_target;
        bool written;
    };
    const Case cases[] = {
        {"regular file", [&] { write_bytes(elsewhere / "settings.json", "{}"); }, true},
        {"missing target", [] {}, false},
        {"folder", [&] { stdfs::create_directories(elsewhere / "settings.json"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes the link from the previous row without following it, so the target
        // has to be cleared separately. Both must be gone before make_target runs, or the
        // missing-target row would find the file left by the first row.
        stdfs::remove_all(dir());
        stdfs::remove_all(elsewhere / "settings.json");
        stdfs::create_directories(dir());
        c.make_target();
        stdfs::create_symlink(elsewhere / "settings.json", file());
        LogCapture log;
        Settings().save();
        EXPECT_TRUE(stdfs::is_symlink(file()));
        EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
        // A refused link is reported once; a link that was written through logs no error.
        EXPECT_EQ(log.messages(Target::Settings, spdlog::level::err).size(), c.written ? 0u : 1u);
        if (c.written) EXPECT_EQ(read_bytes(elsewhere / "settings.json"), DEFAULT_BYTES);
    }
}

// A data folder left to another user (one run under sudo) is not written into, and the
// sentence says how to take it back; a link in its place is not followed to tighten its mode.
TEST_F(SettingsTest, DataFolderThatIsNotTheUsersOwnIsLeftAsItIs) {
    const stdfs::path elsewhere = home_.path() / "shared";
    stdfs::create_directories(elsewhere);
    stdfs::permissions(elsewhere, stdfs::perms(0755));
    stdfs::create_directories(dir().parent_path());
    stdfs::create_directory_symlink(elsewhere, dir());
    Settings().save();
    // Tightening the mode through the link would have turned 0755 into 0700 on a folder outside
    // the data folder.
    EXPECT_EQ(mode_of(elsewhere), stdfs::perms(0755));
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
    EXPECT_EQ(log_.messages(Target::Settings, spdlog::level::err).size(), 1u);

    // The link checks above have already run for every user; the rest needs chown to another
    // owner.
    if (!running_as_root()) GTEST_SKIP() << "giving a folder to another user needs root";
    // Removes the link and not the folder behind it, so that the next line makes a real folder to
    // give away.
    stdfs::remove(dir());
    stdfs::create_directories(dir());
    ASSERT_EQ(::chown(dir().c_str(), NOBODY, NOGROUP), 0);
    // Root can write into a folder whoever owns it, so this refusal has to come from comparing
    // owners, not from a failed write.
    const auto refused = settings::ensure_data_dir();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message().rfind("数据目录属于其他用户：" + dir().string(), 0), 0u)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("请把它改回你的账户"), std::string::npos);
    EXPECT_TRUE(stdfs::is_empty(dir()));
}

// The name is tried first, then the email, then "P", with blanks trimmed from both, including the
// wide space U+3000. The result is one whole character in upper case, which may take more than one
// letter: "ß" becomes "SS".
TEST(SettingsAccount, InitialTable) {
    struct Case {
        const char* name;
        const char* email;
        const char* expected;
    };
    const Case cases[] = {
        {"alice", "zed@x", "A"}, {"  ", "bob@x", "B"},    {"\u3000\n", "carol@x", "C"},
        {"", "dave@x", "D"},     {"", "", "P"},           {"  ", "", "P"},
        {"ßa", "", "SS"},        {"中文", "", "中"},      {"éx", "", "É"},
        {"😀 smile", "", "😀"},    {"  林小满 ", "", "林"}, {"", " erin@x", "E"},
    };
    for (const auto& c : cases) {
        // Account takes the email before the name, the reverse of the table's columns.
        EXPECT_EQ((Account{c.email, c.name, ""}.initial()), c.expected) << "name=" << c.name << " email=" << c.email;
    }
}

// Counts characters, not bytes: the last text has 13 characters and keeps 12, which are 36 bytes.
TEST(SettingsKeyPrefix, FirstTwelveCharacters) {
    EXPECT_EQ(settings::key_prefix("pk_live_0123456789abcdef"), "pk_live_0123");
    EXPECT_EQ(settings::key_prefix("short"), "short");
    EXPECT_EQ(settings::key_prefix(""), "");
    EXPECT_EQ(settings::key_prefix("一二三四五六七八九十百千万"), "一二三四五六七八九十百千");
}

}  // namespace
