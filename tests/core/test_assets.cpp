/*
 * Checks the SVG documents that Assets serves: which paths exist and in what order, that a lookup
 * takes the exact path alone, which drawing attributes the icons share, and which path belongs to
 * each tested AppIcon. ALL_PATHS is the expected listing, so adding, removing or renaming an asset
 * means changing it here too, at the right position.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/assets.h"

namespace assets = pelk_desktop::assets;
using assets::AppIcon;
using assets::Assets;

namespace {

// Sorted by the name without its suffix: `loader` stands before `loader-circle`, although
// comparing the full paths byte by byte would put `-` before `.`. The listing test compares index
// by index, so a new entry must go to its place.
constexpr std::string_view ALL_PATHS[] = {
    "brand-p.svg",
    "icons/book-open.svg",
    "icons/check.svg",
    "icons/chevron-down.svg",
    "icons/chevron-left.svg",
    "icons/chevron-right.svg",
    "icons/chevron-up.svg",
    "icons/chevrons-up-down.svg",
    "icons/circle-check.svg",
    "icons/circle-user.svg",
    "icons/circle-x.svg",
    "icons/close.svg",
    "icons/copy.svg",
    "icons/download.svg",
    "icons/ellipsis.svg",
    "icons/external-link.svg",
    "icons/folder-open.svg",
    "icons/github.svg",
    "icons/globe.svg",
    "icons/info.svg",
    "icons/key.svg",
    "icons/loader.svg",
    "icons/loader-circle.svg",
    "icons/log-out.svg",
    "icons/minus.svg",
    "icons/monitor.svg",
    "icons/plug.svg",
    "icons/plus.svg",
    "icons/refresh.svg",
    "icons/search.svg",
    "icons/settings.svg",
    "icons/shield-check.svg",
    "icons/sparkles.svg",
    "icons/triangle-alert.svg",
    "icons/user.svg",
    "icons/window-close.svg",
    "icons/window-maximize.svg",
    "icons/window-minimize.svg",
    "icons/window-restore.svg",
};

// A plain substring search: an attribute written with other quotes or spacing would not be found.
bool has(std::string_view document, std::string_view part) { return document.find(part) != std::string_view::npos; }

TEST(Assets, LoadFindsTheExactPath) {
    auto document = Assets::load("icons/plug.svg");
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->substr(0, 4), "<svg");

    auto brand = Assets::load("brand-p.svg");
    ASSERT_TRUE(brand.has_value());
    // Catches a lookup that answers different paths with the same document.
    EXPECT_NE(*brand, *document);
}

TEST(Assets, LoadRejectsEveryNearMiss) {
    // Letter case, extra slashes, a leading `./` or a trailing space must not be normalised into a
    // hit. The last entry gives its length as 15, the 14 characters of the real path plus the NUL;
    // without the length, the view would stop before the NUL and equal the real path.
    const std::string_view misses[] = {
        "icons/Plug.svg",
        "/icons/plug.svg",
        "icons/plug",
        "./icons/plug.svg",
        "icons/plug.svg ",
        "icons//plug.svg",
        "plug.svg",
        "icons/",
        "",
        "icons/arrow-left.svg",
        "icons/plug.svgx",
        "assets/icons/plug.svg",
        std::string_view("icons/plug.svg\0", 15),
    };
    for (auto path : misses) {
        EXPECT_EQ(Assets::load(path), std::nullopt) << path;
    }
}

TEST(Assets, ListIsEveryPathInOrderWhateverThePrefix) {
    // The prefix does not filter: even `zzz`, with which no path begins, gives the full list.
    for (std::string_view prefix : {"icons/", "zzz", ""}) {
        const auto& paths = Assets::list(prefix);
        // Stops the test on a different size, since the loop below uses the same index for
        // ALL_PATHS.
        ASSERT_EQ(paths.size(), std::size(ALL_PATHS));
        for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], ALL_PATHS[i]) << i;
    }
}

TEST(Assets, EveryListedPathLoads) {
    for (auto path : Assets::list("")) {
        auto document = Assets::load(path);
        ASSERT_TRUE(document.has_value()) << path;
        EXPECT_TRUE(has(*document, "<svg")) << path;
        EXPECT_TRUE(has(*document, "</svg>")) << path;
    }
}

TEST(Assets, IconsShareOneStrokeStyle) {
    for (auto path : Assets::list("icons/")) {
        // The list ignores its prefix, so the brand mark, which has a canvas of its own, is
        // skipped here.
        if (!path.starts_with("icons/")) continue;
        const std::string_view document = *Assets::load(path);
        EXPECT_TRUE(has(document, R"(viewBox="0 0 24 24")")) << path;
        EXPECT_TRUE(has(document, R"(stroke-width="1.75")")) << path;
        EXPECT_TRUE(has(document, R"(stroke-linecap="round")")) << path;
        EXPECT_TRUE(has(document, R"(stroke-linejoin="round")")) << path;
    }
}

TEST(Assets, BrandMarkHasItsOwnCanvas) { EXPECT_TRUE(has(*Assets::load("brand-p.svg"), R"(viewBox="0 0 32 32")")); }

TEST(Assets, AppIconPaths) {
    const std::pair<AppIcon, std::string_view> cases[] = {
        {AppIcon::Plug, "icons/plug.svg"},
        {AppIcon::CircleUser, "icons/circle-user.svg"},
        {AppIcon::Info, "icons/info.svg"},
        {AppIcon::Refresh, "icons/refresh.svg"},
        {AppIcon::FolderOpen, "icons/folder-open.svg"},
        {AppIcon::Download, "icons/download.svg"},
        {AppIcon::ExternalLink, "icons/external-link.svg"},
        {AppIcon::LogOut, "icons/log-out.svg"},
        {AppIcon::CircleCheck, "icons/circle-check.svg"},
        {AppIcon::TriangleAlert, "icons/triangle-alert.svg"},
        {AppIcon::Globe, "icons/globe.svg"},
        {AppIcon::ShieldCheck, "icons/shield-check.svg"},
    };
    // Loading the path as well catches an icon whose path agrees with this table but has no
    // document behind it.
    for (const auto& [icon, expected] : cases) {
        EXPECT_EQ(assets::path(icon), expected);
        EXPECT_TRUE(Assets::load(assets::path(icon)).has_value()) << expected;
    }
}

}  // namespace
