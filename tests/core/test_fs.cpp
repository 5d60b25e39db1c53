/*
 * Exercises reading, atomic writing, home lookup and the trash on a real file system. Each test
 * works in its own TempHome, so listing that folder after a write also reveals leftover temporary
 * files. The trash test additionally needs root and a second volume, and cleans up that volume
 * itself before it checks its results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "support/files.h"
#include "support/hostile_files.h"
#include "support/system_texts.h"
#include "support/temp_home.h"

namespace fs = pelk_desktop::fs;
namespace stdfs = std::filesystem;
using namespace test_files;

namespace {

TEST(FsReadText, ReturnsTheWholeFile) {
    TempHome home;
    // At over 200,000 bytes the content is unlikely to arrive in one read, so a reader that stops
    // after the first chunk loses the trailing "end".
    const std::string content = "第一行\n" + std::string(200000, 'x') + "\nend";
    write_bytes(home.path() / "a.txt", content);
    EXPECT_EQ(fs::read_text(home.path() / "a.txt", fs::SMALL_FILE_LIMIT), content);
    write_bytes(home.path() / "empty", "");
    EXPECT_EQ(fs::read_text(home.path() / "empty", fs::SMALL_FILE_LIMIT), "");
}

TEST(FsReadText, ErrorsCarryTheSystemMessage) {
    TempHome home;
    auto missing = fs::read_text(home.path() / "missing", fs::SMALL_FILE_LIMIT);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    // On POSIX systems a folder can be opened for reading and fail only at the read itself, so an
    // error at that later step has to be reported too.
    auto folder = fs::read_text(home.path(), fs::SMALL_FILE_LIMIT);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "Is a directory");
}

TEST(FsReadText, RejectsBytesThatAreNotUtf8) {
    TempHome home;
    // In UTF-8 the byte E9 starts a three-byte sequence, but the file ends right after it.
    write_bytes(home.path() / "latin1", "caf\xE9");
    auto text = fs::read_text(home.path() / "latin1", fs::SMALL_FILE_LIMIT);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), "不是有效的 UTF-8 文本");
}

TEST(FsWriteAtomic, CreatesWithTheGivenModeAndLeavesNoTemporaryFile) {
    TempHome home;
    // A umask would take bits away from the requested mode: under 077, 0640 would come out as
    // 0600.
    Umask no_mask(0);
    const auto target = home.path() / "out.json";
    ASSERT_TRUE(fs::write_atomic(target, "内容", 0640).has_value());
    EXPECT_EQ(read_bytes(target), "内容");
    EXPECT_EQ(mode_of(target), stdfs::perms(0640));
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"out.json"});
}

TEST(FsWriteAtomic, ReplacesLongerContentAndOldMode) {
    TempHome home;
    Umask no_mask(0);
    const auto target = home.path() / "secret";
    // The old content is 10,000 bytes and the new is 3, so overwriting in place without truncating
    // would leave 9,997 old bytes behind.
    write_bytes(target, std::string(10000, 'o'));
    stdfs::permissions(target, stdfs::perms(0644));

    ASSERT_TRUE(fs::write_atomic(target, "new", 0600).has_value());
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_EQ(mode_of(target), stdfs::perms(0600));
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"secret"});
}

TEST(FsWriteAtomic, WritesLargeAndBinaryContent) {
    TempHome home;
    std::string bytes(3 * 1024 * 1024 + 7, '\0');
    // Because 31 is odd, the low byte of i * 31 runs through all 256 values, zero bytes and
    // invalid UTF-8 included. Unlike read_text, the writer must take them unchanged.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(fs::write_atomic(home.path() / "big", bytes, 0644).has_value());
    EXPECT_EQ(read_bytes(home.path() / "big"), bytes);
}

TEST(FsWriteAtomic, FailureLeavesTheTargetAndNoTemporaryFile) {
    TempHome home;
    const auto target = home.path() / "taken";
    // A file cannot be renamed over a folder, so this write fails even for root and although the
    // parent folder is writable.
    stdfs::create_directory(target);
    write_bytes(target / "inside", "keep");

    auto written = fs::write_atomic(target, "x", 0644);
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(written.error().message().empty());
    EXPECT_TRUE(stdfs::is_directory(target));
    EXPECT_EQ(read_bytes(target / "inside"), "keep");
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"taken"});
}

TEST(FsWriteAtomic, MissingFolderIsTheSystemError) {
    TempHome home;
    auto written = fs::write_atomic(home.path() / "no" / "file", "x", 0644);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "No such file or directory");
}

TEST(FsHomeDir, PrefersHomeThenThePasswordDatabase) {
    TempHome home;
    EXPECT_EQ(fs::home_dir(), home.path());

    const passwd* entry = getpwuid(getuid());
    // The path copies pw_dir at once, since getpwuid returns static storage that a later lookup
    // may overwrite. A user without an entry gives an empty path.
    const stdfs::path expected = entry != nullptr ? entry->pw_dir : "";
    setenv("HOME", "", 1);
    EXPECT_EQ(fs::home_dir(), expected);
    unsetenv("HOME");
    EXPECT_EQ(fs::home_dir(), expected);
}

}  // namespace

TEST(FsTrash, AVolumesSharedTrashIsUsedOnlyWhenRootOrTheUserMadeIt) {
    namespace stdfs = std::filesystem;
    if (!ON_LINUX || !test_files::running_as_root())
        GTEST_SKIP() << "the desktop trash's rules; other owners need root";
    TempHome home;
    // A volume of its own, other than the home's, whose top this test may write.
    const stdfs::path volume = "/dev/shm";
    struct stat top {};
    struct stat home_info {};
    // Different st_dev values mean different file systems. An existing .Trash also skips the test,
    // which has to create that folder with a chosen owner and remove it afterwards.
    if (::stat(volume.c_str(), &top) != 0 || ::stat(home.path().c_str(), &home_info) != 0 ||
        top.st_dev == home_info.st_dev || ::access(volume.c_str(), W_OK) != 0 || stdfs::exists(volume / ".Trash")) {
        GTEST_SKIP() << "no second volume to try the trash on";
    }
    const stdfs::path shared = volume / ".Trash";
    const stdfs::path own = volume / ".Trash-0";
    // Both paths carry user id 0, because the test runs as root. A shared trash made by root gives
    // .Trash/0/files; one made by somebody else is passed over for .Trash-0/files.
    const struct {
        const char* name;
        uid_t owner;
        stdfs::path files;
    } cases[] = {
        {"made by root", 0, shared / "0" / "files"},
        {"made by another user", test_files::NOBODY, own / "files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(stdfs::create_directory(shared));
        ASSERT_EQ(::chown(shared.c_str(), c.owner, c.owner), 0);
        // chmod ignores the umask, so both cases get exactly this sticky, world-writable mode and
        // differ just in the owner.
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const stdfs::path item = volume / "pelk-trash-test";
        stdfs::create_directories(item);
        write_bytes(item / "kept.txt", "kept");

        const auto moved = pelk_desktop::fs::move_to_trash(item, item);
        std::error_code ignored;
        // Results are saved before the cleanup and checked after it. A failed ASSERT returns at
        // once, and a .Trash left behind would make the next run skip.
        const bool where_expected = moved && moved->parent_path() == c.files;
        const std::string kept = moved ? read_bytes(*moved / "kept.txt") : "";
        stdfs::remove_all(shared, ignored);
        stdfs::remove_all(own, ignored);
        stdfs::remove_all(item, ignored);
        ASSERT_TRUE(moved) << moved.error().chain();
        EXPECT_TRUE(where_expected) << *moved;
        EXPECT_EQ(kept, "kept");
    }
}
