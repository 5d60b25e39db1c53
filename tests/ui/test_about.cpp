/*
 * Drives the application's window on its About page and reads back what it shows by element id.
 * `open_about` writes the settings and key, opens the window signed in and replaces the browser
 * with the `opened_` list. From there a test either runs a check against a local StandInService
 * and waits in `finish_check`, or sets an outcome directly through `show_status`. The page is then
 * read through `status_texts`, `update_controls` and `announcements`. Small event watchers catch
 * what the final state cannot show, such as a widget rebuilt or the focus lost on the way.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QLabel>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/comfy.h"
#include "core/log_capture.h"
#include "support/canned_server.h"
#include "support/stand_in_service.h"
#include "support/system_texts.h"
#include "ui/accessible.h"
#include "ui/widgets.h"
#include "window_fixture.h"

using namespace ui_test;
using pelk_desktop::testing::StandInService;
using pelk_desktop::ui::Button;
using pelk_desktop::ui::Paragraph;
namespace update = pelk_desktop::update;
using Target = pelk_desktop::log::Target;

using pelk_desktop::testing::closed_base_url;

namespace {

// The `key_prefix` is the first 12 characters of the key `open_about` writes to the credentials
// file; keep the two in step when either changes.
const std::string ACCOUNT = R"({"email": "xiaoman@example.com", "name": "林小满", "key_prefix": "pk_live_0123"})";

// Wraps a manifest in the state a successful check leaves when it finds a newer version, so a test
// can show an offer without any service.
update::Status available(update::Manifest manifest) { return {update::Status::Available{std::move(manifest)}}; }

class AboutTest : public WindowTest {
protected:
    // Opens the window signed in, on the About page, with the service at `base_url`; the
    // URLs the app opens are collected in `opened_` instead of reaching a browser.
    void open_about(const std::string& base_url) {
        // Settings and credentials must both be on disk before `open()`; the session assertion
        // after it stops the test setup early if they did not add up to a signed-in user.
        put("settings.json", settings_json(ACCOUNT, "null", base_url));
        put("credentials", "pk_live_0123456789abcdef");
        open();
        ASSERT_TRUE(app().session.has_value());
        // A test may open the page several times, once for each of its cases, so links collected
        // by an earlier opening are dropped here.
        opened_.clear();
        // Returning true reports the link as opened. A test of the failure path replaces this
        // function after `open_about` returns, since a later call here would install the collector
        // again.
        app().open_url = [this](const QUrl& url) {
            opened_.push_back(url);
            return true;
        };
        app().page = app::Page::About;
        app().render_now();
        show();
    }

    // Sets the state a check would have produced and draws it at once. A call without `skipped`
    // also clears a version skipped by an earlier call, so cases in a loop do not leak into each
    // other.
    void show_status(update::Status status, std::optional<std::string> skipped = std::nullopt) {
        app().update = std::move(status);
        app().settings.skipped_version = std::move(skipped);
        app().render_now();
    }

    // The service serves these bytes as its manifest, read afresh for every request.
    std::filesystem::path manifest_file(const std::string& bytes) const {
        // The path is the same on every call, and the old content is truncated. Calling this again
        // while a service runs therefore changes what its next manifest request gets, without a
        // restart.
        const std::filesystem::path path = home_.path() / "version.json";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }

    // Pumps the UI thread until the running check has handed over its result, then lets
    // the re-render it asked for run.
    void finish_check() {
        // The wait gives up after 10 s. It returns at once when the state is not Checking, so the
        // check must have been started first; otherwise the caller would go on to examine the old
        // outcome.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return !std::holds_alternative<update::Status::Checking>(app().update.state); }, 10000));
        settle();
    }

    // Looks the button up afresh and gives null when it is not in view. A pointer kept across a
    // render may belong to a widget that has been replaced, so look it up again unless the test is
    // about the button's identity.
    Button* control(const QString& id) const { return in_view<Button>(id); }

    // The element ids of the update controls, in the order shown.
    QStringList update_controls() const {
        // The row is found through one of its buttons: `check-update` when no version is offered,
        // `skip-version` when one is. A row holding neither reads as empty, even if `go-download`
        // were in it.
        QWidget* first = in_view("check-update");
        if (!first) first = in_view("skip-version");
        if (!first) return {};
        QStringList ids;
        QLayout* row = first->parentWidget()->layout();
        for (int i = 0; i < row->count(); ++i) {
            // Layout items that are spacers have no widget and are passed over.
            if (QWidget* widget = row->itemAt(i)->widget()) ids << widget->objectName();
        }
        return ids;
    }

    // Every text of the status block, in reading order.
    QStringList status_texts() const {
        // `findChildren` leaves out the block itself, so it is put in front in case it carries
        // text of its own. A label with an empty text still adds an entry, which makes the exact
        // list comparisons in the tests fail on a stray label too.
        QWidget* block = in_view("update-status");
        if (!block) return {};
        QStringList texts;
        QList<QWidget*> widgets = block->findChildren<QWidget*>();
        widgets.prepend(block);
        for (QWidget* widget : widgets) {
            if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
            if (auto* paragraph = dynamic_cast<Paragraph*>(widget)) texts << paragraph->text();
        }
        return texts;
    }

    // The names of the notifications the status block holds, as the accessibility interface
    // gives them (a role a widget's own interface overrides is not what a reader gets).
    QStringList announcements() const {
        QStringList names;
        QWidget* block = in_view("update-status");
        if (!block) return names;
        for (QWidget* widget : block->findChildren<QWidget*>()) {
            // Qt may have no accessible interface for a widget, hence the null check before asking
            // for its role.
            QAccessibleInterface* told = QAccessible::queryAccessibleInterface(widget);
            if (told && told->role() == QAccessible::Notification) names << told->text(QAccessible::Name);
        }
        return names;
    }

    // Counts the manifest downloads the service has recorded so far. The recorded path includes
    // the query, so a request with anything after `version.json` is not counted.
    static int manifest_requests(const StandInService& service) {
        int count = 0;
        for (const auto& request : service.requests()) {
            if (request["method"] == "GET" && request["path"] == "/desktop/version.json") ++count;
        }
        return count;
    }

    // Addresses in the order the app asked for them; tests compare by index, so the order of
    // clicks matters.
    std::vector<QUrl> opened_;
};

// Runs the start-up check from request to log line for each kind of answer. Each case gets its own
// service, log capture and window, and looks at the page twice: while the check runs and after its
// result is in.
TEST_F(AboutTest, StartupCheckShowsCheckingThenItsOutcome) {
    struct Case {
        const char* label;
        std::optional<std::string> manifest;  // none: nothing listens at the base URL
        QStringList status;
        QStringList controls;
        bool marker;
        std::optional<std::string> warning_cause;  // none: no warning expected
        QString announced;  // what a screen reader is told the answer is
        std::vector<std::string> logged;  // the check's info lines
    };
    // The "same version" case splices in PELK_VERSION, so it stays equal to the build when the
    // version is raised. The "newer version" case has a fixed 0.2.0 and holds only while the build
    // is older than that.
    const Case cases[] = {
        {"newer version",
         R"({"version": "0.2.0", "notes": "修复若干问题", "published_at": "2025-06-01",
             "downloads": {"macos": "https://pelk.ai/downloads/pelk-desktop-0.2.0.dmg",
                           "linux": "https://pelk.ai/downloads/pelk-desktop_0.2.0_amd64.deb"}})",
         {"v0.2.0", "2025-06-01", "修复若干问题"},
         {"skip-version", "go-download"},
         true,
         std::nullopt,
         "有新版本 v0.2.0",
         {"检查更新: 有新版本 0.2.0"}},
        {"same version",
         R"({"version": ")" PELK_VERSION R"(", "notes": "修复若干问题"})",
         {"已是最新版本"},
         {"check-update"},
         false,
         std::nullopt,
         "已是最新版本",
         {"检查更新: 已是最新版本"}},
        {"manifest without version",
         R"({"notes": "修复若干问题"})",
         {"暂时查不到版本信息"},
         {"check-update"},
         false,
         "服务返回了预期外的内容，请稍后再试",
         "暂时查不到版本信息",
         {}},
        {"manifest not JSON",
         "<html>维护中</html>",
         {"暂时查不到版本信息"},
         {"check-update"},
         false,
         "服务返回了预期外的内容，请稍后再试",
         "暂时查不到版本信息",
         {}},
        {"service unreachable",
         std::nullopt,
         {"暂时查不到版本信息"},
         {"check-update"},
         false,
         "",
         "暂时查不到版本信息",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Stays empty for the case without a manifest, which then uses an address where nothing
        // listens. Otherwise the service lives until the end of this round, long enough to answer
        // the check.
        std::optional<StandInService> service;
        if (c.manifest) service.emplace(std::vector<std::string>{"--manifest", manifest_file(*c.manifest).string()});
        // A capture for each case, so the count of exactly one warning below is not raised by the
        // failures of earlier cases.
        const LogCapture captured;
        open_about(service ? service->base_url() : closed_base_url());

        app().start();
        // The result can only arrive through the event loop, so this render sees the check running.
        app().render_now();
        EXPECT_EQ(status_texts(), QStringList{"正在检查"});
        EXPECT_EQ(update_controls(), QStringList{"check-update"});
        ASSERT_NE(control("check-update"), nullptr);
        EXPECT_TRUE(control("check-update")->property("loading").toBool());

        finish_check();
        EXPECT_EQ(status_texts(), c.status);
        EXPECT_EQ(update_controls(), c.controls);
        for (const QString& id : c.controls) {
            SCOPED_TRACE(id.toStdString());
            EXPECT_EQ(control(id)->property("kind").toString(), id == "go-download" ? "primary" : "ghost");
            EXPECT_EQ(control(id)->property("sizing").toString(), "small");
        }
        // With a newer version on offer this button is gone and the lookup gives null, so the
        // loading state is examined just in the cases that keep it.
        if (control("check-update")) {
            EXPECT_FALSE(control("check-update")->property("loading").toBool());
        }
        EXPECT_EQ(in_view("rail-update") != nullptr, c.marker);
        EXPECT_EQ(announcements(), QStringList{c.announced});
        std::vector<std::string> logged;
        // Start-up may log other things at this level; filtering by the opening words keeps the
        // comparison to the check's own lines. A failed check must leave none of them, as its
        // cases expect an empty list.
        for (const std::string& line : captured.messages(Target::App, spdlog::level::info)) {
            if (line.starts_with("检查更新")) logged.push_back(line);
        }
        EXPECT_EQ(logged, c.logged);

        // The start-up balance query of the made-up key fails too; only the check's lines count.
        const std::string prefix = "版本检查失败: ";
        std::vector<std::string> warnings;
        for (const std::string& line : captured.messages(Target::App, spdlog::level::warn)) {
            if (line.starts_with("版本检查失败")) warnings.push_back(line);
        }
        if (c.warning_cause) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
            // A bare prefix is not enough: some cause has to follow it.
            EXPECT_GT(warnings[0].size(), prefix.size()) << warnings[0];
            EXPECT_NE(warnings[0].find(*c.warning_cause), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

// Counts the widgets of `window` destroyed while it lives: those there when it starts and
// those shown later. Each is an accessible object a screen reader loses. (The offscreen
// platform runs no accessibility bridge, so the objects' own destruction is what is counted.)
class DestroyedWidgets : public QObject {
public:
    // Hidden widgets already in the window are watched too. The filter sits on the application,
    // not on the window, because an event filter on one object does not see the events of its
    // children.
    explicit DestroyedWidgets(QWidget* window) : window_(window) {
        for (QWidget* widget : window->findChildren<QWidget*>()) watch(widget);
        qApp->installEventFilter(this);
    }
    ~DestroyedWidgets() override { qApp->removeEventFilter(this); }

    int count = 0;

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        // Widgets created after the start are picked up when they are first shown; one created and
        // destroyed without being shown is not counted. The `window()` comparison leaves out
        // popups and other top-level windows.
        if (event->type() == QEvent::Show && target->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(target);
            if (widget->window() == window_) watch(widget);
        }
        // False lets the event go on to its target; this class only observes.
        return false;
    }

private:
    void watch(QWidget* widget) {
        // A widget hidden and shown again arrives here twice. Without this check it would get a
        // second connection and its one destruction would count as two.
        if (!watched_.insert(widget).second) return;
        // Passing `this` as the context ends the connection when the counter goes out of scope
        // before the window does. The pointer serves just as a key here, as the widget is already
        // being torn down.
        connect(widget, &QObject::destroyed, this, [this, widget] {
            ++count;
            // The memory may be reused for a new widget at the same address, which would look
            // already watched if the old entry stayed.
            watched_.erase(widget);
        });
    }

    QWidget* window_;
    std::set<QObject*> watched_;
};

// Counts the focus leaving a widget.
class FocusLosses : public QObject {
public:
    // The filter is on this widget alone. Qt drops it when the counter is destroyed, so no removal
    // is needed.
    explicit FocusLosses(QWidget* widget) { widget->installEventFilter(this); }
    // Counts a loss even if the focus comes straight back, which a look at the focused widget at
    // the end would miss.
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) ++count;
        return false;
    }
};

// Pressing the button by keyboard must not rebuild it: someone using Tab or a screen reader would
// lose their place. The manifest offers 0.1.0, which must not be newer than the build for the
// answer to read as up to date.
TEST_F(AboutTest, ACheckPressedAndAnsweredKeepsTheButtonAndTheFocus) {
    StandInService service({"--manifest", manifest_file(R"({"version": "0.1.0", "notes": "修复若干问题"})").string()});
    open_about(service.base_url());
    // Qt reports a focus widget only for the active window, so the focus checks below mean nothing
    // until the activation has gone through.
    QApplication::setActiveWindow(window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    Button* button = control("check-update");
    ASSERT_NE(button, nullptr);
    button->setFocus(Qt::TabFocusReason);
    // Lets the changes caused by taking the focus finish before the two counters start, so they
    // see just what the check does.
    settle();
    const DestroyedWidgets destroyed(window());
    const FocusLosses focus_losses(button);

    QTest::keyClick(button, Qt::Key_Space);
    settle();
    EXPECT_EQ(status_texts(), QStringList{"正在检查"});
    // Compares pointers, not ids: a new button under the same id would pass a lookup but fail
    // here.
    EXPECT_EQ(control("check-update"), button);
    EXPECT_TRUE(button->loading());
    EXPECT_EQ(QApplication::focusWidget(), button);

    finish_check();
    EXPECT_EQ(status_texts(), QStringList{"已是最新版本"});
    EXPECT_EQ(control("check-update"), button);
    EXPECT_FALSE(button->loading());
    EXPECT_EQ(QApplication::focusWidget(), button);
    EXPECT_EQ(focus_losses.count, 0);
    // The status line swaps its first piece twice (text, then spinner, then tick); the rest stays.
    EXPECT_LE(destroyed.count, 5);
}

// An answer is news once: told when it comes, before the control the focus moves to, and not
// again when the page is visited later.
TEST_F(AboutTest, AnAnswerIsToldOnceAndBeforeTheControlTheFocusMovesTo) {
    StandInService service({"--manifest-version", "0.2.0"});
    open_about(service.base_url());
    QApplication::setActiveWindow(window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    control("check-update")->setFocus(Qt::TabFocusReason);
    settle();

    // Starts after the focus has been put on the check button, so that move is not among the
    // events compared below.
    const ShownAndFocused seen;
    QTest::keyClick(control("check-update"), Qt::Key_Space);
    finish_check();
    // One list holds both kinds of event, so the comparison also proves their order: the answer is
    // shown first, then the focus moves on, as the button that had it is no longer offered.
    EXPECT_EQ(seen.events, (QStringList{"shown 有新版本 v0.2.0", "focus skip-version"}));
    EXPECT_TRUE(control("skip-version")->property("focus_ring").toBool());
    EXPECT_EQ(announcements(), QStringList{"有新版本 v0.2.0"});

    // Leaves the page and comes back. The version is still there to read, but no notification is,
    // so a screen reader is not told the same answer again.
    for (const app::Page page : {app::Page::Comfy, app::Page::About}) {
        app().select_page(page);
        settle();
    }
    EXPECT_EQ(status_texts().value(0), "v0.2.0");
    EXPECT_EQ(announcements(), QStringList{});
}

TEST_F(AboutTest, PressingCheckTwiceStartsOneRequest) {
    StandInService service({"--manifest-version", "0.2.0"});
    open_about(service.base_url());
    ASSERT_EQ(update_controls(), QStringList{"check-update"});
    Button* idle_button = control("check-update");
    EXPECT_FALSE(idle_button->property("loading").toBool());

    // Clicks are delivered without running the event loop: the second press lands on the same
    // button before any re-render, and no result can have arrived in between.
    QTest::mouseClick(idle_button, Qt::LeftButton);
    QTest::mouseClick(idle_button, Qt::LeftButton);
    app().render_now();
    // Looked up again because the render may have put another button in its place; the third press
    // must meet whatever is shown while the check runs.
    Button* loading_button = control("check-update");
    ASSERT_NE(loading_button, nullptr);
    EXPECT_TRUE(loading_button->property("loading").toBool());
    QTest::mouseClick(loading_button, Qt::LeftButton);

    finish_check();
    // The first result ends the Checking state even if a second request were still on its way.
    // Waiting for the whole pool makes sure such a request has reached the service's record before
    // the count.
    app::background_pool().waitForDone();
    settle();
    EXPECT_EQ(manifest_requests(service), 1);
    ASSERT_NE(app().update.available(), nullptr);
    EXPECT_EQ(app().update.available()->version, "0.2.0");
}

// Follows one skipped version through three checks: the one at start-up, a second that brings the
// same version back, and a third after the manifest spells it differently.
TEST_F(AboutTest, SkippedVersionIsSavedAndNoLongerOffered) {
    // The leading "v" is deliberate: the skip has to be stored exactly as the manifest wrote it,
    // so that "0.2.0" later counts as a different string.
    const std::filesystem::path manifest = manifest_file(
        R"({"version": "v0.2.0", "downloads": {"macos": "https://pelk.ai/downloads/pelk-desktop-0.2.0.dmg",
                           "linux": "https://pelk.ai/downloads/pelk-desktop_0.2.0_amd64.deb"}})");
    StandInService service({"--manifest", manifest.string()});
    open_about(service.base_url());
    app().start();
    finish_check();
    ASSERT_EQ(update_controls(), (QStringList{"skip-version", "go-download"}));
    ASSERT_NE(in_view("rail-update"), nullptr);

    QTest::mouseClick(control("skip-version"), Qt::LeftButton);
    settle();
    std::ifstream saved(home_.data_dir() / "settings.json");
    // With exceptions turned off, a file that is not valid JSON gives a discarded value, which the
    // next assertion reports as an ordinary test failure.
    const nlohmann::json on_disk = nlohmann::json::parse(saved, nullptr, false);
    ASSERT_TRUE(on_disk.is_object());
    EXPECT_EQ(on_disk["skipped_version"], "v0.2.0");
    EXPECT_EQ(in_view("rail-update"), nullptr);
    EXPECT_EQ(update_controls(), QStringList{"check-update"});
    EXPECT_EQ(status_texts(), QStringList{"已是最新版本"});

    // The check itself ignores the skip: the same version comes back, shown but not offered.
    QTest::mouseClick(control("check-update"), Qt::LeftButton);
    finish_check();
    ASSERT_NE(app().update.available(), nullptr);
    EXPECT_EQ(app().update.available()->version, "v0.2.0");
    // The page puts its own "v" in front of the version as received, so "v0.2.0" reads "vv0.2.0".
    EXPECT_EQ(status_texts(), QStringList{"vv0.2.0"});
    EXPECT_EQ(update_controls(), QStringList{"check-update"});
    EXPECT_FALSE(control("check-update")->property("loading").toBool());
    EXPECT_EQ(in_view("rail-update"), nullptr);

    // The same number under another spelling is another version string: announced again.
    manifest_file(R"({"version": "0.2.0", "downloads": {"macos": "https://pelk.ai/downloads/pelk-desktop-0.2.0.dmg",
                           "linux": "https://pelk.ai/downloads/pelk-desktop_0.2.0_amd64.deb"}})");
    QTest::mouseClick(control("check-update"), Qt::LeftButton);
    finish_check();
    EXPECT_EQ(update_controls(), (QStringList{"skip-version", "go-download"}));
    EXPECT_NE(in_view("rail-update"), nullptr);
    // One request from `start()` and one from each of the two presses; skipping the version asks
    // the service nothing.
    EXPECT_EQ(manifest_requests(service), 3);
}

// States are set directly, so the comparison with the skipped version is tested apart from any
// request.
TEST_F(AboutTest, OfferIsComparedWithTheSkippedVersionExactly) {
    open_about("https://pelk.ai");
    // Links for both systems are given because the download button depends on the link of the
    // system the build runs on; with one missing, the expected controls would differ between
    // builds.
    const update::Manifest offer{
        .version = "0.2.0",
        .downloads = update::Downloads{.macos = "https://pelk.ai/d.dmg", .linux = "https://pelk.ai/d.deb"}};
    struct Case {
        const char* label;
        update::Status status;
        std::optional<std::string> skipped;
        QStringList controls;
    };
    // Just the identical string hides the offer. "0.1.9", "v0.2.0" and "0.2.0 " all leave it
    // standing, so neither number order, a leading "v" nor spaces are taken into account.
    const Case cases[] = {
        {"nothing checked yet", {update::Status::Idle{}}, "0.2.0", {"check-update"}},
        {"not skipped", available(offer), std::nullopt, {"skip-version", "go-download"}},
        {"this version skipped", available(offer), "0.2.0", {"check-update"}},
        {"an older version skipped", available(offer), "0.1.9", {"skip-version", "go-download"}},
        {"skipped with a leading v", available(offer), "v0.2.0", {"skip-version", "go-download"}},
        {"skipped with a trailing space", available(offer), "0.2.0 ", {"skip-version", "go-download"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        show_status(c.status, c.skipped);
        EXPECT_EQ(update_controls(), c.controls);
        // The marker in the rail and the skip button must come and go together, whichever state
        // the case sets.
        EXPECT_EQ(in_view("rail-update") != nullptr, in_view("skip-version") != nullptr);
    }
}

TEST_F(AboutTest, DownloadOpensTheManifestLink) {
    open_about("https://pelk.ai");
    const QString not_released = QString::fromStdString(SYSTEM_NAME) + " 版还没发布";
    struct Case {
        const char* label;
        std::optional<update::Downloads> downloads;
        std::optional<std::string> page;
        QString opened;  // empty: no link, so no download button
    };
    // The macOS and Linux links are alike in each case so that one expectation serves both builds.
    // Blanks around a link are trimmed before it is opened. The download page is used when the
    // system has no entry, as with a Windows link alone, but not when its entry is there and
    // blank: that counts as not released, and no button is shown.
    const Case cases[] = {
        {"the system's own link",
         update::Downloads{.macos = " https://dl.pelk.ai/pelk-desktop-0.2.0.dmg\n",
                           .linux = " https://dl.pelk.ai/pelk-desktop-0.2.0.dmg\n"},
         "https://pelk.ai/download", "https://dl.pelk.ai/pelk-desktop-0.2.0.dmg"},
        {"download page only", update::Downloads{.windows = "https://dl.pelk.ai/pelk-desktop-0.2.0.exe"},
         "https://pelk.ai/download", "https://pelk.ai/download"},
        {"the system's own link blank", update::Downloads{.macos = "  ", .linux = "  "}, "https://pelk.ai/download",
         ""},
        {"no link at all", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        opened_.clear();
        // Assigning the state again for each case also replaces the previous offer, so nothing
        // pressed in one round carries over.
        show_status(available({.version = "0.2.0", .downloads = c.downloads, .page = c.page}));
        if (c.opened.isEmpty()) {
            EXPECT_EQ(update_controls(), QStringList{"skip-version"});
            EXPECT_EQ(status_texts(), (QStringList{"v0.2.0", not_released}));
            continue;
        }
        EXPECT_EQ(status_texts(), QStringList{"v0.2.0"});
        ASSERT_NE(control("go-download"), nullptr);
        QTest::mouseClick(control("go-download"), Qt::LeftButton);
        settle();
        ASSERT_EQ(opened_.size(), 1u);
        EXPECT_EQ(opened_[0].toString(), c.opened);
        ASSERT_NE(app().update.available(), nullptr);
        // Opening the link does not use up the offer: the user can press again or still skip the
        // version.
        EXPECT_EQ(update_controls(), (QStringList{"skip-version", "go-download"}));
    }
}

TEST_F(AboutTest, LinkRowsOpenTheServicePagesAndTheLogFolder) {
    struct Case {
        std::string base_url;
        QString site;
    };
    const Case cases[] = {
        {"https://pelk.ai", "https://pelk.ai"},
        {"https://pelk.ai/", "https://pelk.ai"},
        {"https://pelk.ai///", "https://pelk.ai"},
        {"http://127.0.0.1:8080/staging//", "http://127.0.0.1:8080/staging"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_url);
        open_about(c.base_url);
        for (const QString id : {"link-site", "link-terms", "link-logs"}) {
            QWidget* row = in_view(id);
            ASSERT_NE(row, nullptr);
            // Clicked where its title sits: the row, not only the row's own padding, takes the click.
            const QPoint centre = row->rect().center();
            // Finds the child lying on top at the row's centre, which is what a real click would
            // hit. `mapFrom` turns the point into that child's coordinates, since `mouseClick`
            // expects a position relative to the widget it is given.
            QWidget* under = row->childAt(centre);
            ASSERT_NE(under, nullptr);
            QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(row, centre));
        }
        ASSERT_EQ(opened_.size(), 3u);
        EXPECT_EQ(opened_[0].toString(), c.site);
        EXPECT_EQ(opened_[1].toString(), c.site + "/privacy");
        // The log folder is opened as a file URL, so it is compared as a local path below the
        // temporary home.
        EXPECT_EQ(opened_[2].toLocalFile().toStdString(), (home_.path() / LOGS_IN_HOME).string());
    }
}

// Without anything on the system to open a page or a folder (no xdg-open), a link says so and
// leaves its address on the clipboard.
TEST_F(AboutTest, ALinkNothingCanOpenIsCopiedAndSaidSo) {
    open_about("https://pelk.ai");
    // Takes the place of the collector set in `open_about`, and its false stands for a system that
    // could not open the link.
    app().open_url = [](const QUrl&) { return false; };
    const struct {
        QString id;
        QString address;
    } cases[] = {
        {QStringLiteral("link-terms"), QStringLiteral("https://pelk.ai/privacy")},
        {QStringLiteral("link-logs"), QString::fromStdString((home_.path() / LOGS_IN_HOME).string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        QTest::mouseClick(in_view(c.id), Qt::LeftButton);
        settle();
        // The log folder is copied as a plain path, not as a file URL, so it can be pasted into a
        // file manager.
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.address);
        ASSERT_FALSE(toasts().empty());
        // The toast of the first case may still be listed during the second, so the newest one is
        // compared.
        EXPECT_EQ(toasts().back(), (QStringList{"warning", "地址已复制，可以粘贴到浏览器或文件管理器里",
                                                "没能打开 " + c.address + "，这台电脑上没有能打开它的程序"}));
    }
}

// Takes the expected plugin version from the plugin's own project file, so raising it there needs
// no change here.
TEST_F(AboutTest, VersionLine) {
    open_about("https://pelk.ai");
    ASSERT_NE(in_view<QLabel>("version-line"), nullptr);
    std::ifstream pyproject(PELK_TESTS_DIR "/../plugin/comfyui-pelk/pyproject.toml");
    // The extra parentheses around the first argument keep the line from being read as the
    // declaration of a function.
    const std::string carried((std::istreambuf_iterator<char>(pyproject)), std::istreambuf_iterator<char>());
    const auto plugin_version = pelk_desktop::comfy::parse_version(carried);
    ASSERT_TRUE(plugin_version);
    EXPECT_EQ(in_view<QLabel>("version-line")->text(),
              QString::fromStdString("v" PELK_VERSION "  ·  " + SYSTEM_NAME + "  ·  内置插件 v" + *plugin_version));
}

TEST_F(AboutTest, OfferDetailsAreShownAsReceived) {
    open_about("https://pelk.ai");
    const update::Downloads link{.macos = "https://pelk.ai/d.dmg", .linux = "https://pelk.ai/d.deb"};
    struct Case {
        const char* label;
        update::Manifest manifest;
        QStringList status;
        bool notes;
    };
    // Shows which parts pass through untouched. The date is free text and is not parsed. Notes
    // made up of white space alone, including the full-width space U+3000, leave out the notes
    // paragraph, yet notes with any other content keep their surrounding blank lines.
    const Case cases[] = {
        {"version only", {.version = "0.2.0", .downloads = link}, {"v0.2.0"}, false},
        {"version with a leading v", {.version = "v0.2.0", .downloads = link}, {"vv0.2.0"}, false},
        {"publication date",
         {.version = "0.2.0", .published_at = "2025年6月1日", .downloads = link},
         {"v0.2.0", "2025年6月1日"},
         false},
        {"blank notes", {.version = "0.2.0", .notes = " \n\t\r\n\u3000 ", .downloads = link}, {"v0.2.0"}, false},
        {"notes with surrounding blank lines",
         {.version = "0.2.0", .notes = "\n\n  修复登录\n\n稳定性改进\n\n", .downloads = link},
         {"v0.2.0", "\n\n  修复登录\n\n稳定性改进\n\n"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        show_status(available(c.manifest));
        EXPECT_EQ(status_texts(), c.status);
        EXPECT_EQ(in_view<Paragraph>("update-notes") != nullptr, c.notes);
        // The date label exists exactly when the manifest has a date; there is no empty
        // placeholder.
        EXPECT_EQ(in_view<QLabel>("update-published") != nullptr, c.manifest.published_at.has_value());
    }
}

}  // namespace

TEST_F(AboutTest, ADownloadLinkThatIsNotAWebAddressIsNotOpened) {
    open_about("https://pelk.ai");
    // These links still bring up the download button; it is the press that must lead nowhere. Each
    // is set for both systems so the build's own entry is the one tested.
    for (const char* link : {"file:///Applications/Calculator.app", "javascript:alert(1)", "smb://host/share"}) {
        SCOPED_TRACE(link);
        opened_.clear();
        show_status(available({.version = "0.2.0", .downloads = update::Downloads{.macos = link, .linux = link}}));
        ASSERT_NE(control("go-download"), nullptr);
        QTest::mouseClick(control("go-download"), Qt::LeftButton);
        settle();
        EXPECT_TRUE(opened_.empty());
    }
}

// What a screen reader is told while a press of 检查更新 is answered, as the accessibility
// bridge receives it. Each widget the reader was told is showing must be told hidden before it
// is destroyed: one destroyed while showing is an object the reader still holds but that is
// gone. The bridge is off on the offscreen platform, so this runs in the e2e entry
// (with_atspi.sh: Xvfb, a session bus and the accessibility bus) and is skipped here.
TEST_F(AboutTest, APressOfCheckTellsAScreenReaderOnlyOfLiveObjectsAndSpeaksTheAnswer) {
    StandInService service({"--manifest", manifest_file(R"({"version": "0.1.0", "notes": "修复若干问题"})").string()});
    open_about(service.base_url());
    if (!QAccessible::isActive()) GTEST_SKIP() << "no accessibility bridge (run by the e2e entry)";
    Button* button = control("check-update");
    ASSERT_NE(button, nullptr);

    // One event as it was when it arrived. Role and name are copied at once because the widget may
    // be gone by the time they are compared; the QPointer turns null in that case instead of
    // dangling.
    struct Told {
        QAccessible::Event type;
        QPointer<QObject> object;
        std::optional<QAccessible::Role> role;
        QString name;
    };
    std::vector<Told> told;
    // The widgets the reader currently believes are on screen: added on ObjectShow, taken out on
    // ObjectHide.
    std::set<QObject*> showing;
    std::vector<QString> destroyed_while_showing;
    // Context for the connections below. Being declared after the containers, it is destroyed
    // before them, which cuts the connections before the captured references end.
    QObject watcher;
    const auto watch = [&](QObject* object) {
        QObject::connect(object, &QObject::destroyed, &watcher, [&, object] {
            // Still being in the set at destruction means no ObjectHide came first. Erasing also
            // keeps a widget with two connections from being reported twice, as can happen after
            // it was hidden and shown again.
            if (showing.erase(object) > 0) {
                destroyed_while_showing.push_back(QString::fromLatin1(object->metaObject()->className()));
            }
        });
    };
    // What is visible before the press counts as already told to the reader. Hidden widgets are
    // left out and join when their ObjectShow arrives.
    for (QWidget* widget : window()->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        showing.insert(widget);
        watch(widget);
    }
    pelk_desktop::ui::send_accessibility_events_to([&](QAccessibleEvent* event) {
        QObject* object = event->object();
        auto* widget = qobject_cast<QWidget*>(object);
        told.push_back(
            {event->type(), object, widget ? pelk_desktop::ui::accessible_role(widget) : std::nullopt,
             event->accessibleInterface() ? event->accessibleInterface()->text(QAccessible::Name) : QString()});
        if (event->type() == QAccessible::ObjectShow && showing.insert(object).second) watch(object);
        if (event->type() == QAccessible::ObjectHide) showing.erase(object);
    });

    QTest::keyClick(button, Qt::Key_Space);
    settle();
    finish_check();
    // Takes the callback away before the test ends, as it holds references to local variables of
    // this function.
    pelk_desktop::ui::send_accessibility_events_to({});

    EXPECT_EQ(status_texts(), QStringList{"已是最新版本"});
    EXPECT_TRUE(destroyed_while_showing.empty()) << destroyed_while_showing.size() << " destroyed while showing";
    // A limit on chatter: a render that rebuilt the page would flood the reader with events even
    // if each of them were correct.
    EXPECT_LE(told.size(), 20u);
    // The answer is a notification that starts showing, which a screen reader speaks.
    const auto spoken = std::find_if(told.begin(), told.end(), [](const Told& event) {
        // The object must still be alive after the check has finished; an answer announced by a
        // widget that has since been destroyed does not count.
        return event.type == QAccessible::ObjectShow && event.role == QAccessible::Notification && event.object;
    });
    // Must hold before `spoken` is dereferenced on the next line.
    ASSERT_NE(spoken, told.end());
    EXPECT_EQ(spoken->name, "已是最新版本");
}
