/*
 * Checks how ComfyUI installations are found, described and compared, by building real folder
 * trees on disk and asking comfy::discover about them. Discovery is passed just the manual roots,
 * so a TempHome has to be alive and filled, Desktop list included, before the call. Helpers then
 * reduce the result to home-relative paths with their sources, and whole lists are compared, so
 * order and duplicates count as much as presence. Log output is captured alongside, because what
 * is reported or kept quiet is part of the behaviour. The later tests feed the pure functions
 * (version parsing, display texts, state checks) from tables and need little or no disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/comfy.h"
#include "core/log.h"
#include "core/product.h"
#include "support/files.h"
#include "support/system_texts.h"
#include "log_capture.h"
#include "support/temp_home.h"

namespace comfy = pelk_desktop::comfy;
namespace stdfs = std::filesystem;
using comfy::Install;
using comfy::Plugin;
using comfy::PluginConfig;
using comfy::Source;
using pelk_desktop::log::Target;
using namespace test_files;

namespace {

// Just this beginning is compared, since the text after it comes from the parser and may change
// with it.
const std::string DESKTOP_WARNING_PREFIX = "桌面版安装清单解析失败: ";

const Source AUTO{Source::Kind::Auto, {}};
const Source MANUAL{Source::Kind::Manual, {}};
Source desktop(std::string name) { return {Source::Kind::Desktop, std::move(name)}; }

// Both the builders and the expected results use this path, so the plugin is looked for exactly
// where it was put.
stdfs::path plugin_dir(const stdfs::path& root) { return root / "custom_nodes" / "comfyui-pelk"; }

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not replaced again without end. The pattern must not be empty: an empty one is found at each
// position and the loop would not finish.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// Writes the Desktop app's list; "$HOME" in the text stands for the home folder.
void put_desktop_list(const stdfs::path& home, std::string text) {
    // The path goes into the JSON text unescaped, which relies on a home folder without quotes or
    // backslashes in its name.
    replace_all(text, "$HOME", home.string());
    const stdfs::path dir = home / SETTINGS_IN_HOME / "Comfy Desktop";
    stdfs::create_directories(dir);
    write_bytes(dir / "installations.json", text);
}

using Found = std::vector<std::pair<std::string, Source>>;

// What discovery finds below the home folder, as home-relative paths with their source;
// the machine's own /opt/ComfyUI and the like are no concern of these tests.
Found found_under(const stdfs::path& home, const std::vector<stdfs::path>& manual = {}) {
    // The slash keeps a sibling out: with home /tmp/a, the path /tmp/ab/ComfyUI does not start
    // with /tmp/a/. The order discovery gave is kept.
    const std::string prefix = home.string() + "/";
    Found found;
    for (const auto& install : comfy::discover(manual)) {
        const std::string path = install.path.string();
        if (path.starts_with(prefix)) found.emplace_back(path.substr(prefix.size()), install.source);
    }
    return found;
}

// Members are built before SetUp runs, so the temporary home is in place by the time the log is
// set up. Tests that loop over cases make a further TempHome and LogCapture for each round, so
// that folders and log lines of one case cannot reach the next.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { pelk_desktop::log::init("", "never"); }

    const stdfs::path& home() const { return home_.path(); }

    TempHome home_;
    LogCapture log_;
};

// One folder layout with the complete list it must give. The builder gets the home folder as an
// argument because that folder exists only once the case runs.
struct OrderCase {
    const char* why;
    std::function<void(const stdfs::path& home)> build;
    std::string desktop_list;  // not written when empty
    std::vector<std::string> manual;  // home-relative
    Found expected;
};

// The cases together fix the order: Desktop entries, the fixed folders, the other entries of the
// installs folder, then manual roots. When two candidates are the same folder, the earlier one
// stays, with its own path spelling and source.
TEST_F(DiscoveryTest, CandidateOrderAndDuplicates) {
    const OrderCase cases[] = {
        {"every kind of candidate, in candidate order",
         [](const stdfs::path& h) {
             // The seven fixed folders are created in the reverse of the expected order, so a
             // result that followed creation order would fail. Documents/ComfyUI is a root and
             // holds another one; both are fixed candidates, so both are listed.
             for (const char* folder : {"Applications/ComfyUI", "comfy/ComfyUI", "ComfyUI-Installs/ComfyUI/ComfyUI",
                                        "Downloads/ComfyUI", "Documents/ComfyUI/ComfyUI", "Documents/ComfyUI",
                                        "ComfyUI", "ComfyUI-Installs/b/ComfyUI", "desk", "mine"}) {
                 make_comfy_root(h / folder);
             }
         },
         R"([{"name": "Desk", "installPath": "$HOME/desk"}])",
         {"mine"},
         {{"desk", desktop("Desk")},
          {"ComfyUI", AUTO},
          {"Documents/ComfyUI", AUTO},
          {"Documents/ComfyUI/ComfyUI", AUTO},
          {"Downloads/ComfyUI", AUTO},
          {"ComfyUI-Installs/ComfyUI/ComfyUI", AUTO},
          {"comfy/ComfyUI", AUTO},
          {"Applications/ComfyUI", AUTO},
          {"ComfyUI-Installs/b/ComfyUI", AUTO},
          {"mine", MANUAL}}},
        {"the installs folder's ComfyUI entry is also a fixed folder: listed once, at the fixed place",
         [](const stdfs::path& h) { make_comfy_root(h / "ComfyUI-Installs/ComfyUI/ComfyUI"); },
         "",
         {},
         {{"ComfyUI-Installs/ComfyUI/ComfyUI", AUTO}}},
        {"a Desktop entry naming a fixed folder wins over it",
         [](const stdfs::path& h) { make_comfy_root(h / "ComfyUI"); },
         R"([{"name": "Main", "installPath": "$HOME/ComfyUI"}])",
         {},
         {{"ComfyUI", desktop("Main")}}},
        {"a Desktop entry reaching a fixed folder through a link keeps the link's path",
         [](const stdfs::path& h) {
             make_comfy_root(h / "Documents/ComfyUI");
             // The link and its target are one folder on disk. The Desktop entry comes first, so
             // the fixed candidate is the one dropped and the link's path is what the user sees.
             stdfs::create_directory_symlink(h / "Documents/ComfyUI", h / "link");
         },
         R"([{"name": "Main", "installPath": "$HOME/link"}])",
         {},
         {{"link", desktop("Main")}}},
        {"a manual root that is a fixed folder, as given or through a link, is not repeated",
         [](const stdfs::path& h) {
             make_comfy_root(h / "ComfyUI");
             // Comparing path texts would miss two of the three manual spellings, the link and the
             // one with "./"; they match only once resolved to the folder itself.
             stdfs::create_directory_symlink(h / "ComfyUI", h / "link");
         },
         "",
         {"ComfyUI", "link", "./ComfyUI"},
         {{"ComfyUI", AUTO}}},
        {"the installation's ComfyUI subfolder is preferred when both are roots",
         [](const stdfs::path& h) {
             make_comfy_root(h / "desk");
             // One entry gives one installation here, although the outer folder would pass as a
             // root too. The outer folder is used when there is no such subfolder, as in the first
             // case.
             make_comfy_root(h / "desk/ComfyUI");
         },
         R"([{"name": "Desk", "installPath": "$HOME/desk"}])",
         {},
         {{"desk/ComfyUI", desktop("Desk")}}},
        {"a Desktop entry without a name is called ComfyUI",
         [](const stdfs::path& h) {
             // Two roots are needed because a missing name and a null name are separate inputs,
             // and both must fall back to the same text.
             make_comfy_root(h / "desk");
             make_comfy_root(h / "desk2");
         },
         R"([{"installPath": "$HOME/desk"}, {"name": null, "installPath": "$HOME/desk2"}])",
         {},
         {{"desk", desktop("ComfyUI")}, {"desk2", desktop("ComfyUI")}}},
        {"Desktop entries without a path or without a root are skipped, later ones kept",
         [](const stdfs::path& h) {
             // This folder exists but is no root, while "gone" in the list does not exist at all.
             // Neither may end the reading, since the good entry stands last, and its unknown
             // member must do no harm.
             stdfs::create_directories(h / "empty");
             make_comfy_root(h / "b");
         },
         R"([{"name": "A"}, {"name": "N", "installPath": null}, {"name": "E", "installPath": "$HOME/empty"},
             {"name": "G", "installPath": "$HOME/gone"}, {"name": "B", "installPath": "$HOME/b", "extra": 1}])",
         {},
         {{"b", desktop("B")}}},
        {"a manual root without custom_nodes is not listed",
         [](const stdfs::path& h) {
             // main.py alone is not enough, and the second manual path does not exist; both are
             // dropped without a log line.
             stdfs::create_directories(h / "half");
             write_bytes(h / "half/main.py", "");
         },
         "",
         {"half", "missing"},
         {}},
        {"a root needs custom_nodes as a folder and main.py as a file or comfy as a folder",
         [](const stdfs::path& h) {
             // Accepted without main.py, because the comfy folder is there.
             stdfs::create_directories(h / "by-comfy/custom_nodes");
             stdfs::create_directories(h / "by-comfy/comfy");
             // Rejected: main.py is a folder and there is no comfy folder to make up for it.
             stdfs::create_directories(h / "main-is-dir/custom_nodes");
             stdfs::create_directories(h / "main-is-dir/main.py");
             // Rejected: main.py is fine, but custom_nodes is a file.
             stdfs::create_directories(h / "nodes-is-file");
             write_bytes(h / "nodes-is-file/custom_nodes", "");
             write_bytes(h / "nodes-is-file/main.py", "");
             make_comfy_root(h / "real");
             // Both parts are links into another root, and the checks follow them. It is still an
             // installation of its own, as sameness depends on the root folder and not on what its
             // contents link to. The real root is neither a fixed folder nor passed as manual, so
             // it does not show up.
             stdfs::create_directories(h / "linked");
             stdfs::create_directory_symlink(h / "real/custom_nodes", h / "linked/custom_nodes");
             stdfs::create_symlink(h / "real/main.py", h / "linked/main.py");
         },
         "",
         {"by-comfy", "main-is-dir", "nodes-is-file", "linked"},
         {{"by-comfy", MANUAL}, {"linked", MANUAL}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempHome home;
        LogCapture log;
        c.build(home.path());
        // An empty text leaves the file absent instead of writing an empty one, so these cases
        // also show that a missing list is no reason to log.
        if (!c.desktop_list.empty()) put_desktop_list(home.path(), c.desktop_list);
        std::vector<stdfs::path> manual;
        for (const auto& relative : c.manual) manual.push_back(home.path() / relative);

        EXPECT_EQ(found_under(home.path(), manual), c.expected);
        EXPECT_TRUE(log.lines().empty());
    }
}

// One installation is offered twice, by the Desktop list through a link and by hand under its real
// path. The link wins, and the plugin's folder must be given below the link too: a resolved path
// there would not match the installation's own.
TEST_F(DiscoveryTest, ThePluginIsProbedInTheCandidateAsGiven) {
    make_comfy_root(home() / "real");
    stdfs::create_directories(plugin_dir(home() / "real"));
    stdfs::create_directory_symlink(home() / "real", home() / "link");
    put_desktop_list(home(), R"([{"name": "D", "installPath": "$HOME/link"}])");

    const auto installs = comfy::discover({home() / "real"});
    // Searches by path since the machine may have installations outside the temporary home.
    const auto listed = std::ranges::find(installs, home() / "link", &Install::path);
    ASSERT_NE(listed, installs.end());
    ASSERT_TRUE(listed->plugin);
    EXPECT_EQ(listed->plugin->dir, home() / "link/custom_nodes/comfyui-pelk");
    // The real path must be gone, or the same folder would be listed twice.
    EXPECT_EQ(std::ranges::count(installs, home() / "real", &Install::path), 0);
}

// A list with any of these faults is dropped as a whole, even when a good element came before the
// bad one. The automatic search still has to run afterwards.
TEST_F(DiscoveryTest, AMalformedDesktopListIsLoggedOnceAndDiscoveryGoesOn) {
    const std::pair<std::string, const char*> cases[] = {
        {"[{\"installPath\": ", "not JSON"},
        {"[] []", "trailing data"},
        {R"({"installPath": "$HOME/desk"})", "an object instead of an array"},
        {R"(["$HOME/desk"])", "an element that is not an object"},
        {R"([{"name": "D", "installPath": 7}])", "a path that is not a string"},
        {R"([{"installPath": "$HOME/desk"}, 5])", "a bad element after a good one"},
        {R"([{"name": ["D"], "installPath": "$HOME/desk"}])", "a name that is not a string"},
        {R"([{"installPath": "$HOME/desk", "installPath": "$HOME/desk"}])", "a member given twice"},
    };
    for (const auto& [list, why] : cases) {
        SCOPED_TRACE(why);
        TempHome home;
        LogCapture log;
        make_comfy_root(home.path() / "desk");
        // This fixed folder is what must remain. Desktop entries come first in the order, so
        // finding it at the front proves that nothing from the broken list was kept.
        make_comfy_root(home.path() / "ComfyUI");
        put_desktop_list(home.path(), list);

        const auto installs = comfy::discover({});
        // Fatal, because front() on an empty vector is undefined.
        ASSERT_FALSE(installs.empty());
        EXPECT_EQ(installs.front().path, home.path() / "ComfyUI");
        EXPECT_EQ(installs.front().source, AUTO);
        const auto warnings = log.messages(Target::Comfy, spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with(DESKTOP_WARNING_PREFIX)) << warnings[0];
        EXPECT_GT(warnings[0].size(), DESKTOP_WARNING_PREFIX.size()) << "the parser's reason follows";
        // Counts the lines of every target and level, so the warning is the only thing written.
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST_F(DiscoveryTest, AHugeDesktopListIsReadInProportionToItsSize) {
    make_comfy_root(home() / "desk");
    std::string list = "[";
    // Entries without a path do not use up the limit of 20,000 installations: the last entry is
    // number 500,001 and is still found. The text comes to about 17.5 MB, enough for reading that
    // slows with the square of the size to break the time limit.
    for (int i = 0; i < 500'000; ++i) list += R"({"name": "N", "installPath": null},)";
    put_desktop_list(home(), list + R"({"name": "Desk", "installPath": "$HOME/desk"}])");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(found_under(home()), (Found{{"desk", desktop("Desk")}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM, VmSize), 0 when it cannot be read.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon makes the match exact. In a line like "VmRSS:   1234 kB", stol skips the
        // blanks and stops at the unit, giving 1234.
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// Runs `body` in a child process and returns the number it wrote, or -1 when it died. The
// child's address space is capped at `room` above what it uses, so a runaway allocation
// fails there rather than taking the machine's memory.
long in_child(std::size_t room, const std::function<long()>& body) {
    // The pipe is the way back for the number, because after fork the child's variables are its
    // own copies.
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // RLIMIT_AS counts bytes while the status file gives KiB. The limit is set in the child
        // alone, so the test process keeps its own.
        const rlim_t limit = static_cast<rlim_t>(status_kib("VmSize")) * 1024 + room;
        const rlimit address_space{limit, limit};
        ::setrlimit(RLIMIT_AS, &address_space);
        // The number travels as the raw bytes of a long, which works since both ends are the same
        // program. The child then leaves through _exit, so its copies of the fixture's objects are
        // not destroyed and their clean-up does not run a second time.
        const long result = body();
        (void)!::write(out[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(out[1]);
    long result = -1;
    // The parent has closed its copy of the write end, so a child that dies before writing leaves
    // the pipe at end of file. The read then returns 0 and the result is -1; with that end still
    // open it would wait forever.
    if (::read(out[0], &result, sizeof result) != sizeof result) result = -1;
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return result;
}

}  // namespace

TEST_F(DiscoveryTest, AHugeListOfEmptyObjectsIsStreamedInBoundedMemory) {
    // Elsewhere the figures would read 0 and the test would pass whatever the memory did.
    if (!ON_LINUX) GTEST_SKIP() << "the peak memory is read from /proc, which only Linux has";
    make_comfy_root(home() / "desk");
    std::size_t size = 0;
    {
        // The text lives only inside this block, so it is no longer held when the child is forked
        // and measured. Only its size is carried out.
        std::string list = "[";
        // The spare 128 bytes hold the closing entry, so the string is not moved and doubled while
        // it grows.
        list.reserve(63 * 1024 * 1024 + 128);
        while (list.size() < 63 * 1024 * 1024) list += "{},";
        // About 22 million empty objects precede this entry. Having no path, they do not count
        // towards the installation limit, so it has to be reached.
        list += R"({"name": "Desk", "installPath": "$HOME/desk"}])";
        put_desktop_list(home(), list);
        size = list.size();
    }
    // The peak rise of the child's resident memory while it discovers, in KiB, or -1 when it
    // did not find the installation at the end of the list.
    const long rise = in_child(1024L * 1024 * 1024, [this] {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
        // VmRSS is the present figure and VmHWM the highest one, so the difference catches memory
        // that was already given back by the time it is read.
        const long before = status_kib("VmRSS");
        // The same value as for a child that died, so one check in the parent covers both
        // failures.
        if (found_under(home()) != Found{{"desk", desktop("Desk")}}) return -1L;
        return status_kib("VmHWM") - before;
    });
    ASSERT_GE(rise, 0) << "the installation after the empty objects was not found";
    // Four times the list is about 252 MiB, or 12 bytes for each three-byte object, which leaves
    // little room for keeping a parsed value of each. The child's cap of 1 GiB lies well above
    // that, so a moderate excess is reported as a figure and not as a dead child.
    EXPECT_LE(static_cast<std::size_t>(rise) * 1024, 4 * size) << rise << " KiB for a list of " << size << " bytes";
    RecordProperty("peak_rise_kib", static_cast<int>(rise));
}

// A fresh folder removed with everything in it at the end, on a memory file system where
// there is one: removing tens of thousands of entries from a busy disk takes minutes.
class ScratchFolder {
public:
    ScratchFolder() {
        const stdfs::path base =
            stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
        // mkdtemp writes the final name over the X characters, so it needs a string it may change.
        std::string pattern = (base / "pelk-many-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    ~ScratchFolder() {
        std::error_code ignored;
        stdfs::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

TEST_F(DiscoveryTest, ManyInstallationsAreListedOnceEachInLinearTime) {
    const ScratchFolder many;
    // Built once and outside the measured part; the three runs differ just in how many of these
    // roots their list names.
    for (int i = 0; i < 16'000; ++i) make_comfy_root(many.path() / std::to_string(i));
    // Discovery with the first `count` installations listed, and each of their first sixteenth
    // again, written with a trailing slash: the same installation. Gives the time taken.
    const auto discover_listing = [&](int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i) {
            list += R"({"name": "N", "installPath": ")" + (many.path() / std::to_string(i)).string() + R"("},)";
        }
        // For 2,000 installations this adds 125 repeats, for 16,000 it adds 1,000. They follow the
        // whole list, so each one has to be recognised among everything seen before.
        for (int i = 0; i < count / 16; ++i) {
            list += R"({"installPath": ")" + (many.path() / std::to_string(i)).string() + R"(/"},)";
        }
        // Turns the last comma into the closing bracket; a comma left there would make the list
        // malformed.
        list.back() = ']';
        put_desktop_list(home(), list);
        // The clock starts after the list is written, so building and saving the text are not
        // counted.
        const auto started = std::chrono::steady_clock::now();
        const auto installs = comfy::discover({});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::vector<stdfs::path> found;
        for (const auto& install : installs) {
            // Leaves out what the machine itself has installed. These folders lie outside the home
            // folder, so found_under would not show them.
            if (install.path.string().starts_with(many.path().string())) found.push_back(install.path);
        }
        // The repeats must add nothing, so the count is exact. EXPECT is used since an ASSERT
        // cannot return from a lambda that gives a value; the emptiness check below is needed for
        // that reason.
        EXPECT_EQ(found.size(), static_cast<std::size_t>(count));
        if (!found.empty()) {
            EXPECT_EQ(found.front(), many.path() / "0");
            // The last one found is the last of the first pass, not a repeat from the end of the
            // list.
            EXPECT_EQ(found.back(), many.path() / std::to_string(count - 1));
        }
        return took.count();
    };
    // The smaller list twice, its faster run counting: the machine may be busy.
    const double few = std::min(discover_listing(2'000), discover_listing(2'000));
    // With its 1,000 repeats this list has 17,000 entries, which stays below the limit of 20,000
    // where reading stops.
    const double all = discover_listing(16'000);
    // Eight times the installations; a search of every key seen makes it about sixty times.
    EXPECT_LT(all, 20 * few) << all << " s for 16,000 against " << few << " s for 2,000";
    RecordProperty("ms_2000", static_cast<int>(few * 1000));
    RecordProperty("ms_16000", static_cast<int>(all * 1000));
}

// The limit counts entries that name a path, whether or not anything is there.
TEST_F(DiscoveryTest, TheDesktopListIsCutAfterTwentyThousandInstallations) {
    make_comfy_root(home() / "desk");
    std::string list = "[";
    // The folder does not exist, yet these 20,000 entries fill the limit. The real installation is
    // entry 20,001 and is therefore not looked at.
    for (int i = 0; i < 20'000; ++i) list += R"({"installPath": "$HOME/nowhere"},)";
    put_desktop_list(home(), list + R"({"name": "Desk", "installPath": "$HOME/desk"}])");
    EXPECT_EQ(found_under(home()), Found{});
    EXPECT_EQ(log_.messages(Target::Comfy, spdlog::level::warn),
              std::vector<std::string>{"桌面版安装清单超过 20000 个安装，只看了前 20000 个"});
}

// A list that cannot be read, or is not UTF-8, is passed over without a word, unlike readable text
// that fails to parse, which earns a warning.
TEST_F(DiscoveryTest, AnUnreadableDesktopListIsSilentlyIgnored) {
    make_comfy_root(home() / "desk");
    const stdfs::path list = home() / SETTINGS_IN_HOME / "Comfy Desktop/installations.json";
    stdfs::create_directories(list);  // a folder in the file's place
    EXPECT_EQ(found_under(home()), Found{});

    // The folder has to go first, or the file could not be written under that name. It is empty,
    // so a plain remove is enough.
    stdfs::remove(list);
    // The byte FF does not occur in UTF-8. Apart from it the list is well formed and names a real
    // root, so the byte alone causes the empty result.
    put_desktop_list(home(), "[{\"installPath\": \"$HOME/desk\", \"name\": \"\xFF\"}]");
    EXPECT_EQ(found_under(home()), Found{});
    // One check for both halves, as the capture has been running since the test began.
    EXPECT_TRUE(log_.lines().empty());
}

#ifndef __APPLE__
// The Desktop app keeps its list where Linux programs keep settings, like this program.
TEST_F(DiscoveryTest, OnLinuxTheDesktopListIsReadFromXdgConfigHome) {
    make_comfy_root(home() / "desk");
    const stdfs::path config = home() / "xdg";
    stdfs::create_directories(config / "Comfy Desktop");
    // Written directly because put_desktop_list uses the default settings folder, which must stay
    // without a list here.
    write_bytes(config / "Comfy Desktop/installations.json",
                "[{\"name\": \"Desk\", \"installPath\": \"" + (home() / "desk").string() + "\"}]");
    // Without the variable this folder means nothing, so the find below can be put down to the
    // variable alone.
    EXPECT_EQ(found_under(home()), Found{});

    const ScopedEnv variable("XDG_CONFIG_HOME", config.string());
    EXPECT_EQ(found_under(home()), (Found{{"desk", desktop("Desk")}}));
}
#endif

// The builder gets the ComfyUI root and a second folder outside it, used as the target of links.
// The expectation is a function because the plugin's path is known only after the case has its
// home folder.
struct ProbeCase {
    const char* why;
    std::function<void(const stdfs::path& root, const stdfs::path& elsewhere)> build;
    std::function<std::optional<Plugin>(const stdfs::path& dir)> expected;
};

// Whatever a case does not name is expected to be absent, so a stray version, configuration or
// link flag makes the comparison fail. It returns an optional to compare directly with
// Install::plugin.
std::optional<Plugin> plugin_with(const stdfs::path& dir, std::optional<PluginConfig> config,
                                  std::optional<std::string> version = std::nullopt, bool symlink = false) {
    return Plugin{dir, std::move(version), std::move(config), symlink};
}

// A plugin folder holding just a config.json with these bytes.
std::function<void(const stdfs::path&, const stdfs::path&)> with_config(std::string bytes) {
    // Captured by value, since the returned function runs long after the parameter is gone.
    return [bytes](const stdfs::path& root, const stdfs::path&) {
        stdfs::create_directories(plugin_dir(root));
        write_bytes(plugin_dir(root) / "config.json", bytes);
    };
}

std::function<void(const stdfs::path&, const stdfs::path&)> with_pyproject(std::string bytes) {
    return [bytes](const stdfs::path& root, const stdfs::path&) {
        stdfs::create_directories(plugin_dir(root));
        write_bytes(plugin_dir(root) / "pyproject.toml", bytes);
    };
}

// The first argument is the key as it should be stored, already cut, and not the key in the file.
std::function<std::optional<Plugin>(const stdfs::path&)> config_of(std::string prefix, std::string base_url) {
    return [prefix, base_url](const stdfs::path& dir) { return plugin_with(dir, PluginConfig{prefix, base_url}); };
}

std::function<std::optional<Plugin>(const stdfs::path&)> version_of(std::optional<std::string> version) {
    return [version](const stdfs::path& dir) { return plugin_with(dir, std::nullopt, version); };
}

// The plugin is there but nothing usable was read from config.json. This differs from NO_PLUGIN: a
// bad configuration must not hide the plugin.
const auto NO_CONFIG = [](const stdfs::path& dir) { return plugin_with(dir, std::nullopt); };
const auto NO_PLUGIN = [](const stdfs::path&) { return std::optional<Plugin>(); };
const std::string DEFAULT_URL(pelk_desktop::DEFAULT_BASE_URL);

// A configuration is accepted or dropped as a whole: a null base_url loses even a good key, while
// a missing or empty one gets the default. The key is cut by characters, so the 14 Chinese
// characters become 12, which is 36 bytes; a cut after 12 bytes would leave four.
TEST_F(DiscoveryTest, PluginProbe) {
    const ProbeCase cases[] = {
        {"no plugin folder", [](const stdfs::path&, const stdfs::path&) {}, NO_PLUGIN},
        {"an empty folder is a plugin",
         [](const stdfs::path& root, const stdfs::path&) { stdfs::create_directories(plugin_dir(root)); }, NO_CONFIG},
        {"a plain file is no plugin",
         [](const stdfs::path& root, const stdfs::path&) { write_bytes(plugin_dir(root), ""); }, NO_PLUGIN},
        {"a dangling link is no plugin",
         [](const stdfs::path& root, const stdfs::path& elsewhere) {
             // A link can be made to a target that does not exist, which is just what this case
             // needs.
             stdfs::create_directory_symlink(elsewhere / "gone", plugin_dir(root));
         },
         NO_PLUGIN},
        {"a link to a folder is a plugin read through the link",
         [](const stdfs::path& root, const stdfs::path& elsewhere) {
             stdfs::create_directories(elsewhere / "src");
             write_bytes(elsewhere / "src/config.json", R"({"api_key": "sk-live", "base_url": "http://x"})");
             write_bytes(elsewhere / "src/pyproject.toml", "version = \"9.9\"\n");
             stdfs::create_directory_symlink(elsewhere / "src", plugin_dir(root));
         },
         [](const stdfs::path& dir) {
             // The folder is expected under the link's path although both files are read from its
             // target, and the flag records that it is a link.
             return plugin_with(dir, PluginConfig{"sk-live", "http://x"}, "9.9", true);
         }},
        {"key cut to 12 characters, base URL kept as written",
         with_config(R"({"api_key": "pk_live_0123456789", "base_url": "http://127.0.0.1:8000/"})"),
         config_of("pk_live_0123", "http://127.0.0.1:8000/")},
        {"key cut to 12 characters, not bytes",
         with_config(R"({"api_key": "密钥密钥密钥密钥密钥密钥密钥", "base_url": "u"})"),
         config_of("密钥密钥密钥密钥密钥密钥", "u")},
        {"key kept untrimmed", with_config(R"({"api_key": "  sk ", "base_url": "u"})"), config_of("  sk ", "u")},
        {"no base_url gives the default", with_config(R"({"api_key": "sk"})"), config_of("sk", DEFAULT_URL)},
        {"empty base_url gives the default", with_config(R"({"api_key": "sk", "base_url": ""})"),
         config_of("sk", DEFAULT_URL)},
        {"other members are ignored", with_config(R"({"api_key": "sk", "base_url": "u", "timeout": 30})"),
         config_of("sk", "u")},
        {"empty key", with_config(R"({"api_key": "", "base_url": "u"})"), NO_CONFIG},
        {"no key", with_config(R"({"base_url": "u"})"), NO_CONFIG},
        {"placeholder key", with_config(R"({"api_key": "<your key>", "base_url": "u"})"), NO_CONFIG},
        {"null key", with_config(R"({"api_key": null, "base_url": "u"})"), NO_CONFIG},
        {"null base_url spoils a good key", with_config(R"({"api_key": "sk", "base_url": null})"), NO_CONFIG},
        {"a number member", with_config(R"({"api_key": 12345})"), NO_CONFIG},
        {"a member given twice", with_config(R"({"api_key": "sk", "api_key": "sk"})"), NO_CONFIG},
        {"not an object", with_config(R"(["sk"])"), NO_CONFIG},
        {"not JSON", with_config(R"({"api_key": "sk")"), NO_CONFIG},
        {"not UTF-8", with_config("{\"api_key\": \"sk\xFF\"}"), NO_CONFIG},
        {"version read from pyproject.toml", with_pyproject("[project]\nname = \"x\"\nversion = \"0.2.0\"\n"),
         version_of("0.2.0")},
        {"pyproject.toml without a version line", with_pyproject("[project]\nname = \"x\"\n"),
         version_of(std::nullopt)},
        {"pyproject.toml not UTF-8", with_pyproject("version = \"1.0\xFF\"\n"), version_of(std::nullopt)},
        {"a .git folder makes a development copy",
         [](const stdfs::path& root, const stdfs::path&) { stdfs::create_directories(plugin_dir(root) / ".git"); },
         [](const stdfs::path& dir) {
             Plugin plugin{dir, std::nullopt, std::nullopt, false};
             // Set apart from the others because the list of initial values above stops at the
             // link flag.
             plugin.dev_copy = true;
             return std::optional<Plugin>(plugin);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempHome home;
        // One of the fixed folders, so discovery finds it without a manual root.
        const stdfs::path root = home.path() / "ComfyUI";
        make_comfy_root(root);
        stdfs::create_directories(home.path() / "elsewhere");
        c.build(root, home.path() / "elsewhere");

        const auto installs = comfy::discover({});
        const auto listed = std::ranges::find(installs, root, &Install::path);
        ASSERT_NE(listed, installs.end());
        // Comparing the optionals covers both questions at once: whether there is a plugin, and
        // what was read from it.
        EXPECT_EQ(listed->plugin, c.expected(plugin_dir(root)));
    }
}

TEST(ComfyParseVersion, Table) {
    // The first line that begins with "version" after trimming settles the result, so "versioning"
    // or "version_info" ahead of the real line gives none. Blanks around the value go first and
    // double quotes after that, which is why \" 1.0 \" keeps its inner spaces. Single quotes stay
    // part of the value, and a value left empty counts as none.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"version = \"0.1.0\"", "0.1.0"},
        {"version=\"0.1.0\"", "0.1.0"},
        {"version = 0.1.0", "0.1.0"},
        {"version = '0.1.0'", "'0.1.0'"},
        {"version = \"\"", std::nullopt},
        {"version = \"\"\"1.0\"\"\"", "1.0"},
        {"version = \"1.0", "1.0"},
        {"version = \" 1.0 \"", " 1.0 "},
        {"version =", std::nullopt},
        {"version \"1.0\"", std::nullopt},
        {"versioning = \"2\"\nversion = \"1.0\"", std::nullopt},
        {"version_info = 3\nversion = \"1.0\"", std::nullopt},
        {"[project]\r\nname = \"x\"\r\nversion = \"2.0\"\r\n", "2.0"},
        {"version = \"2.0\"\r", "2.0"},
        {"\t  version\u3000=\u3000\"3.0\"\u3000", "3.0"},
        {"# version = \"9\"\nversion = \"1.0\"", "1.0"},
        {"name = \"version\"\n\nversion = \"1.0\"\nversion = \"2.0\"", "1.0"},
        {"Version = \"1.0\"", std::nullopt},
        {"", std::nullopt},
        {"name = \"x\"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(comfy::parse_version(text), expected) << text;
    }
}

TEST(ComfyBundledVersion, IsTheCarriedPyprojectVersion) {
    // A literal on purpose: reading the number from the carried file here would compare it with
    // itself. It has to be changed together with that file.
    EXPECT_EQ(comfy::bundled_version(), std::optional<std::string>("0.3.0"));
}

TEST(ComfyDisplay, PrettyPathWritesHomeAsTilde) {
    TempHome home;
    const std::string h = home.path().string();
    // Home is matched as plain text at the start, hence "~a/ComfyUI" for a sibling whose name
    // merely begins like it. Bytes that are not UTF-8 are shown as U+FFFD: a lone FF gives one,
    // and so does the cut-off sequence E4 B8, two bytes long.
    const std::pair<stdfs::path, std::string> cases[] = {
        {home.path(), "~"},
        {home.path() / "ComfyUI", "~/ComfyUI"},
        {stdfs::path(h + "a/ComfyUI"), "~a/ComfyUI"},
        {"/opt/ComfyUI", "/opt/ComfyUI"},
        {"ComfyUI", "ComfyUI"},
        {home.path() / "bad\xFFname", "~/bad\uFFFDname"},
        {stdfs::path("/bad\xE4\xB8/x"), "/bad\uFFFD/x"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(comfy::pretty_path(path), expected) << path;
    }
}

// Repeats whole strings because a character such as 界 takes several bytes, which the fill
// constructor of std::string cannot repeat.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += piece;
    return result;
}

TEST(ComfyDisplay, InstallPrettyPathCutsPast62Characters) {
    TempHome home;
    const std::string h = home.path().string();
    struct Case {
        const char* why;
        stdfs::path path;
        std::string expected;
    };
    // Lengths are counted in characters, not bytes. The second path has 1 + 30 + 32 = 63: the
    // first 20 are the slash and 19 of 界, the last 41 are 9 of 界 and 32 of a. Two characters give
    // way to the one ellipsis, so the result has 62 again.
    const Case cases[] = {
        {"62 characters stay whole", "/" + repeat("界", 30) + repeat("a", 31),
         "/" + repeat("界", 30) + repeat("a", 31)},
        {"63 characters keep the first 20 and last 41", "/" + repeat("界", 30) + repeat("a", 32),
         "/" + repeat("界", 19) + "…" + repeat("界", 9) + repeat("a", 32)},
        {"the home-relative form is what is measured", h + "/" + repeat("é", 60), "~/" + repeat("é", 60)},
        {"and what is cut", h + "/" + repeat("é", 61), "~/" + repeat("é", 18) + "…" + repeat("é", 41)},
        {"short paths stay whole", "/opt/ComfyUI", "/opt/ComfyUI"},
    };
    for (const auto& c : cases) {
        // This is the member function, which shortens; the free pretty_path tested above is not
        // expected to.
        EXPECT_EQ((Install{c.path, std::nullopt, AUTO}.pretty_path()), c.expected) << c.why;
    }
}

TEST(ComfyDisplay, Title) {
    TempHome home;
    // The parent's name is put in front when the folder is called ComfyUI in any mix of ASCII
    // case, as that name alone tells installations apart badly. Without a parent name it stands
    // alone, and the root folder, having no name at all, is called ComfyUI. The dotted İ is not
    // taken for an I, so that folder counts as having a name of its own.
    const std::pair<stdfs::path, std::string> cases[] = {
        {"/Volumes/X/COMFYUI", "X / COMFYUI"},
        {"/Volumes/X/comfyui", "X / comfyui"},
        {"/Volumes/X/ComfyUI/", "X / ComfyUI"},
        {home.path() / "Documents/ComfyUI", "Documents / ComfyUI"},
        {"/ComfyUI", "ComfyUI"},
        {"ComfyUI", "ComfyUI"},
        {"/", "ComfyUI"},
        {"/opt/comfy-main", "comfy-main"},
        {"/opt/ComfyUI2", "ComfyUI2"},
        {"/opt/ComfyUİ", "ComfyUİ"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ((Install{path, std::nullopt, AUTO}.title()), expected) << path;
    }
}

TEST(ComfyDisplay, SourceLabel) {
    EXPECT_EQ(desktop("Main").label(), "桌面版 · Main");
    EXPECT_EQ(AUTO.label(), "自动发现");
    EXPECT_EQ(MANUAL.label(), "手动添加");
}

TEST(ComfyState, IsCurrentComparesWithTheCarriedVersionExactly) {
    const auto carried = comfy::bundled_version();
    // Fatal, because the table below dereferences the value.
    ASSERT_TRUE(carried);
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {carried, true},
        {"9.0.0", false},  // newer is not current either
        {*carried + " ", false},
        {std::nullopt, false},
    };
    for (const auto& [version, current] : cases) {
        EXPECT_EQ(comfy::is_current(Plugin{"/x", version, std::nullopt, false}), current) << version.value_or("none");
    }
}

TEST(ComfyState, IsNewerRanksVersionsAboveTheCarriedOne) {
    const auto carried = comfy::bundled_version();
    ASSERT_TRUE(carried);
    // Here versions are ranked, not compared as text: a leading v is accepted, and a pre-release
    // of a higher version still ranks above the carried one. Text that is no version, or none at
    // all, is not newer.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"9.0.0-dev", true},        {"v9.0.0", true},         {carried, false},
        {*carried + "-dev", false},  // a pre-release of the carried version ranks below it
        {"0.0.1", false},           {"not a version", false}, {std::nullopt, false},
    };
    for (const auto& [version, newer] : cases) {
        EXPECT_EQ(comfy::is_newer(version), newer) << version.value_or("none");
    }
}

TEST(ComfyState, IsConfiguredComparesKeyPrefixes) {
    const auto install_with = [](std::optional<PluginConfig> config) {
        return Install{"/x", Plugin{"/x/custom_nodes/comfyui-pelk", std::nullopt, std::move(config), false}, AUTO};
    };
    // Twelve characters, the length at which the probe cuts keys, so this is what a real
    // configuration would hold.
    const Install configured = install_with(PluginConfig{"pk_live_0123", "u"});
    EXPECT_TRUE(comfy::is_configured(configured, "pk_live_0123456789"));
    // What follows the twelfth character is unknown to the stored prefix and cannot make a
    // difference.
    EXPECT_TRUE(comfy::is_configured(configured, "pk_live_0123 other tail"));
    EXPECT_FALSE(comfy::is_configured(configured, "pk_live_9999456789"));
    // Eleven characters: a key shorter than the stored prefix is no match, even though the prefix
    // begins with it.
    EXPECT_FALSE(comfy::is_configured(configured, "pk_live_012"));
    EXPECT_FALSE(comfy::is_configured(configured, std::nullopt));
    EXPECT_FALSE(comfy::is_configured(install_with(std::nullopt), "pk_live_0123456789"));
    // No plugin at all, as against the line before, where the plugin is there without a
    // configuration.
    EXPECT_FALSE(comfy::is_configured(Install{"/x", std::nullopt, AUTO}, "pk_live_0123456789"));
}

// A plugin needs __init__.py as a file and pelk as a folder. The steps add one part at a time, so
// each refusal has a single cause.
TEST(ComfyRoots, LooksLikePlugin) {
    TempHome home;
    const stdfs::path dir = home.path() / "p";
    stdfs::create_directories(dir);
    EXPECT_FALSE(comfy::looks_like_plugin(dir));
    write_bytes(dir / "__init__.py", "");
    EXPECT_FALSE(comfy::looks_like_plugin(dir));
    stdfs::create_directories(dir / "pelk");
    EXPECT_TRUE(comfy::looks_like_plugin(dir));
    stdfs::remove(dir / "__init__.py");
    // A folder of the right name does not do; the file had to be removed first to free the name.
    stdfs::create_directories(dir / "__init__.py");
    EXPECT_FALSE(comfy::looks_like_plugin(dir));
}

TEST_F(DiscoveryTest, AHugeInstallsFolderIsCutAtItsFirst16Entries) {
    const stdfs::path installs = home() / "ComfyUI-Installs";
    stdfs::create_directories(installs);
    // Files and hidden entries count towards the 16 like folders do. Every 100th entry is a
    // root, so a scan that went on past the 16 would find more. The roots share one linked
    // custom_nodes: removing thousands of folders afterwards takes seconds on some disks.
    const stdfs::path shared_nodes = home() / "custom_nodes";
    stdfs::create_directories(shared_nodes);
    for (int i = 0; i < 10000; ++i) {
        const std::string name = (i % 5 == 0 ? "." : "") + std::string("entry") + std::to_string(i);
        // Multiples of 100 are multiples of 5 too, so these 100 roots all have a dot in front. Any
        // that is found also shows that hidden entries are searched and not just counted.
        if (i % 100 == 0) {
            const stdfs::path root = installs / name / "ComfyUI";
            stdfs::create_directories(root);
            stdfs::create_directory_symlink(shared_nodes, root / "custom_nodes");
            write_bytes(root / "main.py", "");
        } else {
            write_bytes(installs / name, "");
        }
    }

    const auto start = std::chrono::steady_clock::now();
    const Found found = found_under(home());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(200));

    Found expected;
    // The system decides the order in which a folder is listed, so the expected entries are read
    // the same way rather than fixed in advance. The folder is not changed in between. With one
    // root in a hundred entries the first 16 may hold none; then nothing at all may be found.
    stdfs::directory_iterator entry(installs);
    for (int listed = 0; listed < 16; ++listed, ++entry) {
        // The directories made here are exactly the roots, so no further check is needed.
        if (entry->is_directory()) {
            expected.emplace_back("ComfyUI-Installs/" + entry->path().filename().string() + "/ComfyUI", AUTO);
        }
    }
    EXPECT_EQ(found, expected);
}

}  // namespace
