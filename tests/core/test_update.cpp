/*
 * These tests follow an update check from text to decision: version strings are parsed and
 * ordered, a JSON manifest is decoded, its version is weighed against the running one, and a link
 * is picked for the system. Two helpers turn literals into values for the other tests, and a
 * literal they cannot read is recorded as a failure. Nothing is downloaded; manifests are built in
 * place or decoded from literals, and warnings are read back through a log capture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/platform.h"
#include "core/update.h"
#include "log_capture.h"

namespace json = pelk_desktop::json;
namespace platform = pelk_desktop::platform;
namespace update = pelk_desktop::update;
using pelk_desktop::log::Target;
using update::Downloads;
using update::Manifest;
using update::Version;

namespace {

// The check is non-fatal because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a bad literal the test goes on with a default Version, so later mismatches may only
// be a consequence of the first failure.
Version parsed(const char* text) {
    auto version = update::parse_semver(text);
    EXPECT_TRUE(version.has_value()) << text;
    return version.value_or(Version{});
}

Manifest decoded(const char* text) {
    auto value = json::parse_strict(text);
    EXPECT_TRUE(value.has_value()) << text;
    auto manifest = Manifest::from_json(value.value_or(json::Value()));
    // The streamed operands are evaluated only when the check fails, so error() is not called on a
    // result that holds a manifest.
    EXPECT_TRUE(manifest.has_value()) << text << ": " << manifest.error().message();
    return manifest.value_or(Manifest{});
}

// Identifiers stay strings, split at the dots, so "001" keeps its zeros and a 23-digit number does
// not overflow. In "1.0.0-beta-1+exp.sha.5114f85" the first hyphen opens the pre-release part and
// the plus opens the build part, giving {"beta-1"} and {"exp", "sha", "5114f85"}.
TEST(SemverParse, AcceptsStrictVersions) {
    struct Case {
        const char* text;
        Version expected;
    };
    const Case cases[] = {
        {"0.0.0", {0, 0, 0, {}, {}}},
        {"10.20.30", {10, 20, 30, {}, {}}},
        {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, {}, {}}},
        {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
        {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
        // Hyphens belong to identifiers, and a leading zero is fine when the identifier is not all digits.
        {"1.0.0-x-y-z.--.0A", {1, 0, 0, {"x-y-z", "--", "0A"}, {}}},
        // A numeric pre-release identifier has no upper bound.
        {"1.0.0-99999999999999999999999", {1, 0, 0, {"99999999999999999999999"}, {}}},
        {"1.0.0+001.exp-2", {1, 0, 0, {}, {"001", "exp-2"}}},
        {"1.0.0-beta-1+exp.sha.5114f85", {1, 0, 0, {"beta-1"}, {"exp", "sha", "5114f85"}}},
        {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, {}, {"21AF26D3----117B344092BD"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::parse_semver(c.text), c.expected) << c.text;
    }
}

// 18446744073709551616 is one more than 64 bits can hold and must be refused, not wrapped to 0. A
// leading zero is refused in "-01", though the accepted table allows it in "0A" and in build
// metadata. A leading "v" is refused too, so the tolerance for it that newer() shows is not part
// of parsing.
TEST(SemverParse, RejectsAnythingElse) {
    const char* cases[] = {
        "",
        "1",
        "1.0",
        "1.0.0.0",
        "1..0",
        "a.b.c",
        "01.0.0",
        "1.01.0",
        "1.0.00",
        "-1.0.0",
        "+1.0.0",
        "18446744073709551616.0.0",
        "1.99999999999999999999.0",
        "1.0.0-",
        "1.0.0+",
        "1.0.0-+build",
        "1.0.0-alpha..1",
        "1.0.0-alpha.",
        "1.0.0-.alpha",
        "1.0.0+build..1",
        "1.0.0-01",
        "1.0.0-alpha.00",
        "1.0.0-alpha_beta",
        "1.0.0-é",
        "1.0.0+build+2",
        " 1.0.0",
        "1.0.0 ",
        "1. 0.0",
        "1.0.0-alpha 1",
        "v1.0.0",
        "V1.0.0",
    };
    for (const char* text : cases) {
        // The quotes make leading and trailing spaces visible in a failure message.
        EXPECT_EQ(update::parse_semver(text), std::nullopt) << "\"" << text << "\"";
    }
}

// The list must be strictly ascending, since positions serve as the expected results; a new entry
// has to go at its exact rank. Semantic Versioning ignores build metadata for precedence, but here
// it breaks ties, so 1.0.0 comes before 1.0.0+1. All-digit build identifiers compare by value,
// which puts +009 between +2 and +10.
TEST(SemverCompare, OrdersByPrecedenceThenBuildMetadata) {
    const char* ascending[] = {
        "0.1.0",
        "0.2.0",
        "0.10.0",
        "1.0.0-2",
        "1.0.0-10",
        // Numeric identifiers beyond 64 bits still compare by value.
        "1.0.0-99999999999999999999",
        "1.0.0-100000000000000000000",
        // Alphanumeric identifiers rank above numeric ones and compare by their bytes.
        "1.0.0--",
        "1.0.0-Z",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0-rc.1+build",
        "1.0.0",
        "1.0.0+1",
        "1.0.0+2",
        "1.0.0+009",
        "1.0.0+10",
        "1.0.0+10.a",
        "1.0.0+a",
        "1.0.0+b",
        "1.0.1-alpha",
        "1.1.0",
        "2.0.0",
        "10.0.0",
        "18446744073709551615.0.0",
    };
    const auto count = std::size(ascending);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < count; ++j) {
            // Every pair is compared in both directions. For 0.1.0 at 0 and 0.10.0 at 2, 0 <=> 2
            // is less, and i == j requires a version to equal a second parse of itself.
            const auto expected = i <=> j;
            EXPECT_EQ(update::compare(parsed(ascending[i]), parsed(ascending[j])), expected)
                << ascending[i] << " vs " << ascending[j];
        }
    }
}

// Build identifiers may have leading zeros, so 1 and 01 have the same value but are different
// text. The test fixes only that they differ and that swapping them reverses the result, not which
// comes first.
TEST(SemverCompare, DifferentSpellingsOfOneBuildNumberAreNotEqual) {
    const Version plain = parsed("1.0.0+1");
    const Version padded = parsed("1.0.0+01");
    const auto order = update::compare(plain, padded);
    EXPECT_NE(order, std::strong_ordering::equal);
    // Comparing 0 with an ordering reverses it: less becomes greater.
    EXPECT_EQ(update::compare(padded, plain), 0 <=> order);
}

TEST(UpdateNewer, OffersOnlyAComparableHigherVersion) {
    // A running version of its own, so the table holds whatever the build's version is.
    const std::string running = "0.1.0";
    struct Case {
        const char* version;
        bool offered;
        // The exact warnings expected, so an empty list means that none may be logged.
        std::vector<std::string> warnings;
    };
    // 0.1.0-beta.1 ranks below the running release, while 0.1.0+build5 ranks above it through its
    // build metadata alone. Lower-case v prefixes are tolerated, even doubled, but "vv" leaves no
    // version behind them. The warning quotes the version as received, prefix and spaces included.
    const Case cases[] = {
        {"0.1.0", false, {}},
        {"0.0.9", false, {}},
        {"0.2.0", true, {}},
        {"0.10.0", true, {}},
        {"v0.2.0", true, {}},
        {"vv0.2.0", true, {}},
        {"0.1.0-beta.1", false, {}},
        {"0.1.1-alpha", true, {}},
        {"0.1.0+build5", true, {}},
        {"1.0", false, {"版本号无法比较: remote=1.0 current=0.1.0"}},
        {"V0.2.0", false, {"版本号无法比较: remote=V0.2.0 current=0.1.0"}},
        {" 0.2.0", false, {"版本号无法比较: remote= 0.2.0 current=0.1.0"}},
        {"v 0.2.0", false, {"版本号无法比较: remote=v 0.2.0 current=0.1.0"}},
        {"vv", false, {"版本号无法比较: remote=vv current=0.1.0"}},
        {"", false, {"版本号无法比较: remote= current=0.1.0"}},
    };
    for (const auto& c : cases) {
        const Manifest manifest{c.version, "notes", "2024-05-01", Downloads{"https://x/app.dmg", std::nullopt},
                                "https://x/page"};
        // Created anew for each row and before the call, so a row is checked against its own
        // messages.
        LogCapture capture;
        const auto offer = update::newer(manifest, running);
        if (c.offered) {
            // Handed back as received, leading "v" included.
            EXPECT_EQ(offer, manifest) << c.version;
        } else {
            EXPECT_EQ(offer, std::nullopt) << c.version;
        }
        EXPECT_EQ(capture.messages(Target::Update, spdlog::level::warn), c.warnings) << c.version;
    }
}

// Missing notes become an empty string, whereas the other three fields become nullopt.
TEST(ManifestFromJson, OnlyVersionLeavesTheRestEmpty) {
    EXPECT_EQ(decoded(R"({"version": "0.2.0"})"), (Manifest{"0.2.0", "", std::nullopt, std::nullopt, std::nullopt}));
}

// Unknown keys are skipped at both levels whatever their type: the number under "freebsd" would be
// an error under "linux".
TEST(ManifestFromJson, ReadsEveryFieldAndIgnoresUnknownKeys) {
    const Manifest expected{"v0.2.0", "修复若干问题", "2024-05-01",
                            Downloads{"https://x/app.dmg", "https://x/app.exe", "https://x/app.deb"}, "https://x/page"};
    EXPECT_EQ(decoded(R"({
        "version": "v0.2.0",
        "notes": "修复若干问题",
        "published_at": "2024-05-01",
        "downloads": {"macos": "https://x/app.dmg", "windows": "https://x/app.exe", "linux": "https://x/app.deb",
                      "freebsd": 3},
        "page": "https://x/page",
        "channel": {"name": "stable"}
    })"),
              expected);
}

TEST(ManifestFromJson, NullMeansAbsentWhereAllowed) {
    EXPECT_EQ(decoded(R"({"version": "1.0.0", "published_at": null, "downloads": null, "page": null})"),
              (Manifest{"1.0.0", "", std::nullopt, std::nullopt, std::nullopt}));
    // An object whose links are all null still gives a Downloads, with nothing in it, which is not
    // equal to having no downloads.
    EXPECT_EQ(decoded(R"({"version": "1.0.0", "downloads": {"macos": null, "windows": null, "linux": null}})"),
              (Manifest{"1.0.0", "", std::nullopt, Downloads{}, std::nullopt}));
}

// A null is refused for version and notes, which have no absent state. For a bad link the message
// has to name the inner key, such as "macos".
TEST(ManifestFromJson, RejectsAMissingVersionOrAWrongTypeNamingTheKey) {
    struct Case {
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {R"({})", "version"},
        {R"({"version": 1})", "version"},
        {R"({"version": null})", "version"},
        {R"({"version": "1.0.0", "notes": null})", "notes"},
        {R"({"version": "1.0.0", "notes": ["a"]})", "notes"},
        {R"({"version": "1.0.0", "published_at": 20240501})", "published_at"},
        {R"({"version": "1.0.0", "page": false})", "page"},
        {R"({"version": "1.0.0", "downloads": "https://x/app.dmg"})", "downloads"},
        {R"({"version": "1.0.0", "downloads": ["https://x/app.dmg"]})", "downloads"},
        {R"({"version": "1.0.0", "downloads": {"macos": 1}})", "macos"},
        {R"({"version": "1.0.0", "downloads": {"windows": {}}})", "windows"},
        {R"({"version": "1.0.0", "downloads": {"linux": true}})", "linux"},
    };
    for (const auto& c : cases) {
        auto value = json::parse_strict(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        auto manifest = Manifest::from_json(*value);
        // Fatal, because the next check reads error(), which is valid only when there is no
        // manifest.
        ASSERT_FALSE(manifest.has_value()) << c.text;
        // The key is searched for with its quotes, so the bare word elsewhere in the message does
        // not count.
        EXPECT_NE(manifest.error().message().find(std::string("\"") + c.key + "\""), std::string::npos)
            << c.text << ": " << manifest.error().message();
    }
}

// Each text is valid JSON, so the refusal has to come from from_json and not from the parser.
TEST(ManifestFromJson, RejectsANonObject) {
    for (const char* text : {"null", "[]", "\"0.2.0\"", "1"}) {
        auto value = json::parse_strict(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_FALSE(Manifest::from_json(*value).has_value()) << text;
    }
}

// An entry for the system settles the matter even when it is blank: "  \t" trims to nothing and
// gives no link, although a page is set. The page is used only when that entry, or the whole of
// downloads, is absent.
TEST(ManifestLink, TakesTheSystemsOwnLinkElseThePageTrimmed) {
    struct Case {
        const char* name;
        // The system is passed in, so both sets of rows run on any machine. As a reference, it
        // needs an object that outlives the table, which the platform constants do.
        const platform::Values& system;
        std::optional<Downloads> downloads;
        std::optional<std::string> page;
        std::optional<std::string> expected;
    };
    const Downloads every{"https://x/app.dmg", "https://x/app.exe", "https://x/app.deb"};
    const Case cases[] = {
        {"macos wins over page", platform::MACOS, Downloads{.macos = " https://x/app.dmg\n"}, "https://x/page",
         "https://x/app.dmg"},
        {"linux wins over page", platform::LINUX, Downloads{.linux = " https://x/app.deb\n"}, "https://x/page",
         "https://x/app.deb"},
        {"macOS takes its own of all", platform::MACOS, every, "https://x/page", "https://x/app.dmg"},
        {"Linux takes its own of all", platform::LINUX, every, "https://x/page", "https://x/app.deb"},
        {"blank macos does not fall back", platform::MACOS, Downloads{.macos = "  \t"}, "https://x/page", std::nullopt},
        {"blank linux does not fall back", platform::LINUX, Downloads{.linux = "  \t"}, "https://x/page", std::nullopt},
        {"no downloads", platform::MACOS, std::nullopt, "  https://x/page  ", "https://x/page"},
        {"downloads without macos", platform::MACOS,
         Downloads{.windows = "https://x/app.exe", .linux = "https://x/app.deb"}, "https://x/page", "https://x/page"},
        {"downloads without linux", platform::LINUX,
         Downloads{.macos = "https://x/app.dmg", .windows = "https://x/app.exe"}, "https://x/page", "https://x/page"},
        {"Unicode white space", platform::LINUX, Downloads{.linux = "\u3000https://x/app.deb\u00A0"}, std::nullopt,
         "https://x/app.deb"},
        {"blank page", platform::LINUX, std::nullopt, " ", std::nullopt},
        {"nothing", platform::MACOS, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Manifest manifest{"0.2.0", "", std::nullopt, c.downloads, c.page};
        EXPECT_EQ(manifest.link(c.system), c.expected) << c.name;
    }
}

}  // namespace
