#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QThreadPool>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/forwarding_page.h"
#include "support/loopback_connection.h"
#include "support/stand_in_service.h"
#include "ui/widgets.h"
#include "window_fixture.h"

using namespace ui_test;
using pelk_desktop::testing::StandInService;
using pelk_desktop::ui::Button;
using pelk_desktop::ui::Paragraph;
namespace stdfs = std::filesystem;

namespace {

const std::string DENIED = "你在浏览器里拒绝了这次授权";

using Reply = pelk_desktop::testing::RawReply;

// One GET on 127.0.0.1:port, as a browser would send it, without following any redirect.
// Blocks until the server closes the connection; status 0 when nothing listens there.
Reply raw_get(int port, const std::string& target) {
    return pelk_desktop::testing::exchange_raw(
        port,
        "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n",
        false);
}

bool listening(int port) { return pelk_desktop::testing::Connection(port).connected(); }

std::string read_file(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SignInTest : public WindowTest {
protected:
    void TearDown() override {
        // An attempt still waiting would hold its listener and a pool thread for minutes, also
        // one the app no longer knows of: answer every listener still open with a refusal
        // carrying its state, as only that ends an attempt.
        for (const std::string& forwarded : forwarded_) {
            const QUrl url(QString::fromStdString(forwarded));
            const QUrlQuery query(url);
            const int port = QUrl(query.queryItemValue("redirect_uri", QUrl::FullyDecoded)).port();
            const std::string state = query.queryItemValue("state", QUrl::FullyEncoded).toStdString();
            if (port > 0 && listening(port)) raw_get(port, "/callback?error=over&state=" + state);
        }
        app::background_pool().waitForDone();
        settle();
    }

    // Opens the signed-out window with the service at `base_url`; the URLs the app opens
    // are collected in `opened_` instead of reaching a browser, and where the page each
    // names sends the browser in `forwarded_`, read as it is opened.
    void open_signed_out(const std::string& base_url) {
        base_url_ = base_url;
        put("settings.json", settings_json("null", "null", base_url));
        stdfs::remove(home_.data_dir() / "credentials");
        open();
        ASSERT_FALSE(app().session.has_value());
        app().open_url = [this](const QUrl& url) {
            opened_.push_back(url);
            forwarded_.push_back(
                pelk_desktop::testing::forwarding_of(read_file(url.toLocalFile().toStdString())).script);
            return true;
        };
        show();
    }

    // Clicks "sign-in" and lets the page switch to the waiting block; the sign-in URL it opened.
    std::string start_attempt() {
        click("sign-in");
        settle();
        const auto* waiting = std::get_if<app::LoginState::Waiting>(&app().login.state);
        EXPECT_NE(waiting, nullptr);
        return waiting ? waiting->url : std::string();
    }

    // The loopback port the sign-in URL sends the browser back to; 0 when the URL has none.
    static int callback_port(const std::string& url) {
        static const std::regex pattern(
            R"(\?redirect_uri=http%3A%2F%2Flocalhost%3A([0-9]+)%2Fcallback&state=[A-Za-z0-9_-]+&code_challenge=[A-Za-z0-9_-]{43}&device=[^&]+$)");
        std::smatch match;
        return std::regex_search(url, match, pattern) ? std::stoi(match[1]) : 0;
    }

    // What the browser does with the sign-in URL against the stand-in service: it opens the
    // link page, which answers at once with a redirect, and follows that redirect to the
    // app's listener. Returns once the listener has answered the browser, so the attempt's
    // outcome has been decided; whether it has reached the window is up to the event loop.
    Reply complete_in_browser(const StandInService& service, const std::string& url) {
        if (!url.starts_with(base_url_ + "/desktop/link?")) {
            ADD_FAILURE() << "sign-in URL " << url;
            return {};
        }
        const Reply link = raw_get(service.port(), url.substr(base_url_.size()));
        EXPECT_EQ(link.status, 302) << link.head << link.body;
        static const std::regex back(R"(^http://localhost:([0-9]+)(/callback\?.*)$)");
        std::smatch match;
        const std::string location = link.header("Location");
        if (!std::regex_match(location, match, back)) {
            ADD_FAILURE() << "redirect to " << location;
            return {};
        }
        EXPECT_EQ(std::stoi(match[1]), callback_port(url));
        return raw_get(std::stoi(match[1]), match[2]);
    }

    // Blocks until the attempt's background wait has ended; its completion is then queued
    // for the UI thread but has not run.
    static void wait_for_background() { app::background_pool().waitForDone(); }

    bool shows_error_box() const { return in_view("login-error") != nullptr; }

    QString error_text() const {
        auto* text = in_view<Paragraph>("login-error-text");
        return text ? text->text() : QString();
    }

    std::string base_url_;
    std::vector<QUrl> opened_;
    std::vector<std::string> forwarded_;
};

TEST_F(SignInTest, WaitingOffersReopenAndCancel) {
    open_signed_out("https://pelk.ai");
    ASSERT_NE(in_view("login-idle"), nullptr);
    EXPECT_EQ(in_view("login-waiting"), nullptr);
    EXPECT_FALSE(shows_error_box());
    ASSERT_NE(in_view<Button>("sign-in"), nullptr);
    EXPECT_EQ(in_view<Button>("sign-in")->width(), 248);

    const std::string url = start_attempt();
    EXPECT_EQ(in_view("login-idle"), nullptr);
    ASSERT_NE(in_view("login-waiting"), nullptr);
    for (const QString id : {"reopen", "cancel-login"}) {
        SCOPED_TRACE(id.toStdString());
        ASSERT_NE(in_view<Button>(id), nullptr);
        EXPECT_EQ(in_view<Button>(id)->property("kind").toString(), "ghost");
        EXPECT_EQ(in_view<Button>(id)->property("sizing").toString(), "small");
    }
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(forwarded_[0], url);
    const int port = callback_port(url);
    ASSERT_NE(port, 0) << url;
    EXPECT_TRUE(listening(port));

    // A closed browser tab: the same link again, and the attempt keeps waiting.
    click("reopen");
    settle();
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[1], opened_[0]);
    EXPECT_NE(in_view("login-waiting"), nullptr);

    click("cancel-login");
    settle();
    EXPECT_NE(in_view("login-idle"), nullptr);
    EXPECT_EQ(in_view("login-waiting"), nullptr);
    EXPECT_FALSE(shows_error_box());

    // The wait notices the cancel and ends with an error that nobody is shown.
    wait_for_background();
    settle();
    EXPECT_TRUE(std::holds_alternative<app::LoginState::Idle>(app().login.state));
    EXPECT_NE(in_view("login-idle"), nullptr);
    EXPECT_FALSE(shows_error_box());
    EXPECT_FALSE(listening(port));

    // With nothing waiting, reopening opens nothing.
    app().reopen_login();
    EXPECT_EQ(opened_.size(), 2u);
}

// Return on 用浏览器登录 is heard and seen: the waiting state is told before the control the
// focus moves to, and that control shows its ring, the keyboard being in use.
TEST_F(SignInTest, ReturnOnSignInTellsTheWaitAndLeavesARingOnTheNextControl) {
    open_signed_out("https://pelk.ai");
    QApplication::setActiveWindow(window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    in_view<Button>("sign-in")->setFocus(Qt::OtherFocusReason);
    settle();

    const ShownAndFocused seen;
    QTest::keyClick(in_view<Button>("sign-in"), Qt::Key_Return);
    settle();
    EXPECT_EQ(seen.events, (QStringList{"shown 正在等待浏览器里的授权", "focus reopen"}));
    EXPECT_TRUE(in_view<Button>("reopen")->property("focus_ring").toBool());
    app().cancel_login();
    wait_for_background();
    settle();
}

TEST_F(SignInTest, ApprovedSignInShowsTheMainLayout) {
    StandInService service(
        {"--auto-approve", "--account-email", "mia@example.com", "--account-name", "Mia Chen", "--balance", "777"});
    open_signed_out(service.base_url());
    const std::string url = start_attempt();

    const Reply page = complete_in_browser(service, url);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("已授权"), std::string::npos) << page.body;
    wait_for_background();
    // Only the completion runs: the balance query it starts can only answer through the event loop.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    ASSERT_TRUE(app().session.has_value());
    app().render_now();

    EXPECT_EQ(in_view("login-page"), nullptr);
    EXPECT_NE(in_view("rail"), nullptr);
    EXPECT_NE(in_view("comfy-page"), nullptr);
    EXPECT_TRUE(std::holds_alternative<app::LoginState::Idle>(app().login.state));
    EXPECT_EQ(toasts(), (std::vector<QStringList>{{"success", "已登录"}}));
    ASSERT_NE(in_view<QLabel>("rail-balance"), nullptr);
    EXPECT_EQ(in_view<QLabel>("rail-balance")->text(), "—");
    EXPECT_EQ(in_view<pelk_desktop::ui::ElidedLabel>("rail-name")->text(), "Mia Chen");

    const std::string key = app().session->api_key;
    EXPECT_TRUE(key.starts_with("pk_")) << key;
    const stdfs::path credentials = home_.data_dir() / "credentials";
    EXPECT_EQ(read_file(credentials), key);
    EXPECT_EQ(stdfs::status(credentials).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    const nlohmann::json saved = nlohmann::json::parse(read_file(home_.data_dir() / "settings.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["account"],
              (nlohmann::json{{"email", "mia@example.com"}, {"name", "Mia Chen"}, {"key_prefix", key.substr(0, 12)}}));
    EXPECT_EQ(saved["base_url"], service.base_url());
    EXPECT_EQ(saved.dump().find(key), std::string::npos);

    ASSERT_TRUE(QTest::qWaitFor([this] { return app().balance.has_value(); }, 10000));
    settle();
    EXPECT_EQ(*app().balance, 777);
    EXPECT_EQ(in_view<QLabel>("rail-balance")->text(), "777 积分");
}

TEST_F(SignInTest, RefusalIsShownUntilTheNextAttempt) {
    StandInService service({"--auto-deny"});
    open_signed_out(service.base_url());
    const std::string first = start_attempt();

    const Reply page = complete_in_browser(service, first);
    EXPECT_NE(page.body.find(DENIED), std::string::npos) << page.body;
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return std::holds_alternative<app::LoginState::Failed>(app().login.state); }, 10000));
    settle();
    ASSERT_TRUE(shows_error_box());
    EXPECT_EQ(error_text(), QString::fromStdString(DENIED));
    EXPECT_NE(in_view("sign-in"), nullptr);
    EXPECT_EQ(in_view("login-waiting"), nullptr);
    EXPECT_FALSE(app().session.has_value());
    EXPECT_FALSE(stdfs::exists(home_.data_dir() / "credentials"));
    EXPECT_TRUE(toasts().empty());

    // A fresh attempt: its own listener and secrets, and the error box is gone.
    const std::string second = start_attempt();
    EXPECT_FALSE(shows_error_box());
    ASSERT_NE(in_view("login-waiting"), nullptr);
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(forwarded_[1], second);
    EXPECT_NE(second, first);
    EXPECT_NE(callback_port(second), 0);
    EXPECT_TRUE(listening(callback_port(second)));
}

TEST_F(SignInTest, FailureIsShownAboveTheButton) {
    open_signed_out("https://pelk.ai");
    struct Case {
        const char* label;
        std::string message;
        bool wraps;
    };
    const Case cases[] = {
        {"refusal", DENIED, false},
        {"long", "本机回调端口起不来：Address already in use。请先关掉占用本机端口的程序，再点一次下面的按钮重新登录",
         true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        app().login.state = app::LoginState::Failed{c.message};
        app().render_now();
        settle();
        QWidget* box = in_view("login-error");
        auto* text = in_view<Paragraph>("login-error-text");
        ASSERT_NE(box, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), QString::fromStdString(c.message));
        EXPECT_LE(box->width(), 400);
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));
        // One line is the paragraph's smallest height.
        EXPECT_EQ(text->height() >= 2 * text->minimumSizeHint().height(), c.wraps);
        EXPECT_LE(text->geometry().right(), box->width() - 13);
        // The icon stays at the start of the row, however many lines the message takes.
        auto* alert = box->findChild<pelk_desktop::ui::Icon*>();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->x(), 13);
        EXPECT_LT(alert->geometry().right(), text->x());
        QWidget* sign_in = in_view("sign-in");
        ASSERT_NE(sign_in, nullptr);
        EXPECT_LT(box->mapTo(view(), QPoint(0, box->height())).y(), sign_in->mapTo(view(), QPoint(0, 0)).y());
    }
}

// The browser's answer and a click on "cancel-login" race; whichever reaches the UI thread
// first decides. Here the answer has been decided in the background before the click, but
// reaches the window only after it.
TEST_F(SignInTest, AnswerArrivingAfterACancel) {
    struct Case {
        const char* label;
        const char* answer;
        bool signed_in;
    };
    const Case cases[] = {
        {"approved: still accepted", "--auto-approve", true},
        {"refused: dropped", "--auto-deny", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StandInService service({c.answer});
        open_signed_out(service.base_url());
        const std::string url = start_attempt();

        complete_in_browser(service, url);
        wait_for_background();
        click("cancel-login");
        ASSERT_TRUE(std::holds_alternative<app::LoginState::Idle>(app().login.state));
        ASSERT_FALSE(app().session.has_value());

        // The completion, then the re-render it asks for.
        settle();
        settle();
        EXPECT_TRUE(std::holds_alternative<app::LoginState::Idle>(app().login.state));
        EXPECT_EQ(app().session.has_value(), c.signed_in);
        EXPECT_EQ(in_view("rail") != nullptr, c.signed_in);
        EXPECT_EQ(stdfs::exists(home_.data_dir() / "credentials"), c.signed_in);
        if (!c.signed_in) {
            EXPECT_NE(in_view("login-idle"), nullptr);
            EXPECT_FALSE(shows_error_box());
        }
        wait_for_background();
        settle();
    }
}

// A cancelled attempt ends in the background up to a polling interval later. By then the
// user may have started the next one, which must not be taken for failed.
TEST_F(SignInTest, CancelledAttemptDoesNotEndTheNextOne) {
    open_signed_out("https://pelk.ai");
    start_attempt();
    click("cancel-login");
    settle();
    const std::string second = start_attempt();
    ASSERT_FALSE(second.empty());

    // The first wait sees its cancel within 250 ms and leaves the second one alone on the
    // pool; its completion is queued by then and delivered next.
    ASSERT_TRUE(QTest::qWaitFor([] { return app::background_pool().activeThreadCount() <= 1; }, 5000));
    settle();
    const auto* waiting = std::get_if<app::LoginState::Waiting>(&app().login.state);
    ASSERT_NE(waiting, nullptr) << "the sign-in page shows: " << error_text().toStdString();
    EXPECT_EQ(waiting->url, second);
    EXPECT_NE(in_view("login-waiting"), nullptr);
    EXPECT_FALSE(shows_error_box());
}

// Painting splits large fills over the shared thread pool; an attempt waiting for the browser
// must not hold the window's painting up. One pool thread stands for a one-core machine.
TEST_F(SignInTest, WindowPaintsWhileAnAttemptWaits) {
    open_signed_out("https://pelk.ai");
    struct OneThread {
        QThreadPool* pool = QThreadPool::globalInstance();
        int threads = pool->maxThreadCount();
        OneThread() { pool->setMaxThreadCount(1); }
        ~OneThread() { pool->setMaxThreadCount(threads); }
    } one_thread;
    click("sign-in");
    const auto* waiting = std::get_if<app::LoginState::Waiting>(&app().login.state);
    ASSERT_NE(waiting, nullptr);

    // Should the paint wait for the attempt, cancelling it after a while lets the test go on.
    std::mutex mutex;
    std::condition_variable painted;
    bool done = false;
    std::thread watchdog([&mutex, &painted, &done, cancel = waiting->cancel] {
        std::unique_lock lock(mutex);
        if (!painted.wait_for(lock, std::chrono::seconds(3), [&done] { return done; })) *cancel = true;
    });
    QElapsedTimer clock;
    clock.start();
    // The click queued the re-render that shows the waiting page; the clock takes in the event
    // loop's painting as well as the grab's. (An assertion here would leave the watchdog unjoined.)
    EXPECT_TRUE(QTest::qWaitFor([this] { return in_view("login-waiting") != nullptr; }, 5000));
    window()->grab();
    const qint64 elapsed = clock.elapsed();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    painted.notify_all();
    watchdog.join();
    EXPECT_NE(in_view("login-waiting"), nullptr);
    EXPECT_LT(elapsed, 1300) << "showing the waiting page took " << elapsed << " ms";
}

// Two clicks delivered before the page re-renders land on the same button.
TEST_F(SignInTest, PressingSignInTwiceStartsOneAttempt) {
    open_signed_out("https://pelk.ai");
    auto* sign_in = in_view<Button>("sign-in");
    ASSERT_NE(sign_in, nullptr);
    QTest::mouseClick(sign_in, Qt::LeftButton);
    QTest::mouseClick(sign_in, Qt::LeftButton);
    settle();
    EXPECT_EQ(opened_.size(), 1u);
    const auto* waiting = std::get_if<app::LoginState::Waiting>(&app().login.state);
    ASSERT_NE(waiting, nullptr);
    ASSERT_FALSE(opened_.empty());
    EXPECT_EQ(forwarded_.back(), waiting->url);
}

// The browser's command line holds what the app hands its opener, and every local user can
// read a command line: the app hands it a page of the user's own, never the sign-in URL with
// its state, port and challenge. The page is removed with the attempt however that ends, and
// 复制链接 still gives the URL itself.
TEST_F(SignInTest, BrowserIsOpenedAtAPageOfTheUsersOwnNotAtTheSignInUrl) {
    StandInService service({"--auto-deny"});
    open_signed_out(service.base_url());
    struct Case {
        const char* label;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"cancelled", [this] { click("cancel-login"); }},
        {"refused in the browser",
         [&] {
             const auto* waiting = std::get_if<app::LoginState::Waiting>(&app().login.state);
             ASSERT_NE(waiting, nullptr);
             complete_in_browser(service, waiting->url);
             ASSERT_TRUE(QTest::qWaitFor(
                 [this] { return std::holds_alternative<app::LoginState::Failed>(app().login.state); }, 10000));
         }},
        {"window closed", [this] { window_ = app::Window{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!window()) open_signed_out(service.base_url());
        const std::size_t before = opened_.size();
        const std::string url = start_attempt();
        ASSERT_EQ(opened_.size(), before + 1);
        const QUrl opened = opened_.back();
        const std::string handed = opened.toEncoded().toStdString();
        const QUrlQuery query(QUrl(QString::fromStdString(url)));
        for (const QString& secret : {query.queryItemValue("state"), query.queryItemValue("code_challenge"),
                                      QString::number(callback_port(url))}) {
            EXPECT_EQ(handed.find(secret.toStdString()), std::string::npos)
                << handed << " holds " << secret.toStdString();
        }
        ASSERT_TRUE(opened.isLocalFile()) << handed;
        const stdfs::path page = opened.toLocalFile().toStdString();
        EXPECT_EQ(page.parent_path(), home_.runtime_dir());
        EXPECT_EQ(stdfs::symlink_status(page).type(), stdfs::file_type::regular);
        EXPECT_EQ(stdfs::symlink_status(page).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
        EXPECT_EQ(stdfs::symlink_status(page.parent_path()).permissions(), stdfs::perms::owner_all);
        const pelk_desktop::testing::Forwarding forwarding = pelk_desktop::testing::forwarding_of(read_file(page));
        EXPECT_EQ(forwarding.script, url);
        EXPECT_EQ(forwarding.refresh, url);

        click("copy-link");
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url);
        click("reopen");
        ASSERT_EQ(opened_.size(), before + 2);
        EXPECT_EQ(opened_.back(), opened);

        ASSERT_NO_FATAL_FAILURE(c.end());
        settle();
        EXPECT_FALSE(stdfs::exists(page));
    }
}

// A window opened before another window on the same data folder signed in (the guard could
// not keep it away) does not save its signed-out record over that sign-in.
TEST_F(SignInTest, ASaveKeepsTheSignInOfAnotherWindow) {
    open_signed_out("https://pelk.ai");
    const std::string account = R"({"email": "a@example.com", "name": "A", "key_prefix": "pk_live_0123"})";
    put("settings.json", settings_json(account, "null", "https://pelk.ai"));
    const stdfs::path root = home_.path() / "ComfyUI";
    stdfs::create_directories(root / "custom_nodes");
    test_files::write_bytes(root / "main.py", "");
    app().pick_folder = [root](std::function<void(std::optional<stdfs::path>)> answer) { answer(root); };

    app().add_manual_root();
    app::background_pool().waitForDone();
    settle();

    const nlohmann::json saved = nlohmann::json::parse(read_file(home_.data_dir() / "settings.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["account"], nlohmann::json::parse(account));
    EXPECT_EQ(saved["extra_comfy_roots"], nlohmann::json::array({root.string()}));
}

// Without a page the browser could be sent on from, it is not opened at the URL instead: the
// user is told to copy the link.
TEST_F(SignInTest, PageThatCannotBeWrittenLeavesTheLinkToCopy) {
    open_signed_out("https://pelk.ai");
    test_files::write_bytes(home_.runtime_dir(), "not a folder");
    const std::string url = start_attempt();
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(toasts(),
              (std::vector<QStringList>{{"warning", "浏览器没能打开，请点「复制链接」，粘贴到任意浏览器里完成登录"}}));
    click("copy-link");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url);
    // Nothing opened it, so nothing would end it before its five minutes.
    forwarded_.push_back(url);
}

}  // namespace
