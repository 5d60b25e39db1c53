#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace settings = pelk_desktop::settings;
namespace stdfs = std::filesystem;
using namespace test_files;

namespace {

class CredentialsTest : public ::testing::Test {
protected:
    stdfs::path dir() const { return home_.data_dir(); }
    stdfs::path file() const { return dir() / "credentials"; }

    void put(const std::string& bytes) const { home_.put("credentials", bytes); }

    TempHome home_;
};

TEST_F(CredentialsTest, NoFileGivesNothingAndCreatesNothing) {
    EXPECT_EQ(settings::load_secret(), std::nullopt);
    EXPECT_FALSE(stdfs::exists(home_.path() / "Library"));
}

TEST_F(CredentialsTest, BlankFileGivesNothing) {
    for (const char* bytes : {"", " ", "\n", "\r\n", "\u3000", " \u3000\n\t\u00A0"}) {
        put(bytes);
        EXPECT_EQ(settings::load_secret(), std::nullopt) << '"' << bytes << '"';
    }
}

TEST_F(CredentialsTest, KeyIsTrimmedOfUnicodeWhiteSpace) {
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
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"credentials"});
    EXPECT_EQ(settings::load_secret(), "pk_live_0123456789");
}

TEST_F(CredentialsTest, SaveReplacesAWiderOldFileCompletely) {
    put("pk_live_a_much_longer_old_key\n");
    stdfs::permissions(file(), stdfs::perms(0644));

    ASSERT_TRUE(settings::save_secret("k2").has_value());
    EXPECT_EQ(read_bytes(file()), "k2");
    EXPECT_EQ(mode_of(file()), stdfs::perms(0600));
    EXPECT_EQ(settings::load_secret(), "k2");
}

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
    write_bytes(dir(), "occupied");

    auto saved = settings::save_secret("pk_live_x");
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().message().empty());
    EXPECT_TRUE(saved.error().causes().empty());
    EXPECT_EQ(read_bytes(dir()), "occupied");
}

TEST_F(CredentialsTest, SaveFailureNamesTheFile) {
    stdfs::create_directories(file());

    auto saved = settings::save_secret("pk_live_x");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "写入 " + file().string());
    ASSERT_EQ(saved.error().causes().size(), 1u);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"credentials"});
}

}  // namespace
