#pragma once

#include <QWidget>

namespace pelk_desktop::app {
class PelkApp;
}

// One render function per page; each builds a fresh tree from the app's fields.
namespace pelk_desktop::ui::login {
QWidget* render(app::PelkApp& app);
}
namespace pelk_desktop::ui::comfy {
QWidget* render(app::PelkApp& app);
}
namespace pelk_desktop::ui::account {
QWidget* render(app::PelkApp& app);
}
namespace pelk_desktop::ui::about {
QWidget* render(app::PelkApp& app);
}
