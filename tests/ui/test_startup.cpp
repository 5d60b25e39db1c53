/*
 * Checks the state and the widgets the app starts with, given the files found in its data folder,
 * along with the help text and Qt's own translated words. Tests put their files first and open the
 * window afterwards, because the start is what reads them. They then compare the session and
 * settings with the page on show: the rail when there is a session, the sign-in page otherwise.
 */
#include <optional>
#include <string>

#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>

#include "ui/widgets.h"
#include "window_fixture.h"

using namespace ui_test;
using pelk_desktop::ui::ElidedLabel;

namespace {

// Pasted unquoted into the settings file by settings_json, so it has to be valid JSON by itself.
const std::string ACCOUNT = R"({"email": "xiaoman@example.com", "name": "林小满", "key_prefix": "pk_live_0123"})";

class StartupTest : public WindowTest {};

// --help names the folders of the system it runs on, not those of another.
TEST(HelpText, NamesEachSystemsOwnFolders) {
    namespace platform = pelk_desktop::platform;
    struct Case {
        const platform::Values& system;
        std::string files;
    };
    const Case cases[] = {
        {platform::LINUX,
         "文件：设置在 $XDG_CONFIG_HOME/pelk-desktop/（默认 ~/.config/pelk-desktop/），\n"
         "日志在 $XDG_STATE_HOME/pelk-desktop/（默认 ~/.local/state/pelk-desktop/）。\n"},
        {platform::MACOS,
         "文件：设置在 ~/Library/Application Support/pelk-desktop/，\n"
         "日志在 ~/Library/Logs/PELK Desktop/。\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.system.name));
        const std::string help = app::help_text(c.system);
        EXPECT_TRUE(help.starts_with("用法：pelk-desktop [选项]\n")) << help;
        // The two leading newlines require a blank line before the folder paragraph.
        EXPECT_NE(help.find("\n\n" + c.files), std::string::npos) << help;
    }
}

// What the stored files give at start: a session only with a usable stored key.
TEST_F(StartupTest, SessionComesFromTheStoredKeyOnly) {
    struct Case {
        const char* label;
        // In the two file fields nullopt leaves the file out, whereas an empty string still puts
        // one there. In expected_key nullopt stands for a start without a session.
        std::optional<std::string> settings_file;
        std::optional<std::string> credentials;
        std::optional<std::string> expected_key;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
        {"account without key", settings_json(ACCOUNT), std::nullopt, std::nullopt},
        {"blank credentials", settings_json(ACCOUNT), std::string(" \n\t \r\n"), std::nullopt},
        {"empty credentials", std::nullopt, std::string(), std::nullopt},
        {"key without settings", std::nullopt, std::string("pk_live_0123456789abcdef"), "pk_live_0123456789abcdef"},
        {"key with padding", settings_json("null"), std::string("  pk_live_abc\n"), "pk_live_abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets a fresh home so no file carries over from the row before. It is declared
        // ahead of the window, so the window is destroyed first.
        TempHome home;
        if (c.settings_file) home.put("settings.json", *c.settings_file);
        if (c.credentials) home.put("credentials", *c.credentials);

        app::Window window = app::open_window();
        settle();
        // Stops here on a mismatch, since the key below is read from the session without another
        // check. Surrounding whitespace does not count: "  pk_live_abc\n" gives the key
        // "pk_live_abc", and a file of blanks alone gives no session.
        ASSERT_EQ(window.app->session.has_value(), c.expected_key.has_value());
        if (c.expected_key) {
            EXPECT_EQ(window.app->session->api_key, *c.expected_key);
            EXPECT_NE(find(window.widget.get(), "rail"), nullptr);
            EXPECT_EQ(find(window.widget.get(), "login-page"), nullptr);
        } else {
            EXPECT_NE(find(window.widget.get(), "login-page"), nullptr);
            EXPECT_EQ(find(window.widget.get(), "rail"), nullptr);
        }
    }
}

TEST_F(StartupTest, SignedOutWindowShowsTheSignInPage) {
    open();
    show();
    QWidget* login = in_view("login-page");
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->isVisible());
    // Searches the whole window rather than just the current view, so a rail sitting elsewhere in
    // it would be found too.
    EXPECT_EQ(find(window(), "rail"), nullptr);
    EXPECT_EQ(find(window(), "rail-account"), nullptr);
}

TEST_F(StartupTest, KeyWithNullAccountGivesAnEmptyAccount) {
    put("settings.json", settings_json("null"));
    put("credentials", "pk_live_0123456789abcdef");
    open();
    show();

    ASSERT_TRUE(app().session.has_value());
    EXPECT_EQ(app().session->account, settings::Account{});
    // The session gets a default account to work with, but the null in the settings stays an
    // absent account and does not become an empty one.
    EXPECT_FALSE(app().settings.account.has_value());
    ASSERT_NE(in_view("rail"), nullptr);
    EXPECT_TRUE(in_view("rail")->isVisible());
    ASSERT_NE(in_view<QLabel>("rail-monogram"), nullptr);
    // With no name to take a letter from, the monogram falls back to "P" and the name label to a
    // general signed-in text.
    EXPECT_EQ(in_view<QLabel>("rail-monogram")->text(), "P");
    ASSERT_NE(in_view<ElidedLabel>("rail-name"), nullptr);
    EXPECT_EQ(in_view<ElidedLabel>("rail-name")->text(), "已登录");
    EXPECT_EQ(in_view("login-page"), nullptr);
}

TEST_F(StartupTest, KeyWithStoredAccountShowsThatAccount) {
    put("settings.json", settings_json(ACCOUNT));
    put("credentials", "pk_live_0123456789abcdef\n");
    open();

    ASSERT_TRUE(app().session.has_value());
    const settings::Account expected{"xiaoman@example.com", "林小满", "pk_live_0123"};
    EXPECT_EQ(app().session->account, expected);
    ASSERT_NE(in_view<ElidedLabel>("rail-name"), nullptr);
    EXPECT_EQ(in_view<ElidedLabel>("rail-name")->text(), "林小满");
    // The monogram is the first character of the name, here one Chinese character that takes
    // several bytes in UTF-8.
    EXPECT_EQ(in_view<QLabel>("rail-monogram")->text(), "林");
}

TEST_F(StartupTest, AccountWithoutKeyStaysInSettings) {
    put("settings.json", settings_json(ACCOUNT));
    open();

    // A stored account does not sign anyone in without a key, yet its details remain in the
    // settings.
    EXPECT_FALSE(app().session.has_value());
    ASSERT_TRUE(app().settings.account.has_value());
    EXPECT_EQ(app().settings.account->name, "林小满");
    EXPECT_EQ(app().settings.account->email, "xiaoman@example.com");
    EXPECT_EQ(app().settings.account->key_prefix, "pk_live_0123");
    EXPECT_NE(in_view("login-page"), nullptr);
}

TEST_F(StartupTest, WindowSizes) {
    open();
    EXPECT_EQ(window()->minimumSize(), QSize(880, 600));
    EXPECT_EQ(window()->size(), QSize(1000, 700));
    // The size is checked again after showing, because that is when layouts settle and could still
    // resize the window.
    show();
    EXPECT_EQ(window()->size(), QSize(1000, 700));
}

// Signed in, the content asks no more room than the smallest window has.
TEST_F(StartupTest, SignedInWindowShrinksToTheMinimum) {
    // The name is far wider than the rail, so a label that demanded its full text width would keep
    // the content from fitting 880 pixels.
    open_signed_in("一个非常非常长的显示名字，长到放不下整个导航栏的宽度 Very Long Display Name");
    show();
    EXPECT_EQ(window()->size(), QSize(1000, 700));
    window()->resize(880, 600);
    settle();
    EXPECT_EQ(window()->size(), QSize(880, 600));
}

}  // namespace

namespace {

// The toolkit's own buttons (the folder picker's) speak Chinese like the rest of the app,
// whatever the system's language, where Qt ships the words (Debian's qt6-translations-l10n).
TEST(ToolkitTranslationTest, TheToolkitsOwnWordsAreChineseWhateverTheSystemsLanguage) {
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Qt's translation files are an optional install, so their absence skips the test instead of
    // failing it.
    if (!QFile::exists(translations + QStringLiteral("/qtbase_zh_CN.qm"))) {
        GTEST_SKIP() << "no Qt translations in " << translations.toStdString();
    }
    for (const QLocale& system :
         {QLocale(QLocale::English, QLocale::UnitedStates), QLocale::c(), QLocale(QLocale::Chinese, QLocale::China)}) {
        SCOPED_TRACE(system.name().toStdString());
        // Set before the call, so that each round loads the translation under a different default
        // locale.
        QLocale::setDefault(system);
        app::translate_the_toolkit(*QCoreApplication::instance());
        // translate returns the source text "Cancel" when no installed translator knows it, so a
        // missing translation shows up here.
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    }
    // The default locale is shared by the whole process, so it is put back for the tests that
    // follow. A failed EXPECT does not leave the loop, so this line is still reached.
    QLocale::setDefault(QLocale::system());
}

}  // namespace
