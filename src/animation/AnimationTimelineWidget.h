#pragma once

#include "model/AnimationModel.h"

#include <QAbstractScrollArea>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace orvane {

// The layers of the current composition as rows on a time scale: a bar per layer with its
// switches and name, six keyframe rows under an expanded layer, a ruler and the playhead. It
// keeps copies of what the editor hands it and reports every gesture by a signal.
class AnimationTimelineWidget : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr int kHeaderWidth = 190;
    static constexpr int kRulerHeight = 26;
    static constexpr int kRowHeight = 28;

    // One row: a layer's bar (property -1) or one of its six property rows (0..5).
    struct Row {
        int layer = 0; // index in the composition's list
        int property = -1;

        friend bool operator==(const Row&, const Row&) = default;
    };

    explicit AnimationTimelineWidget(QWidget* parent = nullptr);

    void setComposition(AnimationComposition composition, const std::string& selectedLayerId, std::int64_t timeUs);
    // For changes that leave the composition as it is.
    void setSelectedLayerAndTime(const std::string& selectedLayerId, std::int64_t timeUs);
    void setAssets(std::vector<AnimationMediaAsset> assets);
    // Clamped to 5..5000 pixels per second.
    void setPixelsPerSecond(double pixelsPerSecond);
    void setEnglish(bool english);

    double pixelsPerSecond() const { return pixelsPerSecond_; }
    // Viewport x of a composition time, and the composition time at a viewport x (clamped to the
    // composition).
    double timeToX(std::int64_t timeUs) const;
    std::int64_t xToTime(double x) const;
    // Top of the paint order first; a layer's property rows follow its bar when it is expanded.
    std::vector<Row> rows() const;
    // The ruler's tick step in seconds at a scale.
    static int rulerStepSeconds(double pixelsPerSecond);

Q_SIGNALS:
    void timeRequested(std::int64_t timeUs);
    void layerSelected(const QString& id);
    void layerEdited(const orvane::AnimationLayer& layer);
    void layerReorderRequested(const QString& id, int targetIndex);
    void filesDropped(const QStringList& paths, std::int64_t startUs);
    void deleteSelectionRequested();
    void keyDeletionRequested(int property, std::int64_t timeUs);
    void keyAdditionRequested(int property, std::int64_t globalTimeUs);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    enum DragMode : int { None = 0, Move = 1, TrimStart = 2, TrimEnd = 3, MoveKey = 4, Scrub = 5, Reorder = 6 };

    struct KeySelection {
        std::string layerId;
        int property = 0;
        std::int64_t timeUs = 0; // local to the layer
    };

    std::optional<Row> rowAt(int y) const;
    const AnimationMediaAsset* assetOf(const AnimationLayer& layer) const;
    bool hasSound(const AnimationLayer& layer) const;
    // The first key of the property whose diamond lies within reach of x.
    const AnimationKeyframe* keyNear(const AnimationLayer& layer, int property, double x) const;
    void cancelDrag();
    void updateScrollRanges();
    void updateReorderTarget();
    void autoScroll();
    void hover(QPoint position);
    void dragBarOrKey(QPoint position);
    QString text(const char* chinese, const char* english) const;

    void paintRuler(QPainter& painter, int viewportWidth, int viewportHeight) const;
    void paintLayerBar(QPainter& painter, const AnimationLayer& layer, int top, int viewportWidth) const;
    void paintPropertyRow(QPainter& painter, const AnimationLayer& layer, int property, int top,
                          int viewportWidth) const;

    std::optional<KeySelection> keySelection_;
    int selectedProperty_ = -1;
    std::vector<AnimationMediaAsset> assets_;
    AnimationComposition composition_;
    std::string selectedLayerId_;
    std::int64_t timeUs_ = 0;
    double pixelsPerSecond_ = 80.0;
    std::set<std::string> expanded_;
    bool english_ = false;
    QPoint pressPos_;
    int dragMode_ = None;
    int dragProperty_ = -1;
    QTimer* autoScrollTimer_ = nullptr;
    QPoint lastPos_;
    int targetIndex_ = -1;
    int indicatorRow_ = -1;
    bool reordering_ = false;
    std::int64_t keyOriginalTime_ = 0;
    std::int64_t keyCurrentTime_ = 0;
    std::optional<AnimationLayer> pressLayer_;
    std::optional<AnimationLayer> previewLayer_;
};

} // namespace orvane
