/*
 * Drives the account page inside the app's window and checks what its labels show and what its
 * buttons do to app state, stored files, log and toasts. Settings and key go to disk first, the
 * window opens signed in from them, and a test then either overwrites the session and balance
 * directly or clicks. Widgets reflect the state only after a render, so `render_now()` or
 * `settle()` comes before they are read. Balance requests finish in the background, so tests poll
 * for their effect or drain the pool.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/log_capture.h"
#include "support/canned_server.h"
#include "support/stand_in_service.h"
#include "ui/widgets.h"
#include "support/files.h"
#include "window_fixture.h"

using namespace ui_test;
using pelk_desktop::testing::StandInService;
using pelk_desktop::ui::Button;
using pelk_desktop::ui::ElidedLabel;
using pelk_desktop::ui::Paragraph;
using test_files::read_bytes;
using Target = pelk_desktop::log::Target;
namespace stdfs = std::filesystem;

using pelk_desktop::testing::closed_base_url;

namespace {

// ACCOUNT's `key_prefix` is the first 12 characters of this key, and `show_account` repeats it;
// change all three together.
const std::string SESSION_KEY = "pk_live_0123456789abcdef";
const std::string ACCOUNT = R"({"email": "xiaoman@example.com", "name": "林小满", "key_prefix": "pk_live_0123"})";

class AccountPageTest : public WindowTest {
protected:
    void TearDown() override {
        // Jobs finish first, so that what they hand back can still be handled by `settle()` while
        // the fixture is alive.
        app::background_pool().waitForDone();
        settle();
    }

    // Opens the window signed in through the stored key, on the account page, with the
    // service at `base_url`; the URLs the app opens are collected in `opened_`.
    void open_account(const std::string& base_url = "https://pelk.ai", const std::string& skipped = "null") {
        // Both files must exist before `open()`, which signs in from them. `skipped` is raw JSON,
        // so a version needs its own quotes, while the default is a bare null.
        put("settings.json", settings_json(ACCOUNT, skipped, base_url));
        put("credentials", SESSION_KEY);
        open();
        ASSERT_TRUE(app().session.has_value());
        // A test may open the window several times on one fixture; without this, the second round
        // would also count the first round's URL.
        opened_.clear();
        app().open_url = [this](const QUrl& url) {
            opened_.push_back(url);
            return true;
        };
        app().page = app::Page::Account;
        app().render_now();
        show();
    }

    // Needs `open_account` first, because it writes through the optional session. The account
    // takes e-mail before name, the reverse of the parameters here. A `nullopt` balance means none
    // is known yet, which is not the same as 0.
    void show_account(std::string name, std::string email, std::optional<std::int64_t> balance) {
        app().session->account = {std::move(email), std::move(name), "pk_live_0123"};
        app().balance = balance;
        app().render_now();
    }

    QString line(const QString& id) const {
        auto* label = in_view<ElidedLabel>(id);
        return label ? label->text() : QString("<none>");
    }

    // The balance as shown: the figure and its unit, or the placeholder alone.
    QStringList balance_texts() const {
        QWidget* value = in_view("account-balance");
        if (!value) return {};
        // The widget under this id has two shapes: a label itself when only the placeholder is
        // shown, otherwise a container of labels. So no balance gives {"—"} and 1280 gives
        // {"1280", "积分"}.
        if (auto* label = qobject_cast<QLabel*>(value)) return {label->text()};
        QStringList texts;
        for (auto* label : value->findChildren<QLabel*>()) texts << label->text();
        return texts;
    }

    QString monogram() const {
        QWidget* avatar = in_view("account-avatar");
        auto* label = avatar ? avatar->findChild<QLabel*>() : nullptr;
        return label ? label->text() : QString();
    }

    std::vector<QUrl> opened_;
};

TEST_F(AccountPageTest, IdentityAndBalanceFollowTheAccount) {
    open_account();
    struct Case {
        const char* label;
        std::string name;
        std::string email;
        std::optional<std::int64_t> balance;
        QString shown_name;
        QString shown_email;
        QString avatar;
        QStringList shown_balance;
    };
    const Case cases[] = {
        {"name and e-mail",
         "林小满",
         "xiaoman@example.com",
         1280,
         "林小满",
         "xiaoman@example.com",
         "林",
         {"1280", "积分"}},
        {"no name", "", "bob@example.com", 1280, "bob@example.com", "bob@example.com", "B", {"1280", "积分"}},
        {"blank name", " \t", "bob@example.com", 1280, "bob@example.com", "bob@example.com", "B", {"1280", "积分"}},
        {"no e-mail", "林小满", "", 1280, "林小满", "—", "林", {"1280", "积分"}},
        {"e-mail with spaces",
         "",
         "  mia@example.com ",
         1280,
         "mia@example.com",
         "  mia@example.com ",
         "M",
         {"1280", "积分"}},
        {"neither", "", "", 1280, "已登录", "—", "P", {"1280", "积分"}},
        {"negative balance",
         "林小满",
         "xiaoman@example.com",
         -35,
         "林小满",
         "xiaoman@example.com",
         "林",
         {"-35", "积分"}},
        {"zero balance", "林小满", "xiaoman@example.com", 0, "林小满", "xiaoman@example.com", "林", {"0", "积分"}},
        {"no balance yet", "林小满", "xiaoman@example.com", std::nullopt, "林小满", "xiaoman@example.com", "林", {"—"}},
    };
    // All rows share one window, so a text left over from the row before would fail the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        show_account(c.name, c.email, c.balance);
        EXPECT_EQ(line("account-name"), c.shown_name);
        EXPECT_EQ(line("account-email"), c.shown_email);
        EXPECT_EQ(monogram(), c.avatar);
        EXPECT_EQ(balance_texts(), c.shown_balance);
    }
    // The last row left the balance unknown, so this also shows that the buttons stay enabled
    // without one.
    for (const QString id : {"sign-out", "refresh-balance", "buy"}) {
        SCOPED_TRACE(id.toStdString());
        ASSERT_NE(in_view<Button>(id), nullptr);
        EXPECT_EQ(in_view<Button>(id)->property("kind").toString(), "ghost");
        EXPECT_EQ(in_view<Button>(id)->property("sizing").toString(), "small");
        EXPECT_TRUE(in_view<Button>(id)->isEnabled());
    }
}

TEST_F(AccountPageTest, LongNamesAreCutAndKeepSignOutInTheCard) {
    open_account();
    const std::string long_text = std::string(60, 'W') + " 一个非常非常长的显示名字";
    show_account(long_text, long_text + "@example.com", 1280);
    settle();
    auto* sign_out = in_view<Button>("sign-out");
    auto* name = in_view<ElidedLabel>("account-name");
    ASSERT_NE(sign_out, nullptr);
    ASSERT_NE(name, nullptr);
    QWidget* page = in_view("account-page");
    // The card keeps 38 px to the page's right edge and 20 px of its own padding.
    const int card_inner_right = page->width() - 38 - 20;
    // The button is nested inside the page, so its right edge is mapped to page coordinates first.
    // On a page 1000 px wide the limit would be 942.
    EXPECT_LE(sign_out->mapTo(page, QPoint(sign_out->width(), 0)).x(), card_inner_right);
    // Staying inside the card is not enough: the button must not have been squeezed below its
    // natural width either.
    EXPECT_GE(sign_out->width(), sign_out->sizeHint().width());
    EXPECT_LT(name->mapTo(page, QPoint(name->width(), 0)).x(), sign_out->mapTo(page, QPoint(0, 0)).x());
    // Cutting affects only what is painted; `text()` still returns the whole name.
    EXPECT_EQ(name->text(), QString::fromStdString(long_text));
}

TEST_F(AccountPageTest, BuyOpensThePricingPage) {
    struct Case {
        std::string base_url;
        QString opened;
    };
    // Every trailing slash is dropped before the path is added, while a path already in the base
    // stays: "/staging//" becomes "/staging/pricing".
    const Case cases[] = {
        {"https://pelk.ai", "https://pelk.ai/pricing"},
        {"https://pelk.ai/", "https://pelk.ai/pricing"},
        {"https://pelk.ai///", "https://pelk.ai/pricing"},
        {"http://127.0.0.1:8080/staging//", "http://127.0.0.1:8080/staging/pricing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_url);
        open_account(c.base_url);
        click("buy");
        settle();
        ASSERT_EQ(opened_.size(), 1u);
        EXPECT_EQ(opened_[0].toString(), c.opened);
    }
}

// A press of 刷新 is answered: the button shows the request under way, a success says the
// new balance, a failure says why and marks the balance kept as an older one. A refresh the
// app starts by itself stays quiet.
TEST_F(AccountPageTest, RefreshIsAnsweredAndAFailureMarksTheBalanceOld) {
    // The service answers this key with 4321, unlike the 1280 shown at first, so the new figure
    // can only have come from the request.
    StandInService service({"--key", SESSION_KEY + "=4321"});
    open_account(service.base_url());
    show_account("林小满", "xiaoman@example.com", 1280);
    ASSERT_EQ(balance_texts(), (QStringList{"1280", "积分"}));

    const LogCapture captured;
    click("refresh-balance");
    settle();
    EXPECT_TRUE(in_view<Button>("refresh-balance")->loading());
    // Waiting this way keeps the event loop running, which lets the answer reach the app; the
    // limit is 10 seconds.
    ASSERT_TRUE(QTest::qWaitFor([this] { return app().balance == 4321; }, 10000));
    settle();
    EXPECT_FALSE(in_view<Button>("refresh-balance")->loading());
    EXPECT_EQ(balance_texts(), (QStringList{"4321", "积分"}));
    EXPECT_EQ(in_view<QLabel>("rail-balance")->text(), "4321 积分");
    EXPECT_EQ(toasts(), (std::vector<QStringList>{{"success", "余额已更新：4321 积分"}}));
    EXPECT_EQ(captured.messages(Target::App, spdlog::level::info), (std::vector<std::string>{"刷新余额: 4321 积分"}));

    app().settings.base_url = closed_base_url();
    click("refresh-balance");
    // The balance stays 4321 on failure, so the stale marker is the change to wait for.
    ASSERT_TRUE(QTest::qWaitFor([this] { return in_view("account-balance-stale") != nullptr; }, 10000));
    EXPECT_EQ(app().balance, 4321);
    EXPECT_EQ(balance_texts(), (QStringList{"4321", "积分"}));
    EXPECT_EQ(in_view<QLabel>("account-balance-stale")->text(), "没能刷新，这是上次查到的余额");
    EXPECT_EQ(in_view<QLabel>("rail-balance")->text(), "4321 积分（未刷新）");
    // The success toast is still listed, which puts the error at index 1.
    const std::vector<QStringList> shown = toasts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1][0], "error");
    EXPECT_TRUE(shown[1][1].startsWith("余额没有刷新：连不上")) << shown[1][1].toStdString();
    const auto warnings = captured.messages(Target::App, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("余额查询失败: ")) << warnings[0];

    // The app's own refresh fails without a word; one that succeeds makes the balance current.
    app().refresh_balance();
    // The marker is already showing and a quiet failure changes nothing visible, so there is
    // nothing to poll for. Draining the pool makes sure the request has ended before the toasts
    // are counted.
    app::background_pool().waitForDone();
    settle();
    EXPECT_EQ(toasts().size(), 2u);
    app().settings.base_url = service.base_url();
    app().refresh_balance();
    // The service returns the same 4321, so success shows only in the marker going away.
    ASSERT_TRUE(QTest::qWaitFor([this] { return in_view("account-balance-stale") == nullptr; }, 10000));
    EXPECT_EQ(in_view<QLabel>("rail-balance")->text(), "4321 积分");
    EXPECT_EQ(toasts().size(), 2u);
}

TEST_F(AccountPageTest, SignOutForgetsTheAccountButNotThePlugins) {
    const stdfs::path config = home_.path() / "ComfyUI/custom_nodes/comfyui-pelk/config.json";
    stdfs::create_directories(config.parent_path());
    const std::string plugin_config = nlohmann::json{{"api_key", SESSION_KEY}, {"base_url", "https://pelk.ai"}}.dump();
    std::ofstream(config, std::ios::binary) << plugin_config;
    // A skipped version other than null lets the end of the test show that signing out clears the
    // account and keeps other settings.
    open_account("https://pelk.ai/", "\"0.2.0\"");
    app().balance = 1280;
    app().render_now();
    ASSERT_NE(in_view("account-page"), nullptr);
    // What a killed write of the key left behind holds the key too.
    const stdfs::path half_written = home_.data_dir() / ".credentials.77.0123456789abcdef.tmp";
    // Written once the window is open, so its removal is due to the sign-out and not to start-up.
    std::ofstream(half_written, std::ios::binary) << SESSION_KEY;

    click("sign-out");
    settle();
    EXPECT_NE(in_view("login-page"), nullptr);
    EXPECT_EQ(in_view("rail"), nullptr);
    EXPECT_EQ(in_view("account-page"), nullptr);
    EXPECT_FALSE(app().session.has_value());
    EXPECT_FALSE(app().balance.has_value());
    EXPECT_EQ(app().page, app::Page::Comfy);
    EXPECT_EQ(toasts(), (std::vector<QStringList>{{"info", "已装好的 ComfyUI 插件不受影响", "已退出登录"}}));

    EXPECT_FALSE(stdfs::exists(home_.data_dir() / "credentials"));
    EXPECT_FALSE(stdfs::exists(half_written));
    // With exceptions off, malformed or empty content yields a discarded value, which fails the
    // `is_object()` check instead of throwing.
    const nlohmann::json saved = nlohmann::json::parse(read_bytes(home_.data_dir() / "settings.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    // `saved` is const, and `[]` on a const object requires the key to exist, so this check has to
    // come first.
    ASSERT_TRUE(saved.contains("account"));
    EXPECT_TRUE(saved["account"].is_null());
    EXPECT_EQ(saved["skipped_version"], "0.2.0");
    // Comparing bytes also catches a rewrite that keeps the same values but changes the
    // formatting.
    EXPECT_EQ(read_bytes(config), plugin_config);
}

}  // namespace
