/*
 * Runs the plugin installer against a temporary home folder and checks what installing,
 * uninstalling and writing the configuration leave on disk. The fixture builds a small ComfyUI
 * root there; a typical test brings the plugin folder into some state, records a tree of it, makes
 * the call, and compares the tree and the error text afterwards. Loops over cases clear the plugin
 * or a larger folder before each round, so that one case's files cannot reach the next. Other
 * tests race a second installer, hold its lock, cap file sizes or act as another user.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/comfy.h"
#include "core/fs.h"
#include "core/settings.h"
#include "core/plugin_files.h"
#include "support/files.h"
#include "support/hostile_files.h"
#include "support/joined_thread.h"
#include "support/system_texts.h"
#include "support/temp_home.h"

namespace comfy = pelk_desktop::comfy;
namespace stdfs = std::filesystem;
using namespace test_files;

namespace {

// The option lists an older plugin kept in its folder, with a label the service retired.
const std::string OPTION_CACHE = R"({"retired": {"qualities": [{"value": "ultra", "label": "极致"}]}})";

// Expected wherever the thing at the plugin's path does not count as ours. The uninstall test also
// uses it to tell which refusal carries no causes.
const std::string SOMETHING_ELSE = "custom_nodes/comfyui-pelk 里有别的东西，没有动它";

// The carried files as a tree, as tree_of() describes one.
std::map<std::string, std::string> carried_tree() {
    std::map<std::string, std::string> tree;
    for (const auto& file : pelk_desktop::plugin_files::FILES) {
        const stdfs::path path(std::string(file.path));
        // Adds each folder above a file as an entry of its own: `pelk/client.py` also gives
        // `pelk`. The walk ends when the parent of a relative path is empty; an absolute path
        // would never get there, since the parent of `/` is `/`. A folder met twice just gets the
        // same value again.
        for (stdfs::path parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
            tree[parent.generic_string()] = "dir";
        }
        tree[path.generic_string()] = "file: " + std::string(file.data);
    }
    return tree;
}

// gtest makes a new object, and so a new home, for each test. The root lies below that home, so a
// tree of the home also covers the root and any checkout put beside it.
class InstallTest : public ::testing::Test {
public:  // the case tables arrange their trees through it
    // Tests also call this by hand between cases, so it has to bear repeating. It clears nothing
    // itself, which is why those callers remove the root first.
    void SetUp() override {
        root_ = home_.path() / "ComfyUI";
        stdfs::create_directories(root_ / "custom_nodes");
        write_bytes(root_ / "main.py", "");
        // Where the installer's lock comes and goes; the app always has it.
        ASSERT_TRUE(pelk_desktop::settings::ensure_data_dir());
    }

    stdfs::path plugin() const { return root_ / "custom_nodes" / "comfyui-pelk"; }
    // The bare name, without the suffix that the failure messages show for a run's staging folder.
    // The tests plant leftovers here or check that nothing is left under it.
    stdfs::path staging() const { return root_ / "custom_nodes" / ".comfyui-pelk-staging"; }

    // A plugin folder of an older version, with a configuration and an option cache.
    void put_old_plugin(const std::string& config) const {
        // The contents differ from the carried files, so an old file that survives an upgrade
        // shows up when the trees are compared.
        stdfs::create_directories(plugin() / "pelk");
        write_bytes(plugin() / "__init__.py", "# old\n");
        write_bytes(plugin() / "pelk" / "nodes.py", "# old nodes\n");
        write_bytes(plugin() / "config.json", config);
        write_bytes(plugin() / ".options-cache.json", OPTION_CACHE);
    }

    // A valid plugin kept elsewhere, as a developer's checkout would be.
    stdfs::path put_checkout() const {
        // Outside the root, so clearing the root does not remove it; a loop that calls this again
        // has to clear `src` itself.
        const stdfs::path checkout = home_.path() / "src" / "comfyui-pelk";
        stdfs::create_directories(checkout / "pelk");
        write_bytes(checkout / "__init__.py", "# checkout\n");
        return checkout;
    }

    // The installer's lock file for this installation.
    stdfs::path lock_file() const {
        // The name has to match the one the installer works out for the same custom_nodes path.
        // Otherwise the tests that take this lock would hold a file nobody else looks at.
        return home_.data_dir() / pelk_desktop::settings::runtime_name("install-", root_ / "custom_nodes", ".lock");
    }

    TempHome home_;
    stdfs::path root_;
};

}  // namespace

TEST_F(InstallTest, WritesTheCarriedFilesAndNothingElse) {
    ASSERT_TRUE(comfy::install(root_));
    EXPECT_EQ(tree_of(plugin()), carried_tree());
    EXPECT_FALSE(stdfs::exists(staging()));
    // The one extra entry is the plugin folder, which belongs to the tree of custom_nodes but not
    // to its own. Anything else left beside it would raise the count.
    EXPECT_EQ(tree_of(root_ / "custom_nodes").size(), carried_tree().size() + 1);
}

TEST_F(InstallTest, UpgradeKeepsTheConfigurationAndOptionCacheByteForByteAndDropsTheRest) {
    // Not valid JSON, so an upgrade that parsed the configuration and wrote it out again could not
    // give back these bytes.
    const std::string config = "{ not json, but the user's own \xe2\x9c\x93";
    put_old_plugin(config);
    stdfs::create_directories(staging() / "pelk");
    write_bytes(staging() / "leftover.txt", "from a failed run");

    ASSERT_TRUE(comfy::install(root_));

    // Starting from the carried tree means the old nodes.py must be gone or replaced; only the two
    // files added here may differ from a fresh install.
    auto expected = carried_tree();
    expected["config.json"] = "file: " + config;
    expected[".options-cache.json"] = "file: " + OPTION_CACHE;
    EXPECT_EQ(tree_of(plugin()), expected);
    EXPECT_FALSE(stdfs::exists(staging()));
}

TEST_F(InstallTest, AnUpgradeGoesOnWhenTheConfigIsALinkToAFileThatIsGone) {
    put_old_plugin("{}");
    stdfs::remove(plugin() / "config.json");
    stdfs::create_symlink(home_.path() / "gone.json", plugin() / "config.json");
    const auto upgraded = comfy::install(root_);
    ASSERT_TRUE(upgraded) << upgraded.error().chain();
    // exists() on the path alone would follow the link and report nothing there even if the link
    // had stayed. symlink_status looks at the link itself.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(plugin() / "config.json")));
}

TEST_F(InstallTest, AnOptionCacheThatIsNotAPlainFileOfTheUsersStaysBehind) {
    // Copying through the link would put the private text into the plugin folder, and opening a
    // FIFO for reading waits until someone writes. In both cases the cache has to be missing from
    // the new plugin, with the upgrade still succeeding.
    const std::vector<std::pair<const char*, std::function<void(const stdfs::path&)>>> cases = {
        {"a link to a private file",
         [this](const stdfs::path& cache) {
             write_bytes(home_.path() / "secret.txt", "private");
             stdfs::create_symlink(home_.path() / "secret.txt", cache);
         }},
        {"a FIFO", [](const stdfs::path& cache) { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        stdfs::remove_all(plugin());
        put_old_plugin("{}");
        stdfs::remove(plugin() / ".options-cache.json");
        arrange(plugin() / ".options-cache.json");

        ASSERT_TRUE(comfy::install(root_));

        auto expected = carried_tree();
        expected["config.json"] = "file: {}";
        EXPECT_EQ(tree_of(plugin()), expected);
    }
}

// Each state is one the installer must recognise before it writes anything, so the tree of the
// whole home has to be the same afterwards.
TEST_F(InstallTest, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(InstallTest&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no custom_nodes", [](InstallTest& t) { stdfs::remove_all(t.root_ / "custom_nodes"); },
         "这个目录里没有 custom_nodes，看起来不是 ComfyUI"},
        {"linked plugin", [](InstallTest& t) { stdfs::create_directory_symlink(t.put_checkout(), t.plugin()); },
         "这里的插件是一个软链，指向别处的代码；请到源目录自行更新"},
        {"plain file", [](InstallTest& t) { write_bytes(t.plugin(), "not a folder"); }, SOMETHING_ELSE},
        {"foreign folder",
         [](InstallTest& t) {
             stdfs::create_directories(t.plugin());
             write_bytes(t.plugin() / "__init__.py", "# someone else's\n");
         },
         SOMETHING_ELSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root_);
        SetUp();
        c.arrange(*this);
        // Taken after the arranging and over the whole home, so a change to the linked checkout
        // outside the root would be noticed too.
        const auto before = tree_of(home_.path());
        const auto result = comfy::install(root_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        // These refusals are decisions and not failed operations, so there is no cause to report.
        // The dangling link in the next test does have one.
        EXPECT_TRUE(result.error().causes().empty());
        EXPECT_EQ(tree_of(home_.path()), before);
    }
}

// A link to nothing is not refused as a linked plugin. The install gets as far as putting the new
// folder in place, fails there, and has to clean up after itself.
TEST_F(InstallTest, ADanglingLinkFailsAtTheRenameAndLeavesNothingBehind) {
    stdfs::create_directory_symlink(home_.path() / "gone", plugin());
    const auto before = tree_of(root_);
    // The second attempt starts from what the first one left, so a staging folder that stayed
    // behind would show in the tree.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto result = comfy::install(root_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "写入插件目录失败");
        EXPECT_FALSE(result.error().causes().empty());
        EXPECT_EQ(tree_of(root_), before);
    }
    // Removing the plugin takes the dead link away, and that alone clears the way for an install.
    ASSERT_TRUE(comfy::uninstall(root_));
    ASSERT_TRUE(comfy::install(root_));
    EXPECT_EQ(tree_of(plugin()), carried_tree());
}

TEST_F(InstallTest, ConfigGoesOnlyIntoOurOwnPlugin) {
    struct Case {
        const char* name;
        std::function<stdfs::path(InstallTest&)> arrange;  // gives the folder whose config.json must stay
    };
    // The folders behind these links are not the plugin, so the key must not land in them. A link
    // to a real checkout is accepted, as ConfigurationOfALinkedPluginLandsInItsTarget shows.
    const std::vector<Case> cases = {
        {"a link to the home folder",
         [](InstallTest& t) {
             stdfs::create_directory_symlink(t.home_.path(), t.plugin());
             return t.home_.path();
         }},
        {"someone else's folder of that name",
         [](InstallTest& t) {
             stdfs::create_directories(t.plugin());
             write_bytes(t.plugin() / "__init__.py", "# someone else's\n");
             return t.plugin();
         }},
        {"a link to /",
         [](InstallTest& t) {
             stdfs::create_directory_symlink("/", t.plugin());
             return stdfs::path("/");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root_);
        SetUp();
        const stdfs::path held = c.arrange(*this);
        // For `/` this is the only thing compared. The test neither writes into the root of the
        // file system nor walks its tree, which would cover the whole machine.
        const bool had_config = stdfs::exists(held / "config.json");
        if (held != "/") write_bytes(held / "config.json", R"({"api_key": "theirs"})");
        const auto before = held == "/" ? std::map<std::string, std::string>{} : tree_of(held);

        const auto written = comfy::write_config(root_, "pk_live_ours", "https://pelk.ai");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), SOMETHING_ELSE);
        if (held == "/") {
            EXPECT_EQ(stdfs::exists("/config.json"), had_config);
        } else {
            EXPECT_EQ(tree_of(held), before);
        }
    }
}

TEST_F(InstallTest, AnUpgradeNeverDropsAConfigItCannotRead) {
    put_old_plugin("{}");
    stdfs::remove(plugin() / "config.json");
    {
        Fifo fifo(plugin() / "config.json");
        // Only the code folder is compared, which keeps the FIFO beside it out of the tree.
        const auto before = tree_of(root_ / "custom_nodes" / "comfyui-pelk" / "pelk");
        const auto result = comfy::install(root_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "读不了现有的 config.json，为了不丢掉它没有升级");
        EXPECT_EQ(tree_of(plugin() / "pelk"), before);
        // Neither a staging folder nor a copy moved aside may be left by the refused upgrade.
        EXPECT_EQ(names_in(root_ / "custom_nodes"), std::vector<std::string>{"comfyui-pelk"});
    }

    // Left owner-only by a run as another user (root's sudo, or root's own file when the
    // tests run as root), so the user cannot read it.
    stdfs::remove(plugin() / "config.json");
    // The order matters: the home changes hands first, so the config.json written next still
    // belongs to whoever runs the tests. As root that leaves a root-owned file only its owner can
    // read; otherwise the mode with no permissions shuts out even the owner.
    hand_to_unprivileged(home_.path());
    write_bytes(plugin() / "config.json", R"({"api_key": "pk_live_kept"})");
    stdfs::permissions(plugin() / "config.json", running_as_root() ? stdfs::perms::owner_read : stdfs::perms::none);
    const auto before = tree_of(root_);
    // The callback answers only yes or no, so the message has to be compared inside it.
    EXPECT_TRUE(run_unprivileged([this] {
        const auto result = comfy::install(root_);
        return !result && result.error().message() == "读不了现有的 config.json，为了不丢掉它没有升级";
    }));
    EXPECT_EQ(tree_of(root_), before);
}

TEST_F(InstallTest, AFailedUninstallLeavesThePluginWholeAndTheNextTryWorks) {
    ASSERT_TRUE(comfy::install(root_));
    write_bytes(plugin() / "config.json", "{}");
    // Root is not held back by permission bits, so the home is handed over and the uninstall runs
    // as the unprivileged user.
    hand_to_unprivileged(home_.path());
    const auto before = tree_of(root_);
    // Without write permission on custom_nodes the plugin can be neither renamed nor unlinked
    // there, while files inside it could still be deleted. An uninstall that began by emptying the
    // folder would therefore be caught by the tree.
    stdfs::permissions(root_ / "custom_nodes", stdfs::perms::owner_read | stdfs::perms::owner_exec);
    EXPECT_TRUE(run_unprivileged([this] {
        const auto removed = comfy::uninstall(root_);
        return !removed && removed.error().message() == "移除插件失败";
    }));
    // Restored before the second try, which needs to change the folder again and must then
    // succeed.
    stdfs::permissions(root_ / "custom_nodes", stdfs::perms::owner_all);
    EXPECT_EQ(tree_of(root_), before);

    EXPECT_TRUE(run_unprivileged([this] { return comfy::uninstall(root_).has_value(); }));
    EXPECT_EQ(names_in(root_ / "custom_nodes"), std::vector<std::string>{});
}

TEST_F(InstallTest, LeftoversOfEarlierRunsGoAndAnEmptyPluginFolderIsOurs) {
    for (const bool uninstalling : {false, true}) {
        SCOPED_TRACE(uninstalling ? "uninstall" : "install");
        stdfs::remove_all(root_);
        SetUp();
        // Names as runs that stopped halfway would leave them, one from putting a plugin in and
        // one from taking it out.
        for (const char* leftover : {".comfyui-pelk-staging-1-ab.disabled", ".comfyui-pelk-removing-1-cd.disabled"}) {
            stdfs::create_directories(root_ / "custom_nodes" / leftover / "pelk");
            write_bytes(root_ / "custom_nodes" / leftover / "__init__.py", "# half\n");
        }
        // An empty folder of the plugin's name counts as ours. A folder holding only an empty
        // `pelk` does not, and uninstalling refuses it elsewhere in these tests.
        stdfs::create_directories(plugin());
        ASSERT_TRUE(uninstalling ? comfy::uninstall(root_) : comfy::install(root_));
        if (uninstalling) {
            EXPECT_EQ(names_in(root_ / "custom_nodes"), std::vector<std::string>{});
        } else {
            EXPECT_EQ(names_in(root_ / "custom_nodes"), std::vector<std::string>{"comfyui-pelk"});
            EXPECT_EQ(tree_of(plugin()), carried_tree());
        }
    }
}

TEST_F(InstallTest, TwoInstallersAtOnceLoseNothing) {
    const std::string config = R"({"api_key": "pk_live_mine"})";
    auto expected = carried_tree();
    expected["config.json"] = "file: " + config;
    for (const bool against_uninstall : {false, true}) {
        SCOPED_TRACE(against_uninstall ? "install against uninstall" : "two installs");
        // Which of the two gets in first depends on timing, so a single round could pass by luck.
        // Each round begins again from an installed plugin with a configuration.
        for (int round = 0; round < 200; ++round) {
            stdfs::remove_all(plugin());
            ASSERT_TRUE(comfy::install(root_));
            write_bytes(plugin() / "config.json", config);
            // The other side's result is dropped on purpose, as what counts is the state both
            // leave together. Our own install has to succeed in whichever order they run.
            test_threads::JoinedThread other(
                [&] { (void)(against_uninstall ? comfy::uninstall(root_) : comfy::install(root_)); });
            const auto ours = comfy::install(root_);
            // The trees are read only after the other thread has ended, or it could still be
            // changing them.
            other.join();
            ASSERT_TRUE(ours) << ours.error().chain();
            const auto tree = tree_of(plugin());
            // An uninstall that came first took the configuration with it, as it should; the
            // install after it wrote a whole plugin of its own.
            if (!stdfs::exists(plugin())) {
                // No plugin at the end means the uninstall came last, which two installs can never
                // produce.
                ASSERT_TRUE(against_uninstall) << "round " << round;
            } else if (against_uninstall && !tree.contains("config.json")) {
                ASSERT_EQ(tree, carried_tree()) << "round " << round;
            } else {
                // In the remaining outcomes the configuration has to be there with its exact
                // bytes, beside the complete set of carried files.
                ASSERT_EQ(tree, expected) << "round " << round;
            }
            // At most the plugin folder itself: neither run may leave a staging or removal folder
            // behind.
            ASSERT_LE(names_in(root_ / "custom_nodes").size(), 1u) << "round " << round;
        }
    }
}

namespace {

std::size_t largest_carried_file() {
    std::size_t largest = 0;
    for (const auto& file : pelk_desktop::plugin_files::FILES) largest = std::max(largest, file.data.size());
    return largest;
}

}  // namespace

// The new version is written in full before the installed one is touched, so running out of room
// partway must leave the old tree as it was.
TEST_F(InstallTest, AFailedWriteLeavesTheInstalledPluginAsItWas) {
    struct Case {
        const char* name;
        // The size in bytes that no file may exceed while the install runs.
        std::size_t limit;
        std::string config;
        std::string failing_file;
    };
    // One byte more than the largest carried file, so all of them fit. If that file had 9000
    // bytes, the limit would be 9001 and the old configuration 9101, which alone fails when it is
    // copied over.
    const std::size_t room = largest_carried_file() + 1;
    const std::vector<Case> cases = {
        {"a carried file", 16, "{}", "README.md"},
        // Every carried file fits; the old configuration does not.
        {"the kept configuration", room, std::string(room + 100, 'x'), "config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(plugin());
        put_old_plugin(c.config);
        const auto before = tree_of(root_);
        // Declared outside the block so that it outlives the size limit, which is meant for the
        // install alone and not for the checks that follow.
        pelk_desktop::Result<comfy::Previous> result;
        {
            FileSizeLimit limit(c.limit);
            result = comfy::install(root_);
        }
        ASSERT_FALSE(result);
        // A staging folder of its own for each run, named so ComfyUI never loads it.
        EXPECT_TRUE(result.error().message().starts_with("写入 ~/ComfyUI/custom_nodes/.comfyui-pelk-staging-"))
            << result.error().message();
        // The end of the message names the file that failed, which shows how far the run came: at
        // 16 bytes it is README.md, with the larger limit it is the kept config.json.
        EXPECT_TRUE(result.error().message().ends_with(".disabled/" + c.failing_file)) << result.error().message();
        ASSERT_EQ(result.error().causes().size(), 1u);
        EXPECT_EQ(tree_of(root_), before);
    }
}

TEST_F(InstallTest, ConfigurationIsWrittenWholeAndOwnerOnly) {
    ASSERT_TRUE(comfy::install(root_));
    ASSERT_TRUE(comfy::write_config(root_, "pk_live_first", "https://pelk.ai"));
    EXPECT_EQ(mode_of(plugin() / "config.json"), stdfs::perms::owner_read | stdfs::perms::owner_write);
    // An older configuration with a changed interval and an unknown field. Neither may survive,
    // because the file is written anew and not merged.
    write_bytes(plugin() / "config.json", R"({"api_key": "old", "poll_interval_s": 9, "extra": true})");
    // The quote in the key has to be escaped while the Chinese character stays as it is, and all
    // three slashes at the end of the address have to go.
    ASSERT_TRUE(comfy::write_config(root_, "pk_live_新\"key", "https://pelk.ai///"));
    // Compared as exact text, so field order, indentation, `2.0` as a decimal and the missing
    // final newline are all fixed by this test.
    EXPECT_EQ(read_bytes(plugin() / "config.json"),
              "{\n"
              "  \"api_key\": \"pk_live_新\\\"key\",\n"
              "  \"base_url\": \"https://pelk.ai\",\n"
              "  \"poll_interval_s\": 2.0,\n"
              "  \"max_wait_s\": 3600\n"
              "}");
    EXPECT_EQ(mode_of(plugin() / "config.json"), stdfs::perms::owner_read | stdfs::perms::owner_write);
    // Nothing of the replacement is left beside it.
    EXPECT_EQ(names_in(plugin()), (std::vector<std::string>{"README.md", "__init__.py", "config.example.json",
                                                            "config.json", "pelk", "pyproject.toml", "web"}));
}

TEST_F(InstallTest, ConfigurationOfALinkedPluginLandsInItsTarget) {
    const stdfs::path checkout = put_checkout();
    stdfs::create_directory_symlink(checkout, plugin());
    ASSERT_TRUE(comfy::write_config(root_, "pk_1", "http://127.0.0.1:8000"));
    // The link must still be a link: the file goes into the checkout, and the link is not replaced
    // by a folder holding it.
    EXPECT_TRUE(stdfs::is_symlink(plugin()));
    EXPECT_NE(read_bytes(checkout / "config.json").find("\"pk_1\""), std::string::npos);
}

// Writing the configuration never creates the plugin folder on its own; without a plugin it fails
// and leaves the home unchanged.
TEST_F(InstallTest, ConfigurationNeedsTheInstalledPlugin) {
    const auto before = tree_of(home_.path());
    const auto result = comfy::write_config(root_, "pk_1", "https://pelk.ai");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "还没装插件");
    EXPECT_EQ(tree_of(home_.path()), before);
}

TEST_F(InstallTest, UninstallRemovesOnlyWhatIsOurs) {
    struct Case {
        const char* name;
        std::function<void(InstallTest&)> arrange;
        // Empty where the uninstall must succeed; otherwise the exact message expected.
        std::optional<std::string> refusal;
        bool checkout_kept;
    };
    const std::vector<Case> cases = {
        {"installed plugin", [](InstallTest& t) { ASSERT_TRUE(comfy::install(t.root_)); }, std::nullopt, false},
        {"linked plugin", [](InstallTest& t) { stdfs::create_directory_symlink(t.put_checkout(), t.plugin()); },
         std::nullopt, true},
        {"dangling link", [](InstallTest& t) { stdfs::create_directory_symlink(t.home_.path() / "gone", t.plugin()); },
         std::nullopt, false},
        {"nothing there", [](InstallTest&) {}, "这里没有装插件", false},
        {"plain file", [](InstallTest& t) { write_bytes(t.plugin(), "x"); }, SOMETHING_ELSE, false},
        {"foreign folder", [](InstallTest& t) { stdfs::create_directories(t.plugin() / "pelk"); }, SOMETHING_ELSE,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The linked case puts its checkout here, outside the root, so it has to be cleared
        // separately before each case.
        stdfs::remove_all(home_.path() / "src");
        stdfs::remove_all(root_);
        SetUp();
        c.arrange(*this);
        const auto before = tree_of(home_.path());
        const auto result = comfy::uninstall(root_);
        if (c.refusal) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), *c.refusal);
            // The two kinds of refusal differ: something else at the path is reported without
            // causes, while a missing plugin has to carry at least one.
            EXPECT_EQ(result.error().causes().empty(), *c.refusal == SOMETHING_ELSE);
            EXPECT_EQ(tree_of(home_.path()), before);
            continue;
        }
        ASSERT_TRUE(result) << result.error().chain();
        // Looks at the link and not through it, so a link left in place would fail here even where
        // its target is gone.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(plugin())));
        if (c.checkout_kept) {
            EXPECT_TRUE(stdfs::exists(home_.path() / "src" / "comfyui-pelk" / "__init__.py"));
        }
    }
}

TEST_F(InstallTest, AnotherUsersLockOnTheFolderDoesNotHoldTheInstaller) {
    // Anyone who can read custom_nodes can take a lock on the folder itself.
    stdfs::permissions(home_.path(), stdfs::perms::others_exec, stdfs::perm_options::add);
    // The child writes one byte once it holds the lock, so the parent does not start its calls too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The group goes first: after giving up root's user ID the process could no longer change
        // its group. The exit codes 2 and 3 tell a failed switch from a failed lock.
        if (running_as_root() && (::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0)) ::_exit(2);
        const int fd = ::open((root_ / "custom_nodes").c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end by now, so if the child exits without writing,
    // read returns 0 and the test fails instead of hanging.
    const bool holding = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A child that gave up is reaped here, because the ASSERT below leaves the test.
    if (!holding) ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(holding) << "the other user could not lock the folder";

    const auto started = std::chrono::steady_clock::now();
    const auto installed = comfy::install(root_);
    const auto configured = comfy::write_config(root_, "pk_live_mine", "https://pelk.ai");
    const auto removed = comfy::uninstall(root_);
    // Measured before the holder is killed. Had an installer call waited for the folder's lock, it
    // could not have returned while the child slept in pause().
    const auto took = std::chrono::steady_clock::now() - started;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    // The expectations come after the child has been killed and reaped, so no failure among them
    // can leave it running.
    EXPECT_TRUE(installed) << installed.error().chain();
    EXPECT_TRUE(configured) << configured.error().chain();
    EXPECT_TRUE(removed) << removed.error().chain();
    // Far above what three small file operations need, so the bound catches a wait and not a slow
    // machine.
    EXPECT_LT(took, std::chrono::seconds(2));
}

// With Wait::Never a held lock has to turn into an error at once, with the configuration
// untouched.
TEST_F(InstallTest, TheResyncNeverWaitsForAnInstallerAtWork) {
    ASSERT_TRUE(comfy::install(root_));
    write_bytes(plugin() / "config.json", R"({"api_key": "pk_live_old"})");
    {
        // Another installer of this user's, at work on the same installation.
        auto held = pelk_desktop::fs::FileLock::try_take(lock_file());
        // Two checks in one: the attempt itself did not fail, and it really got the lock.
        ASSERT_TRUE(held && *held);
        const auto started = std::chrono::steady_clock::now();
        const auto written = comfy::write_config(root_, "pk_live_new", "https://pelk.ai", comfy::Wait::Never);
        // The bound covers just the one call; the message and the file are checked after it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "另一个程序正在改这里的插件，请稍后再试");
        EXPECT_EQ(read_bytes(plugin() / "config.json"), R"({"api_key": "pk_live_old"})");
        (*held)->remove_and_release();
    }
    // The same call goes through once the lock is free, so the refusal above came from the lock
    // and nothing else.
    ASSERT_TRUE(comfy::write_config(root_, "pk_live_new", "https://pelk.ai", comfy::Wait::Never));
    EXPECT_NE(read_bytes(plugin() / "config.json").find("pk_live_new"), std::string::npos);
    // The lock goes with its holder.
    EXPECT_FALSE(stdfs::exists(lock_file()));
}

// Two runs with the same data folder meet at the same lock whatever their environment says
// of a runtime folder, so neither changes the plugin while the other is at it.
TEST_F(InstallTest, RunsOfOneDataFolderShareTheLockWhateverTheirEnvironment) {
    ASSERT_TRUE(comfy::install(root_));
    const stdfs::path other_runtime = home_.path() / "other-runtime";
    stdfs::create_directories(other_runtime);
    // A runtime folder is required to be accessible to its owner alone, so this one is made a
    // valid candidate and cannot be passed over for its mode.
    stdfs::permissions(other_runtime, stdfs::perms::owner_all);
    // The usual folder, the variable not set at all, and a different folder.
    const std::optional<std::string> runtimes[] = {home_.runtime_root().string(), std::nullopt, other_runtime.string()};
    stdfs::create_directories(home_.data_dir());
    // Taken once, before the environment changes. Each call below has to run into this same lock,
    // so its place may not depend on XDG_RUNTIME_DIR.
    auto held = pelk_desktop::fs::FileLock::try_take(lock_file());
    ASSERT_TRUE(held && *held);
    for (const auto& runtime : runtimes) {
        SCOPED_TRACE(runtime.value_or("no runtime folder"));
        const ScopedEnv environment("XDG_RUNTIME_DIR", runtime);
        const auto written = comfy::write_config(root_, "pk_live_new", "https://pelk.ai", comfy::Wait::Never);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "另一个程序正在改这里的插件，请稍后再试");
    }
    (*held)->remove_and_release();
}

// Replacing the plugin takes two renames, and a run can die between them. The next install has to
// notice that the plugin is missing and find the old one that was moved aside.
TEST_F(InstallTest, ARunStoppedBetweenTheTwoRenamesLosesNothing) {
    const std::string config = R"({"api_key": "pk_live_kept"})";
    put_old_plugin(config);
    // Stopped after the old plugin went aside and before the complete staging folder came in.
    const stdfs::path aside = root_ / "custom_nodes" / ".comfyui-pelk-removing-4242-00000000000000ab.disabled";
    // From here the only copy of the configuration is in the folder set aside. An install that
    // cleared leftovers before looking for it would lose the key.
    stdfs::rename(plugin(), aside);
    stdfs::create_directories(root_ / "custom_nodes" / ".comfyui-pelk-staging-4242-00000000000000cd.disabled");
    ASSERT_TRUE(comfy::install(root_));
    // Both halves are needed: the old configuration is back, and the code around it is the new
    // version's.
    EXPECT_EQ(read_bytes(plugin() / "config.json"), config);
    EXPECT_TRUE(tree_of(plugin()).contains("pelk/client.py"));
}

TEST_F(InstallTest, ARewriteKeepsTheModeAndGroupTheUserSet) {
    using stdfs::perms;
    struct Case {
        mode_t mode;
        gid_t group;
        // The mode after the rewrite. 0664 in a chosen group keeps reading and writing for the
        // group but loses reading for others, while 0644 in the primary group shrinks to the owner
        // alone.
        perms expected;
    };
    // A ComfyUI run by a service account reads the file through its group; others never may.
    const std::vector<Case> cases = {
        {0640, NOGROUP, perms::owner_read | perms::owner_write | perms::group_read},
        {0600, NOGROUP, perms::owner_read | perms::owner_write},
        {0664, NOGROUP, perms::owner_read | perms::owner_write | perms::group_read | perms::group_write},
        // The user's primary group may hold every user (the Mac's "staff").
        {0644, pelk_desktop::fs::primary_group(), perms::owner_read | perms::owner_write},
    };
    // Both ways of replacing the file have to keep its mode and group: the upgrade carries the old
    // file over, and the resync writes a new one in its place.
    const std::vector<std::pair<const char*, std::function<bool(InstallTest&)>>> rewrites = {
        {"upgrade", [](InstallTest& t) { return comfy::install(t.root_).has_value(); }},
        {"resync",
         [](InstallTest& t) {
             return comfy::write_config(t.root_, "pk_live_new", "https://pelk.ai", comfy::Wait::Never).has_value();
         }},
    };
    for (const auto& [name, rewrite] : rewrites) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << name << " of a " << std::oct << c.mode << " file");
            stdfs::remove_all(plugin());
            ASSERT_TRUE(comfy::install(root_));
            ASSERT_TRUE(comfy::write_config(root_, "pk_live_old", "https://pelk.ai"));
            // A user ID of -1 leaves the owner as it is, so only the group changes.
            ASSERT_EQ(::chown((plugin() / "config.json").c_str(), static_cast<uid_t>(-1), c.group), 0);
            ASSERT_EQ(::chmod((plugin() / "config.json").c_str(), c.mode), 0);
            ASSERT_TRUE(rewrite(*this));
            // mode_of does not give the group, so the file is also looked up with stat.
            struct stat after {};
            ASSERT_EQ(::stat((plugin() / "config.json").c_str(), &after), 0);
            EXPECT_EQ(mode_of(plugin() / "config.json"), c.expected);
            EXPECT_EQ(after.st_gid, c.group);
        }
    }
}

// Whatever stands at config.json and cannot be read as a configuration may be something the user
// needs, so the resync has to report it and leave it there.
TEST_F(InstallTest, TheResyncLeavesAConfigItCannotRead) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& config)> arrange;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const stdfs::path& config) { ::mkfifo(config.c_str(), 0600); }},
        {"too long", [](const stdfs::path& config) { make_sparse(config, 8 * 1024 * 1024); }},
        {"a folder", [](const stdfs::path& config) { stdfs::create_directory(config); }},
        {"a link to a FIFO",
         [this](const stdfs::path& config) {
             ::mkfifo((home_.path() / "fifo").c_str(), 0600);
             stdfs::create_symlink(home_.path() / "fifo", config);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root_);
        SetUp();
        ASSERT_TRUE(comfy::install(root_));
        const stdfs::path config = plugin() / "config.json";
        c.arrange(config);
        // Only looked at, never read: a FIFO would block the reading.
        const auto kind = stdfs::symlink_status(config).type();
        const auto names = names_in(plugin());
        const auto written = comfy::write_config(root_, "pk_live_new", "https://pelk.ai", comfy::Wait::Never);
        ASSERT_FALSE(written);
        // Only the ending is compared: whatever the reason given, the message has to say that the
        // file was not changed.
        EXPECT_TRUE(written.error().message().ends_with("没有改它")) << written.error().chain();
        EXPECT_EQ(stdfs::symlink_status(config).type(), kind);
        // The same names as before, so no half-written replacement is left beside the entry.
        EXPECT_EQ(names_in(plugin()), names);
        // This FIFO lies in the home and survives the clearing of the root. For cases that made
        // none, removing it does nothing.
        stdfs::remove(home_.path() / "fifo");
    }

    // Owner-only, of another user (root's, left by a run under sudo): the user cannot read it.
    if (!running_as_root()) return;
    stdfs::remove_all(root_);
    SetUp();
    ASSERT_TRUE(comfy::install(root_));
    write_bytes(plugin() / "config.json", R"({"api_key": "pk_live_theirs"})");
    // Again the order matters: the whole home is handed over first and config.json is then given
    // back to root. The other way round the handover would take the file along.
    hand_to_unprivileged(home_.path());
    ASSERT_EQ(::chown((plugin() / "config.json").c_str(), 0, 0), 0);
    stdfs::permissions(plugin() / "config.json", stdfs::perms::owner_read | stdfs::perms::owner_write);
    const auto before = tree_of(root_);
    EXPECT_TRUE(run_unprivileged(
        [this] { return !comfy::write_config(root_, "pk_live_new", "https://pelk.ai", comfy::Wait::Never); }));
    EXPECT_EQ(tree_of(root_), before);
}

TEST_F(InstallTest, AConfigThatIsALinkIsWrittenThroughToItsTarget) {
    ASSERT_TRUE(comfy::install(root_));
    const stdfs::path kept = home_.path() / "shared" / "pelk-config.json";
    stdfs::create_directories(kept.parent_path());
    write_bytes(kept, R"({"api_key": "pk_live_old"})");
    ::chmod(kept.c_str(), 0640);
    stdfs::create_symlink(kept, plugin() / "config.json");

    ASSERT_TRUE(comfy::write_config(root_, "pk_live_new", "https://pelk.ai", comfy::Wait::Never));
    // The link has to survive and still point to the same place. Replacing it with a plain file
    // would cut the user's shared configuration off from the plugin.
    EXPECT_TRUE(stdfs::is_symlink(plugin() / "config.json"));
    EXPECT_EQ(stdfs::read_symlink(plugin() / "config.json"), kept);
    EXPECT_NE(read_bytes(kept).find("pk_live_new"), std::string::npos);
    // Its group is the user's primary one, which on some systems holds every user.
    EXPECT_EQ(mode_of(kept), stdfs::perms::owner_read | stdfs::perms::owner_write);
    // The replacement may be prepared in the target's folder, but nothing of it may stay there.
    EXPECT_EQ(names_in(kept.parent_path()), std::vector<std::string>{"pelk-config.json"});
}

namespace {

constexpr auto OWNER_ONLY = stdfs::perms::owner_read | stdfs::perms::owner_write;

// The key is written only where the user alone set things up, whether the app writes it on
// its own after a scan or because the user pressed install.
enum class Writer { Resync, Install };

// A resync is one call that may refuse. The other path installs first, hands on that error if
// there is one, and then writes the key as an explicit request would.
pelk_desktop::Result<void> write_key(Writer writer, const stdfs::path& root) {
    if (writer == Writer::Resync) return comfy::resync_config(root, "pk_live_new", "https://pelk.ai");
    if (auto installed = comfy::install(root); !installed) return pelk_desktop::fail(installed.error());
    return comfy::write_config(root, "pk_live_new", "https://pelk.ai");
}

struct Owned {
    uid_t user;
    gid_t group;
};

// lchown changes a link itself, whereas chown would change the file it points to. The cases need
// links that belong to someone else.
void give(const stdfs::path& path, Owned owner) { ASSERT_EQ(::lchown(path.c_str(), owner.user, owner.group), 0); }

}  // namespace

// Checks who set up config.json before its link, mode or group is kept. Whatever another user
// could have arranged is replaced by a plain file of the user's own, readable by them alone.
TEST_F(InstallTest, ConfigJsonKeepsOnlyWhatTheUserSetUp) {
    if (!running_as_root()) GTEST_SKIP() << "making files of another user needs root";
    const Owned me{::geteuid(), pelk_desktop::fs::primary_group()};
    const Owned other{NOBODY, NOGROUP};
    const stdfs::path bashrc = home_.path() / ".bashrc";
    struct Case {
        const char* name;
        std::function<void(InstallTest&)> arrange;
        // Whether a resync leaves config.json a link (to the user's file), not a file. An
        // upgrade always writes a file, with the bytes the link led to.
        bool still_a_link;
        // Mode and group are those of the file the key ends up in, reached through the link where
        // one stays.
        stdfs::perms mode;
        gid_t group;
    };
    const std::vector<Case> cases = {
        {"a link of the user's to a file of theirs",
         [&](InstallTest& t) {
             const stdfs::path kept = t.home_.path() / "mine" / "pelk.json";
             stdfs::create_directories(kept.parent_path());
             write_bytes(kept, "{}");
             ::chmod(kept.c_str(), 0600);
             stdfs::create_symlink(kept, t.plugin() / "config.json");
         },
         true, OWNER_ONLY, me.group},
        {"a link of another user's to the user's .bashrc",
         [&](InstallTest& t) {
             // Following this link would overwrite the user's shell file with the key, though the
             // user never made the link.
             stdfs::create_symlink(bashrc, t.plugin() / "config.json");
             give(t.plugin() / "config.json", other);
         },
         false, OWNER_ONLY, me.group},
        {"a link of the user's into another user's folder",
         [&](InstallTest& t) {
             const stdfs::path theirs = t.home_.path() / "theirs";
             stdfs::create_directories(theirs);
             // The link in config.json is the user's own, but it passes through a second link in a
             // folder another user owns, who could point it elsewhere at any time. Each step on
             // the way counts, not only the first.
             stdfs::create_symlink(bashrc, theirs / "bashrc");
             give(theirs, other);
             stdfs::create_symlink(theirs / "bashrc", t.plugin() / "config.json");
         },
         false, OWNER_ONLY, me.group},
        {"a link into a folder that is not there",
         [&](InstallTest& t) { stdfs::create_symlink("/nonexistent/config.json", t.plugin() / "config.json"); }, false,
         OWNER_ONLY, me.group},
        {"another user's 0660 file in a shared group",
         [&](InstallTest& t) {
             // Keeping owner, group or mode here would leave the new key readable by the other
             // user, so all three have to be replaced.
             write_bytes(t.plugin() / "config.json", "{}");
             give(t.plugin() / "config.json", other);
             ::chmod((t.plugin() / "config.json").c_str(), 0660);
         },
         false, OWNER_ONLY, me.group},
        {"the user's 0644 file in their primary group",
         [&](InstallTest& t) {
             write_bytes(t.plugin() / "config.json", "{}");
             ::chmod((t.plugin() / "config.json").c_str(), 0644);
         },
         false, OWNER_ONLY, me.group},
        {"the user's 0640 file in a group they chose",
         [&](InstallTest& t) {
             write_bytes(t.plugin() / "config.json", "{}");
             // The counterpart to the row before: a group other than the primary one was picked on
             // purpose, so it and its read permission stay.
             give(t.plugin() / "config.json", {me.user, NOGROUP});
             ::chmod((t.plugin() / "config.json").c_str(), 0640);
         },
         false, OWNER_ONLY | stdfs::perms::group_read, NOGROUP},
    };
    for (const Writer writer : {Writer::Resync, Writer::Install}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writer == Writer::Resync ? ", resync" : ", install"));
            // The whole home goes, because the cases also put folders beside the root. SetUp then
            // builds the root and the data folder again.
            stdfs::remove_all(home_.path());
            SetUp();
            write_bytes(bashrc, "# the user's shell\n");
            ::chmod(bashrc.c_str(), 0644);
            ASSERT_TRUE(comfy::install(root_));
            c.arrange(*this);

            const auto written = write_key(writer, root_);
            ASSERT_TRUE(written) << written.error().chain();
            const stdfs::path config = plugin() / "config.json";
            // Only a resync may keep the link. An upgrade builds a new plugin folder, where the
            // configuration is a file.
            EXPECT_EQ(stdfs::is_symlink(config), c.still_a_link && writer == Writer::Resync);
            EXPECT_NE(read_bytes(config).find("pk_live_new"), std::string::npos);
            struct stat info {};
            // stat follows links, so owner and group are checked on the file that really holds the
            // key.
            ASSERT_EQ(::stat(config.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, me.user);
            EXPECT_EQ(info.st_gid, c.group);
            EXPECT_EQ(stdfs::status(config).permissions(), c.mode);
            // Two of the cases lead to this file, so its bytes and its 0644 mode show that nothing
            // was written through to it.
            EXPECT_EQ(read_bytes(bashrc), "# the user's shell\n");
            EXPECT_EQ(mode_of(bashrc), OWNER_ONLY | stdfs::perms::group_read | stdfs::perms::others_read);
        }
    }
}

// Whoever can write to either folder could swap the plugin or its configuration, so the unattended
// write is refused there while the explicit one stays possible.
TEST_F(InstallTest, TheKeyIsWrittenOnItsOwnOnlyWhereNoOtherUserCanChangeTheFolder) {
    if (!running_as_root()) GTEST_SKIP() << "giving folders to other groups needs root";
    struct Case {
        const char* name;
        const char* folder;  // below the root
        mode_t mode;
        gid_t group;
        bool shared;
    };
    const gid_t mine = pelk_desktop::fs::primary_group();
    // A folder counts as shared when everyone may write to it, as with 0757, or when a group other
    // than the user's own may, as with 02775. The last two rows each meet only half of the second
    // condition: 0775 with the user's own group, and 0755 with a foreign one.
    const std::vector<Case> cases = {
        {"custom_nodes writable by everyone", "custom_nodes", 0777, mine, true},
        {"the plugin folder writable by everyone", "custom_nodes/comfyui-pelk", 0757, mine, true},
        {"custom_nodes of a shared group", "custom_nodes", 02775, NOGROUP, true},
        {"the plugin folder of a shared group", "custom_nodes/comfyui-pelk", 0775, NOGROUP, true},
        {"custom_nodes of the user's private group (umask 002)", "custom_nodes", 0775, mine, false},
        {"custom_nodes of a shared group, not writable by it", "custom_nodes", 0755, NOGROUP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(home_.path());
        SetUp();
        ASSERT_TRUE(comfy::install(root_));
        ASSERT_EQ(::chown((root_ / c.folder).c_str(), ::geteuid(), c.group), 0);
        ASSERT_EQ(::chmod((root_ / c.folder).c_str(), c.mode), 0);

        // The scan has to report the same verdict that the resync acts on, so both are checked
        // against the one flag.
        const auto found = comfy::discover({root_});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].shared, c.shared);
        const auto resynced = comfy::resync_config(root_, "pk_live_new", "https://pelk.ai");
        EXPECT_EQ(resynced.has_value(), !c.shared);
        if (c.shared) {
            EXPECT_EQ(resynced.error().message(), comfy::SHARED_FOLDER);
            EXPECT_FALSE(stdfs::exists(plugin() / "config.json"));
            // The user may still ask for it.
            ASSERT_TRUE(comfy::write_config(root_, "pk_live_new", "https://pelk.ai"));
        }
        // Reached with a file in each case: written by the resync where the folder is private, by
        // the explicit request where it is shared.
        EXPECT_EQ(mode_of(plugin() / "config.json"), OWNER_ONLY);
    }
}

namespace {

// The old plugin as the user left it: an edited file and one of their own beside the code.
void edit_old_plugin(const stdfs::path& plugin) {
    // Needs the `pelk` folder that put_old_plugin makes, so it is called after it.
    write_bytes(plugin / "pelk" / "nodes.py", "# edited by hand\n");
    write_bytes(plugin / "my-workflow.json", "{}");
}

}  // namespace

// A plugin folder with the user's own files in it may not simply be deleted. It goes to the
// desktop's trash or, where that fails, stays beside the plugin under a name of its own.
TEST_F(InstallTest, TheUsersOwnFilesSurviveAnUpgradeAndAnUninstall) {
    if (!ON_LINUX) GTEST_SKIP() << "the trash checked here is the desktop's in the home; macOS's is the system's";
    const stdfs::path trash = home_.path() / ".local/share/Trash";
    // The single backup earlier versions of the program kept, which it replaced each time.
    const stdfs::path legacy = root_ / "custom_nodes" / ".comfyui-pelk-previous.disabled";
    struct Case {
        const char* name;
        bool uninstalling;
        bool trash_usable;
    };
    const std::vector<Case> cases = {
        {"upgrade into the trash", false, true},
        {"uninstall into the trash", true, true},
        {"upgrade without a trash", false, false},
        {"uninstall without a trash", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root_);
        // The trash of the case before has to go, or the name `comfyui-pelk` would already be
        // taken in it.
        stdfs::remove_all(home_.path() / ".local");
        SetUp();
        if (!c.trash_usable) {
            stdfs::create_directories(trash.parent_path());
            // A plain file where the trash folder belongs stops root as well, which permission
            // bits would not do.
            write_bytes(trash, "not a folder");
            stdfs::create_directories(legacy / "pelk");
            write_bytes(legacy / "__init__.py", "# older\n");
        }
        put_old_plugin(R"({"api_key": "pk_live_kept"})");
        edit_old_plugin(plugin());
        // Recorded after the editing, so the copy that is kept has to match in full, configuration
        // included.
        const auto old_tree = tree_of(plugin());

        const auto result = c.uninstalling ? comfy::uninstall(root_) : comfy::install(root_);
        ASSERT_TRUE(result) << result.error().chain();
        if (c.trash_usable) {
            EXPECT_EQ(result->kept, comfy::Previous::Kept::Trash);
            EXPECT_EQ(result->path, trash / "files" / "comfyui-pelk");
            EXPECT_EQ(tree_of(trash / "files" / "comfyui-pelk"), old_tree);
            // The file manager puts it back where the plugin was.
            const std::string record = read_bytes(trash / "info" / "comfyui-pelk.trashinfo");
            EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + plugin().string() + "\nDeletionDate=")) << record;
        } else {
            EXPECT_EQ(result->kept, comfy::Previous::Kept::Beside);
            EXPECT_EQ(result->path.parent_path(), root_ / "custom_nodes");
            // `unknown` stands where the version would be, because the old plugin built here names
            // none. The rest is a date and a time, as in `20261217-1842`.
            EXPECT_TRUE(std::regex_match(result->path.filename().string(),
                                         std::regex(R"(\.comfyui-pelk-unknown-\d{8}-\d{4}\.disabled)")))
                << result->path;
            EXPECT_EQ(tree_of(result->path), old_tree);
            // An older backup, with something the user may want, is never replaced.
            EXPECT_EQ(read_bytes(legacy / "__init__.py"), "# older\n");
        }
        // Nothing else is left beside the plugin.
        std::vector<std::string> expected_names;
        // Compared as a sequence, so the names are given in sorted order: `previous` before
        // `unknown`, and the plugin last because a dot sorts before a letter.
        if (!c.trash_usable) expected_names = {".comfyui-pelk-previous.disabled", result->path.filename().string()};
        if (!c.uninstalling) expected_names.push_back("comfyui-pelk");
        EXPECT_EQ(names_in(root_ / "custom_nodes"), expected_names);
    }
}

TEST_F(InstallTest, BackupsWithTheUsersFilesAreKeptAndOnlyPristineOnesArePruned) {
    if (!ON_LINUX) GTEST_SKIP() << "the trash made unusable here is the desktop's in the home";
    const stdfs::path trash = home_.path() / ".local/share/Trash";
    stdfs::create_directories(trash.parent_path());
    write_bytes(trash, "not a folder");
    // Two upgrades of a plugin the user added a file to, then four of one left as shipped.
    std::vector<stdfs::path> made;
    // Each round lays an old plugin with a file of the user's over whatever is there, so each
    // upgrade has something it must keep. These become made[0] and made[1].
    for (const char* round : {"first", "second"}) {
        put_old_plugin("{}");
        write_bytes(plugin() / "my-workflow.json", round);
        const auto upgraded = comfy::install(root_);
        ASSERT_TRUE(upgraded) << upgraded.error().chain();
        made.push_back(upgraded->path);
    }
    // Installing again at the end gives the next round a plugin to remove and leaves one in place
    // after the last. The four copies become made[2] to made[5].
    for (int round = 0; round < 4; ++round) {
        const auto removed = comfy::uninstall(root_);
        ASSERT_TRUE(removed) << removed.error().chain();
        ASSERT_EQ(removed->kept, comfy::Previous::Kept::Beside);
        made.push_back(removed->path);
        ASSERT_TRUE(comfy::install(root_));
    }
    // Six rounds can fall within the same minute, the finest step the names show, so equal names
    // must be avoided and not overwritten.
    ASSERT_EQ(std::set<stdfs::path>(made.begin(), made.end()).size(), 6u);

    // Of the six, made[3] to made[5] are the newest three. Among the older ones the first two hold
    // the user's file and stay, which leaves made[2] as the only one to prune.
    EXPECT_EQ(read_bytes(made[0] / "my-workflow.json"), "first");
    EXPECT_EQ(read_bytes(made[1] / "my-workflow.json"), "second");
    // The oldest pristine one goes; the newest three stay whatever they hold.
    EXPECT_FALSE(stdfs::exists(made[2]));
    for (std::size_t newer = 3; newer < made.size(); ++newer) EXPECT_TRUE(comfy::looks_like_plugin(made[newer]));
    EXPECT_EQ(names_in(root_ / "custom_nodes").size(), 6u);  // five backups and the plugin
}

TEST_F(InstallTest, ABackupIsNamedByAVersionAFileNameCanCarry) {
    const struct {
        std::optional<std::string> version;
        const char* name;
    } cases[] = {
        {"0.1.0", ".comfyui-pelk-0.1.0-20261217-1842.disabled"},
        {"1.0.0-rc.1+build.5", ".comfyui-pelk-1.0.0-rc.1+build.5-20261217-1842.disabled"},
        {std::nullopt, ".comfyui-pelk-unknown-20261217-1842.disabled"},
        {"../../../.bashrc", ".comfyui-pelk-unknown-20261217-1842.disabled"},
        {"0.1.0 beta", ".comfyui-pelk-unknown-20261217-1842.disabled"},
        {std::string(40, '1'), ".comfyui-pelk-unknown-20261217-1842.disabled"},
    };
    // Dots, hyphens and a plus sign pass. A slash, which could lead out of the folder, a space, or
    // a string of 40 digits turns the whole version into `unknown`; nothing is trimmed to fit.
    for (const auto& c : cases) EXPECT_EQ(comfy::backup_name(c.version, "20261217-1842"), c.name);
}

TEST_F(InstallTest, ASecondOldCopyInTheTrashGetsANameOfItsOwn) {
    if (!ON_LINUX) GTEST_SKIP() << "the names are the desktop trash's own; macOS's trash names them itself";
    const stdfs::path files = home_.path() / ".local/share/Trash/files";
    for (int round = 0; round < 3; ++round) {
        put_old_plugin("{}");
        // Each copy carries its round number, so the copies can be told apart whatever names they
        // get.
        write_bytes(plugin() / "round", std::to_string(round));
        ASSERT_TRUE(comfy::uninstall(root_));
    }
    std::vector<std::string> rounds;
    // The test does not fix the names the trash gives, only that all three contents are still
    // there.
    for (const auto& name : names_in(files)) rounds.push_back(read_bytes(files / name / "round"));
    std::sort(rounds.begin(), rounds.end());
    EXPECT_EQ(rounds, (std::vector<std::string>{"0", "1", "2"}));
    // One record for each copy, since without it a file manager would not know where to restore
    // that copy.
    EXPECT_EQ(names_in(files / ".." / "info").size(), 3u);
}

TEST_F(InstallTest, ADevelopmentCopyOrANewerVersionIsNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& plugin)> arrange;
        std::string install_refusal;
        // Empty where uninstalling is not refused; the loop then skips that part.
        std::optional<std::string> uninstall_refusal;
    };
    const std::string dev_copy = "这里的插件是开发副本（有 .git），由你手动管理，程序不会";
    // Git keeps `.git` as a folder in a normal checkout and as a small file in a worktree, so both
    // forms have to be recognised.
    const std::vector<Case> cases = {
        {"a checkout", [](const stdfs::path& plugin) { stdfs::create_directories(plugin / ".git" / "objects"); },
         dev_copy + "替换它", dev_copy + "删除它"},
        {"a worktree", [](const stdfs::path& plugin) { write_bytes(plugin / ".git", "gitdir: /elsewhere\n"); },
         dev_copy + "替换它", dev_copy + "删除它"},
        {"a newer version",
         [](const stdfs::path& plugin) { write_bytes(plugin / "pyproject.toml", "version = \"9.0.0-dev\"\n"); },
         "这里装的插件 v9.0.0-dev 比程序带的 v" + comfy::bundled_version().value_or("") + " 新，没有换成旧版本",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root_);
        SetUp();
        put_old_plugin(R"({"api_key": "pk_live_kept"})");
        c.arrange(plugin());
        // Taken over the whole home, so a copy moved to the trash would be noticed as well.
        const auto before = tree_of(home_.path());
        const auto installed = comfy::install(root_);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.install_refusal);
        EXPECT_EQ(tree_of(home_.path()), before);
        if (!c.uninstall_refusal) continue;
        const auto removed = comfy::uninstall(root_);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message(), *c.uninstall_refusal);
        EXPECT_EQ(tree_of(home_.path()), before);
        // Its configuration is still kept up to date.
        ASSERT_TRUE(comfy::write_config(root_, "pk_live_new", "https://pelk.ai"));
    }
}
