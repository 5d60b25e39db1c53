/*
 * Builds the sign-in page: the brand mark, a heading, and below them one block chosen by the state
 * of the browser sign-in. The idle and failed states share the sign-in button, with the error
 * above it after a failure, while the waiting state offers reopening, copying the link and
 * cancelling. The page keeps no state of its own: each button calls the app, which changes the
 * login state, and the next render picks the block to match.
 */
#include "app/pelk_app.h"
#include "ui/accessible.h"
#include "ui/blocks.h"
#include "app/pages/pages.h"
#include "ui/theme.h"

namespace pelk_desktop::app::pages::login {

using namespace pelk_desktop::ui;
// Their words are the toolkit's `text` blocks; the core's text helpers are named in full.
using ui::text;

namespace {

// The role and the accessible name sit on the box itself, so the whole message is announced as one
// notification.
QWidget* error_box(const QString& message) {
    auto* box = new Surface({.fill = theme::hex("#F0525214"), .border = theme::hex("#F0525238"), .radius = 9});
    box->setObjectName(QStringLiteral("login-error"));
    // New with each failure, so it is spoken each time (accessible.h).
    set_accessible_role(box, QAccessible::Notification);
    box->setAccessibleName(message);
    box->setMaximumWidth(400);
    QBoxLayout* row = row_layout(box, 8, {13, 9, 13, 9});
    Icon* alert = icon(std::string_view("icons/triangle-alert.svg"), 16, theme::hex("#F05252"));
    row->addWidget(alert, 0, Qt::AlignVCenter);
    // The text width is what the box's maximum of 400 leaves: 400 - 13 - 13 for the side margins,
    // - 16 for the icon, - 8 for the gap, which is 350. Change these together. The local name
    // hides the text() helper for the rest of this function.
    Paragraph* text = paragraph(message, 12.5, theme::hex("#F6A5A5"), 18, 400 - 13 - 13 - 16 - 8);
    text->setObjectName(QStringLiteral("login-error-text"));
    row->addWidget(text, 1, Qt::AlignVCenter);
    return box;
}

// All three buttons copy one guarded pointer, so a press after the app object is gone does
// nothing. The block's object name differs from the idle one, which tells the two apart in the
// tree.
QWidget* waiting(app::PelkApp& app) {
    QPointer<app::PelkApp> guard(&app);
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("login-waiting"));
    QBoxLayout* column = column_layout(block, 16);

    auto* notice = new Surface({.fill = colour::SURFACE, .border = colour::HAIRLINE, .radius = 11});
    notice->setObjectName(QStringLiteral("login-waiting-notice"));
    // New with each attempt, so a screen reader says the app now waits for the browser.
    set_accessible_role(notice, QAccessible::Notification);
    // Repeats the visible sentence below, because the notification role is on the surface and not
    // on its label; keep the two strings equal.
    notice->setAccessibleName(QStringLiteral("正在等待浏览器里的授权"));
    QBoxLayout* notice_row = row_layout(notice, 10, {18, 13, 18, 13});
    notice_row->addWidget(new Spinner(16, colour::ACCENT), 0, Qt::AlignVCenter);
    notice_row->addWidget(text(QStringLiteral("正在等待浏览器里的授权"), 13, colour::TEXT), 0, Qt::AlignVCenter);
    column->addWidget(notice, 0, Qt::AlignHCenter);

    auto* buttons = new QWidget;
    QBoxLayout* buttons_row = row_layout(buttons, 8);
    buttons_row->addWidget(button(QStringLiteral("reopen"), QStringLiteral("重新打开链接"), ButtonKind::Ghost,
                                  ButtonSize::Small, std::nullopt, false, [guard] {
                                      if (guard) guard->reopen_login();
                                  }));
    buttons_row->addWidget(button(QStringLiteral("copy-link"), QStringLiteral("复制链接"), ButtonKind::Ghost,
                                  ButtonSize::Small, std::nullopt, false, [guard] {
                                      if (guard) guard->copy_login_link();
                                  }));
    buttons_row->addWidget(button(QStringLiteral("cancel-login"), QStringLiteral("取消"), ButtonKind::Ghost,
                                  ButtonSize::Small, std::nullopt, false, [guard] {
                                      if (guard) guard->cancel_login();
                                  }));
    column->addWidget(buttons, 0, Qt::AlignHCenter);
    return block;
}

}  // namespace

// Outside the unnamed namespace because pages.h declares it for use elsewhere. The error box
// depends on the optional holding a value, not on its text: an empty string would still draw a
// box, so pass nullopt for "no failure".
QWidget* idle(app::PelkApp& app, const std::optional<QString>& message) {
    QPointer<app::PelkApp> guard(&app);
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("login-idle"));
    QBoxLayout* column = column_layout(block, 14);
    if (message) column->addWidget(error_box(*message), 0, Qt::AlignHCenter);
    Button* sign_in = button(QStringLiteral("sign-in"), QStringLiteral("用浏览器登录"), ButtonKind::Primary,
                             ButtonSize::Large, std::nullopt, false, [guard] {
                                 if (guard) guard->start_login();
                             });
    sign_in->setFixedWidth(248);
    column->addWidget(sign_in, 0, Qt::AlignHCenter);
    column->addWidget(text(QStringLiteral("还没有账号？在打开的页面里可以直接注册"), 12.5, colour::TEXT_FAINT), 0,
                      Qt::AlignHCenter);
    return block;
}

QWidget* render(app::PelkApp& app) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("login-page"));
    QBoxLayout* layout = column_layout(page, 30, {0, 0, 0, 40});
    // Centres the column as a group; the bottom margin of 40 lifts it slightly above the true
    // middle, by about 20.
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(brand_mark(62, true), 0, Qt::AlignHCenter);

    auto* heading = new QWidget;
    QBoxLayout* heading_layout = column_layout(heading, 10);
    heading_layout->addWidget(text(QStringLiteral("登录 PELK"), 27, colour::TEXT, 600), 0, Qt::AlignHCenter);
    heading_layout->addWidget(
        paragraph(QStringLiteral("登录后可以把 ComfyUI 一键接到远端算力上，本机显卡跑不动的放大交给它。"), 13.5,
                  colour::TEXT_MUTED, 22, 360, Qt::AlignHCenter),
        0, Qt::AlignHCenter);
    layout->addWidget(heading, 0, Qt::AlignHCenter);

    // One overload per alternative of the state. A new alternative without its own overload fails
    // to compile at std::visit, so no state can be left without a block. All overloads return
    // QWidget*, as std::visit needs a single result type.
    struct Block {
        app::PelkApp& app;
        QWidget* operator()(const app::LoginState::Idle&) const { return idle(app, std::nullopt); }
        QWidget* operator()(const app::LoginState::Failed& failed) const {
            // The message is kept as a std::string; fromStdString reads it as UTF-8.
            return idle(app, QString::fromStdString(failed.message));
        }
        QWidget* operator()(const app::LoginState::Waiting&) const { return waiting(app); }
    };
    layout->addWidget(std::visit(Block{app}, app.login.state), 0, Qt::AlignHCenter);
    return page;
}

}  // namespace pelk_desktop::app::pages::login
