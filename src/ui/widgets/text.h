#pragma once

// Text that fits the width it is given: cut on one line, or wrapped.

#include <QString>
#include <QWidget>

namespace pelk_desktop::ui {

// One line of text cut with an ellipsis when it does not fit; it never asks for more
// width than it is given.
class ElidedLabel : public QWidget {
public:
    ElidedLabel(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    // Where the text shown is itself a shortened one (a path cut in its middle), the whole
    // text for the tool tip and the screen reader.
    void set_whole_text(const QString& whole);
    bool take_over(const ElidedLabel& fresh);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// Wrapped text with a fixed line height, at most `max_width` wide; it reports the height
// it needs for any width, so layouts give it all its lines.
class Paragraph : public QWidget {
public:
    Paragraph(const QString& text, int line_height, int max_width, Qt::Alignment align, QWidget* parent = nullptr);
    QString text() const { return text_; }
    bool take_over(const Paragraph& fresh);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int natural_width() const;

    QString text_;
    QString lines_;
    int line_height_;
    Qt::Alignment align_;
    // Layouts ask the same questions many times per pass and each answer breaks the lines
    // anew; the answers hold until the font changes.
    mutable std::optional<int> natural_width_;
    mutable std::map<int, int> heights_;
};

}  // namespace pelk_desktop::ui
