#include <gtest/gtest.h>

#include <string>

#include <QColor>
#include <QImage>

#include "core/assets.h"
#include "icon/app_icon.h"

namespace {

TEST(AppIcon, DocumentIsTheBrandMarkInWhite) {
    const std::string svg = pelk_desktop::assets::app_icon_svg();
    EXPECT_NE(svg.find(R"(d="M5 5L12 12M27 5L20 12M27 27L20 20M5 27L12 20")"), std::string::npos) << svg;
    EXPECT_NE(svg.find(R"(stroke="#fff")"), std::string::npos) << svg;
    EXPECT_NE(svg.find(R"(stroke-width="4")"), std::string::npos) << svg;
    EXPECT_NE(svg.find(R"(stroke-linecap="round")"), std::string::npos) << svg;
    EXPECT_EQ(svg.find(R"(stroke="#000")"), std::string::npos) << svg;
}

// Where the packages' sizes are drawn: the corners stay clear around the rounded tile, the
// open middle of the mark shows the blue tile, and the upper-left stroke is white.
TEST(AppIcon, RendersTheMarkOnTheTileAtEverySize) {
    for (const int side : {48, 128, 512}) {
        SCOPED_TRACE(side);
        const QImage image = pelk_desktop::icon::render(side);
        ASSERT_EQ(image.size(), QSize(side, side));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(side - 1, side - 1)), 0);

        const QColor middle = image.pixelColor(side / 2, side / 2);
        EXPECT_EQ(middle.alpha(), 255);
        EXPECT_GT(middle.blue(), middle.red() + 80);

        // The first stroke's midpoint, (8.5, 8.5) of the mark's 32 units, on the tile.
        const int on_stroke = static_cast<int>((58.56 + 8.5 * 4.34) / 256 * side);
        const QColor stroke = image.pixelColor(on_stroke, on_stroke);
        EXPECT_GT(stroke.red(), 230);
        EXPECT_GT(stroke.green(), 230);
        EXPECT_GT(stroke.blue(), 230);
    }
}

}  // namespace
