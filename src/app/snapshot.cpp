// Renders the window offscreen in named fixture states to <out>/<state>.png, so the look
// can be checked by eye without a display. Usage: pelk-snapshot-render <out-dir> [state...]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QElapsedTimer>
#include <QLayout>

#include "app/pelk_app.h"
#include "app/shell.h"
#include "app/startup.h"
#include "core/comfy.h"
#include "core/fs.h"
#include "core/log.h"
#include "ui/theme.h"

namespace {

using namespace pelk_desktop;
using app::PelkApp;

// One named state: `name` is both the command-line argument that selects it and the stem of its
// PNG, so two fixtures sharing a name would write the same file. `arrange` receives the app of a
// newly opened, already shown window and changes its fields before render draws it.
struct Fixture {
    const char* name;
    std::function<void(PelkApp&)> arrange;
};

// The account part takes the email before the name, the reverse of the parameter order here. Its
// last field repeats the first twelve characters of the session key, and fixture_installs gives
// its configured plugins that same short key. The call also sets the balance to 1280, so a fixture
// that needs another balance must change it after this call.
void sign_in(PelkApp& app, std::string name, std::string email) {
    app.session = app::Session{"pk_live_0123456789abcdef", {std::move(email), std::move(name), "pk_live_0123"}};
    app.balance = 1280;
}

// Made-up installations, one per status, for the list state; nothing of them is on disk.
std::vector<comfy::Install> fixture_installs() {
    const std::filesystem::path home = fs::home_dir();
    const comfy::PluginConfig configured{"pk_live_0123", "https://pelk.ai"};
    const auto plugin = [](std::optional<std::string> version, std::optional<comfy::PluginConfig> config,
                           bool symlink) {
        return comfy::Plugin{.version = std::move(version), .config = std::move(config), .symlink = symlink};
    };
    const std::optional<std::string>& current = comfy::bundled_version();
    // The order matters: comfy-list marks index 2 as busy, and the dialog fixtures take the front
    // entry. In turn these are no plugin, the bundled version symlinked without a config, version
    // 0.0.9 with a config, and the bundled version with a config.
    return {
        {home / "ComfyUI", std::nullopt, {comfy::Source::Kind::Desktop, "ComfyUI"}},
        {home / "Documents/ComfyUI", plugin(current, std::nullopt, true), {}},
        {home / "Downloads/ComfyUI", plugin("0.0.9", configured, false), {}},
        {home / "Projects/stable-diffusion/workspaces/portrait-retouching-2025/ComfyUI",
         plugin(current, configured, false),
         {comfy::Source::Kind::Manual, {}}},
    };
}

// The installation list with keyboard focus on its first button of this kind, as Tab
// would leave it.
void focus_first_button(PelkApp& app, const char* kind) {
    sign_in(app, "林小满", "xiaoman@example.com");
    app.installs = fixture_installs();
    // The zero timer delays this until events are processed, which settle does after render has
    // called render_now, so the search sees the widgets built from the state set above. `kind` is
    // captured as a bare pointer, so callers must pass a string that outlives the timer, as the
    // literals in FIXTURES do.
    QTimer::singleShot(0, &app, [&app, kind] {
        // Qt gives a widget real keyboard focus only while its window is the active one, so
        // activation comes before setFocus.
        QApplication::setActiveWindow(app.window());
        QWidget* shown = app.focus->layout()->itemAt(0)->widget();
        for (auto* button : shown->findChildren<QPushButton*>()) {
            if (button->property("kind").toString() == QLatin1String(kind)) {
                button->setFocus(Qt::TabFocusReason);
                return;
            }
        }
    });
}

// Taking the type of the state field itself lets callers pass whichever alternative it can hold.
void show_about(PelkApp& app, decltype(update::Status::state) status) {
    sign_in(app, "林小满", "xiaoman@example.com");
    app.page = app::Page::About;
    app.update.state = std::move(status);
}

// States render in this order, whatever order the command line names them in. Each lambda runs
// only when its state is rendered, so the table itself touches no app.
const std::vector<Fixture> FIXTURES = {
    {"signed-out", [](PelkApp&) {}},
    {"login-waiting",
     [](PelkApp& app) {
         app.login.state =
             app::LoginState::Waiting{"https://pelk.ai/desktop/link", std::make_shared<std::atomic_bool>(false)};
     }},
    {"login-failed",
     [](PelkApp& app) {
         app.login.state = app::LoginState::Failed{
             "本机回调端口起不来：Address already in use。请先关掉占用本机端口的程序，再点一次下面的按钮重新登录"};
     }},
    {"comfy", [](PelkApp& app) { sign_in(app, "林小满", "xiaoman@example.com"); }},
    {"comfy-scanning",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.scanning = true;
     }},
    {"comfy-empty", [](PelkApp& app) { sign_in(app, "林小满", "xiaoman@example.com"); }},
    {"comfy-list",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.installs = fixture_installs();
         app.busy_root = app.installs[2].path;
     }},
    {"comfy-shared",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         // Folders another user can change: the key is written only when the user asks.
         const std::filesystem::path shared = "/srv/shared";
         // The last positional value, true, marks the folder as shared; the entries in
         // fixture_installs leave it out.
         app.installs = {
             {shared / "ComfyUI", comfy::Plugin{.version = comfy::bundled_version()}, {}, true},
             {shared / "studio/ComfyUI", comfy::Plugin{.version = "0.0.9"}, {}, true},
         };
     }},
    {"account",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.page = app::Page::Account;
     }},
    {"account-refresh-failed",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.page = app::Page::Account;
         // The balance of 1280 from sign_in stays in place, so this is an old figure marked stale,
         // unlike account-no-balance, which has no figure at all.
         app.balance_stale = true;
     }},
    {"account-refreshing",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.page = app::Page::Account;
         app.refreshing_balance = true;
     }},
    {"account-no-name",
     [](PelkApp& app) {
         sign_in(app, "", "xiaoman@example.com");
         app.page = app::Page::Account;
     }},
    {"account-no-email",
     [](PelkApp& app) {
         sign_in(app, "林小满", "");
         app.page = app::Page::Account;
     }},
    {"account-negative",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.balance = -35;
         app.page = app::Page::Account;
     }},
    {"account-no-balance",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         // This has to follow sign_in, which would otherwise put 1280 back.
         app.balance.reset();
         app.page = app::Page::Account;
     }},
    {"about",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.page = app::Page::About;
     }},
    {"about-checking", [](PelkApp& app) { show_about(app, update::Status::Checking{}); }},
    {"about-up-to-date", [](PelkApp& app) { show_about(app, update::Status::UpToDate{}); }},
    {"about-available",
     [](PelkApp& app) {
         show_about(
             app, update::Status::Available{{
                      .version = "0.2.0",
                      .notes = "\n新增批量放大，一次最多三张。\n修复了长路径在设置页被截断的问题，并且让余额刷新更及时"
                               "，失败时给出更清楚的提示。\n",
                      .published_at = "2026-12-01",
                      .downloads = update::Downloads{.macos = "https://pelk.ai/download/pelk-desktop-0.2.0.dmg",
                                                     .linux = "https://pelk.ai/download/pelk-desktop_0.2.0_amd64.deb"},
                  }});
     }},
    {"about-available-no-mac",
     [](PelkApp& app) { show_about(app, update::Status::Available{{.version = "v0.3.0-beta.1", .page = "  "}}); }},
    {"about-skipped",
     [](PelkApp& app) {
         show_about(app, update::Status::Available{{.version = "0.2.0",
                                                    .notes = "修复了若干问题",
                                                    .downloads = update::Downloads{.macos = "https://pelk.ai/d",
                                                                                   .linux = "https://pelk.ai/d"}}});
         // The string must equal the version offered above; change one and the other has to follow
         // for the release to count as the skipped one.
         app.settings.skipped_version = "0.2.0";
     }},
    {"update-marker",
     [](PelkApp& app) {
         sign_in(app, "", "xiaoman@example.com");
         app.balance = -35;
         // The page is left alone here, unlike in show_about, so the available update is seen from
         // outside the About page.
         app.update.state = update::Status::Available{{.version = "0.2.0", .notes = "修复了若干问题"}};
     }},
    {"long-name",
     [](PelkApp& app) {
         sign_in(app, "一个非常非常长的显示名字，长到放不下整个导航栏的宽度 Very Long Display Name", "");
         app.balance.reset();
     }},
    {"focus-ghost", [](PelkApp& app) { focus_first_button(app, "ghost"); }},
    {"focus-primary", [](PelkApp& app) { focus_first_button(app, "primary"); }},
    {"dialog-focus",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.installs = fixture_installs();
         // The dialog opens only once settle runs events, after the list has been rendered and the
         // window made active.
         QTimer::singleShot(0, &app, [&app] {
             QApplication::setActiveWindow(app.window());
             app.confirm_uninstall(app.installs.front());
         });
     }},
    {"toast-over-dialog",
     [](PelkApp& app) {
         sign_in(app, "林小满", "xiaoman@example.com");
         app.confirm_uninstall(fixture_installs().front());
         app::push_toast(app.window(),
                         {app::Toast::Kind::Success, QStringLiteral("回到 ComfyUI 重启一次就能看到 pelk 节点"),
                          QStringLiteral("插件已装好")});
     }},
};

// The offscreen platform's own screen (800 x 800) is smaller than the window: the snapshots
// get one as large as a usual desktop's, where the window opens at its full size.
constexpr const char* SCREEN_CONFIG =
    R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1.0}]})";

// Must run before the QApplication exists, because Qt reads QT_QPA_PLATFORM while constructing it.
// An unset variable or plain "offscreen" gets the large screen; another value, such as "xcb", is
// kept and nothing is written. False means the screen file could not be written.
bool use_desktop_screen(const std::filesystem::path& folder) {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && platform != "offscreen") return true;
    const auto config = folder / "screens.json";
    if (auto written = fs::write_atomic(config, SCREEN_CONFIG, 0600); !written) {
        std::fprintf(stderr, "could not write %s: %s\n", config.c_str(), written.error().chain().c_str());
        return false;
    }
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.c_str());
    return true;
}

// Runs the event loop for at least 150 ms so that queued timers, layouts and paints finish before
// the grab. The 20 ms limits one pass, not the total: a pass begun at 149 ms may still run past
// 150. A timer set for much longer than that will not show in the picture.
void settle() {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 150) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Each state gets its own window, destroyed on return, so fields set by one fixture do not reach
// the next. Unlike run, it does not call the app's start, so the arranged state is not mixed with
// start-up work.
bool render(const Fixture& fixture, const std::filesystem::path& out) {
    app::Window window = app::open_window();
    window.widget->show();
    fixture.arrange(*window.app);
    window.app->render_now();
    settle();
    const auto file = out / (std::string(fixture.name) + ".png");
    // grab paints the widget and its children, so anything in a separate top-level window would be
    // absent from the picture. The .png suffix selects the format.
    if (!window.widget->grab().save(QString::fromStdString(file.string()))) {
        std::fprintf(stderr, "could not write %s\n", file.c_str());
        return false;
    }
    std::printf("%s\n", file.c_str());
    return true;
}

}  // namespace

// Returns 2 for a missing output folder argument, 1 when the screen file or a snapshot could not
// be written, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out-dir> [state...]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    // The fixtures start from an empty home, whatever the machine holds.
    const auto home = std::filesystem::temp_directory_path() / "pelk-snapshot-home";
    // Clears what an earlier run left behind if it ended before the removal at the bottom, such as
    // the early return just below.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    // Set before the log, the toolkit and the fixtures start, so that whatever looks up HOME from
    // here on gets the empty folder.
    setenv("HOME", home.c_str(), 1);
    if (!use_desktop_screen(home)) return 1;

    log::init_from_env();
    QApplication toolkit(argc, argv);
    theme::apply(toolkit);

    // Read after QApplication is built, since it removes the options it recognises from argv and
    // lowers argc. With `out -style fusion about`, argc drops from 5 to 3 and only `about` is left
    // here. No names means every state.
    const std::vector<std::string> wanted(argv + 2, argv + argc);
    bool ok = true;
    for (const Fixture& fixture : FIXTURES) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), fixture.name) == wanted.end()) continue;
        // render stands on the left so that it still runs after a failure; with `ok &&` first, one
        // unwritable file would skip all later states.
        ok = render(fixture, out) && ok;
    }
    std::filesystem::remove_all(home);
    return ok ? 0 : 1;
}
