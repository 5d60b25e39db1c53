#pragma once

#include <optional>

#include <QString>
#include <QWidget>

#include "core/assets.h"

namespace pelk_desktop::app {
class PelkApp;
}

// One render function per page; each describes the page from the app's fields as a tree
// built apart from the window, for ui::reconcile to apply to the live one.
namespace pelk_desktop::app::pages::login {
QWidget* render(PelkApp& app);
// The sign-in button and its hint, with the last failure above them when there is one.
QWidget* idle(PelkApp& app, const std::optional<QString>& message);
}  // namespace pelk_desktop::app::pages::login
namespace pelk_desktop::app::pages::comfy {
QWidget* render(PelkApp& app);
}
namespace pelk_desktop::app::pages::account {
QWidget* render(PelkApp& app);
}
namespace pelk_desktop::app::pages::about {
QWidget* render(PelkApp& app);
// A clickable row that opens `target` through the app's browser opener.
QWidget* link_row(PelkApp& app, const QString& id, assets::AppIcon icon, const QString& title, const QString& subtitle,
                  const QString& target);
}  // namespace pelk_desktop::app::pages::about
