/*
 * Builds the account page from the session, balance and settings that PelkApp holds. Signed in, a
 * single card shows who the user is above the credit balance; signed out, the header stands alone.
 * The widgets keep no state of their own: a button calls PelkApp, which changes its fields and
 * notifies, and the next render shows the result. The calls go through a QPointer, so a click
 * after the app object is gone does nothing.
 */
#include <QUrl>

#include "app/pelk_app.h"
#include "ui/blocks.h"
#include "app/pages/pages.h"
#include "ui/theme.h"

namespace pelk_desktop::app::pages::account {

using namespace pelk_desktop::ui;
// Their words are the toolkit's `text` blocks; the core's text helpers are named in full.
using ui::text;

namespace {

// The radius of 23 is half the fixed side of 46, which turns the square surface into a circle;
// changing one means changing the other.
QWidget* avatar(const settings::Account& account) {
    auto* circle = new Surface({.fill = theme::hex("#2F7CF62E"), .radius = 23});
    circle->setObjectName(QStringLiteral("account-avatar"));
    circle->setFixedSize(46, 46);
    column_layout(circle)->addWidget(text(qstring(account.initial()), 19, colour::ACCENT), 0, Qt::AlignCenter);
    return circle;
}

QWidget* identity(app::PelkApp& app, const settings::Account& account) {
    QPointer<app::PelkApp> guard(&app);
    auto* row = new QWidget;
    QBoxLayout* layout = row_layout(row, 14);
    layout->addWidget(avatar(account), 0, Qt::AlignVCenter);

    auto* lines = new QWidget;
    lines->setMinimumWidth(0);
    QBoxLayout* column = column_layout(lines, 3);
    // Name and email are elided and their column takes the spare width, so a long name is cut
    // short and does not push the sign-out button away.
    ElidedLabel* name = elided_text(app::display_name(account), 16, colour::TEXT);
    name->setObjectName(QStringLiteral("account-name"));
    column->addWidget(name);
    // An account may come without an email; a dash then keeps the second line in place.
    ElidedLabel* email =
        elided_text(account.email.empty() ? QStringLiteral("—") : qstring(account.email), 12.5, colour::TEXT_MUTED);
    email->setObjectName(QStringLiteral("account-email"));
    column->addWidget(email);
    layout->addWidget(lines, 1, Qt::AlignVCenter);

    layout->addWidget(button(QStringLiteral("sign-out"), QStringLiteral("退出登录"), ButtonKind::Ghost,
                             ButtonSize::Small, assets::path(assets::AppIcon::LogOut), false,
                             [guard] {
                                 if (guard) guard->sign_out();
                             }),
                      0, Qt::AlignVCenter);
    return row;
}

QWidget* balance_row(app::PelkApp& app) {
    QPointer<app::PelkApp> guard(&app);
    auto* row = new QWidget;
    QBoxLayout* layout = row_layout(row, 16);

    auto* figure = new QWidget;
    QBoxLayout* column = column_layout(figure, 6);
    column->addWidget(eyebrow(QStringLiteral("Credits")));
    // Tests whether a balance is known, not its value: a balance of 0 is shown as 0, and the dash
    // means that no query has succeeded yet in this session.
    QWidget* value = app.balance ? stat(QString::number(*app.balance), QStringLiteral("积分"))
                                 : text(QStringLiteral("—"), 30, colour::TEXT_FAINT);
    value->setObjectName(QStringLiteral("account-balance"));
    column->addWidget(value);
    // refresh_balance raises the flag when a refresh the user asked for fails while an older
    // figure is known; the next successful query lowers it. The old figure stays visible with this
    // note under it.
    if (app.balance && app.balance_stale) {
        QLabel* stale = text(QStringLiteral("没能刷新，这是上次查到的余额"), 12, Tone::colors(Tone::Warning).text);
        stale->setObjectName(QStringLiteral("account-balance-stale"));
        column->addWidget(stale);
    }
    layout->addWidget(figure, 0, Qt::AlignBottom);
    layout->addStretch(1);

    auto* buttons = new QWidget;
    QBoxLayout* buttons_row = row_layout(buttons, 8);
    // The flag is set while a refresh the user asked for is running, and refresh_balance ignores
    // another such request until it ends.
    buttons_row->addWidget(button(QStringLiteral("refresh-balance"), QStringLiteral("刷新"), ButtonKind::Ghost,
                                  ButtonSize::Small, assets::path(assets::AppIcon::Refresh), app.refreshing_balance,
                                  [guard] {
                                      // Told asks for a toast with the outcome, since the user
                                      // pressed a button and expects an answer; it also turns on
                                      // refreshing_balance.
                                      if (guard) guard->refresh_balance(app::Feedback::Told);
                                  }));
    // Worked out while building and copied into the lambda, so the button opens the address that
    // was configured when the page was built.
    const QUrl pricing(qstring(app.settings.base() + "/pricing"));
    buttons_row->addWidget(button(QStringLiteral("buy"), QStringLiteral("充值"), ButtonKind::Ghost, ButtonSize::Small,
                                  assets::path(assets::AppIcon::ExternalLink), false, [guard, pricing] {
                                      if (guard) guard->open_link(pricing);
                                  }));
    layout->addWidget(buttons, 0, Qt::AlignBottom);
    return row;
}

}  // namespace

QWidget* render(app::PelkApp& app) {
    const QString title = QStringLiteral("账号");
    PageRoot page = page_root(QStringLiteral("account-page"), title);
    page.column->addWidget(
        page_header(QStringLiteral("Account"), title,
                    QStringLiteral("积分与网页工作台是同一份，在这里提交和在网页里提交花的是同一个余额。")));
    // identity needs the session's account, so the card is built only with a session.
    if (app.session) {
        Surface* details = card();
        auto* layout = static_cast<QBoxLayout*>(details->layout());
        layout->setContentsMargins(20, 20, 20, 20);
        layout->setSpacing(20);
        layout->addWidget(identity(app, app.session->account));
        layout->addWidget(hairline());
        layout->addWidget(balance_row(app));
        page.column->addWidget(details);
    }
    page.column->addStretch(1);
    return page.widget;
}

}  // namespace pelk_desktop::app::pages::account
