/*
 * Checks the navigation rail by writing state straight into `app()`, rendering, and then looking
 * widgets up by object name. Tests that set state call `render_now()` (or `set_account()`, which
 * does so) before they look, because a lookup sees only what the last render built. Tests that
 * need positions or mouse input call `show()` first. After simulated input, `settle()` lets the
 * resulting render finish before the rail is examined again.
 */
#include <optional>
#include <string>

#include <QLabel>
#include <QPushButton>

#include "ui/widgets.h"
#include "window_fixture.h"

using namespace ui_test;
using pelk_desktop::ui::ElidedLabel;
using pelk_desktop::ui::Surface;
namespace update = pelk_desktop::update;
using app::Page;

namespace {

// Indexed by the integer value of `Page`, so this order must match both the enum and the rail from
// top to bottom. `Page::About` is 2, for example, and picks the last entry.
const QString ITEM_IDS[] = {QStringLiteral("ComfyUI 接入"), QStringLiteral("账号"), QStringLiteral("关于")};

class RailTest : public WindowTest {
protected:
    void SetUp() override { open_signed_in(); }

    // Needs a session to exist. The account takes the email first, the reverse of the parameters
    // here; both are strings, so a swap would still compile.
    void set_account(std::string name, std::string email) {
        app().session->account = {std::move(email), std::move(name), "pk_live_0123"};
        app().render_now();
    }

    Surface* item(const QString& id) const { return in_view<Surface>(id); }
};

TEST_F(RailTest, ItemsInOrder) {
    Surface* first = item(ITEM_IDS[0]);
    ASSERT_NE(first, nullptr);
    // Going through the parent's layout checks the count as well: a spacer or a fourth entry would
    // make it differ from 3.
    QLayout* nav = first->parentWidget()->layout();
    ASSERT_EQ(nav->count(), 3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(nav->itemAt(i)->widget(), nullptr);
        EXPECT_EQ(nav->itemAt(i)->widget()->objectName(), ITEM_IDS[i]);
    }
    // The y positions mean something only once the layout has run, which showing the window
    // ensures.
    show();
    EXPECT_LT(item(ITEM_IDS[0])->y(), item(ITEM_IDS[1])->y());
    EXPECT_LT(item(ITEM_IDS[1])->y(), item(ITEM_IDS[2])->y());
}

TEST_F(RailTest, ExactlyTheCurrentPageIsSelected) {
    for (const Page page : {Page::Comfy, Page::Account, Page::About}) {
        app().page = page;
        app().render_now();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(ITEM_IDS[i].toStdString());
            ASSERT_NE(item(ITEM_IDS[i]), nullptr);
            // With `Page::Account` current, only i == 1 may be true. A missing property reads as
            // false, so an unselected item need not set it.
            EXPECT_EQ(item(ITEM_IDS[i])->property("selected").toBool(), i == static_cast<int>(page));
        }
    }
}

TEST_F(RailTest, ClickingAnItemSelectsItsPage) {
    show();
    // Starts away from the initial page and returns to About, so each click is a real change and
    // the checks after the loop expect About.
    const Page order[] = {Page::About, Page::Account, Page::Comfy, Page::About};
    for (const Page page : order) {
        const QString& id = ITEM_IDS[static_cast<int>(page)];
        SCOPED_TRACE(id.toStdString());
        ASSERT_NE(item(id), nullptr);
        QTest::mouseClick(item(id), Qt::LeftButton);
        // The page changes during the click itself; the `selected` property follows with the
        // render, so it is checked after `settle()`.
        EXPECT_EQ(app().page, page);
        settle();
        ASSERT_NE(item(id), nullptr);
        EXPECT_TRUE(item(id)->property("selected").toBool());
    }
    // The page shown is the one selected.
    EXPECT_NE(in_view("about-page"), nullptr);
    EXPECT_EQ(in_view("comfy-page"), nullptr);
}

TEST_F(RailTest, ReleaseOutsideTheItemDoesNotSelect) {
    show();
    Surface* about = item(ITEM_IDS[2]);
    QTest::mousePress(about, Qt::LeftButton);
    // The point is in the item's own coordinates: 5 pixels past its right edge at half its height.
    QTest::mouseRelease(about, Qt::LeftButton, {}, QPoint(about->width() + 5, about->height() / 2));
    settle();
    EXPECT_EQ(app().page, Page::Comfy);
}

TEST_F(RailTest, AccountEntryOpensTheAccountPage) {
    show();
    ASSERT_NE(in_view<Surface>("rail-account"), nullptr);
    QTest::mouseClick(in_view<Surface>("rail-account"), Qt::LeftButton);
    settle();
    EXPECT_EQ(app().page, Page::Account);
    EXPECT_TRUE(item(ITEM_IDS[1])->property("selected").toBool());
    EXPECT_NE(in_view("account-page"), nullptr);
}

TEST_F(RailTest, UpdateMarkerShowsForAnOfferNotSkipped) {
    const update::Status::Available offer{{.version = "0.2.0", .notes = "修复"}};
    struct Case {
        const char* label;
        update::Status status;
        std::optional<std::string> skipped;
        bool shown;
    };
    // The skipped version must equal the offered one exactly to hide the marker: "0.2.0" does,
    // while "v0.2.0" and "0.2.0 " do not.
    const Case cases[] = {
        {"idle", {update::Status::Idle{}}, std::nullopt, false},
        {"checking", {update::Status::Checking{}}, std::nullopt, false},
        {"up to date", {update::Status::UpToDate{}}, std::nullopt, false},
        {"failed", {update::Status::Failed{}}, std::nullopt, false},
        {"idle, skipped set", {update::Status::Idle{}}, "0.1.9", false},
        {"available", {offer}, std::nullopt, true},
        {"available, this one skipped", {offer}, "0.2.0", false},
        {"available, an older one skipped", {offer}, "0.1.9", true},
        {"available, skipped with a prefix", {offer}, "v0.2.0", true},
        {"available, skipped with a space", {offer}, "0.2.0 ", true},
        {"available, skipped empty", {offer}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        app().update = c.status;
        app().settings.skipped_version = c.skipped;
        app().render_now();
        // Tests existence, not visibility, since this window is never shown.
        EXPECT_EQ(in_view("rail-update") != nullptr, c.shown);
    }
}

TEST_F(RailTest, UpdateMarkerOpensAbout) {
    app().update.state = update::Status::Available{{.version = "0.2.0"}};
    app().render_now();
    show();
    auto* marker = in_view<QPushButton>("rail-update");
    ASSERT_NE(marker, nullptr);
    EXPECT_TRUE(marker->isVisible());
    EXPECT_EQ(marker->property("kind").toString(), "ghost");
    QTest::mouseClick(marker, Qt::LeftButton);
    settle();
    EXPECT_EQ(app().page, Page::About);
    EXPECT_TRUE(item(ITEM_IDS[2])->property("selected").toBool());
}

TEST_F(RailTest, DisplayNameAndMonogram) {
    struct Case {
        std::string name;
        std::string email;
        QString shown;
        // Null means the monogram is not checked for that case.
        QString monogram;
    };
    // The trimmed name wins, then the trimmed email, then a fixed text. Upper-casing may lengthen
    // the monogram: "ß" gives "SS".
    const Case cases[] = {
        {"林小满", "xiaoman@example.com", "林小满", "林"},
        {"  林小满 ", "", "林小满", nullptr},
        {"  ", " a@b.c ", "a@b.c", nullptr},
        {"", "bob@example.com", "bob@example.com", "B"},
        {"", "", "已登录", "P"},
        {" \t", "  ", "已登录", nullptr},
        {"ßa", "", "ßa", "SS"},
        {"éx", "", "éx", "É"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name=\"" + c.name + "\" email=\"" + c.email + "\"");
        set_account(c.name, c.email);
        ASSERT_NE(in_view<ElidedLabel>("rail-name"), nullptr);
        EXPECT_EQ(in_view<ElidedLabel>("rail-name")->text(), c.shown);
        if (!c.monogram.isNull()) {
            ASSERT_NE(in_view<QLabel>("rail-monogram"), nullptr);
            EXPECT_EQ(in_view<QLabel>("rail-monogram")->text(), c.monogram);
        }
    }
}

TEST_F(RailTest, BalanceLine) {
    struct Case {
        std::optional<std::int64_t> balance;
        QString shown;
    };
    // An unknown balance differs from zero, and the last value does not fit in 32 bits, so
    // narrowing would show.
    const Case cases[] = {
        {std::nullopt, "—"}, {1280, "1280 积分"}, {-35, "-35 积分"}, {0, "0 积分"}, {12345678901LL, "12345678901 积分"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        app().balance = c.balance;
        app().render_now();
        ASSERT_NE(in_view<QLabel>("rail-balance"), nullptr);
        EXPECT_EQ(in_view<QLabel>("rail-balance")->text(), c.shown);
    }
}

TEST_F(RailTest, LongNameDoesNotWidenTheRail) {
    const std::string long_name(40, 'W');
    set_account(long_name + " 一个非常非常长的显示名字，长到放不下整个导航栏的宽度", "");
    show();
    QWidget* rail = in_view("rail");
    ASSERT_NE(rail, nullptr);
    EXPECT_EQ(rail->width(), 228);
    auto* name = in_view<ElidedLabel>("rail-name");
    ASSERT_NE(name, nullptr);
    // Maps the label's right edge into the rail's coordinates, where it may reach 228 at most.
    EXPECT_LE(name->mapTo(rail, QPoint(name->width(), 0)).x(), rail->width());
    // The page beside it keeps the rest of the window.
    ASSERT_NE(in_view("content"), nullptr);
    EXPECT_EQ(in_view("content")->width(), window()->width() - 228);
}

}  // namespace
