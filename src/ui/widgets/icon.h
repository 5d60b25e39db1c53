#pragma once

// Icons of the embedded set and the spinner.

#include <string_view>

#include <QColor>
#include <QPixmap>
#include <QWidget>

class QVariantAnimation;

namespace pelk_desktop::ui {

// An embedded SVG drawn as a mask in `color` (icons are black outlines).
QPixmap tinted(std::string_view asset_path, QSize size, const QColor& color, qreal device_pixel_ratio);

// An icon of the embedded set at a fixed size, tinted in `color`.
class Icon : public QWidget {
public:
    Icon(std::string_view asset_path, int size, QColor color, QWidget* parent = nullptr);
    bool take_over(const Icon& fresh);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string_view path_;
    QColor color_;
};

// A turning three-quarter ring; it animates only while shown.
class Spinner : public QWidget {
public:
    Spinner(int size, QColor color, QWidget* parent = nullptr);
    bool take_over(const Spinner& fresh);

    // One frame of the ring, used by loading buttons in place of their icon.
    static QPixmap frame(int size, const QColor& color, qreal angle, qreal device_pixel_ratio);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor color_;
    QVariantAnimation* turn_;
};

}  // namespace pelk_desktop::ui
