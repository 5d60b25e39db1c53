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

#include <QWidget>

namespace pelk_desktop::ui {

void reconcile(QWidget* live, QWidget* fresh);

}  // namespace pelk_desktop::ui
