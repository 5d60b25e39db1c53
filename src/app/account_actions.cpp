#include <QClipboard>
#include <QFile>
#include <QGuiApplication>

#include "app/pelk_app.h"
#include "app/shell.h"
#include "app/task.h"
#include "core/api.h"
#include "core/auth.h"
#include "core/http.h"
#include "core/log.h"
#include "ui/blocks.h"

namespace pelk_desktop::app {

namespace {

// Whether the sign-in page shows this attempt waiting (and not a later one, or none).
bool waiting_for(const LoginState& login, const std::shared_ptr<std::atomic_bool>& cancel) {
    const auto* waiting = std::get_if<LoginState::Waiting>(&login.state);
    return waiting && waiting->cancel == cancel;
}

}  // namespace

void PelkApp::start_login() {
    // A second press before the page has switched would leave the first listener running.
    if (std::holds_alternative<LoginState::Waiting>(login.state)) return;
    auto flow = auth::Flow::start(settings.base());
    if (!flow) {
        log::get(log::Target::App).warn("登录没能开始: {}", flow.error().chain());
        login.state = LoginState::Failed{flow.error().message()};
        notify();
        return;
    }
    auto cancel = std::make_shared<std::atomic_bool>(false);
    std::shared_ptr<auth::ForwardingPage> page;
    if (auto written = auth::ForwardingPage::write(flow->url)) {
        page = std::make_shared<auth::ForwardingPage>(std::move(*written));
    } else {
        log::get(log::Target::App).error("没有打开浏览器: {}", written.error().chain());
    }
    login.state = LoginState::Waiting{flow->url, cancel, std::move(page)};
    log::get(log::Target::App).info("登录: 等待浏览器里的授权");
    open_login_page();
    notify();
    // The flow moves into the task; the shared pointer lets the move-only value ride in a
    // copyable function.
    auto owned = std::make_shared<auth::Flow>(std::move(*flow));
    spawn(
        this, [owned, cancel] { return auth::Flow::wait(std::move(*owned), cancel); },
        [cancel](PelkApp& app, Result<api::Grant> grant) {
            if (grant) {
                app.accept_grant(std::move(*grant));
                return;
            }
            // The error of an attempt the user cancelled, or one a newer attempt replaced,
            // ends quietly.
            if (waiting_for(app.login, cancel)) {
                log::get(log::Target::App).warn("登录没有完成: {}", grant.error().chain());
                app.login.state = LoginState::Failed{grant.error().message()};
            }
            app.notify();
        });
}

void PelkApp::accept_grant(api::Grant grant) {
    const std::string prefix = settings::key_prefix(grant.secret);
    if (auto stored = settings::save_secret(grant.secret); !stored) {
        log::get(log::Target::App).error("密钥保存失败: {}", stored.error().chain());
        login.state = LoginState::Failed{"密钥没能保存下来，请重试"};
        notify();
        return;
    }
    settings = settings.saved_with([&](settings::Settings& saved) {
        saved.account = settings::Account{std::move(grant.email), std::move(grant.name), prefix};
    });
    session = Session{std::move(grant.secret), *settings.account};
    // A grant can arrive while a newer attempt waits; that one is no longer needed.
    if (const auto* waiting = std::get_if<LoginState::Waiting>(&login.state)) *waiting->cancel = true;
    login.state = LoginState::Idle{};
    log::get(log::Target::App).info("登录: 成功");
    notify();
    push_toast(window(), {Toast::Kind::Success, QString(), QStringLiteral("已登录")});
    refresh_balance();
}

void PelkApp::cancel_login() {
    if (const auto* waiting = std::get_if<LoginState::Waiting>(&login.state)) {
        *waiting->cancel = true;
        log::get(log::Target::App).info("登录: 已取消");
    }
    login.state = LoginState::Idle{};
    notify();
}

void PelkApp::reopen_login() {
    if (std::holds_alternative<LoginState::Waiting>(login.state)) open_login_page();
}

void PelkApp::copy_login_link() {
    const auto* waiting = std::get_if<LoginState::Waiting>(&login.state);
    if (!waiting) return;
    QGuiApplication::clipboard()->setText(QString::fromStdString(waiting->url));
    push_toast(window(), {Toast::Kind::Success, QString(), QStringLiteral("链接已复制")});
}

// The browser is opened at the waiting attempt's page, never at the sign-in URL itself,
// which would stand on the browser's command line. A browser that does not open would leave
// the user waiting for nothing: say so, and point at the link they can paste themselves.
void PelkApp::open_login_page() {
    const auto* waiting = std::get_if<LoginState::Waiting>(&login.state);
    if (waiting && waiting->page && open_url(QUrl::fromLocalFile(QFile::decodeName(waiting->page->path().c_str())))) {
        return;
    }
    push_toast(window(), {Toast::Kind::Warning, QString(),
                          QStringLiteral("浏览器没能打开，请点「复制链接」，粘贴到任意浏览器里完成登录")});
}

void PelkApp::sign_out() {
    settings::clear_secret();
    settings::remove_leftover_temporaries();
    settings = settings.saved_with([](settings::Settings& saved) { saved.account.reset(); });
    session.reset();
    balance.reset();
    balance_stale = false;
    page = Page::Comfy;
    log::get(log::Target::App).info("已退出登录");
    notify();
    push_toast(window(),
               {Toast::Kind::Info, QStringLiteral("已装好的 ComfyUI 插件不受影响"), QStringLiteral("已退出登录")});
}

void PelkApp::abandon_background_work() {
    if (const auto* waiting = std::get_if<LoginState::Waiting>(&login.state)) *waiting->cancel = true;
    http::stop_all();
}

void PelkApp::refresh_balance(Feedback feedback) {
    if (!session) return;
    const bool told = feedback == Feedback::Told;
    if (told) {
        if (refreshing_balance) return;
        refreshing_balance = true;
        notify();
    }
    spawn(
        this, [key = session->api_key, base = settings.base()] { return api::me(base, key); },
        [told](PelkApp& app, Result<api::Me> me) {
            if (told) app.refreshing_balance = false;
            // An answer for an account signed out meanwhile is not this session's balance.
            if (!app.session) {
                app.notify();
                return;
            }
            if (me) {
                app.balance = me->balance;
                app.balance_stale = false;
                if (told) {
                    log::get(log::Target::App).info("刷新余额: {} 积分", me->balance);
                    push_toast(app.window(), {Toast::Kind::Success, QString(),
                                              QStringLiteral("余额已更新：%1 积分").arg(me->balance)});
                }
            } else {
                log::get(log::Target::App).warn("余额查询失败: {}", me.error().chain());
                if (told) {
                    app.balance_stale = app.balance.has_value();
                    push_toast(app.window(),
                               {Toast::Kind::Error, QString(),
                                QStringLiteral("余额没有刷新：%1").arg(ui::qstring(me.error().message()))});
                }
            }
            app.notify();
        });
}

void PelkApp::test_connection(std::filesystem::path root) {
    if (busy_root || !session) return;
    busy_root = std::move(root);
    notify();
    spawn(
        this, [key = session->api_key, base = settings.base()] { return api::me(base, key); },
        [](PelkApp& app, Result<api::Me> me) {
            app.busy_root.reset();
            if (me) {
                app.balance = me->balance;
                app.balance_stale = false;
                log::get(log::Target::App).info("测试连接: 正常，{} 积分", me->balance);
                push_toast(app.window(), {Toast::Kind::Success, QString(),
                                          QStringLiteral("连接正常，当前 %1 积分").arg(me->balance)});
            } else {
                log::get(log::Target::App).warn("测试连接失败: {}", me.error().chain());
                push_toast(app.window(), {Toast::Kind::Error, QString(), ui::qstring(me.error().message())});
            }
            app.notify();
        });
}

}  // namespace pelk_desktop::app
