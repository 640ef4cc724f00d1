#pragma once

#include <QPointF>
#include <QWidget>

#include <vector>

namespace orvane {

// The point array dialog's picture: the sampled copies as dots, the path as a dashed line and the
// centre of a circular array as a cross, fitted into the widget.
class PointArrayPreview : public QWidget {
public:
    explicit PointArrayPreview(QWidget* parent = nullptr);

    std::vector<QPointF> points;
    std::vector<QPointF> path;
    QPointF centre;
    bool showCentre = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvane
