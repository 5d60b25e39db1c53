#include "ui/accessible.h"

#include <mutex>

#include <QAccessibleWidget>
#include <QMetaObject>

namespace pelk_desktop::ui {

namespace {

constexpr const char* ROLE_PROPERTY = "accessible_role";

bool is_pressable(QAccessible::Role role) { return role == QAccessible::Button || role == QAccessible::PageTab; }

class RoledWidget : public QAccessibleWidget {
public:
    RoledWidget(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {
        if (is_pressable(role)) addControllingSignal(QStringLiteral("clicked()"));
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (role() == QAccessible::PageTab) {
            state.selectable = true;
            state.selected = widget()->property("selected").toBool();
        }
        return state;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (is_pressable(role())) names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& action) override {
        if (action == pressAction() && is_pressable(role())) {
            QMetaObject::invokeMethod(widget(), "activate");
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* roled_widget(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    const QVariant role = widget->property(ROLE_PROPERTY);
    if (!role.isValid()) return nullptr;
    return new RoledWidget(widget, static_cast<QAccessible::Role>(role.toInt()));
}

// A render describes the window with widgets that are never shown, and naming them (a label
// takes its text as its name) would tell a screen reader about objects that are deleted a
// moment later. Events about a widget outside any shown window are dropped; the rest go on to
// the platform as they would without this handler.
void drop_unshown(QAccessibleEvent* event) {
    if (auto* widget = qobject_cast<QWidget*>(event->object()); widget && !widget->window()->isVisible()) return;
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

void announce(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

}  // namespace pelk_desktop::ui
