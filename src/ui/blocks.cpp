/*
 * Builds the widgets that pages are composed from, in layers: layout and text helpers at the
 * bottom, then composites such as headers, cards, tags and stats, then the scrolling page root.
 * The factories return widgets without a parent, and a widget gets its owner when the caller adds
 * it to a layout installed on another widget. Colours come from the tone table or the palette
 * constants and are written into each label's own palette. A page's content is built first and
 * enters its scroll area's viewport only when that area is polished.
 */
#include "ui/blocks.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QPushButton>

#include "ui/accessible.h"
#include "ui/theme.h"

namespace pelk_desktop::ui {

ToneColors Tone::colors(Value tone) {
    switch (tone) {
        case Neutral:
            return {theme::hex("#FFFFFF0F"), theme::hex("#A1A1AA")};
        case Accent:
            return {theme::hex("#2F7CF626"), theme::hex("#8AB8FF")};
        case Success:
            return {theme::hex("#31C48D24"), theme::hex("#6EE7B7")};
        case Warning:
            return {theme::hex("#E3A00826"), theme::hex("#FCD34D")};
    }
    // Reached only by a value outside the enum; both colours are then default-constructed, which
    // Qt treats as invalid.
    return {};
}

namespace {

// Passing `host` to the constructor installs the layout on it, so the host must not have a layout
// already. Gap and padding are set even when zero, since Qt would otherwise use the style's own
// spacing.
QBoxLayout* box_layout(QWidget* host, QBoxLayout::Direction direction, int gap, QMargins padding) {
    auto* layout = new QBoxLayout(direction, host);
    layout->setSpacing(gap);
    layout->setContentsMargins(padding);
    return layout;
}

// Changes one role in a copy of the palette. Setting it also marks the widget as having its own
// palette, which the reconciler checks before it carries a text colour over.
void set_text_colour(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, colour);
    widget->setPalette(p);
}

}  // namespace

// The length is passed along because a string_view need not end in a null character.
QString qstring(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QBoxLayout* row_layout(QWidget* host, int gap, QMargins padding) {
    return box_layout(host, QBoxLayout::LeftToRight, gap, padding);
}

QBoxLayout* column_layout(QWidget* host, int gap, QMargins padding) {
    return box_layout(host, QBoxLayout::TopToBottom, gap, padding);
}

QLabel* text(const QString& content, qreal px, const QColor& colour, int weight) {
    auto* label = new QLabel(content);
    // QLabel's default format guesses, and would render content that looks like markup as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme::font(px, weight));
    set_text_colour(label, colour);
    return label;
}

// Takes the plain-text format and colour from `text`, then replaces the font it set.
QLabel* mono_text(const QString& content, qreal px, const QColor& colour) {
    QLabel* label = text(content, px, colour);
    label->setFont(theme::font(px, 400, true));
    return label;
}

Paragraph* paragraph(const QString& content, qreal px, const QColor& colour, int line_height, int max_width,
                     Qt::Alignment align) {
    auto* block = new Paragraph(content, line_height, max_width, align);
    block->setFont(theme::font(px));
    set_text_colour(block, colour);
    return block;
}

ElidedLabel* elided_text(const QString& content, qreal px, const QColor& colour, bool mono) {
    auto* label = new ElidedLabel(content);
    label->setFont(theme::font(px, 400, mono));
    set_text_colour(label, colour);
    return label;
}

Icon* icon(std::string_view asset_path, int size, const QColor& colour) { return new Icon(asset_path, size, colour); }

Icon* icon(assets::AppIcon which, int size, const QColor& colour) { return icon(assets::path(which), size, colour); }

Button* button(const QString& id, const QString& label, ButtonKind kind, ButtonSize size,
               std::optional<std::string_view> icon_path, bool loading, std::function<void()> on_click) {
    auto* b = new Button(label, kind, size, icon_path, loading);
    // The reconciler pairs a described button with the live one by this name, so an id must be
    // unique among its siblings and stay the same between renders.
    b->setObjectName(id);
    b->set_action(std::move(on_click));
    return b;
}

QWidget* brand_mark(qreal size, bool glow) { return new BrandTile(size, glow); }

QString eyebrow_text(const QString& label) {
    // Splitting by code point keeps a character outside the basic plane whole, where splitting by
    // QChar would put a space between its two surrogates. Seven characters get six spaces; an
    // empty label stays empty.
    const QList<uint> characters = label.toUpper().toUcs4();
    QString spaced;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        if (i > 0) spaced += QChar(0x200A);
        const char32_t c = characters[i];
        spaced += QString::fromUcs4(&c, 1);
    }
    return spaced;
}

QLabel* eyebrow(const QString& label) {
    QLabel* heading = mono_text(eyebrow_text(label), 10.5, colour::TEXT_FAINT);
    // Read as the word it is: the spacing and the capitals are only its look.
    heading->setAccessibleName(label);
    return heading;
}

QWidget* page_header(const QString& eyebrow_label, const QString& title, const QString& subtitle) {
    auto* header = new QWidget;
    QBoxLayout* layout = column_layout(header, 9);
    layout->addWidget(eyebrow(eyebrow_label));
    layout->addWidget(text(title, 23, colour::TEXT, 600));
    layout->addWidget(paragraph(subtitle, 13.5, colour::TEXT_MUTED, 21, 440));
    return header;
}

Surface* card() {
    auto* surface = new Surface({.fill = colour::SURFACE, .border = colour::HAIRLINE, .radius = 14, .clip = true});
    column_layout(surface);
    return surface;
}

QWidget* hairline() {
    auto* line = new Surface({.fill = colour::HAIRLINE});
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return line;
}

QWidget* stat(const QString& value, const QString& label) {
    auto* row = new QWidget;
    QBoxLayout* layout = row_layout(row, 6);
    QLabel* figure = text(value, 30, colour::TEXT, 600);
    QLabel* unit = text(label, 12.5, colour::TEXT_FAINT);
    // Bottom-aligned boxes share a baseline once the smaller text is lifted by the
    // difference of the two descents.
    const int lift = QFontMetrics(figure->font()).descent() - QFontMetrics(unit->font()).descent();
    // With descents of 7 and 3, the smaller label gets 4 pixels under its text. A negative
    // difference counts as 0.
    unit->setContentsMargins(0, 0, 0, std::max(0, lift));
    layout->addWidget(figure, 0, Qt::AlignBottom);
    layout->addWidget(unit, 0, Qt::AlignBottom);
    layout->addStretch(1);
    return row;
}

QWidget* tag(const QString& label, Tone::Value tone) {
    const ToneColors colours = Tone::colors(tone);
    auto* pill = new Surface({.fill = colours.fill, .radius = 6});
    // Fixed in both directions, so a wider or taller parent layout leaves the pill at the size of
    // its text and padding.
    pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row_layout(pill, 0, {8, 3, 8, 3})->addWidget(text(label, 11, colours.text));
    return pill;
}

QWidget* empty_state(const QString& title, const QString& body) {
    auto* column = new QWidget;
    QBoxLayout* layout = column_layout(column, 8, {0, 44, 0, 44});
    layout->addWidget(text(title, 14.5, colour::TEXT), 0, Qt::AlignHCenter);
    // The first alignment centres the lines within the paragraph, the second centres the paragraph
    // in the column.
    layout->addWidget(paragraph(body, 13, colour::TEXT_MUTED, 20, 380, Qt::AlignHCenter), 0, Qt::AlignHCenter);
    return column;
}

ScrollPage::ScrollPage(QWidget* content) : content_(content) {
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    // Parented at once, so the content is deleted with the page even if it is never polished and
    // never reaches the viewport.
    content->setParent(this);
    content->hide();
    // Focus that comes from outside (a Tab from the rail into the page, or back) would
    // otherwise land on a control scrolled out of sight.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // `now` is null when no widget has the focus, and `content_` becomes null once the content
        // is deleted. Focus on the content widget itself does not scroll, as a widget is not its
        // own ancestor.
        if (now && content_ && content_->isAncestorOf(now)) ensureWidgetVisible(now);
    });
}

bool ScrollPage::event(QEvent* event) {
    // Runs before the base class handles the event. setWidget moves the content into the viewport
    // and shows it, undoing the constructor's hide; the comparison makes a later polish skip this.
    if (event->type() == QEvent::Polish && content_ && widget() != content_) setWidget(content_);
    return QScrollArea::event(event);
}

// The two results differ: `widget` is the scroll area to place in the window, `column` the layout
// of the content inside it, where the page adds its children. The id goes on the area, the spoken
// name on the content.
PageRoot page_root(const QString& id, const QString& name) {
    auto* content = new QWidget;
    set_accessible_role(content, QAccessible::Pane);
    content->setAccessibleName(name);
    QBoxLayout* column = column_layout(content, 24, {38, 30, 38, 30});
    auto* area = new ScrollPage(content);
    area->setObjectName(id);
    return {area, column};
}

}  // namespace pelk_desktop::ui
