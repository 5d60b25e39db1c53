/*
 * Checks how a secret is kept in a file named credentials: loading, saving, clearing, and what is
 * done about modes and owners that are too open or foreign. The settings functions take no path,
 * so the fixture's TempHome has to exist before they are called. Tests plant bytes, modes or links
 * straight on disk, call the settings functions, then look at both the returned value and the
 * disk. Where a warning is part of the result, a LogCapture is opened just before the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/settings.h"
#include "log_capture.h"
#include "support/files.h"
#include "support/hostile_files.h"
#include "support/temp_home.h"

namespace settings = pelk_desktop::settings;
namespace stdfs = std::filesystem;
using namespace test_files;
using pelk_desktop::log::Target;

namespace {

class CredentialsTest : public ::testing::Test {
protected:
    stdfs::path dir() const { return home_.data_dir(); }
    stdfs::path file() const { return dir() / "credentials"; }

    // Writes the bytes as they are, bypassing save_secret, so a test can plant content that saving
    // would not produce. It also works when the data directory is gone, which the ownership test
    // needs after remove_all.
    void put(const std::string& bytes) const { home_.put("credentials", bytes); }

    TempHome home_;
};

TEST_F(CredentialsTest, NoFileGivesNothingAndCreatesNothing) {
    EXPECT_EQ(settings::load_secret(), std::nullopt);
    // Looks at the settings root, not just the file, so a load that made directories on the way
    // would fail here.
    EXPECT_FALSE(stdfs::exists(home_.settings_root()));
}

TEST_F(CredentialsTest, BlankFileGivesNothing) {
    // The last two entries hold U+3000 and U+00A0, which take several bytes in UTF-8, so trimming
    // byte by byte for ASCII spaces would leave something that looks like a key.
    for (const char* bytes : {"", " ", "\n", "\r\n", "\u3000", " \u3000\n\t\u00A0"}) {
        put(bytes);
        EXPECT_EQ(settings::load_secret(), std::nullopt) << '"' << bytes << '"';
    }
}

TEST_F(CredentialsTest, KeyIsTrimmedOfUnicodeWhiteSpace) {
    // Only the ends are trimmed: the space inside "pk live" stays, while the newline after it
    // goes.
    const std::pair<std::string, std::string> cases[] = {
        {"key\n", "key"},
        {"pk_live_abc", "pk_live_abc"},
        {"\u3000 pk_live_abc \r\n", "pk_live_abc"},
        {"pk live\n", "pk live"},
    };
    for (const auto& [bytes, expected] : cases) {
        put(bytes);
        EXPECT_EQ(settings::load_secret(), expected) << bytes;
    }
}

TEST_F(CredentialsTest, FileThatIsNotUtf8GivesNothing) {
    // The bytes FF and FE occur nowhere in valid UTF-8. The whole content is dropped; the readable
    // "pk_" in front is not returned as a shortened key.
    put("pk_\xFF\xFE");
    EXPECT_EQ(settings::load_secret(), std::nullopt);
}

TEST_F(CredentialsTest, SaveWritesExactBytesOwnerOnly) {
    // Without a umask the mode given at creation is what the file gets.
    Umask no_mask(0);
    ASSERT_TRUE(settings::save_secret("pk_live_0123456789").has_value());
    EXPECT_EQ(read_bytes(file()), "pk_live_0123456789");
    EXPECT_EQ(mode_of(file()), stdfs::perms(0600));
    EXPECT_EQ(mode_of(dir()), stdfs::perms(0700));
    // The listing holds one name, so a save leaves no temporary file behind.
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"credentials"});
    EXPECT_EQ(settings::load_secret(), "pk_live_0123456789");
}

TEST_F(CredentialsTest, SaveReplacesAWiderOldFileCompletely) {
    // The old content is 30 bytes and the new one 2, so overwriting in place without truncating
    // would leave 28 old bytes. The mode matters too: one given when opening a file applies only
    // if the file is created, so 0644 could survive.
    put("pk_live_a_much_longer_old_key\n");
    stdfs::permissions(file(), stdfs::perms(0644));

    ASSERT_TRUE(settings::save_secret("k2").has_value());
    EXPECT_EQ(read_bytes(file()), "k2");
    EXPECT_EQ(mode_of(file()), stdfs::perms(0600));
    EXPECT_EQ(settings::load_secret(), "k2");
}

// Clears in three states: no directory, a saved key, and a directory without the file. The
// directory itself has to outlast them.
TEST_F(CredentialsTest, ClearRemovesTheFileAndToleratesItsAbsence) {
    settings::clear_secret();  // no data dir at all
    ASSERT_TRUE(settings::save_secret("pk_live_x").has_value());
    settings::clear_secret();
    EXPECT_FALSE(stdfs::exists(file()));
    EXPECT_EQ(settings::load_secret(), std::nullopt);
    settings::clear_secret();
    EXPECT_TRUE(stdfs::is_directory(dir()));
}

TEST_F(CredentialsTest, SaveFailsWhenTheDataDirIsAFile) {
    stdfs::create_directories(dir().parent_path());
    // A plain file takes the place of the data directory, so the save fails before there is
    // anywhere to put the key. That error has no causes, and the file in the way keeps its bytes.
    write_bytes(dir(), "occupied");

    auto saved = settings::save_secret("pk_live_x");
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().message().empty());
    EXPECT_TRUE(saved.error().causes().empty());
    EXPECT_EQ(read_bytes(dir()), "occupied");
}

TEST_F(CredentialsTest, SaveFailureNamesTheFile) {
    // A directory at the file's own path leaves the data directory usable, so the failure comes
    // from writing the file. Here the message names the path and the reason is the single cause.
    stdfs::create_directories(file());

    auto saved = settings::save_secret("pk_live_x");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "写入 " + file().string());
    ASSERT_EQ(saved.error().causes().size(), 1u);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"credentials"});
}

}  // namespace

namespace {

TEST_F(CredentialsTest, LooseModesAreTightenedAtStartWithAWarning) {
    pelk_desktop::log::init("", "never");
    put("pk_live_abc\n");
    stdfs::permissions(dir(), stdfs::perms::all);
    stdfs::permissions(file(), stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                                   stdfs::perms::group_write | stdfs::perms::others_read | stdfs::perms::others_write);
    LogCapture log;
    settings::tighten_modes();
    EXPECT_EQ(mode_of(dir()), stdfs::perms::owner_all);
    EXPECT_EQ(mode_of(file()), stdfs::perms::owner_read | stdfs::perms::owner_write);
    const auto warnings = log.messages(Target::Settings, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 2u);
    // The directory's warning comes first and the file's second, each with the old mode in octal:
    // read and write for owner, group and others gives 666.
    EXPECT_NE(warnings[0].find("777"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("666"), std::string::npos) << warnings[1];

    // The second run finds 700 and 600 already in place, so it must log nothing.
    LogCapture again;
    settings::tighten_modes();
    EXPECT_TRUE(again.lines().empty());
    EXPECT_EQ(settings::load_secret(), "pk_live_abc");
}

// A file of another owner could hold a key or a server of their choosing; so could a link of
// another owner, even one that leads to a file of the user's own.
TEST_F(CredentialsTest, FilesThatAreNotTheUsersOwnAreIgnoredAndLeftAlone) {
    if (!running_as_root()) GTEST_SKIP() << "giving a file to another user needs root";
    pelk_desktop::log::init("", "never");
    const std::string planted_settings = R"({"base_url":"http://127.0.0.1:9/","account":null})";
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        bool through_link;
    };
    const Case cases[] = {
        {"key file of another owner", "credentials", "pk_live_planted\n", false},
        {"link of another owner to the user's key file", "credentials", "pk_live_planted\n", true},
        {"settings of another owner", "settings.json", planted_settings, false},
        {"link of another owner to the user's settings", "settings.json", planted_settings, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from nothing, so an owner or link from the previous case can't decide
        // the result.
        stdfs::remove_all(dir());
        const stdfs::path named = dir() / c.file;
        home_.put(c.file, c.bytes);
        stdfs::permissions(dir(), stdfs::perms::owner_all);
        if (c.through_link) {
            stdfs::rename(named, dir() / "elsewhere");
            // The target is relative to the link's own directory. The file behind it keeps its
            // owner, and lchown changes the link itself where chown would follow it, so only the
            // link is foreign.
            stdfs::create_symlink("elsewhere", named);
            ASSERT_EQ(::lchown(named.c_str(), NOBODY, NOGROUP), 0);
        } else {
            ASSERT_EQ(::chown(named.c_str(), NOBODY, NOGROUP), 0);
        }
        LogCapture log;
        // The three calls share one capture and may log just one Fs warning between them, naming
        // the path and its owner.
        settings::tighten_modes();
        EXPECT_EQ(settings::load_secret(), std::nullopt);
        EXPECT_EQ(settings::Settings::load(), settings::Settings());
        const auto warnings = log.messages(Target::Fs, spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(named.string()), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(pelk_desktop::fs::owner_name(NOBODY)), std::string::npos) << warnings[0];
        // Ignoring a file must not alter it: the bytes read back, through the link where there is
        // one, are those planted.
        EXPECT_EQ(read_bytes(named), c.bytes);
    }
}

}  // namespace
