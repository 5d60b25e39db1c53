#include "app/shell.h"

#include <iterator>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QPushButton>
#include <QShortcut>
#include <QPainter>
#include <QTimer>

#include "app/pelk_app.h"
#include "core/product.h"
#include "ui/accessible.h"
#include "ui/blocks.h"
#include "ui/reconcile.h"
#include "ui/theme.h"

namespace pelk_desktop::app {

namespace {

using ui::colour::TEXT;
using ui::colour::TEXT_MUTED;

// The modal layer: darkens the whole window and holds at most one dialog in its centre.
// While a dialog is open, it owns the keyboard: Tab cycles the dialog's buttons, Escape
// cancels, Return presses the focused button, and nothing behind it takes a key or a click.
// When it closes, focus goes back to the control that opened it.
class DialogLayer : public QWidget {
public:
    explicit DialogLayer(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("dialog-layer"));
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(QStringLiteral("对话框"));
        hide();
    }

    void open(Confirm confirm) {
        if (dialog_) ui::retire(dialog_, ui::Deletion::Deferred);
        remember_opener();
        dialog_ = build(std::move(confirm));
        show();
        place();
        qApp->installEventFilter(this);
        if (QWidget* cancel = dialog_->findChild<QWidget*>(QStringLiteral("dialog-cancel"))) {
            cancel->setFocus(Qt::TabFocusReason);
        }
    }

    void close() {
        qApp->removeEventFilter(this);
        if (dialog_) ui::retire(dialog_, ui::Deletion::Deferred);
        dialog_ = nullptr;
        hide();
        restore_opener_focus();
    }

    void place() {
        if (!dialog_) return;
        dialog_->adjustSize();
        const QSize size = dialog_->size();
        dialog_->move((width() - size.width()) / 2, (height() - size.height()) / 2);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), theme::color(theme::Slot::Overlay)); }

    void resizeEvent(QResizeEvent*) override { place(); }

    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
            case Qt::Key_Escape:
                close();
                return;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                if (auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
                    focused && isAncestorOf(focused)) {
                    focused->click();
                }
                return;
            default:
                QWidget::keyPressEvent(event);
        }
    }

    // Tab and Backtab go round the dialog's own buttons.
    bool focusNextPrevChild(bool next) override {
        const QList<QPushButton*> buttons = dialog_ ? dialog_->findChildren<QPushButton*>() : QList<QPushButton*>{};
        if (buttons.isEmpty()) return false;
        const qsizetype at = buttons.indexOf(qobject_cast<QPushButton*>(QApplication::focusWidget()));
        const qsizetype count = buttons.size();
        const qsizetype step = next ? 1 : count - 1;
        buttons[at < 0 ? 0 : (at + step) % count]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }

    // Keys and clicks meant for anything outside the dialog go to the dialog instead.
    bool eventFilter(QObject* target, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(target);
        if (!widget || !dialog_ || widget->window() != window() || widget == this || isAncestorOf(widget)) return false;
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
                if (event->type() == QEvent::KeyPress) keyPressEvent(static_cast<QKeyEvent*>(event));
                return true;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
                return true;
            case QEvent::FocusIn:
                QMetaObject::invokeMethod(
                    this, [this] { focusNextPrevChild(true); }, Qt::QueuedConnection);
                return false;
            default:
                return false;
        }
    }

private:
    void remember_opener() { opener_ = QApplication::focusWidget(); }

    // The opener keeps its widget across renders; it is gone only when its element went.
    void restore_opener_focus() {
        if (opener_ && opener_->isVisible()) opener_->setFocus(Qt::TabFocusReason);
    }

    QWidget* build(Confirm confirm) {
        auto* dialog = new ui::Surface({.fill = theme::color(theme::Slot::Popover),
                                        .border = theme::color(theme::Slot::Border),
                                        .radius = theme::RADIUS_LARGE},
                                       this);
        dialog->setObjectName(QStringLiteral("dialog"));
        ui::set_accessible_role(dialog, QAccessible::Dialog);
        dialog->setAccessibleName(confirm.title);
        dialog->setAccessibleDescription(confirm.body);
        dialog->setFixedWidth(400);
        QBoxLayout* column = ui::column_layout(dialog, 14, {20, 20, 20, 20});
        column->addWidget(ui::text(confirm.title, 15, TEXT, 600));
        column->addWidget(ui::paragraph(confirm.body, 13, TEXT_MUTED, 20, 360));

        auto* actions = new QWidget;
        QBoxLayout* row = ui::row_layout(actions, 8, {0, 6, 0, 0});
        row->addStretch(1);
        row->addWidget(ui::button(QStringLiteral("dialog-cancel"), QStringLiteral("取消"), ui::ButtonKind::Ghost,
                                  ui::ButtonSize::Small, std::nullopt, false, [this] { close(); }));
        row->addWidget(ui::button(QStringLiteral("dialog-confirm"), confirm.confirm_label, ui::ButtonKind::Danger,
                                  ui::ButtonSize::Small, std::nullopt, false,
                                  [this, on_confirm = std::move(confirm.on_confirm)] {
                                      // Closed first, so a dialog the action opens stays open.
                                      close();
                                      if (on_confirm) on_confirm();
                                  }));
        column->addWidget(actions);
        dialog->show();
        return dialog;
    }

    QPointer<QWidget> dialog_;
    QPointer<QWidget> opener_;
};

std::string_view toast_icon(Toast::Kind kind) {
    switch (kind) {
        case Toast::Kind::Info:
            return assets::path(assets::AppIcon::Info);
        case Toast::Kind::Success:
            return assets::path(assets::AppIcon::CircleCheck);
        case Toast::Kind::Warning:
            return assets::path(assets::AppIcon::TriangleAlert);
        case Toast::Kind::Error:
            return "icons/circle-x.svg";
    }
    return assets::path(assets::AppIcon::Info);
}

QColor toast_colour(Toast::Kind kind) {
    switch (kind) {
        case Toast::Kind::Info:
            return theme::color(theme::Slot::Primary);
        case Toast::Kind::Success:
            return theme::color(theme::Slot::Success);
        case Toast::Kind::Warning:
            return theme::color(theme::Slot::Warning);
        case Toast::Kind::Error:
            return theme::color(theme::Slot::Danger);
    }
    return theme::color(theme::Slot::Primary);
}

const char* kind_name(Toast::Kind kind) {
    switch (kind) {
        case Toast::Kind::Info:
            return "info";
        case Toast::Kind::Success:
            return "success";
        case Toast::Kind::Warning:
            return "warning";
        case Toast::Kind::Error:
            return "error";
    }
    return "info";
}

// What a screen reader says for a toast: its outcome (the message) first, then the title that
// explains it, whichever of the two the eye reads first.
QString spoken_text(const Toast& toast) {
    if (toast.title.isEmpty()) return toast.message;
    const bool ended = toast.message.endsWith(QStringLiteral("。"));
    return toast.message + (ended ? QString() : QStringLiteral("。")) + toast.title;
}

// The notification layer: a stack of toasts in the top-right corner, or the bottom-right one
// while the top would cover the control with the focus. It never takes clicks, so the dialog
// and the app below stay usable. A toast is a Tab stop, so the keyboard can reach it to read
// it; one under the pointer or holding the focus stays until it is left.
class ToastLayer : public QWidget {
public:
    explicit ToastLayer(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("toast-layer"));
        // Named, unlike the view it covers: a screen reader takes two objects of one role and
        // name in one place for one, would think a Tab from the view onto a toast stayed in the
        // view while it left it, and would announce the window again.
        setAccessibleName(QStringLiteral("通知"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        stack_ = ui::column_layout(this, 8, {16, 16, 16, 16});
        stack_->setAlignment(Qt::AlignTop | Qt::AlignRight);
        connect(qApp, &QApplication::focusChanged, this, [this] { keep_clear_of_focus(); });
    }

    void push(const Toast& toast) {
        auto* card = new ui::Surface({.fill = theme::color(theme::Slot::Secondary),
                                      .border = theme::color(theme::Slot::Border),
                                      .radius = theme::RADIUS_LARGE});
        card->setObjectName(QStringLiteral("toast"));
        card->setProperty("kind", kind_name(toast.kind));
        ui::set_accessible_role(card, QAccessible::Notification);
        card->setAccessibleName(spoken_text(toast));
        card->setFocusPolicy(Qt::TabFocus);
        card->setFixedWidth(320);
        QBoxLayout* row = ui::row_layout(card, 10, {14, 12, 14, 12});
        row->addWidget(ui::icon(toast_icon(toast.kind), 16, toast_colour(toast.kind)), 0, Qt::AlignTop);
        auto* texts = new QWidget;
        QBoxLayout* column = ui::column_layout(texts, 3);
        if (!toast.title.isEmpty()) {
            QLabel* title = ui::text(toast.title, 13, TEXT, 600);
            title->setWordWrap(true);
            column->addWidget(title);
        }
        column->addWidget(ui::paragraph(toast.message, 13, toast.title.isEmpty() ? TEXT : TEXT_MUTED, 18, 270));
        row->addWidget(texts, 1);
        stack_->addWidget(card, 0, Qt::AlignRight);
        // Shown now rather than on the layout's next pass, so it has its place at once.
        card->show();
        hide_after(card, toast.milliseconds);
        raise();
        show();
        keep_clear_of_focus();
    }

    // Dismisses the toast holding the focus, else the newest; false when none is shown.
    bool dismiss_one() {
        QWidget* chosen = nullptr;
        for (int i = 0; i < stack_->count(); ++i) {
            QWidget* card = stack_->itemAt(i)->widget();
            if (!card || card->isHidden()) continue;
            chosen = card;
            if (holds_focus(card)) break;
        }
        if (!chosen) return false;
        dismiss(chosen);
        return true;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        keep_clear_of_focus();
    }

private:
    static bool holds_focus(const QWidget* card) {
        const QWidget* focused = QApplication::focusWidget();
        return focused && (focused == card || card->isAncestorOf(focused));
    }

    static bool held(const QWidget* card) {
        return holds_focus(card) || card->rect().contains(card->mapFromGlobal(QCursor::pos()));
    }

    // A held toast is looked at again after another full time.
    void hide_after(QWidget* card, int milliseconds) {
        QTimer::singleShot(milliseconds, card, [this, card, milliseconds] {
            if (card->isHidden()) return;  // dismissed already
            if (held(card)) {
                hide_after(card, milliseconds);
            } else {
                dismiss(card);
            }
        });
    }

    void dismiss(QWidget* card) {
        ui::retire(card, ui::Deletion::Deferred);
        keep_clear_of_focus();
    }

    // Puts the stack in `corner` and gives where its toasts now stand, in this layer's
    // coordinates.
    QRegion put_stack_in(Qt::Alignment corner) {
        stack_->setAlignment(corner | Qt::AlignRight);
        stack_->activate();
        QRegion area;
        for (int i = 0; i < stack_->count(); ++i) {
            if (QWidget* card = stack_->itemAt(i)->widget(); card && !card->isHidden()) area += card->geometry();
        }
        return area;
    }

    // The control the window's keyboard focus is on, or comes back to: while another window
    // (the folder panel) is active, the application's focus is there, not on it.
    void keep_clear_of_focus() {
        QWidget* focused = window()->focusWidget();
        if (!focused || focused == this || isAncestorOf(focused)) return;
        const QRect control(mapFromGlobal(focused->mapToGlobal(QPoint(0, 0))), focused->size());
        if (put_stack_in(Qt::AlignTop).intersects(control)) put_stack_in(Qt::AlignBottom);
    }

    QBoxLayout* stack_;
};

// The layers carry no meta-object of their own, so they are found by name.
template <typename Layer>
Layer* layer_of(QWidget* window, const char* name) {
    return window ? dynamic_cast<Layer*>(window->findChild<QWidget*>(QLatin1String(name))) : nullptr;
}

constexpr Page PAGES[] = {Page::Comfy, Page::Account, Page::About};

// The page `step` places after the current one in the rail's order, going round.
Page page_after(Page current, int step) {
    const int count = static_cast<int>(std::size(PAGES));
    return PAGES[(static_cast<int>(current) + step + count) % count];
}

// The keys people expect of a desktop window: Ctrl+Q and Ctrl+W close it (which quits), and
// while the rail is there, Ctrl+1/2/3 and Ctrl+Tab / Ctrl+Shift+Tab switch pages. Nothing
// behind an open dialog is switched.
void add_shortcuts(QWidget* window, PelkApp* app) {
    const auto on = [window](const QKeySequence& keys, auto action) {
        auto* shortcut = new QShortcut(keys, window);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, window, action);
    };
    // Named by their keys, not the platform's standard sequences, which some platform themes
    // leave empty; Qt reads Ctrl as Cmd on macOS.
    for (const Qt::Key key : {Qt::Key_Q, Qt::Key_W}) on(QKeySequence(Qt::CTRL | key), [window] { window->close(); });
    QPointer<PelkApp> guard(app);
    // A page tab holding the focus hands it to the tab of the page chosen, as in a tab list.
    const auto switch_to = [guard, window](auto choose) {
        return [guard, window, choose] {
            const auto* dialog = layer_of<DialogLayer>(window, "dialog-layer");
            if (!guard || !guard->session || (dialog && dialog->isVisible())) return;
            QWidget* focused = QApplication::focusWidget();
            const bool on_tab = focused && !ui::tab_list_of(focused).isEmpty();
            guard->select_page(choose(guard->page));
            if (!on_tab) return;
            guard->render_now();
            for (ui::Surface* tab : ui::tab_list_of(focused)) {
                if (tab->property("selected").toBool()) {
                    tab->setFocus(Qt::TabFocusReason);
                    return;
                }
            }
        };
    };
    for (const Page page : PAGES) {
        on(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + static_cast<int>(page))),
           switch_to([page](Page) { return page; }));
    }
    on(QKeySequence(Qt::CTRL | Qt::Key_Tab), switch_to([](Page current) { return page_after(current, 1); }));
    // Ctrl+Shift+Tab reaches the window as Backtab or as Tab, with Shift, depending on the
    // keyboard map: both spellings go back a page.
    for (const Qt::Key tab : {Qt::Key_Backtab, Qt::Key_Tab}) {
        on(QKeySequence(Qt::CTRL | Qt::SHIFT | tab), switch_to([](Page current) { return page_after(current, -1); }));
    }
}

}  // namespace

Shell::Shell(PelkApp* app, QWidget* window) : QWidget(window), app_(app) {
    setObjectName(QStringLiteral("shell"));
    // A screen reader names the window by the product, whatever its title bar shows.
    ui::set_accessible_role(window, QAccessible::Window);
    window->setAccessibleName(ui::qstring(PRODUCT_NAME));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, theme::color(theme::Slot::Background));
    setPalette(p);
    app->focus->setParent(this);
    new DialogLayer(this);
    new ToastLayer(this);
    add_shortcuts(window, app);
    auto* fill = new QVBoxLayout(window);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(this);
}

void Shell::resizeEvent(QResizeEvent* event) {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
    QWidget::resizeEvent(event);
}

// Escape that no control took dismisses a toast; with a dialog open, the dialog takes it.
void Shell::keyPressEvent(QKeyEvent* event) {
    auto* toasts = layer_of<ToastLayer>(window(), "toast-layer");
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && toasts && toasts->dismiss_one()) {
        return;
    }
    QWidget::keyPressEvent(event);
}

// A Tab that finds no other control (the sign-in page has one) leaves the focus where it was
// without a focus event, so the ring a Tab promises is shown here.
bool Shell::focusNextPrevChild(bool next) {
    const bool moved = QWidget::focusNextPrevChild(next);
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        ui::show_focus_ring(*focused);
    }
    return moved;
}

void push_toast(QWidget* window, Toast toast) {
    if (auto* layer = layer_of<ToastLayer>(window, "toast-layer")) layer->push(toast);
}

void open_confirm(QWidget* window, Confirm confirm) {
    if (auto* layer = layer_of<DialogLayer>(window, "dialog-layer")) layer->open(std::move(confirm));
}

}  // namespace pelk_desktop::app
