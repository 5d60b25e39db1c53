/*
 * Builds the login page: a glowing brand mark above a title and a short explanation, centred as
 * one group in a plain widget that does not scroll.
 */
#include "app/pelk_app.h"
#include "ui/mod.h"
#include "ui/pages.h"

namespace pelk_desktop::ui::login {

QWidget* render(app::PelkApp&) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("login-page"));
    // The 40 pixels of bottom padding count towards the centred group, so its visible part sits 20
    // above the middle.
    QBoxLayout* layout = column_layout(page, 30, {0, 0, 0, 40});
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(brand_mark(62, true), 0, Qt::AlignHCenter);

    // A column of its own keeps title and text 10 apart, while the mark stays 30 away.
    auto* heading = new QWidget;
    QBoxLayout* heading_layout = column_layout(heading, 10);
    heading_layout->addWidget(text(QStringLiteral("登录 PELK"), 27, colour::TEXT, 600), 0, Qt::AlignHCenter);
    heading_layout->addWidget(
        paragraph(QStringLiteral("登录后可以把 ComfyUI 一键接到远端算力上，本机显卡跑不动的放大交给它。"), 13.5,
                  colour::TEXT_MUTED, 22, 360, Qt::AlignHCenter),
        0, Qt::AlignHCenter);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    return page;
}

}  // namespace pelk_desktop::ui::login
