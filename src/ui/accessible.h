#pragma once

#include <functional>
#include <optional>

#include <QAccessible>
#include <QWidget>

namespace pelk_desktop::ui {

// Gives a widget the role a screen reader announces it with (a button, a page tab, a link, a
// dialog, a notification), where its class alone says nothing. A page tab reads its
// "selected" property as its selected state; pressable roles are pressed through the
// widget's `activate()` slot (a button through its click). The first call also makes
// accessibility events about widgets outside any shown window (a render's description) go
// unsent.
//
// A dialog is modal: while one is shown, nothing else in its window offers or takes a press
// through the accessibility interface, as nothing there takes a key or a click.
//
// A notification is spoken when it appears. Qt 6.4 sends nothing for an alert event, and a
// name that changes is not read unless it has the focus; what it does send is the "showing"
// state of each widget shown, and a screen reader (Orca) speaks an object of role
// notification when it starts showing. So what is to be heard is a notification element that
// is new when its message is.
void set_accessible_role(QWidget* widget, QAccessible::Role role);

// Where the events that pass go: the platform's bridge to screen readers, or `sink` when one is
// given (a test's recorder); an empty one sends them to the bridge again.
void send_accessibility_events_to(std::function<void(QAccessibleEvent*)> sink);

// Whether anybody hears the events: a screen reader through the platform's bridge, or a sink.
bool accessibility_heard();

// The role given with set_accessible_role, if any.
std::optional<QAccessible::Role> accessible_role(const QWidget* widget);

// True while a modal dialog other than one holding `widget` is shown in its window.
bool behind_modal(const QWidget* widget);

}  // namespace pelk_desktop::ui
