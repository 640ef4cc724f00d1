#pragma once

#include "animation/AnimationCanvasMapping.h"
#include "animation/AnimationLampOverlay.h"
#include "model/AnimationModel.h"
#include "model/ProjectDocument.h"

#include <QImage>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QTransform>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// The animation editor's stage: the composition's picture at the playhead, the project's lamps
// as a reference, the canvas frame and the selected layer with its handles. It renders no layer
// itself and never edits the project: gestures end in signals that the editor turns into edits.
class AnimationCanvasWidget : public QWidget {
    Q_OBJECT

public:
    explicit AnimationCanvasWidget(QWidget* parent = nullptr);

    // The editor's copy of the project; with a revision equal to the stored one the stored copy
    // and its mapping stay. A mapping the caller built for this document saves building it again.
    void setContent(ProjectDocument document, const std::string& compositionId, const std::string& selectedLayerId,
                    std::int64_t timeUs, std::optional<std::uint64_t> revision,
                    const AnimationCanvasMapping* mapping = nullptr);
    // The picture to show (the preview renderer's or the screen recorder's) and a warning line.
    void setPreviewImage(const QImage& picture, const QString& message);
    // Mode 0..3 (hidden, outlines, centre marks, filled) and opacity 0..1 of the lamp reference.
    void setLampReference(int mode, double opacity);
    void resetView();
    void setRecordingPreview(bool recording);

    // Canvas pixels to widget pixels for the current size, zoom and pan.
    QTransform viewTransform() const;
    double zoom() const { return zoom_; }
    const AnimationCanvasMapping& mapping() const { return mapping_; }
    QString message() const { return message_; }

Q_SIGNALS:
    void layerSelected(const QString& id);
    void layerEdited(const orvane::AnimationLayer& layer);
    void layerPreview(const orvane::AnimationLayer& layer);
    void filesDropped(const QStringList& paths);
    void deleteSelectionRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    const AnimationComposition* composition() const;
    const AnimationLayer* storedLayer(const std::string& id) const;
    // The drag copy while a drag runs, else the selected layer of the composition.
    const AnimationLayer* currentLayer() const;
    QTransform layerTransform(const AnimationLayer& layer) const;
    QPointF handlePoint(const AnimationLayer& layer, int handle) const;
    QPointF rotationHandlePoint(const AnimationLayer& layer) const;
    bool inTimeSpan(const AnimationLayer& layer) const;
    bool pressOnHandle(const AnimationLayer& layer, QPointF position);
    void pressOnLayers(QPointF position);
    void dragTo(QPointF position, Qt::KeyboardModifiers modifiers);
    void paintLampReference(QPainter& painter, const QTransform& view, const QRectF& canvasRect);
    void paintSelection(QPainter& painter, const QTransform& view);

    ProjectDocument document_;
    std::optional<std::uint64_t> revision_;
    QImage referenceCache_;
    QTransform referenceCacheTransform_;
    bool referenceDirty_ = true;
    bool recordingPreview_ = false;
    AnimationCanvasMapping mapping_;
    std::string compositionId_;
    std::string selectedLayerId_;
    std::int64_t timeUs_ = 0;
    QImage picture_;
    QString message_;
    QPointF pressPos_;
    double zoom_ = 1.0;
    double referenceOpacity_ = 0.35;
    int referenceMode_ = 1;
    int activeHandle_ = -1;
    QPointF pan_;
    QPointF panStart_;
    bool panning_ = false;
    std::optional<AnimationLayer> dragLayer_;
    QPointF fixedPoint_;
    double lastAngle_ = 0.0;
    double rotationDelta_ = 0.0;
    // The lamps' canvas positions, gathered again after the document or the mapping changed.
    AnimationLampOverlay overlay_;
    bool overlayStale_ = true;
};

} // namespace orvane
