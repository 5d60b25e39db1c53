/*
 * Drives the ComfyUI page through a real application window: it prepares a home folder, opens the
 * page, then clicks, scans and compares what is shown, what is on disk and which toasts appeared.
 * State reaches the page in two ways. Tests about appearance put hand-made installations into
 * app().installs and render, while tests about behaviour create folders and let a scan find them.
 * Work such as scans and installs runs in the background, so results are read after finish_work(),
 * and the loading state is read before it. Cards and buttons are found by ids that end in the
 * installation's path.
 */
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "core/comfy.h"
#include "support/canned_server.h"
#include "support/stand_in_service.h"
#include "app/pages/pages.h"
#include "ui/widgets.h"
#include "support/files.h"
#include "support/hostile_files.h"
#include "support/system_texts.h"
#include "window_fixture.h"

using namespace ui_test;
using pelk_desktop::testing::StandInService;
using pelk_desktop::ui::Button;
using pelk_desktop::ui::ElidedLabel;
using pelk_desktop::ui::Paragraph;
using pelk_desktop::ui::Spinner;
using test_files::make_comfy_root;
using test_files::read_bytes;
using test_files::write_bytes;
namespace comfy = pelk_desktop::comfy;
namespace stdfs = std::filesystem;

using pelk_desktop::testing::closed_base_url;

namespace {

const std::string SESSION_KEY = "pk_live_0123456789abcdef";
// The key_prefix is the first 12 characters of SESSION_KEY. The page recognises a plugin's
// configuration as this account's by that prefix, so the two constants must change together.
const std::string ACCOUNT = R"({"email": "xiaoman@example.com", "name": "林小满", "key_prefix": "pk_live_0123"})";
const QString LINK_NOTE = QStringLiteral("这里的插件是一个软链，更新请到它指向的源目录");
const QString RESTART_NOTE = QStringLiteral("改过配置后，ComfyUI 需要重启一次才会读到");
const QString DEV_COPY_NOTE = QStringLiteral("这是开发副本（有 .git），由你手动管理：这里不会升级或删除它");
const QString SCANNING = QStringLiteral("正在找本机的 ComfyUI");

std::string current_version() { return comfy::bundled_version().value_or(""); }

// Bytes that are not valid UTF-8 become U+FFFD here, as they do in the ids on the page, so lookups
// still match for such paths.
QString id_text(const stdfs::path& root) { return QString::fromStdString(root.string()); }

// Plugin files as an installed plugin folder holds them, with a config.json when a key is given.
void write_plugin_files(const stdfs::path& dir, const std::string& version, const std::optional<std::string>& key) {
    // Creating the inner folder creates dir as well, so the writes below have a place to go.
    stdfs::create_directories(dir / "pelk");
    write_bytes(dir / "__init__.py", "");
    // The version a scan reports for these files comes from this line, so passing "0.0.1" gives an
    // outdated plugin and current_version() an up-to-date one.
    write_bytes(dir / "pyproject.toml", "[project]\nname = \"comfyui-pelk\"\nversion = \"" + version + "\"\n");
    if (key)
        write_bytes(dir / "config.json", nlohmann::json{{"api_key", *key}, {"base_url", "https://pelk.ai"}}.dump());
}

stdfs::path plugin_dir(const stdfs::path& root) { return root / "custom_nodes" / "comfyui-pelk"; }

// With exceptions switched off, text that does not parse gives a discarded value, for which
// is_object() is false, instead of throwing.
nlohmann::json read_json(const stdfs::path& file) { return nlohmann::json::parse(read_bytes(file), nullptr, false); }

// Adds to the window fixture the ways to put the page into a state, to wait for its work, and to
// read its cards by installation path. Several lookups return an empty value when the widget is
// absent, so a test can check for absence without crashing.
class ComfyPageTest : public WindowTest {
protected:
    void TearDown() override {
        // Scans still running would otherwise touch the home folder after it is gone.
        app::background_pool().waitForDone();
        settle();
    }

    // Opens the window on the ComfyUI page, signed in through the stored key or signed out.
    void open_page(bool signed_in, const std::string& base_url = "https://pelk.ai") {
        // Several tests call this again for each row, so both the settings and the credentials are
        // written anew. Signed out, a key left from the previous row is removed, or the window
        // would open signed in.
        put("settings.json", settings_json(signed_in ? ACCOUNT : "null", "null", base_url));
        if (signed_in)
            put("credentials", SESSION_KEY);
        else
            stdfs::remove(home_.data_dir() / "credentials");
        open();
        ASSERT_EQ(app().session.has_value(), signed_in);
        // Replaces the folder panel with an immediate answer. The lambda reads picked_ when it is
        // called, so a test sets picked_ just before the click.
        app().pick_folder = [this](std::function<void(std::optional<stdfs::path>)> answer) { answer(picked_); };
        show();
    }

    // Shows exactly these installations, as a finished scan would have left them.
    void show_installs(std::vector<comfy::Install> installs) {
        // Nothing is scanned and the folders need not exist; the page draws what this list says.
        app().installs = std::move(installs);
        app().render_now();
    }

    // Pumps the UI thread until no install, test or scan is running, then lets the last
    // re-render run.
    void finish_work() {
        // Both flags are watched because the install, uninstall and test actions mark busy_root
        // while scans mark scanning. The limit is 10 seconds, after which the test fails instead
        // of hanging.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !app().busy_root && !app().scanning; }, 10000));
        settle();
    }

    void scan() {
        // rescan() only starts the work; the wait after it is what makes the results readable.
        app().rescan();
        finish_work();
    }

    // The page on screen, or the one rendered apart from the window by render_page().
    QWidget* page() const { return rendered_ ? rendered_.get() : view(); }

    // Renders the page by itself, whatever the window shows (signed out it shows sign-in).
    void render_page(std::vector<comfy::Install> installs) {
        app().installs = std::move(installs);
        // The previous page is deleted here, and from now on page() returns this one instead of
        // the window's view. Lookups through control(), card() and shows() follow that switch for
        // the rest of the test.
        rendered_.reset(pelk_desktop::app::pages::comfy::render(app()));
    }

    QWidget* card(const stdfs::path& root) const { return find(page(), "card-" + id_text(root)); }

    Button* control(const QString& id) const { return find<Button>(page(), id); }
    Button* control(const char* action, const stdfs::path& root) const {
        // Both values go into one arg() call, which substitutes them in a single pass. Chained
        // calls would also replace a "%1" or "%2" that happened to be part of the path.
        return control(QStringLiteral("%1-%2").arg(QLatin1String(action), id_text(root)));
    }

    void click(const QString& id) {
        Button* target = control(id);
        // The assertion leaves only this helper, not the test that called it, but it does keep a
        // missing button from being clicked through a null pointer.
        ASSERT_NE(target, nullptr) << id.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
    }
    void click(const char* action, const stdfs::path& root) {
        click(QStringLiteral("%1-%2").arg(QLatin1String(action), id_text(root)));
    }

    QString pill(const stdfs::path& root) const {
        // The pill is read as the first QLabel under the card's "status" element. Without a card
        // the answer is an empty string.
        auto* label = card(root) ? find(card(root), "status")->findChild<QLabel*>() : nullptr;
        return label ? label->text() : QString();
    }

    QString note(const stdfs::path& root) const {
        auto* line = card(root) ? find<Paragraph>(card(root), "note") : nullptr;
        return line ? line->text() : QString();
    }

    // The card's action row in order: the element ids of its buttons, the text of anything else.
    QStringList controls(const stdfs::path& root) const {
        QWidget* row = card(root) ? find(card(root), "actions") : nullptr;
        if (!row) return {};
        QStringList shown;
        for (int i = 0; i < row->layout()->count(); ++i) {
            QWidget* widget = row->layout()->itemAt(i)->widget();
            // Plain text in the row, such as the "up to date" label, is reported by its words,
            // while buttons are reported by id. Layout items without a widget, such as stretches,
            // are left out.
            if (auto* label = qobject_cast<QLabel*>(widget))
                shown << label->text();
            else if (widget)
                shown << widget->objectName();
        }
        return shown;
    }

    bool loading(const char* action, const stdfs::path& root) const {
        // A button that is not there counts as not loading, so a false answer does not show that
        // the button exists.
        return control(action, root) && control(action, root)->property("loading").toBool();
    }

    // Whether the page holds a label with this text.
    bool shows(const QString& words) const {
        for (auto* label : page()->findChildren<QLabel*>()) {
            // The whole text must match; a label that merely contains the words does not count.
            if (label->text() == words) return true;
        }
        return false;
    }

    bool shows_spinner() const {
        for (QWidget* widget : page()->findChildren<QWidget*>()) {
            // dynamic_cast looks at the C++ type, so it finds the spinner whether or not that
            // class has a meta-object of its own.
            if (dynamic_cast<Spinner*>(widget)) return true;
        }
        return false;
    }

    // The body text of the open confirmation dialog.
    QString dialog_body() const {
        QWidget* dialog = find(window(), "dialog");
        // With no dialog open the loop runs over an empty list and the result is an empty string.
        for (QWidget* widget : dialog ? dialog->findChildren<QWidget*>() : QList<QWidget*>{}) {
            if (auto* body = dynamic_cast<Paragraph*>(widget)) return body->text();
        }
        return {};
    }

    void click_in_dialog(const QString& id) {
        // Dialog buttons are searched for under the window's dialog layer, whereas control() looks
        // inside the page.
        auto* target = find<Button>(find(window(), "dialog-layer"), id);
        ASSERT_NE(target, nullptr) << id.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
    }

    std::vector<std::string> saved_roots() const {
        // Reads the settings file instead of the application's memory, so the tests prove that a
        // folder was really saved. A missing or unreadable file, or one without the entry, counts
        // as no folders.
        const nlohmann::json saved = read_json(home_.data_dir() / "settings.json");
        if (!saved.is_object() || !saved.contains("extra_comfy_roots")) return {};
        return saved["extra_comfy_roots"].get<std::vector<std::string>>();
    }

    std::optional<stdfs::path> picked_;
    // Null until render_page() is called, which leaves page() on the window's own view.
    std::unique_ptr<QWidget> rendered_;
};

TEST_F(ComfyPageTest, StatusNoteAndControlsFollowThePluginState) {
    // current_version() turns a missing version into an empty string, which would make the rows
    // below compare nonsense, so its presence is required first.
    ASSERT_TRUE(comfy::bundled_version().has_value());
    const std::string current = current_version();
    const QString up_to_date = QStringLiteral("已是最新 v%1").arg(QString::fromStdString(current));
    // Carries the account's own key prefix and address, so it counts as configured when signed in.
    // The next constant differs in the prefix alone.
    const comfy::PluginConfig mine{"pk_live_0123", "https://pelk.ai"};
    const comfy::PluginConfig another_account{"pk_live_9876", "https://pelk.ai"};
    const auto plugin = [](std::optional<std::string> version, std::optional<comfy::PluginConfig> config,
                           bool symlink) {
        // The plugin exists only as this value; the page is drawn from it and "/plugin" is not
        // created by the test.
        return comfy::Plugin{.dir = "/plugin", .version = std::move(version), .config = config, .symlink = symlink};
    };
    const auto dev_copy = [](comfy::Plugin checkout) {
        checkout.dev_copy = true;
        return checkout;
    };
    struct Case {
        const char* label;
        bool signed_in;
        std::optional<comfy::Plugin> plugin;
        QString pill;
        QString note;
        QStringList controls;  // "{}" stands for the root folder
    };
    // The rows pin down which state wins. A missing or foreign configuration, or being signed out,
    // comes before the version: "0.0.1" without a configuration reads as not configured, not as
    // upgradable. The test button needs a configured plugin. A linked plugin loses the upgrade
    // button but keeps uninstall, and a development copy loses both, with its own note in place of
    // the restart note.
    const Case cases[] = {
        {"not installed", true, std::nullopt, "未安装插件", "", {"install-{}"}},
        {"current, no configuration",
         true,
         plugin(current, std::nullopt, false),
         "还没配置好",
         "",
         {up_to_date, "uninstall-{}"}},
        {"old, another account's key",
         true,
         plugin("0.0.1", another_account, false),
         "还没配置好",
         "",
         {"upgrade-{}", "uninstall-{}"}},
        {"old, no configuration, linked",
         true,
         plugin("0.0.1", std::nullopt, true),
         "还没配置好",
         LINK_NOTE,
         {"uninstall-{}"}},
        {"current, no configuration, linked",
         true,
         plugin(current, std::nullopt, true),
         "还没配置好",
         LINK_NOTE,
         {up_to_date, "uninstall-{}"}},
        {"signed out with this account's key",
         false,
         plugin(current, mine, false),
         "还没配置好",
         "",
         {up_to_date, "uninstall-{}"}},
        {"configured, current",
         true,
         plugin(current, mine, false),
         "已就绪",
         RESTART_NOTE,
         {"test-{}", up_to_date, "uninstall-{}"}},
        {"configured, current, linked",
         true,
         plugin(current, mine, true),
         "已就绪",
         LINK_NOTE,
         {"test-{}", up_to_date, "uninstall-{}"}},
        {"configured, old",
         true,
         plugin("0.0.1", mine, false),
         "有新版本可以升级",
         RESTART_NOTE,
         {"test-{}", "upgrade-{}", "uninstall-{}"}},
        {"configured, no version",
         true,
         plugin(std::nullopt, mine, false),
         "有新版本可以升级",
         RESTART_NOTE,
         {"test-{}", "upgrade-{}", "uninstall-{}"}},
        {"configured, old, linked",
         true,
         plugin("0.0.1", mine, true),
         "有新版本可以升级",
         LINK_NOTE,
         {"test-{}", "uninstall-{}"}},
        {"configured, newer than the carried version",
         true,
         plugin("9.0.0-dev", mine, false),
         "比内置版本新",
         RESTART_NOTE,
         {"test-{}", "已装 v9.0.0-dev，比内置版本新", "uninstall-{}"}},
        {"configured, old, a development copy",
         true,
         dev_copy(plugin("0.0.1", mine, false)),
         "开发副本",
         DEV_COPY_NOTE,
         {"test-{}"}},
        {"no configuration, a development copy",
         true,
         dev_copy(plugin("0.0.1", std::nullopt, false)),
         "还没配置好",
         DEV_COPY_NOTE,
         {}},
    };
    const stdfs::path root = home_.path() / "ComfyUI";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        open_page(c.signed_in);
        // Drawn apart from the window because the signed-out row would otherwise show the sign-in
        // page and no card.
        render_page({{root, c.plugin, {}}});
        EXPECT_EQ(pill(root), c.pill);
        EXPECT_EQ(note(root), c.note);
        QStringList expected = c.controls;
        // Fills in the path that the table cannot know: "install-{}" becomes "install-" followed
        // by the root. Entries without the braces, such as the version label, stay as they are.
        expected.replaceInStrings("{}", id_text(root));
        EXPECT_EQ(controls(root), expected);
        for (const QString& id : expected) {
            Button* button = control(id);
            // Entries that are label texts have no button with that id and are skipped; the list
            // comparison above has already checked them.
            if (!button) continue;
            SCOPED_TRACE(id.toStdString());
            const bool primary = id.startsWith("install-") || id.startsWith("upgrade-");
            EXPECT_EQ(button->property("kind").toString(), primary ? "primary" : "ghost");
            EXPECT_EQ(button->property("sizing").toString(), "small");
            EXPECT_FALSE(button->property("loading").toBool());
        }
        // Linked plugins, development copies and current versions have no upgrade button, so its
        // text is checked where the button exists.
        if (Button* upgrade = control("upgrade", root)) {
            EXPECT_EQ(upgrade->text(), QStringLiteral("升级到 v%1").arg(QString::fromStdString(current)));
        }
    }
}

// A card kept from the last render must be the card a fresh render would give: whatever one
// thing about its installation or its state changes, the card follows.
TEST_F(ComfyPageTest, ACardFollowsEveryChangeOfItsInstallation) {
    open_page(true);
    const stdfs::path root = home_.path() / "ComfyUI";
    // The starting point is configured and outdated, so its card has test, upgrade and uninstall
    // buttons and each change below has something to alter.
    const comfy::Install base{root,
                              comfy::Plugin{.dir = root / "custom_nodes/comfyui-pelk",
                                            .version = "0.0.1",
                                            .config = comfy::PluginConfig{"pk_live_0123", "https://pelk.ai"}},
                              {},
                              false};
    struct Case {
        const char* label;
        std::function<void(comfy::Install&)> change;
    };
    const Case cases[] = {
        {"the plugin removed", [](comfy::Install& i) { i.plugin.reset(); }},
        {"the plugin upgraded", [](comfy::Install& i) { i.plugin->version = current_version(); }},
        {"a newer plugin", [](comfy::Install& i) { i.plugin->version = "99.0.0"; }},
        {"no version", [](comfy::Install& i) { i.plugin->version.reset(); }},
        {"another account's key", [](comfy::Install& i) { i.plugin->config->key_prefix = "pk_live_9876"; }},
        {"another service", [](comfy::Install& i) { i.plugin->config->base_url = "https://other.example"; }},
        {"no configuration", [](comfy::Install& i) { i.plugin->config.reset(); }},
        {"a link", [](comfy::Install& i) { i.plugin->symlink = true; }},
        {"a development copy", [](comfy::Install& i) { i.plugin->dev_copy = true; }},
        {"added by hand",
         [](comfy::Install& i) {
             i.source = {comfy::Source::Kind::Manual, ""};
         }},
        {"a desktop installation",
         [](comfy::Install& i) {
             i.source = {comfy::Source::Kind::Desktop, "工作室"};
         }},
        {"shared, unconfigured",
         [](comfy::Install& i) {
             // Two fields change together here, because a shared folder gets its special note and
             // key button while the configuration is missing.
             i.plugin->config.reset();
             i.shared = true;
         }},
    };
    for (const bool busy : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (busy ? ", busy" : ""));
            // Each row changes a copy, so base stays the same for the next row.
            comfy::Install changed = base;
            c.change(changed);
            // The base card is always drawn idle. In the busy round the flag is set just before
            // the second render, so the card has to pick up that change together with the row's
            // own.
            app().busy_root.reset();
            show_installs({base});
            settle();
            if (busy) app().busy_root = root;
            show_installs({changed});
            settle();
            // This is the card after going from base to changed, when parts of the old one may
            // have been kept.
            const QStringList kept = tree_of(card(root));
            // Showing an empty list drops the card, so the next render has to build it from
            // nothing. That rebuilt card is the reference for the comparison.
            show_installs({});
            settle();
            show_installs({changed});
            settle();
            EXPECT_EQ(kept, tree_of(card(root)));
        }
    }
    // busy_root was set by hand and no running work would clear it.
    app().busy_root.reset();
}

TEST_F(ComfyPageTest, CardNamesItsInstallation) {
    open_page(true);
    const stdfs::path desktop = home_.path() / "Library/Comfy/ComfyUI";
    // Not valid UTF-8: the id shows U+FFFD where the byte was.
    const stdfs::path odd = home_.path() / std::string("r\xFFsum\xE9");
    // Neither folder is created on disk; the names on the card are derived from the path and the
    // source alone.
    show_installs({{desktop, std::nullopt, {comfy::Source::Kind::Desktop, "我的 ComfyUI"}},
                   {odd, std::nullopt, {comfy::Source::Kind::Manual, {}}}});

    ASSERT_NE(card(desktop), nullptr);
    // The title joins the last two path components, so ".../Library/Comfy/ComfyUI" becomes "Comfy
    // / ComfyUI". The path line shortens the home folder to "~".
    EXPECT_EQ(find<ElidedLabel>(card(desktop), "title")->text(), "Comfy / ComfyUI");
    EXPECT_EQ(find<ElidedLabel>(card(desktop), "path")->text(), "~/Library/Comfy/ComfyUI");
    EXPECT_TRUE(shows("桌面版 · 我的 ComfyUI"));
    EXPECT_TRUE(shows("手动添加"));

    // The name holds two bytes that are invalid on their own, 0xFF and a final 0xE9, so two
    // replacement characters are expected.
    const QString odd_id = id_text(home_.path()) + QStringLiteral("/r\uFFFDsum\uFFFD");
    EXPECT_NE(control("install-" + odd_id), nullptr);
}

TEST_F(ComfyPageTest, TitlesWithRoomAreNotCut) {
    open_page(true);
    std::vector<comfy::Install> installs;
    for (const char* folder : {"Downloads", "Documents", "Applications", "comfy", "stable-diffusion", "工作区"}) {
        installs.push_back({home_.path() / folder / "ComfyUI", std::nullopt, {}});
    }
    show_installs(installs);
    settle();
    for (const comfy::Install& install : installs) {
        auto* title = find<ElidedLabel>(card(install.path), "title");
        ASSERT_NE(title, nullptr);
        SCOPED_TRACE(title->text().toStdString());
        // The fractional text width is compared with the label's whole pixels, so a title that got
        // its width rounded down by part of a pixel already fails.
        EXPECT_GE(title->width(), QFontMetricsF(title->font()).horizontalAdvance(title->text()));
    }
}

TEST_F(ComfyPageTest, OnlyTheBusyCardShowsLoading) {
    open_page(true);
    const stdfs::path first = home_.path() / "ComfyUI";
    const stdfs::path second = home_.path() / "Documents/ComfyUI";
    // The configuration has an empty address, yet the card must still offer the test button: the
    // key prefix decides whether the plugin counts as configured, not the address.
    const comfy::Plugin old{.dir = "/plugin", .version = "0.0.1", .config = comfy::PluginConfig{"pk_live_0123", ""}};
    show_installs({{first, std::nullopt, {}}, {second, old, {}}});

    // Compared by component: a trailing separator names the same folder.
    app().busy_root = home_.path() / "ComfyUI/";
    app().render_now();
    EXPECT_TRUE(loading("install", first));
    EXPECT_FALSE(loading("test", second));
    EXPECT_FALSE(loading("upgrade", second));

    // Moving the flag has to clear the first card and mark all three buttons of the second, since
    // one piece of work occupies the whole card.
    app().busy_root = second;
    app().render_now();
    EXPECT_FALSE(loading("install", first));
    EXPECT_TRUE(loading("test", second));
    EXPECT_TRUE(loading("upgrade", second));
    EXPECT_TRUE(loading("uninstall", second));
    // Loading shows in the property and leaves the buttons enabled, so a test that expects them to
    // be disabled would be wrong.
    for (auto* button : view()->findChildren<QPushButton*>()) EXPECT_TRUE(button->isEnabled());
}

TEST_F(ComfyPageTest, StartupShowsTheSpinnerUntilTheFirstScanEnds) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "installation present" : "nothing installed");
        const stdfs::path root = home_.path() / "ComfyUI";
        // The home folder is shared by both passes, so the installation from the first one is
        // removed before the second.
        stdfs::remove_all(root);
        if (present) make_comfy_root(root);
        open_page(true, closed_base_url());

        app().start();
        // The scan's result can only arrive through the event loop, so this render sees it running.
        app().render_now();
        EXPECT_TRUE(shows(SCANNING));
        EXPECT_TRUE(shows_spinner());
        // While the first scan runs, an empty list does not yet mean that nothing is installed, so
        // the empty state and its button must wait.
        EXPECT_EQ(control("empty-add"), nullptr);
        EXPECT_TRUE(control("rescan")->property("loading").toBool());

        finish_work();
        // The update check has a state of its own that finish_work() does not watch. Waiting for
        // it here keeps it from running on into the next pass.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return !std::holds_alternative<pelk_desktop::update::Status::Checking>(app().update.state); },
            10000));
        EXPECT_FALSE(shows(SCANNING));
        EXPECT_FALSE(control("rescan")->property("loading").toBool());
        // The three checks belong together: either the card is there, or the empty state with its
        // button and heading is, and not both.
        EXPECT_EQ(card(root) != nullptr, present);
        EXPECT_EQ(control("empty-add") != nullptr, !present);
        EXPECT_EQ(shows("没找到 ComfyUI"), !present);

        if (present) {
            // A later scan keeps the list on screen; only the rescan button tells it runs.
            app().rescan();
            app().render_now();
            EXPECT_NE(card(root), nullptr);
            EXPECT_FALSE(shows(SCANNING));
            EXPECT_TRUE(control("rescan")->property("loading").toBool());
            finish_work();
        }
    }
}

TEST_F(ComfyPageTest, InstallRunsOnOneCardAtATime) {
    const stdfs::path first = make_comfy_root(home_.path() / "ComfyUI");
    const stdfs::path second = make_comfy_root(home_.path() / "Documents/ComfyUI");
    open_page(true);
    // Neither folder was added by hand, so the scan has to find both in the home folder by itself.
    scan();
    ASSERT_EQ(pill(first), "未安装插件");
    ASSERT_EQ(pill(second), "未安装插件");

    // Clicks are delivered without running the event loop, so the install cannot have ended
    // before this render or before the second click.
    click("install", first);
    app().render_now();
    EXPECT_TRUE(loading("install", first));
    EXPECT_FALSE(loading("install", second));
    // The second card is not drawn as loading, yet its click must be ignored while the first
    // install runs. The missing plugin folder below is the proof.
    click("install", second);

    finish_work();
    EXPECT_FALSE(stdfs::exists(plugin_dir(second)));
    ASSERT_TRUE(comfy::looks_like_plugin(plugin_dir(first)));
    const nlohmann::json config = read_json(plugin_dir(first) / "config.json");
    ASSERT_TRUE(config.is_object());
    // The file gets the whole session key, not the short prefix that the page compares.
    EXPECT_EQ(config["api_key"], SESSION_KEY);
    EXPECT_EQ(config["base_url"], "https://pelk.ai");
    // Each toast is listed as its kind followed by its texts. A single entry also shows that the
    // ignored click produced no message.
    EXPECT_EQ(toasts(),
              (std::vector<QStringList>{{"success", "回到 ComfyUI 重启一次就能看到 pelk 节点", "插件已装好"}}));
    EXPECT_EQ(pill(first), "已就绪");
    EXPECT_EQ(pill(second), "未安装插件");
    EXPECT_FALSE(loading("install", second));
}

TEST_F(ComfyPageTest, AnInstallWhoseKeyDidNotFitOnTheDiskSaysThePluginWentIn) {
    const struct {
        const char* name;
        std::optional<std::string> installed;
        QString message;
    } cases[] = {
        {"a new install", std::nullopt,
         "插件已装好，但配置没写进去：写入 ~/ComfyUI/custom_nodes/comfyui-pelk/config.json"},
        {"an upgrade", "0.0.1",
         "插件已升级，但配置没写进去：写入 ~/ComfyUI/custom_nodes/comfyui-pelk/config.json；"
         "旧版本已移到废纸篓，需要时可以从那里还原"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path root = make_comfy_root(home_.path() / "ComfyUI");
        // Without a key no config.json is written here. The scan below may still add one, since
        // the session is signed in and its key is still of normal length.
        if (c.installed) write_plugin_files(plugin_dir(root), *c.installed, std::nullopt);
        open_page(true);
        scan();
        // A key longer than the room left on the disk: the plugin's files fit, its config does not.
        app().session->api_key = "pk_live_" + std::string(300 * 1024, 'k');
        {
            // The limit is 204,800 bytes and the key has 307,208, so config.json cannot be written
            // in full. The limit object lives until finish_work() has returned, because the
            // writing happens in the background, and is gone before the checks.
            test_files::FileSizeLimit full_disk(200 * 1024);
            click(c.installed ? "upgrade" : "install", root);
            finish_work();
        }
        // Looks at the disk again instead of trusting the page: the plugin files must be the
        // current ones although the configuration failed.
        EXPECT_TRUE(comfy::is_current(*comfy::discover({root}).at(0).plugin));
        if (c.installed && !ON_LINUX) continue;  // the trash's words differ where it is the system's
        EXPECT_EQ(toasts(), (std::vector<QStringList>{{"warning", c.message}}));
        // The next row starts from a folder without a plugin, so this one is cleared away.
        stdfs::remove_all(root);
    }
}

TEST_F(ComfyPageTest, UninstallAsksFirstAndRemovesOnlyWhatIsInstalled) {
    const stdfs::path plain = make_comfy_root(home_.path() / "ComfyUI");
    write_plugin_files(plugin_dir(plain), current_version(), SESSION_KEY);
    const stdfs::path linked = make_comfy_root(home_.path() / "Documents/ComfyUI");
    const stdfs::path source = home_.path() / "src/comfyui-pelk";
    write_plugin_files(source, current_version(), SESSION_KEY);
    // The link sits where a normal plugin folder would be, while the files live outside the
    // installation. Uninstalling must tell the two apart.
    stdfs::create_directory_symlink(source, plugin_dir(linked));
    open_page(true);
    scan();

    // The first placeholder is the name of the folder that holds ComfyUI, here the home folder's
    // own name, and the second is the installed version used in the fallback folder name.
    const QString plain_body =
        QStringLiteral(
            "会把「%1 / ComfyUI」里的插件文件夹（连同它的配置）移到废纸篓，需要时可以从那里还原；"
            "没有废纸篓可用时，它留在 custom_nodes/.comfyui-pelk-%2-<日期>-<时间>.disabled，ComfyUI 不会加载它。")
            .arg(QString::fromStdString(home_.path().filename().string()), QString::fromStdString(current_version()));
    click("uninstall", plain);
    settle();
    EXPECT_EQ(dialog_body(), plain_body);
    click_in_dialog("dialog-cancel");
    // Cancelling must leave the plugin in place and say nothing, so there is no work to wait for.
    EXPECT_TRUE(stdfs::exists(plugin_dir(plain)));
    EXPECT_TRUE(toasts().empty());

    click("uninstall", linked);
    settle();
    EXPECT_EQ(dialog_body(), "这里的插件是一个软链，只会移除链接，它指向的源目录不动。");
    click_in_dialog("dialog-confirm");
    finish_work();
    // symlink_status() does not follow the link. A plain exists() would also report false for a
    // link whose target had vanished, and so could not tell a removed link from a broken one.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(plugin_dir(linked))));
    // The source folder and its configuration must outlive the link.
    EXPECT_TRUE(comfy::looks_like_plugin(source));
    EXPECT_TRUE(stdfs::exists(source / "config.json"));
    EXPECT_EQ(pill(linked), "未安装插件");
    EXPECT_EQ(toasts(), (std::vector<QStringList>{{"success", "ComfyUI 重启后生效", "插件已卸载"}}));

    click("uninstall", plain);
    settle();
    EXPECT_EQ(dialog_body(), plain_body);
    click_in_dialog("dialog-confirm");
    finish_work();
    EXPECT_FALSE(stdfs::exists(plugin_dir(plain)));
    // Only the plugin folder goes; the custom_nodes folder around it stays.
    EXPECT_TRUE(stdfs::exists(plain / "custom_nodes"));
    // The desktop's trash in the home; macOS's trash is the system's, outside the test's home.
    if (ON_LINUX) {
        EXPECT_TRUE(stdfs::exists(home_.path() / ".local/share/Trash/files/comfyui-pelk/config.json"));
    }
    EXPECT_EQ(pill(plain), "未安装插件");
    // The toast of the linked uninstall is still in the list, so the last entry is the one to
    // compare.
    EXPECT_EQ(toasts().back(), (QStringList{"success", "ComfyUI 重启后生效",
                                            "插件已卸载；原来的插件文件夹已移到废纸篓，需要时可以从那里还原"}));
}

TEST_F(ComfyPageTest, AddedFolderIsRememberedOnce) {
    const stdfs::path parent = home_.path() / "work/sd";
    const stdfs::path root = make_comfy_root(parent / "ComfyUI");
    const stdfs::path not_a_root = home_.path() / "work/other";
    // The inner folder has the right name but no custom_nodes, so the name alone must not be
    // enough.
    stdfs::create_directories(not_a_root / "ComfyUI");
    open_page(true);
    scan();
    // The button of the empty state shows that the scan did not find the installation under
    // work/sd by itself.
    ASSERT_NE(control("empty-add"), nullptr);

    // The parent of a folder named ComfyUI stands for that folder.
    picked_ = parent;
    click("empty-add");
    finish_work();
    // What is saved is the resolved ComfyUI folder, not the parent that was picked.
    EXPECT_EQ(saved_roots(), std::vector<std::string>{root.string()});
    ASSERT_NE(card(root), nullptr);
    EXPECT_TRUE(shows("手动添加"));

    // The parent, the folder itself and the folder with a trailing separator are three spellings
    // of one place. Each must leave one saved entry and one installation.
    for (const stdfs::path& again : {parent, root, stdfs::path(root.string() + "/")}) {
        SCOPED_TRACE(again.string());
        picked_ = again;
        click("add-root");
        finish_work();
        EXPECT_EQ(saved_roots(), std::vector<std::string>{root.string()});
        EXPECT_EQ(app().installs.size(), 1u);
    }
    EXPECT_TRUE(toasts().empty());

    // A folder without ComfyUI is answered with a warning, a cancelled panel with nothing;
    // neither is saved or scans.
    for (const std::optional<stdfs::path>& answer : {std::make_optional(not_a_root), std::optional<stdfs::path>()}) {
        picked_ = answer;
        click("add-root");
        settle();
        EXPECT_FALSE(app().scanning);
        EXPECT_EQ(saved_roots(), std::vector<std::string>{root.string()});
    }
    // One toast for two answers: the warning belongs to the unsuitable folder, and the cancelled
    // panel added nothing.
    EXPECT_EQ(toasts(),
              (std::vector<QStringList>{{"warning", "请选到含有 custom_nodes 的那一层", "这个目录里没有 ComfyUI"}}));
}

TEST_F(ComfyPageTest, ScanBringsPluginConfigurationsInLineWithTheSession) {
    struct Case {
        const char* label;
        bool signed_in;
        std::optional<std::string> key_on_disk;
        bool rewritten;
    };
    const Case cases[] = {
        {"signed in, another account's key", true, "pk_live_9876543210zyxw", true},
        {"signed in, no configuration", true, std::nullopt, true},
        {"signed in, this account's key", true, SESSION_KEY, false},
        {"signed out, another account's key", false, "pk_live_9876543210zyxw", false},
        {"signed out, no configuration", false, std::nullopt, false},
    };
    const stdfs::path root = home_.path() / "ComfyUI";
    const stdfs::path config = plugin_dir(root) / "config.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting each row from an empty folder keeps a configuration written for the previous
        // row from deciding this one.
        stdfs::remove_all(root);
        make_comfy_root(root);
        write_plugin_files(plugin_dir(root), current_version(), c.key_on_disk);
        if (c.key_on_disk) {
            // Written with another address than the service's: that alone is no reason to rewrite.
            write_bytes(config,
                        nlohmann::json{{"api_key", *c.key_on_disk}, {"base_url", "https://old.pelk.ai"}}.dump());
        }
        // The exact bytes are kept for the rows that must not change. An empty value means there
        // was no file, which is then expected to stay so.
        const std::optional<std::string> before = c.key_on_disk ? std::optional(read_bytes(config)) : std::nullopt;
        open_page(c.signed_in);

        scan();
        // Signed out, the window shows the sign-in page and no card.
        if (c.signed_in) {
            EXPECT_EQ(pill(root), "已就绪");
        }
        if (c.rewritten) {
            const nlohmann::json written = read_json(config);
            ASSERT_TRUE(written.is_object());
            EXPECT_EQ(written["api_key"], SESSION_KEY);
            EXPECT_EQ(written["base_url"], "https://pelk.ai");
        } else if (before) {
            // For this account's own key the comparison also catches a needless rewrite, because
            // that would replace the old address in the file with the current one.
            EXPECT_EQ(read_bytes(config), *before);
        } else {
            EXPECT_FALSE(stdfs::exists(config));
        }
    }
}

TEST_F(ComfyPageTest, AFolderOtherUsersCanChangeGetsTheKeyOnlyAfterAWarning) {
    const stdfs::path root = make_comfy_root(home_.path() / "ComfyUI");
    write_plugin_files(plugin_dir(root), current_version(), std::nullopt);
    // Everyone may write to custom_nodes, the parent of the plugin folder. Whoever can write there
    // can swap the plugin folder itself, so the parent's permissions count as well.
    stdfs::permissions(root / "custom_nodes", stdfs::perms::all);
    const stdfs::path config = plugin_dir(root) / "config.json";
    open_page(true);
    scan();

    // For an ordinary folder the same scan would have written the key, as the signed-in row
    // without a configuration shows in the test above.
    EXPECT_FALSE(stdfs::exists(config));
    EXPECT_EQ(pill(root), "还没配置好");
    EXPECT_EQ(note(root), "这个插件目录其他用户也能改动，密钥不会自动写进去");
    // The button for writing the key comes first, ahead of the version label and the uninstall
    // button, because the missing configuration is what needs attention.
    EXPECT_EQ(controls(root),
              (QStringList{"write-key-" + id_text(root),
                           QStringLiteral("已是最新 v%1").arg(QString::fromStdString(current_version())),
                           "uninstall-" + id_text(root)}));

    click("write-key", root);
    settle();
    EXPECT_TRUE(dialog_body().contains("其他用户也能改动")) << dialog_body().toStdString();
    click_in_dialog("dialog-cancel");
    // Waits although nothing should be running, so that a write started in spite of the cancel
    // would be on disk before the check.
    finish_work();
    EXPECT_FALSE(stdfs::exists(config));

    click("write-key", root);
    settle();
    click_in_dialog("dialog-confirm");
    finish_work();
    EXPECT_EQ(read_json(config)["api_key"], SESSION_KEY);
    // The file must be readable and writable by its owner alone, mode 0600, even though the folder
    // above it is open to all.
    EXPECT_EQ(stdfs::status(config).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(pill(root), "已就绪");
}

TEST_F(ComfyPageTest, ConnectionTestReportsTheBalanceOrTheServiceError) {
    struct Case {
        const char* label;
        std::string registered;
        QStringList toast;
    };
    const Case cases[] = {
        {"known key", SESSION_KEY + "=4321", {"success", "连接正常，当前 4321 积分"}},
        {"unknown key", "pk_live_someone_else=10", {"error", "接入密钥无效或已被撤销，请重新登录"}},
    };
    const stdfs::path root = make_comfy_root(home_.path() / "ComfyUI");
    write_plugin_files(plugin_dir(root), current_version(), SESSION_KEY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StandInService service({"--key", c.registered});
        open_page(true, service.base_url());
        scan();
        // Holds for the unknown key too: readiness is judged from the local files and the session,
        // without asking the service.
        ASSERT_EQ(pill(root), "已就绪");

        click("test", root);
        app().render_now();
        EXPECT_TRUE(loading("test", root));
        // A connection test occupies the whole card, so uninstall shows loading as well until the
        // answer is in.
        EXPECT_TRUE(loading("uninstall", root));
        finish_work();
        EXPECT_FALSE(loading("test", root));
        EXPECT_EQ(toasts(), std::vector<QStringList>{c.toast});
    }
}

}  // namespace
