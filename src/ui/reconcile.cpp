#include "ui/reconcile.h"

#include <algorithm>
#include <map>
#include <typeinfo>
#include <vector>

#include <QApplication>
#include <QBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QSpacerItem>
#include <QTimer>

#include "ui/accessible.h"
#include "ui/blocks.h"
#include "ui/widgets.h"

namespace pelk_desktop::ui {

namespace {

constexpr const char* SIGNATURE = "pelk_signature";

// What a described element stands in for: the live widget of that id, kept as it is.
class Unchanged : public QWidget {
public:
    explicit Unchanged(QWidget* live) : live_(live) { setObjectName(live->objectName()); }
    QWidget* live() const { return live_; }

private:
    QPointer<QWidget> live_;
};

// The widgets of the elements described with a signature, by element id: the described one
// from the moment it is built (it becomes the live one when it moves into the window), the
// live one once it has taken over a later description.
std::map<QString, QPointer<QWidget>>& signed_elements() {
    static std::map<QString, QPointer<QWidget>> elements;
    return elements;
}

// Where retired widgets wait to be deleted: a window never shown, so nothing about them
// reaches a screen reader any more (events about widgets outside a shown window are dropped).
QWidget* retired_holder() {
    static QPointer<QWidget> holder;
    if (!holder) holder = new QWidget;
    return holder;
}

void remember_signed(QWidget* live) {
    if (live->property(SIGNATURE).isValid()) signed_elements()[live->objectName()] = live;
}

// The live widget that stays for each described one.
using Kept = std::map<QWidget*, QWidget*>;

// The widgets a layout places, in its order, through its nested layouts: the children an
// element describes.
void collect(QLayout* layout, std::vector<QWidget*>& into) {
    if (!layout) return;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            into.push_back(widget);
        } else if (QLayout* nested = item->layout()) {
            collect(nested, into);
        }
    }
}

// The element's key among its parent's children: its id, else its kind and how many unnamed
// siblings of that kind come before it.
std::vector<QString> keys_of(const std::vector<QWidget*>& children) {
    std::map<QString, int> seen;
    std::vector<QString> keys;
    keys.reserve(children.size());
    for (QWidget* child : children) {
        if (!child->objectName().isEmpty()) {
            keys.push_back(QLatin1Char('#') + child->objectName());
            continue;
        }
        const QString kind = QLatin1String(typeid(*child).name());
        keys.push_back(kind + QLatin1Char('@') + QString::number(seen[kind]++));
    }
    return keys;
}

// Only a colour the description set is taken over: a widget's other colours come from its
// parents or from the style sheet, which sets them on the live widget when it polishes it.
void set_text_colours(QWidget* live, const QWidget* fresh) {
    if (!fresh->testAttribute(Qt::WA_SetPalette)) return;
    const QPalette& wanted = fresh->palette();
    const QPalette& shown = live->palette();
    if (shown.color(QPalette::WindowText) != wanted.color(QPalette::WindowText) ||
        shown.color(QPalette::Window) != wanted.color(QPalette::Window)) {
        live->setPalette(wanted);
    }
}

// What every widget was built with: size limits, margins, font, text colour, focus policy,
// the names a screen reader reads and the dynamic properties (a nav item's "selected").
void take_over_common(QWidget* live, const QWidget* fresh) {
    // A live widget with a layout has the layout's minimum as its own; only a minimum the
    // description set is taken over, else the widget could be squeezed below its content.
    if (!fresh->minimumSize().isNull() && live->minimumSize() != fresh->minimumSize()) {
        live->setMinimumSize(fresh->minimumSize());
    }
    if (live->maximumSize() != fresh->maximumSize()) live->setMaximumSize(fresh->maximumSize());
    if (live->sizePolicy() != fresh->sizePolicy()) live->setSizePolicy(fresh->sizePolicy());
    if (live->contentsMargins() != fresh->contentsMargins()) live->setContentsMargins(fresh->contentsMargins());
    if (fresh->testAttribute(Qt::WA_SetFont) && live->font() != fresh->font()) live->setFont(fresh->font());
    if (live->focusPolicy() != fresh->focusPolicy()) live->setFocusPolicy(fresh->focusPolicy());
    if (live->toolTip() != fresh->toolTip()) live->setToolTip(fresh->toolTip());
    if (live->accessibleName() != fresh->accessibleName()) live->setAccessibleName(fresh->accessibleName());
    if (live->accessibleDescription() != fresh->accessibleDescription()) {
        live->setAccessibleDescription(fresh->accessibleDescription());
    }
    for (const QByteArray& name : fresh->dynamicPropertyNames()) {
        const QVariant value = fresh->property(name.constData());
        if (live->property(name.constData()) != value) live->setProperty(name.constData(), value);
    }
}

void take_over_label(QLabel& live, const QLabel& fresh) {
    if (live.text() != fresh.text()) live.setText(fresh.text());
    if (live.alignment() != fresh.alignment()) live.setAlignment(fresh.alignment());
    if (live.wordWrap() != fresh.wordWrap()) live.setWordWrap(fresh.wordWrap());
}

// Gives `live` what `fresh` was built with; false when the two are not the same element.
bool take_over(QWidget* live, QWidget* fresh) {
    if (typeid(*live) != typeid(*fresh)) return false;
    // A box keeps the text colour its hover gives it; the other kinds take the described one.
    if (auto* surface = dynamic_cast<Surface*>(live)) {
        if (!surface->take_over(static_cast<Surface&>(*fresh))) return false;
    } else {
        set_text_colours(live, fresh);
    }
    if (auto* button = dynamic_cast<Button*>(live)) {
        if (!button->take_over(static_cast<Button&>(*fresh))) return false;
    } else if (auto* label = dynamic_cast<QLabel*>(live)) {
        take_over_label(*label, static_cast<QLabel&>(*fresh));
    } else if (auto* elided = dynamic_cast<ElidedLabel*>(live)) {
        elided->take_over(static_cast<ElidedLabel&>(*fresh));
    } else if (auto* paragraph = dynamic_cast<Paragraph*>(live)) {
        paragraph->take_over(static_cast<Paragraph&>(*fresh));
    } else if (auto* icon = dynamic_cast<Icon*>(live)) {
        icon->take_over(static_cast<Icon&>(*fresh));
    } else if (auto* spinner = dynamic_cast<Spinner*>(live)) {
        spinner->take_over(static_cast<Spinner&>(*fresh));
    } else if (auto* tile = dynamic_cast<BrandTile*>(live)) {
        if (!tile->take_over(static_cast<BrandTile&>(*fresh))) return false;
    }
    take_over_common(live, fresh);
    return true;
}

// A layout's items as described, read before any described widget moves out of it.
struct Item {
    QWidget* widget = nullptr;
    QBoxLayout* nested = nullptr;
    QSpacerItem* spacer = nullptr;
    int stretch = 0;
    Qt::Alignment alignment;
};

std::vector<Item> items_of(QBoxLayout* layout) {
    std::vector<Item> items;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        items.push_back({item->widget(), qobject_cast<QBoxLayout*>(item->layout()), item->spacerItem(),
                         layout->stretch(i), item->alignment()});
    }
    return items;
}

void copy_settings(QBoxLayout* live, const QBoxLayout* fresh) {
    if (live->direction() != fresh->direction()) live->setDirection(fresh->direction());
    if (live->spacing() != fresh->spacing()) live->setSpacing(fresh->spacing());
    if (live->contentsMargins() != fresh->contentsMargins()) live->setContentsMargins(fresh->contentsMargins());
    if (live->alignment() != fresh->alignment()) live->setAlignment(fresh->alignment());
}

// Whether the live layout already places the kept widgets as described.
bool same_shape(QLayout* live_layout, QLayout* fresh_layout, const Kept& kept) {
    auto* live = qobject_cast<QBoxLayout*>(live_layout);
    auto* fresh = qobject_cast<QBoxLayout*>(fresh_layout);
    if (!live || !fresh) return live_layout == fresh_layout;
    if (live->direction() != fresh->direction() || live->spacing() != fresh->spacing() ||
        live->contentsMargins() != fresh->contentsMargins() || live->alignment() != fresh->alignment() ||
        live->count() != fresh->count()) {
        return false;
    }
    for (int i = 0; i < fresh->count(); ++i) {
        QLayoutItem* had = live->itemAt(i);
        QLayoutItem* wanted = fresh->itemAt(i);
        if (live->stretch(i) != fresh->stretch(i) || had->alignment() != wanted->alignment()) return false;
        if (QWidget* widget = wanted->widget()) {
            const auto stays = kept.find(widget);
            if (stays == kept.end() || had->widget() != stays->second) return false;
        } else if (QLayout* nested = wanted->layout()) {
            if (!had->layout() || !same_shape(had->layout(), nested, kept)) return false;
        } else if (QSpacerItem* spacer = wanted->spacerItem()) {
            const QSpacerItem* space = had->spacerItem();
            if (!space || space->sizeHint() != spacer->sizeHint() || space->sizePolicy() != spacer->sizePolicy()) {
                return false;
            }
        }
    }
    return true;
}

// How many described widgets the running reconcile moved into the live tree.
int moved_in = 0;

// Fills the emptied live layout with the described items: kept widgets where they stay, new
// ones moved over from the description.
void fill(QBoxLayout* live, QBoxLayout* fresh, const Kept& kept) {
    copy_settings(live, fresh);
    for (const Item& item : items_of(fresh)) {
        if (item.widget) {
            const auto stays = kept.find(item.widget);
            if (stays != kept.end()) {
                live->addWidget(stays->second, item.stretch, item.alignment);
                continue;
            }
            live->addWidget(item.widget, item.stretch, item.alignment);
            ++moved_in;
            // Shown now rather than on the layout's next pass, so it is laid out with the rest.
            const bool hidden = item.widget->isHidden() && item.widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
            if (live->parentWidget()->isVisible() && !hidden) item.widget->show();
        } else if (item.nested) {
            auto* nested = new QBoxLayout(item.nested->direction());
            live->addLayout(nested, item.stretch);
            fill(nested, item.nested, kept);
        } else if (item.spacer) {
            const QSize size = item.spacer->sizeHint();
            const QSizePolicy policy = item.spacer->sizePolicy();
            live->addItem(
                new QSpacerItem(size.width(), size.height(), policy.horizontalPolicy(), policy.verticalPolicy()));
            live->setStretch(live->count() - 1, item.stretch);
        }
    }
}

void empty(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QLayout* nested = item->layout()) {
            delete nested;
        } else {
            delete item;
        }
    }
}

// The controls under `widget` that Tab stops at, in the order the tree shows them: through
// each layout in turn, into a page's content.
void controls_in_order(QWidget* widget, std::vector<QWidget*>& into) {
    if (widget->focusPolicy() & Qt::TabFocus) into.push_back(widget);
    std::vector<QWidget*> children;
    if (auto* page = dynamic_cast<ScrollPage*>(widget)) {
        if (page->content()) children.push_back(page->content());
    } else {
        collect(widget->layout(), children);
    }
    for (QWidget* child : children) controls_in_order(child, into);
}

// A widget moved into a window joins the end of the window's Tab order; the controls are
// threaded again in the order the tree shows them.
void thread_tab_order(QWidget* root) {
    std::vector<QWidget*> controls;
    controls_in_order(root, controls);
    for (std::size_t i = 1; i < controls.size(); ++i) QWidget::setTabOrder(controls[i - 1], controls[i]);
}

// The first control, in the order the tree shows them, that is `area` or under it, outside
// `leaving`, and can take the focus.
QWidget* first_control(QWidget* area, const QWidget* leaving) {
    std::vector<QWidget*> controls;
    controls_in_order(area, controls);
    for (QWidget* control : controls) {
        if (control != leaving && !leaving->isAncestorOf(control) && control->isVisible() && control->isEnabled()) {
            return control;
        }
    }
    return nullptr;
}

// When the control holding the focus goes, the focus stays where it was in the page: on the
// first control at or after the place of the element that went, else before it, else in the
// nearest element around that still has one. A press of Return on a card's 安装插件 so leaves
// it on that card's new buttons, where a second Return cannot install into the next card. A
// ring the keyboard showed stays shown.
void hand_focus_on(QWidget* live, std::size_t place, const QWidget* leaving, bool ring) {
    std::vector<QWidget*> now;
    collect(live->layout(), now);
    QWidget* next = nullptr;
    for (std::size_t i = place; i < now.size() && !next; ++i) next = first_control(now[i], leaving);
    for (std::size_t i = std::min(place, now.size()); i-- > 0 && !next;) next = first_control(now[i], leaving);
    for (QWidget* area = live; !next && area && !area->isWindow(); area = area->parentWidget()) {
        next = first_control(area, leaving);
    }
    if (next) next->setFocus(ring ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

// An element that went while it held the focus. It stays until the whole tree is reconciled,
// so the focus moves after every new element is shown: a screen reader then speaks an
// answer that appeared (a notification) before the control the focus lands on.
struct FocusHandOff {
    QPointer<QWidget> live;
    std::size_t place;
    QPointer<QWidget> gone;
    bool ring;
};

std::vector<FocusHandOff>& focus_hand_offs() {
    static std::vector<FocusHandOff> pending;
    return pending;
}

void hand_focus_on_after_reconcile() {
    std::vector<FocusHandOff> pending;
    pending.swap(focus_hand_offs());
    for (const FocusHandOff& hand_off : pending) {
        if (!hand_off.gone) continue;
        if (hand_off.live) hand_focus_on(hand_off.live, hand_off.place, hand_off.gone, hand_off.ring);
        retire(hand_off.gone, Deletion::Immediate);
    }
}

void reconcile_children(QWidget* live, QWidget* fresh);

void reconcile_element(QWidget* live, QWidget* fresh) {
    // A page's content sits in its scroll area's viewport, beside the scroll bars.
    if (auto* page = dynamic_cast<ScrollPage*>(live)) {
        QWidget* content = static_cast<ScrollPage*>(fresh)->content();
        if (take_over(page->content(), content)) reconcile_children(page->content(), content);
        return;
    }
    reconcile_children(live, fresh);
}

void reconcile_children(QWidget* live, QWidget* fresh) {
    std::vector<QWidget*> had;
    std::vector<QWidget*> wanted;
    collect(live->layout(), had);
    collect(fresh->layout(), wanted);

    std::map<QString, QWidget*> by_key;
    const std::vector<QString> had_keys = keys_of(had);
    for (std::size_t i = 0; i < had.size(); ++i) by_key.emplace(had_keys[i], had[i]);

    Kept kept;
    const std::vector<QString> wanted_keys = keys_of(wanted);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto match = by_key.find(wanted_keys[i]);
        if (match == by_key.end()) continue;
        if (auto* same = dynamic_cast<Unchanged*>(wanted[i])) {
            if (same->live() != match->second) continue;
        } else if (take_over(match->second, wanted[i])) {
            reconcile_element(match->second, wanted[i]);
            remember_signed(match->second);
        } else {
            continue;
        }
        kept.emplace(wanted[i], match->second);
        by_key.erase(match);
    }

    if (!same_shape(live->layout(), fresh->layout(), kept)) {
        auto* described = qobject_cast<QBoxLayout*>(fresh->layout());
        auto* layout = qobject_cast<QBoxLayout*>(live->layout());
        if (layout) {
            empty(layout);
        } else {
            delete live->layout();
            if (described) layout = new QBoxLayout(described->direction(), live);
        }
        if (described) fill(layout, described, kept);
    }
    // What is no longer described goes with everything inside it.
    for (std::size_t i = 0; i < had.size(); ++i) {
        if (!by_key.contains(had_keys[i])) continue;
        QWidget* gone = had[i];
        if (const QWidget* focused = QApplication::focusWidget();
            focused && (focused == gone || gone->isAncestorOf(focused))) {
            focus_hand_offs().push_back({live, i, gone, focused->property("focus_ring").toBool()});
            continue;
        }
        retire(gone, Deletion::Immediate);
    }
}

// Lays out every shown widget under `widget` whose layout a change invalidated, the innermost
// first: each one's new size reaches its parent's layout before that one runs.
void activate_layouts(QWidget* widget) {
    for (QObject* child : widget->children()) {
        if (!child->isWidgetType()) continue;
        auto* inner = static_cast<QWidget*>(child);
        if (!inner->isWindow() && !inner->isHidden()) activate_layouts(inner);
    }
    if (QLayout* layout = widget->layout()) layout->activate();
}

}  // namespace

void retire(QWidget* gone, Deletion otherwise, std::chrono::milliseconds after) {
    gone->hide();
    if (!accessibility_heard()) {
        if (otherwise == Deletion::Immediate) {
            delete gone;
        } else {
            gone->deleteLater();
        }
        return;
    }
    for (QWidget* inner : gone->findChildren<QWidget*>()) inner->setProperty(SIGNATURE, QVariant());
    gone->setProperty(SIGNATURE, QVariant());
    gone->setParent(retired_holder());
    QTimer::singleShot(after, gone, [gone] { delete gone; });
}

QWidget* unchanged_or(const QString& id, Signature signature, const std::function<QWidget*()>& describe) {
    auto& elements = signed_elements();
    const auto known = elements.find(id);
    if (known != elements.end()) {
        if (!known->second) {
            elements.erase(known);
        } else if (known->second->property(SIGNATURE).value<Signature>() == signature) {
            return new Unchanged(known->second);
        }
    }
    QWidget* described = describe();
    described->setObjectName(id);
    described->setProperty(SIGNATURE, QVariant::fromValue(std::move(signature)));
    elements[id] = described;
    return described;
}

void reconcile(QWidget* live, QWidget* fresh) {
    moved_in = 0;
    if (take_over(live, fresh)) reconcile_element(live, fresh);
    if (moved_in > 0) thread_tab_order(live);
    hand_focus_on_after_reconcile();
    // Left to the event loop, a change would climb one level of layouts per pass and be
    // painted half laid out in between; done here, the next paint shows all of it.
    if (live->isVisible()) activate_layouts(live);
}

}  // namespace pelk_desktop::ui
