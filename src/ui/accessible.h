#pragma once

#include <QAccessible>
#include <QWidget>

namespace pelk_desktop::ui {

// Gives a widget the role a screen reader announces it with (a button, a page tab, a
// dialog, an alert), where its class alone says nothing. A page tab reads its "selected"
// property as its selected state; pressable roles are pressed through the widget's
// `activate()` slot. The first call also makes accessibility events about widgets outside any
// shown window (a render's description) go unsent.
void set_accessible_role(QWidget* widget, QAccessible::Role role);

// Announces a widget that just appeared, such as a notification.
void announce(QWidget* widget);

}  // namespace pelk_desktop::ui
