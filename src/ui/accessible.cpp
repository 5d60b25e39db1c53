#include "ui/accessible.h"

#include <algorithm>
#include <mutex>

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QMetaObject>

namespace pelk_desktop::ui {

namespace {

constexpr const char* ROLE_PROPERTY = "accessible_role";

bool is_pressable(QAccessible::Role role) {
    return role == QAccessible::Button || role == QAccessible::PageTab || role == QAccessible::Link;
}

class RoledWidget : public QAccessibleWidget {
public:
    RoledWidget(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {
        if (is_pressable(role)) addControllingSignal(QStringLiteral("clicked()"));
    }

    QString text(QAccessible::Text kind) const override {
        QString said = QAccessibleWidget::text(kind);
        // A button without a name of its own is read by its label, as Qt's own button is.
        if (kind == QAccessible::Name && said.isEmpty()) {
            if (const auto* button = qobject_cast<const QAbstractButton*>(widget())) said = button->text();
        }
        return said;
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (role() == QAccessible::PageTab) {
            state.selectable = true;
            state.selected = widget()->property("selected").toBool();
        }
        if (role() == QAccessible::Dialog) state.modal = true;
        return state;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (is_pressable(role()) && !behind_modal(widget())) names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& action) override {
        if (action == pressAction() && is_pressable(role())) {
            if (behind_modal(widget())) return;
            if (auto* button = qobject_cast<QAbstractButton*>(widget())) {
                button->click();
            } else {
                QMetaObject::invokeMethod(widget(), "activate");
            }
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* roled_widget(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    const std::optional<QAccessible::Role> role = accessible_role(widget);
    return role ? new RoledWidget(widget, *role) : nullptr;
}

// A render describes the window with widgets that are never shown, and naming them (a label
// takes its text as its name) would tell a screen reader about objects that are deleted a
// moment later. Events about a widget outside any shown window are dropped; the rest go on to
// the platform as they would without this handler.
std::function<void(QAccessibleEvent*)>& sink() {
    static std::function<void(QAccessibleEvent*)> instance;
    return instance;
}

void drop_unshown(QAccessibleEvent* event) {
    if (auto* widget = qobject_cast<QWidget*>(event->object()); widget && !widget->window()->isVisible()) return;
    if (sink()) {
        sink()(event);
        return;
    }
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(drop_unshown);
}

}  // namespace

void set_accessible_role(QWidget* widget, QAccessible::Role role) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        QAccessible::installFactory(roled_widget);
        QAccessible::installUpdateHandler(drop_unshown);
    });
    widget->setProperty(ROLE_PROPERTY, static_cast<int>(role));
}

void send_accessibility_events_to(std::function<void(QAccessibleEvent*)> to) { sink() = std::move(to); }

bool accessibility_heard() { return QAccessible::isActive() || static_cast<bool>(sink()); }

std::optional<QAccessible::Role> accessible_role(const QWidget* widget) {
    const QVariant role = widget->property(ROLE_PROPERTY);
    if (!role.isValid()) return std::nullopt;
    return static_cast<QAccessible::Role>(role.toInt());
}

bool behind_modal(const QWidget* widget) {
    const QList<QWidget*> widgets = widget->window()->findChildren<QWidget*>();
    return std::any_of(widgets.begin(), widgets.end(), [widget](const QWidget* other) {
        return other != widget && other->isVisible() && accessible_role(other) == QAccessible::Dialog &&
               !other->isAncestorOf(widget);
    });
}

}  // namespace pelk_desktop::ui
