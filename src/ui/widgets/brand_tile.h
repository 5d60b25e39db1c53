#pragma once

// The logo tile.

#include <QPointer>
#include <QWidget>

namespace pelk_desktop::ui {

// The logo tile: gradient, hairline border, the white mark, and an optional glow that is
// painted around the tile without taking layout space.
class BrandTile : public QWidget {
public:
    BrandTile(qreal size, bool glow, QWidget* parent = nullptr);
    bool has_glow() const { return glow_ != nullptr; }
    bool take_over(const BrandTile& fresh) const { return size_ == fresh.size_ && has_glow() == fresh.has_glow(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void place_glow();

    qreal size_;
    QPointer<QWidget> glow_;  // a sibling once placed; its parent may delete it first
};

}  // namespace pelk_desktop::ui
