#pragma once

// The shared building blocks every page is made of. Each returns a fresh widget tree for
// the caller to place; none holds state. Click handlers are set as actions on the widgets
// (never connected from outside), so a render's description hands them to the live tree.

#include <functional>
#include <optional>
#include <string_view>

#include <QBoxLayout>
#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QString>

#include "core/assets.h"
#include "ui/widgets.h"

namespace pelk_desktop::ui {

// The palette words the pages use.
namespace colour {
inline const QColor ACCENT{0x2F, 0x7C, 0xF6};
inline const QColor TEXT{0xF5, 0xF5, 0xF5};
inline const QColor TEXT_MUTED{0xA1, 0xA1, 0xAA};
inline const QColor TEXT_FAINT{0x6B, 0x6B, 0x73};
inline const QColor SUCCESS{0x31, 0xC4, 0x8D};
inline const QColor SURFACE{0x0B, 0x0B, 0x0C};
inline const QColor HAIRLINE{0xFF, 0xFF, 0xFF, 0x1A};
}  // namespace colour

struct ToneColors {
    QColor fill;
    QColor text;
};

// The semantic colour of tags and status pills.
struct Tone {
    enum Value { Neutral, Accent, Success, Warning };
    static ToneColors colors(Value tone);
};

// UTF-8 text from the core as a QString.
QString qstring(std::string_view utf8);

// Containers: a row or column layout installed on `host`, with padding and gap.
QBoxLayout* row_layout(QWidget* host, int gap = 0, QMargins padding = {});
QBoxLayout* column_layout(QWidget* host, int gap = 0, QMargins padding = {});

// Text. `paragraph` wraps within `max_width` with a fixed line height.
QLabel* text(const QString& content, qreal px, const QColor& colour, int weight = 400);
QLabel* mono_text(const QString& content, qreal px, const QColor& colour);
Paragraph* paragraph(const QString& content, qreal px, const QColor& colour, int line_height, int max_width,
                     Qt::Alignment align = Qt::AlignLeft);
ElidedLabel* elided_text(const QString& content, qreal px, const QColor& colour, bool mono = false);

Icon* icon(std::string_view asset_path, int size, const QColor& colour);
Icon* icon(assets::AppIcon which, int size, const QColor& colour);

// The button factory: element id, label, kind, size, optional icon, loading, click action.
Button* button(const QString& id, const QString& label, ButtonKind kind, ButtonSize size,
               std::optional<std::string_view> icon_path, bool loading, std::function<void()> on_click);

QWidget* brand_mark(qreal size, bool glow);

// "comfyui" → "C O M F Y U I" with U+200A between the characters.
QString eyebrow_text(const QString& label);
QLabel* eyebrow(const QString& label);

QWidget* page_header(const QString& eyebrow_label, const QString& title, const QString& subtitle);

// An empty rounded column for the caller to fill (its layout has no padding or gap yet).
Surface* card();

QWidget* hairline();
QWidget* stat(const QString& value, const QString& label);
QWidget* tag(const QString& label, Tone::Value tone);

// A centred title and body; the caller may add further children to its layout.
QWidget* empty_state(const QString& title, const QString& body);

// The root of a rail page: it scrolls vertically and lays its children out in a column
// with the pages' padding (30 top and bottom, 38 at the sides) and a gap of 24. The element
// id names the page; the page keeps its scroll offset while it is shown. `name` is what a
// screen reader says first when the focus comes into the page (the page's title).
struct PageRoot {
    QWidget* widget;
    QBoxLayout* column;
};
PageRoot page_root(const QString& id, const QString& name);

// The scroll area of a page root. A scroll area polishes its content as soon as it is set,
// and then every child added to it, so a page described apart from the window would be
// styled in full on every render: the content waits, hidden, until the page itself is first
// polished (as it is about to be shown) and goes into the viewport before any of it is
// styled. Set later, at the first show, the content was styled beside the viewport and then
// again when it moved into it, twice the work of a page's first render.
// A control of the content that takes the focus is scrolled into view.
class ScrollPage : public QScrollArea {
public:
    explicit ScrollPage(QWidget* content);
    QWidget* content() const { return content_; }

protected:
    bool event(QEvent* event) override;

private:
    QPointer<QWidget> content_;
};

}  // namespace pelk_desktop::ui
