#include "app/pelk_app.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWindow>

#include "core/text.h"
#include "ui/blocks.h"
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
        if (event->button() == Qt::LeftButton && window()->windowHandle()) window()->windowHandle()->startSystemMove();
    }
};

QWidget* selected_page(PelkApp& app) {
    switch (app.page) {
        case Page::Comfy:
            return ui::comfy::render(app);
        case Page::Account:
            return ui::account::render(app);
        case Page::About:
            return ui::about::render(app);
    }
    return ui::comfy::render(app);
}

}  // namespace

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
    if (auto key = settings::load_secret()) {
        app->session = Session{std::move(*key), app->settings.account.value_or(settings::Account{})};
    }
    app->focus = new QWidget;
    app->focus->setObjectName(QStringLiteral("app-view"));
    // Focused by a click on empty space, but no Tab stop of its own.
    app->focus->setFocusPolicy(Qt::ClickFocus);
    auto* holder = new QVBoxLayout(app->focus);
    holder->setContentsMargins(0, 0, 0, 0);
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
    QMetaObject::invokeMethod(this, &PelkApp::render_now, Qt::QueuedConnection);
}

void PelkApp::render_now() {
    render_pending_ = false;
    if (!focus) return;
    remember_scroll_offsets();
    const QStringList had_focus = focused_ids();
    QWidget* focused = QApplication::focusWidget();
    const bool ring = focused && focused->property("focus_ring").toBool();
    if (tree_) {
        focus->layout()->removeWidget(tree_);
        tree_->hide();
        tree_->deleteLater();
    }
    tree_ = render();
    // Each page comes back where the user left it once its new content has a height.
    for (auto* area : tree_->findChildren<QScrollArea*>()) {
        const auto offset = scroll_offsets_.find(area->objectName());
        if (offset == scroll_offsets_.end()) continue;
        QScrollBar* bar = area->verticalScrollBar();
        const int wanted = offset->second;
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(bar, &QScrollBar::rangeChanged, bar, [bar, wanted, connection](int, int maximum) {
            bar->setValue(std::min(wanted, maximum));
            if (maximum >= wanted) disconnect(*connection);
        });
    }
    if (!had_focus.isEmpty()) restore_focus(had_focus, ring ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

// The element ids from the focused control of the tree outwards; empty when the focus is
// elsewhere.
QStringList PelkApp::focused_ids() const {
    QWidget* focused = QApplication::focusWidget();
    if (!tree_ || !focused || !tree_->isAncestorOf(focused)) return {};
    QStringList ids;
    for (QWidget* widget = focused; widget && widget != tree_; widget = widget->parentWidget()) {
        if (!widget->objectName().isEmpty()) ids.append(widget->objectName());
    }
    return ids;
}

// Gives the focus back to the control with the same id in the new tree; else to the first
// control of the nearest surrounding element that is still there (a card's first action);
// else to the page's first control.
void PelkApp::restore_focus(const QStringList& ids, Qt::FocusReason reason) {
    const auto first_control_in = [](QWidget* scope) -> QWidget* {
        if (scope->focusPolicy() & Qt::TabFocus) return scope;
        for (QWidget* child : scope->findChildren<QWidget*>()) {
            // A new tree is not shown yet; only what was hidden on purpose is passed over.
            const bool hidden = child->isHidden() && child->testAttribute(Qt::WA_WState_ExplicitShowHide);
            if ((child->focusPolicy() & Qt::TabFocus) && !hidden) return child;
        }
        return nullptr;
    };
    for (const QString& id : ids) {
        const QList<QWidget*> matches = tree_->findChildren<QWidget*>(id);
        if (matches.size() != 1) continue;
        if (QWidget* target = first_control_in(matches.front())) {
            target->setFocus(reason);
            return;
        }
    }
    QWidget* content = tree_->findChild<QWidget*>(QStringLiteral("content"));
    if (QWidget* target = first_control_in(content ? content : tree_.data())) target->setFocus(reason);
}

void PelkApp::remember_scroll_offsets() {
    if (!tree_) return;
    for (const auto* area : tree_->findChildren<QScrollArea*>()) {
        scroll_offsets_[area->objectName()] = area->verticalScrollBar()->value();
    }
}

// The tree is built from the outside in: every container joins the view before its contents
// are built. Under the application style sheet a subtree is polished when it joins the view
// and polished again at every later move, so a page built apart and moved in level by level
// was styled several times over.
QWidget* PelkApp::render() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    root->setAutoFillBackground(true);
    QPalette p = root->palette();
    p.setColor(QPalette::Window, theme::color(theme::Slot::Background));
    p.setColor(QPalette::WindowText, ui::colour::TEXT);
    root->setPalette(p);
    QBoxLayout* column = ui::column_layout(root);
    focus->layout()->addWidget(root);
    column->addWidget(new TitleBar);

    if (!session) {
        column->addWidget(ui::login::render(*this), 1);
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

void PelkApp::select_page(Page selected) {
    page = selected;
    notify();
}

QString display_name(const settings::Account& account) {
    for (const std::string* candidate : {&account.name, &account.email}) {
        const std::string trimmed = text::trim(*candidate);
        if (!trimmed.empty()) return QString::fromStdString(trimmed);
    }
    return QStringLiteral("已登录");
}

}  // namespace pelk_desktop::app
