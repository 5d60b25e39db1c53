/*
 * Holds the app's render cycle and a few of its actions. Fields are changed first and notify() is
 * called after; it queues a single render_now(), which describes a whole new tree from the fields
 * and reconciles it into the live one. The session decides what that tree is: without one the
 * sign-in page, otherwise the rail beside the selected page. Creation reads the settings and
 * stored key and draws once, and start() then launches the background work.
 */
#include "app/pelk_app.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "app/shell.h"
#include "core/log.h"
#include "core/text.h"
#include "ui/blocks.h"
#include "ui/reconcile.h"
#include "app/pages/pages.h"
#include "ui/theme.h"

namespace pelk_desktop::app {

namespace {

// The strip the window's title bar is drawn over. On macOS the title bar is transparent and
// this strip carries the drag; elsewhere the system decorates the window and it takes no room.
class TitleBar : public QWidget {
public:
    TitleBar() {
        setObjectName(QStringLiteral("title-bar"));
#ifdef Q_OS_MACOS
        setFixedHeight(28);
#else
        setFixedHeight(0);
#endif
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Only the left button drags. windowHandle() is null until the native window exists, so it
        // is checked before the system is asked to move it.
        if (event->button() == Qt::LeftButton && window()->windowHandle()) window()->windowHandle()->startSystemMove();
    }
};

QWidget* selected_page(PelkApp& app) {
    switch (app.page) {
        case Page::Comfy:
            return pages::comfy::render(app);
        case Page::Account:
            return pages::account::render(app);
        case Page::About:
            return pages::about::render(app);
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about a page added without a case.
    return pages::comfy::render(app);
}

}  // namespace

// The window is the QObject parent, so it deletes the app when it goes. The two callbacks are
// public members and can be replaced after construction.
PelkApp::PelkApp(QWidget* window)
    : QObject(window), open_url([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      pick_folder([window](std::function<void(std::optional<std::filesystem::path>)> answer) {
          open_folder_panel(window, std::move(answer));
      }),
      window_(window) {}

PelkApp* PelkApp::create(QWidget* window) {
    auto* app = new PelkApp(window);
    settings::tighten_modes();
    app->settings = settings::Settings::load();
    // The stored key alone makes a session. If the settings hold no account, an empty one stands
    // in and display_name() falls back to "已登录".
    if (auto key = settings::load_secret()) {
        app->session = Session{std::move(*key), app->settings.account.value_or(settings::Account{})};
    }
    app->focus = new QWidget;
    app->focus->setObjectName(QStringLiteral("app-view"));
    // Focused by a click on empty space, but no Tab stop of its own.
    app->focus->setFocusPolicy(Qt::ClickFocus);
    auto* holder = new QVBoxLayout(app->focus);
    holder->setContentsMargins(0, 0, 0, 0);
    // Must come after `focus` and its layout exist: render_now() returns early without the one and
    // adds the tree to the other.
    app->render_now();
    return app;
}

void PelkApp::start() {
    rescan();
    refresh_balance();
    check_update();
}

void PelkApp::notify() {
    if (render_pending_) return;
    render_pending_ = true;
    // Queued even on the same thread, so the caller finishes changing fields before the render
    // reads them.
    QMetaObject::invokeMethod(this, &PelkApp::render_now, Qt::QueuedConnection);
}

void PelkApp::render_now() {
    // Cleared before rendering, so a notify() made during the render queues another pass instead
    // of being swallowed.
    render_pending_ = false;
    if (!focus) return;
    QWidget* described = render();
    // The first description becomes the live tree itself. Later ones are only a source for
    // reconcile, and their root is deleted afterwards, so never keep pointers into a described
    // tree.
    if (!tree_) {
        tree_ = described;
        focus->layout()->addWidget(tree_);
        return;
    }
    ui::reconcile(tree_, described);
    delete described;
}

QWidget* PelkApp::render() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    root->setAutoFillBackground(true);
    QPalette p = root->palette();
    p.setColor(QPalette::Window, theme::color(theme::Slot::Background));
    p.setColor(QPalette::WindowText, ui::colour::TEXT);
    root->setPalette(p);
    QBoxLayout* column = ui::column_layout(root);
    column->addWidget(new TitleBar);

    if (!session) {
        column->addWidget(pages::login::render(*this), 1);
        return root;
    }
    auto* main = new QWidget;
    QBoxLayout* row = ui::row_layout(main);
    column->addWidget(main, 1);
    row->addWidget(rail());
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("content"));
    content->setMinimumWidth(0);
    QBoxLayout* page_column = ui::column_layout(content);
    row->addWidget(content, 1);
    page_column->addWidget(selected_page(*this));
    return root;
}

void PelkApp::open_link(const QUrl& url) {
    if (open_url(url)) return;
    // Local files are shown as native paths, since this text is also what the user pastes into a
    // file manager.
    const QString address = url.isLocalFile() ? QDir::toNativeSeparators(url.toLocalFile()) : url.toString();
    log::get(log::Target::App).warn("没能打开 {}: 系统里没有能打开它的程序", address.toStdString());
    QGuiApplication::clipboard()->setText(address);
    push_toast(window(), {Toast::Kind::Warning, QStringLiteral("地址已复制，可以粘贴到浏览器或文件管理器里"),
                          QStringLiteral("没能打开 %1，这台电脑上没有能打开它的程序").arg(address)});
}

void PelkApp::select_page(Page selected) {
    // Compared before `page` is overwritten: selecting the current page again keeps the flag,
    // leaving it clears it.
    if (selected != page) update_answer_new = false;
    page = selected;
    notify();
}

QString display_name(const settings::Account& account) {
    // Trimmed before the test, so a name of only spaces falls through to the e-mail.
    for (const std::string* candidate : {&account.name, &account.email}) {
        const std::string trimmed = text::trim(*candidate);
        if (!trimmed.empty()) return QString::fromStdString(trimmed);
    }
    return QStringLiteral("已登录");
}

}  // namespace pelk_desktop::app
