#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "core/api.h"
#include "core/auth.h"
#include "core/comfy.h"
#include "core/settings.h"
#include "core/update.h"

namespace pelk_desktop::app {

// The pages of the navigation rail, in rail order.
enum class Page { Comfy = 0, Account = 1, About = 2 };

// Whether an action's outcome is told to the user: work the app starts by itself (the balance
// at start, after a sign-in) only logs a failure; a press of a button is answered.
enum class Feedback { Quiet, Told };

// The signed-in user, in memory only.
struct Session {
    std::string api_key;
    settings::Account account;
};

// The browser sign-in: nothing running, waiting for the browser, or the last failure.
struct LoginState {
    struct Idle {};
    struct Waiting {
        std::string url;
        std::shared_ptr<std::atomic_bool> cancel;
        // The page the browser is opened at, which sends it on to `url`; gone with the
        // attempt. Nothing when it could not be written: the user copies the link instead.
        std::shared_ptr<auth::ForwardingPage> page;
    };
    struct Failed {
        std::string message;
    };

    std::variant<Idle, Waiting, Failed> state;
};

// Everything the window shows, and the actions that change it. Lives as long as the window,
// only on the UI thread; background work reaches it through spawn() (task.h).
class PelkApp : public QObject {
    Q_OBJECT
public:
    // Loads the settings and the stored key and builds the state; `window` is the top-level
    // window the app's toasts and dialogs go to.
    static PelkApp* create(QWidget* window);

    // The background work of a fresh start: the first scan, the balance and the update check.
    void start();

    std::optional<std::int64_t> balance;
    // A refresh the user asked for is under way.
    bool refreshing_balance = false;
    // The last refresh the user asked for failed: the balance shown is an older one.
    bool balance_stale = false;
    settings::Settings settings;
    std::vector<comfy::Install> installs;
    std::optional<Session> session;
    std::optional<std::filesystem::path> busy_root;
    LoginState login;
    update::Status update;
    // The update check's answer came while the About page was shown, which has not been left
    // since: a screen reader is told it. Coming back to the page later is not news.
    bool update_answer_new = false;
    // The main view: it holds the rendered tree and keeps the keyboard focus.
    QPointer<QWidget> focus;
    bool scanning = false;
    Page page = Page::Comfy;

    // Every web page the app shows goes through here (the system browser by default); false
    // when the page could not be handed to a browser.
    std::function<bool(const QUrl&)> open_url;
    // Asks the user for a folder without blocking, then answers once: the folder, or nothing
    // when the user cancels (the system's folder panel by default).
    std::function<void(std::function<void(std::optional<std::filesystem::path>)>)> pick_folder;

    QWidget* window() const { return window_; }

    // Opens a web page or a folder through open_url; when nothing on the system can open it
    // (no xdg-open), says so and puts the address on the clipboard to paste by hand.
    void open_link(const QUrl& url);

    // Asks for one re-render; any number of calls before it runs coalesce into one.
    void notify();
    // Brings the view up to the fields now (notify() ends up here): the tree render()
    // describes is applied to the live one, which keeps every widget still described.
    void render_now();

    // Describes the tree the window shows, built apart from the window: the sign-in page
    // without a session, else rail + page.
    QWidget* render();
    QWidget* rail();

    void select_page(Page selected);

    // Ends a waiting sign-in and every request in flight, so the quitting program does not
    // wait them out.
    void abandon_background_work();

    // Account actions. A sign-in runs in the background until the browser comes back; a grant
    // that arrives after a cancel is still accepted, an error after a cancel is dropped.
    void start_login();
    void accept_grant(api::Grant grant);
    void cancel_login();
    void reopen_login();
    // Puts the waiting sign-in's address on the clipboard, for a browser the app could not open.
    void copy_login_link();
    void sign_out();
    void refresh_balance(Feedback feedback = Feedback::Quiet);

    // Reads the balance with the session's key; `root` only marks the installation that
    // shows the busy state.
    void test_connection(std::filesystem::path root);

    // ComfyUI actions. Install, uninstall (after the user confirms) and the connection test
    // run one at a time (busy_root), on the background pool.
    void rescan();
    void add_manual_root();
    void install_plugin(std::filesystem::path root);
    // Installs at once, or first warns and asks when another user can change the folder.
    void request_install(const comfy::Install& install);
    void confirm_uninstall(const comfy::Install& install);
    void uninstall_plugin(std::filesystem::path root);

    // Update actions: one check at a time; skipping remembers the offered version.
    void check_update();
    void skip_version();
    void open_download();
    // The available manifest unless the user skipped exactly that version.
    const update::Manifest* offered_update() const;

private:
    explicit PelkApp(QWidget* window);
    void add_root_from(const std::filesystem::path& picked);
    void open_login_page();
    QWidget* describe_rail();

    QPointer<QWidget> window_;
    QPointer<QWidget> tree_;
    bool render_pending_ = false;
};

// The system's folder panel as a sheet of `window`; `answer` gets the folder or nothing.
void open_folder_panel(QWidget* window, std::function<void(std::optional<std::filesystem::path>)> answer);

// The account's name for the rail: the trimmed name, else the trimmed e-mail, else "已登录".
QString display_name(const settings::Account& account);

}  // namespace pelk_desktop::app
