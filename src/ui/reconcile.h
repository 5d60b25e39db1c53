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
// retired. What remains of the description is the caller's to delete.

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QWidget>

namespace pelk_desktop::ui {

void reconcile(QWidget* live, QWidget* fresh);

// How long a retired widget outlives its place in the window.
inline constexpr std::chrono::milliseconds RETIRED_FOR{5000};

// How a retired widget goes when nobody hears the accessibility events: at once, or from the
// event loop where it may be the widget whose own event retires it (a dialog's button).
enum class Deletion { Immediate, Deferred };

// Takes a widget out of the window for good. It is hidden first: the focus inside it moves on
// to the next control as from any hidden one, and the hiding is what tells a screen reader
// that it went. A screen reader handles that event, and any sent about the widget a moment
// before, some time later and then asks the object about itself; so while anybody hears the
// accessibility events (`accessibility_heard`) the widget is not deleted at once but moved out of the window, where
// nothing more about it is sent, and deleted `after` that. Without one, nobody asks later,
// and it goes as `otherwise` says.
void retire(QWidget* gone, Deletion otherwise, std::chrono::milliseconds after = RETIRED_FOR);

// Everything an element's look and actions follow from, as one value of any type with ==.
// Give it a struct of the inputs with a defaulted operator==: a field added to the struct is
// compared without anyone having to remember it.
class Signature {
public:
    Signature() = default;
    template <std::equality_comparable Inputs>
    explicit Signature(Inputs inputs) : held_(std::make_shared<const Held<Inputs>>(std::move(inputs))) {}

    bool operator==(const Signature& other) const { return held_ && other.held_ && held_->same_as(*other.held_); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual bool same_as(const Base& other) const = 0;
    };
    template <typename Inputs>
    struct Held final : Base {
        explicit Held(Inputs inputs) : value(std::move(inputs)) {}
        bool same_as(const Base& other) const override {
            const auto* same_type = dynamic_cast<const Held*>(&other);
            return same_type && same_type->value == value;
        }
        Inputs value;
    };
    std::shared_ptr<const Base> held_;
};

// Describing an element that is shown many times over (a card per installation) costs more
// than applying it. While the live tree shows element `id` with an equal signature, this
// returns a stand-in that keeps that widget as it is; otherwise it calls `describe` and marks
// what it returns with the id and the signature.
QWidget* unchanged_or(const QString& id, Signature signature, const std::function<QWidget*()>& describe);

}  // namespace pelk_desktop::ui
