#pragma once

// Applies a freshly built description of a widget tree to the tree on screen.
//
// The pages are functions of the app's state that build a tree of widgets apart from the
// window, never shown. `reconcile` walks that tree beside the live one and makes the live one
// look like it while keeping every widget whose element is still described: an element is
// the same when its element id (object name) is the same, or, without an id, when it is of
// the same kind and comes at the same place among its parent's unnamed children of that
// kind. A kept widget takes over what changed (text, look, loading, action...) and keeps its
// focus, hover, scroll position and accessible object; a described element that is new is
// moved from the description into the live tree; a live widget no longer described is
// deleted. What remains of the description is the caller's to delete.

#include <functional>

#include <QByteArray>
#include <QString>
#include <QWidget>

namespace pelk_desktop::ui {

void reconcile(QWidget* live, QWidget* fresh);

// Describing an element that is shown many times over (a card per installation) costs more
// than applying it. `signature` sums up everything the element's look and actions depend on:
// while the live tree shows element `id` with the same signature, this returns a stand-in
// that keeps that widget as it is; otherwise it calls `describe` and marks what it returns
// with the id and the signature.
QWidget* unchanged_or(const QString& id, const QByteArray& signature, const std::function<QWidget*()>& describe);

}  // namespace pelk_desktop::ui
