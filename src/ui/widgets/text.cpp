#include "ui/widgets/text.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QTextDocument>
#include <QTextLayout>

#include "ui/accessible.h"

namespace pelk_desktop::ui {

namespace {

// A tool tip shows its text as rich text when it looks like markup: a path holding "<b>" must
// still read as the path, so such a text is escaped inside an explicit rich-text frame.
QString plain_tool_tip(const QString& text) {
    return Qt::mightBeRichText(text) ? QStringLiteral("<qt>%1</qt>").arg(text.toHtmlEscaped()) : text;
}

}  // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    // A screen reader reads the whole text, not the cut one on screen.
    set_accessible_role(this, QAccessible::StaticText);
    set_whole_text(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::set_whole_text(const QString& whole) {
    setToolTip(plain_tool_tip(whole));
    setAccessibleName(whole);
}

bool ElidedLabel::take_over(const ElidedLabel& fresh) {
    if (text_ != fresh.text_) {
        text_ = fresh.text_;
        updateGeometry();
        update();
    }
    return true;
}

// The width is rounded up: a whole-pixel width rounded down would be too narrow for the
// text, and the paint would cut it.
QSize ElidedLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))), QFontMetrics(font()).height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

// ---------------------------------------------------------------------------------------

namespace {

// Breaks the layout's text into lines of at most `width`, each in the middle of its
// `line_height` box as CSS places it; returns the number of lines.
int wrap(QTextLayout& layout, Qt::Alignment align, int width, int line_height) {
    QTextOption option(align);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine(), ++count) {
        line.setLineWidth(std::max(width, 1));
        line.setPosition(QPointF(0, count * line_height + (line_height - line.height()) / 2));
    }
    layout.endLayout();
    return count;
}

}  // namespace

Paragraph::Paragraph(const QString& text, int line_height, int max_width, Qt::Alignment align, QWidget* parent)
    : QWidget(parent), text_(text), lines_(text), line_height_(line_height), align_(align) {
    // The text layout breaks lines only at the Unicode line separator.
    lines_.replace(QLatin1Char('\n'), QChar::LineSeparator);
    set_accessible_role(this, QAccessible::StaticText);
    setAccessibleName(text);
    setMaximumWidth(max_width);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

bool Paragraph::take_over(const Paragraph& fresh) {
    if (text_ != fresh.text_ || line_height_ != fresh.line_height_ || align_ != fresh.align_) {
        text_ = fresh.text_;
        lines_ = fresh.lines_;
        line_height_ = fresh.line_height_;
        align_ = fresh.align_;
        natural_width_.reset();
        heights_.clear();
        updateGeometry();
        update();
    }
    return true;
}

int Paragraph::natural_width() const {
    if (!natural_width_) {
        const QFontMetricsF metrics(font());
        qreal widest = 0;
        for (const QString& line : text_.split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        natural_width_ = static_cast<int>(std::ceil(widest));
    }
    return *natural_width_;
}

int Paragraph::heightForWidth(int width) const {
    // Layouts ask with their own width, which may be more than this block may take.
    width = std::min(width, maximumWidth());
    auto known = heights_.find(width);
    if (known == heights_.end()) {
        QTextLayout layout(lines_, font());
        known = heights_.emplace(width, std::max(wrap(layout, align_, width, line_height_), 1) * line_height_).first;
    }
    return known->second;
}

QSize Paragraph::sizeHint() const {
    const int width = std::min(natural_width(), maximumWidth());
    return {width, heightForWidth(width)};
}

// Narrow enough to fit any column; the height a layout gives comes from heightForWidth, so
// the height at this narrow width would only make scroll areas think the page is taller.
QSize Paragraph::minimumSizeHint() const { return {std::min(natural_width(), 40), line_height_}; }

void Paragraph::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        natural_width_.reset();
        heights_.clear();
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void Paragraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    QTextLayout layout(lines_, font());
    wrap(layout, align_, width(), line_height_);
    layout.draw(&painter, QPointF(0, 0));
}

}  // namespace pelk_desktop::ui
