#pragma once

#include "model/FramePayload.h"
#include "model/ProjectDocument.h"
#include "shell/CanvasScene.h"
#include "shell/CanvasView.h"

#include <QMatrix4x4>
#include <QPointF>
#include <QTimer>
#include <QFutureWatcher>
#include <QWidget>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace orvane {

class CanvasRenderer;
class NativeLightCanvasWindow;

// Phases of the world gestures the canvas reports while drawing.
enum GestureState : int {
    GesturePress = 0,
    GestureMove = 1,
    GestureRelease = 2,
    GestureCancel = 3,
    GestureDoubleClick = 4,
};

// Turns a curve into the polyline the canvas draws for a curve preview; may throw.
using CurveFlattener = std::function<std::vector<QPointF>(const BezierPath& path, double precision)>;

// The lamp canvas: shows the project's lamps, lines, wiring and reference images through an
// OpenGL 3.3 core surface and turns input into navigation, selection, drag-move requests and
// world gestures. It never edits the project; a finished drag is handed on as a request.
class LightCanvasWidget : public QWidget {
    Q_OBJECT
public:
    enum class Tool { Select = 0, Pan = 1, BoxSelect = 2 };
    Q_ENUM(Tool)

    explicit LightCanvasWidget(QWidget* parent = nullptr);
    ~LightCanvasWidget() override;

    // Shows a snapshot of the document's lamps, lines, controllers, layers and canvas settings
    // (null shows nothing). Drops frame colours, selection and any drag; fits at the next resize.
    void setDocument(const ProjectDocument* document);
    // A frame's colours, one per line lamp; any other count shows the lamps' own colours.
    void setFrameColors(std::vector<Color> colors);
    void setFrameColors(SharedColors colors);
    // The same as a screen shows them: uploaded as they are, with no colour made per lamp.
    void setFrameColors(DisplayColors colors);
    void setTimelineView(bool timeline);
    void setDrawingMode(bool drawing);
    void setTool(Tool tool);
    void setCanvasCursor(Qt::CursorShape shape);
    // Coalesces: any number of requests before the event loop runs give one repaint.
    void requestUpdate(bool sceneChanged);
    void markGeometryDirty();
    // Only the lamps' colours changed (frame colours, selection).
    void markColorsDirty();
    void rebuildGeometry();
    // A scene of a large project is being built on a worker; the former one is shown meanwhile.
    bool rebuildingScene() const { return sceneBuild_ != nullptr; }
    // A function that any thread may call with a document about to be shown (an edit's result
    // before its commit): a large one's scene is begun on a worker at once, and setDocument takes
    // that scene when the document it is given has the same parts.
    std::function<void(const ProjectDocument& document)> sceneStarter() const;
    // Lets go of a scene so begun whose document will not be shown (its edit was refused).
    void dropBegunScene();
    // Puts dragged lamps back where the drag found them and ends the drag.
    void revertDragPreview();
    // While a scene is being built, the lamps last chosen with setSelectedPointIds, which it
    // selects once it is in (a large edit's new lamps are not in the scene shown until then).
    std::vector<PointId> selectedPointIds() const;
    void setSelectedPointIds(const std::vector<PointId>& ids, bool reveal);
    void setPathPreview(std::vector<QPointF> points);
    void setBezierPreview(std::optional<BezierPath> path, bool showHandles);
    void setShapePreview(std::vector<QPointF> lampPositions, std::vector<QPointF> outline, double lampRadius);
    void setCurveFlattener(CurveFlattener flattener);

    // Display colour of a canvas point.
    Color pointColor(std::size_t index) const;
    Tool tool() const { return tool_; }
    bool drawingMode() const { return drawingMode_; }
    bool timelineView() const { return timelineView_; }
    // Screen pixels per world unit; gesture tolerances in pixels divide by it.
    double zoom() const { return view_.zoom; }
    QPointF pan() const { return view_.pan; }
    QPointF worldToScreen(QPointF world) const { return view_.toScreen(world); }
    QPointF screenToWorld(QPointF screen) const { return view_.toWorld(screen); }
    qsizetype selectionCount() const { return static_cast<qsizetype>(selection_.size()); }
    const CanvasScene& scene() const { return scene_; }
    NativeLightCanvasWindow* nativeWindow() const { return window_; }
    // Uploads of the lamp positions so far (colour changes upload colours alone).
    std::uint64_t lampPositionUploads() const;
    // Frames of colours drawn so far: each set of frame colours counts once, at its first paint.
    std::uint64_t frameColorUploads() const { return frameColorUploads_; }
    // Reference images currently held as textures.
    std::size_t referenceTextureCount() const;

    // Called by the native window with its context current.
    void initializeGL();
    void resizeGL(int w, int h);
    void paintGL();
    // Refills the lamp (and, when changed, line) buffers; part of paintGL.
    void uploadGeometry();
    // Off by default: when every segment is opaque they are drawn without blending, which cannot
    // change a pixel and saves a read of each covered sample. On blends them as any other lines,
    // the form the unblended drawing must match.
    void setOpaqueLinesBlended(bool blended);
    // How the lamps reach the window. Automatic draws every lamp as a point in small scenes and
    // where a colour is translucent; in large scenes of opaque colours it looks each sample's colour
    // up in a map of which lamp covers it, built once for a view, so that a new frame costs the
    // same for two million lamps as for a few. The map is used only where the driver draws the same
    // pixels both ways (the first frame checks). The other two force a way, which tests compare.
    enum class LampDrawing { Automatic, Points, CoverageMap };
    void setLampDrawing(LampDrawing drawing);
    // Whether the last paint looked the lamps up in the map, and how often the map was built.
    bool lampsDrawnByCoverage() const { return lampsDrawnByCoverage_; }
    std::uint64_t lampCoverageBuilds() const;
    // Whether the coverage map's check (on the first frame with lamps, or the second) is still to run.
    bool lampCoverageCheckPending() const;
    // Draws of more vertices than this go in steps (for tests; the renderer has its own default).
    void setVerticesPerDraw(int vertices);
    // While the view moves (a wheel turn or a pan, until `settle` passes without one), a scene of
    // more than `lamps` lamps shows every n-th lamp, at most half of `lamps` of them, and no wires:
    // each frame then costs well under what `lamps` lamps do, whose slowest frames on a software
    // renderer took over 50 ms. The whole picture comes back once the view rests.
    void setMovingViewDetail(std::int64_t lamps, std::chrono::milliseconds settle);
    // The n of the last paint: 1 when every lamp was drawn.
    std::int64_t lastLampStride() const { return lastLampStride_; }
    // Off by default: runs of segments, and of lamps in the resting and the moving view's pictures,
    // wholly outside the window are left out, which cannot change a pixel in it and spares the driver
    // clipping them. On draws every segment and lamp, the form the culled drawing must match.
    void setEverySegmentDrawn(bool everySegment);
    // Once the view of a scene above the moving-view budget rests, its whole picture is drawn off
    // screen in steps of about this many vertices, a step an event-loop turn, while the window shows
    // the last finished picture (or, after a view change, the moving view's lighter one). 0, the
    // default, sizes the steps by the time they take.
    void setRestingPictureStep(std::int64_t vertices);
    // Whether a whole picture is being drawn in steps, and how many were finished so far.
    bool restingPictureInProgress() const { return pictureBuilding_; }
    std::uint64_t restingPicturesFinished() const { return picturesFinished_; }

public Q_SLOTS:
    void fitToContent();
    void clearSelection();

Q_SIGNALS:
    void selectionChanged(qsizetype count);
    void viewStatusChanged(const QString& status);
    void worldGesture(QPointF point, int phase, Qt::KeyboardModifiers modifiers);
    void canvasKeyPressed(int key);
    void moveSelectedRequested(std::vector<orvane::PointId> ids, double dx, double dy);
    void frameSwapped();
    // A step of the resting picture was drawn.
    void restingPictureStepped();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class NativeLightCanvasWindow;

    struct DragOriginal {
        std::size_t index = 0;
        QPointF position;
    };

    QSizeF viewSize() const { return QSizeF(width(), height()); }
    const ProjectDocument* document() const { return hasDocument_ ? &shown_ : nullptr; }
    std::optional<std::size_t> hitTest(QPointF world) const;
    void clickSelect(QPointF screen, Qt::KeyboardModifiers modifiers);
    void emitViewStatus(QPointF screen);
    void startPan(QPointF screen);
    void startBox(QPointF screen, Qt::KeyboardModifiers modifiers);
    void endBox(QPointF screen);
    void startDrag(QPointF screen);
    void updateDragMove(QPointF screen, Qt::KeyboardModifiers modifiers);
    void endDrag(QPointF screen, Qt::KeyboardModifiers modifiers);
    void dropDrag();
    void refreshDragEdges();
    void requestRepaintNow();
    void onFrameSwapped();
    void dropFrameColors();
    // The colour part of uploadGeometry.
    void uploadLampColors();
    // The slot runs and the lamps' bounds, after the positions changed.
    // The window pixels (origin bottom left) the lamps may cover.
    QRect lampArea(double devicePixelRatio, QSize devicePixels) const;
    // Writes the frame's colours of the slot runs into the staging list, white where selected;
    // true when they are all opaque.
    bool copyFrameRuns();

    // Drawing, inside paintGL.
    std::vector<std::size_t> overlayPoints(double devicePixelRatio) const;
    bool painterPassNeeded(double devicePixelRatio, const std::vector<std::size_t>& overlay) const;
    void drawReferenceImages(const QMatrix4x4& worldToClip);
    void drawDotGrid(const QMatrix4x4& worldToClip);
    void drawEdges(const QMatrix4x4& worldToClip);
    void drawShapePreview(const QMatrix4x4& worldToClip, double devicePixelRatio);
    void paintOverlay(QPainter& painter, double devicePixelRatio, const std::vector<std::size_t>& overlay);
    // Images, grid, wires and lamps as the view and the scene stand: the whole picture or, while
    // the view of a large scene moves, the lighter one.
    void drawScenePicture(const QMatrix4x4& worldToClip, double devicePixelRatio, QSize devicePixels);
    // Every n-th lamp, no wires: what a frame of a moving view of a large scene costs.
    void drawLighterPicture(const QMatrix4x4& worldToClip, double devicePixelRatio);
    std::int64_t lighterLampStride() const;

    // The resting picture of a large scene, drawn in steps of bounded time between frames.
    struct PictureKey {
        std::uint64_t content = 0; // uploads of the scene's buffers
        std::uint64_t targets = 0; // the off-screen targets it is drawn into
        double zoom = 0.0;
        double panX = 0.0;
        double panY = 0.0;
        double devicePixelRatio = 0.0;
        QSize devicePixels;
        bool showGrid = false;
        double gridSpacing = 0.0;
        const void* layers = nullptr;
        bool linesBlended = false;
        bool everySegment = false;
        int verticesPerDraw = 0;
        friend bool operator==(const PictureKey&, const PictureKey&) = default;
    };
    PictureKey pictureKey(double devicePixelRatio, QSize devicePixels) const;
    bool restingPictureWanted() const;
    // Shows the resting picture, or while it is drawn the last finished one or the lighter one;
    // false when the scene is drawn directly instead.
    bool paintRestingPicture(const QMatrix4x4& worldToClip, double devicePixelRatio, QSize devicePixels);
    void startRestingPicture(const PictureKey& key, const QMatrix4x4& worldToClip);
    // Draws one step of the picture off screen, outside any frame.
    void stepRestingPicture();
    // Draws the next piece of the picture (the background with the first) into the bound target, up
    // to `budget` vertices of wires or of lamps; true when the picture is whole.
    bool drawRestingPictureStep(const QMatrix4x4& worldToClip, double devicePixelRatio, std::int64_t budget);
    void paintCurvePreview(QPainter& painter);

    NativeLightCanvasWindow* window_ = nullptr;
    QWidget* container_ = nullptr;
    bool repaintPending_ = false;
    bool sceneChanged_ = false;
    // A frame without lamps left the coverage map's check to a later frame (timed), which is due.
    bool coverageCheckTimed_ = false;
    bool coverageCheckDue_ = false;
    ProjectDocument shown_;
    bool hasDocument_ = false;
    std::uint64_t graphLampCount_ = 0;
    Tool tool_ = Tool::Select;
    std::unique_ptr<CanvasRenderer> renderer_;
    CanvasScene scene_;
    // Line lamps whose points and colour slots both follow each other: what a frame rewrites.
    struct SlotRun {
        std::size_t point = 0;
        std::uint64_t slot = 0;
        std::size_t count = 0;
    };
    // What an upload of a scene's lamps needs, made beside the scene on its worker: the positions,
    // the slot runs, the centres' bounds and every lamp's own colour (none selected, no frame).
    struct PreparedLamps {
        std::vector<LampPosition> positions;
        std::vector<SlotRun> slotRuns;
        std::optional<QRectF> bounds;
        std::vector<LampColor> ownColors;
    };
    struct BuiltScene {
        CanvasScene scene;
        PreparedLamps lamps;
    };
    static void measureLamps(const CanvasPointList& points, std::vector<SlotRun>& runs,
                             std::optional<QRectF>& bounds);
    // The scene of what `document` shows, with its lamps prepared; none when memory ran out.
    static std::shared_ptr<BuiltScene> buildScene(const ProjectDocument& document, bool timeline);
    // A scene begun by the starter, for setDocument to take.
    struct SceneHandoff;
    std::shared_ptr<SceneHandoff> handoff_;
    // The scene of a large project being built on a worker, and which request it answers.
    std::unique_ptr<QFutureWatcher<std::shared_ptr<BuiltScene>>> sceneBuild_;
    std::uint64_t sceneRequest_ = 0;
    void adoptBuiltScene(CanvasScene&& built);
    // Taken by the next upload when the scene's points are still those it was made from.
    std::optional<PreparedLamps> preparedLamps_;
    SharedColors frameColors_;
    DisplayColors frameDisplay_; // frame colours as shown; at most one of the two is set
    CanvasSelection selection_;
    // Lamps to select once the scene being built is in, and whether to bring the first into view.
    struct PendingSelection {
        std::vector<PointId> ids;
        bool reveal = false;
    };
    std::optional<PendingSelection> pendingSelection_;
    CanvasView view_;
    QPointF pressPos_;
    QPointF panAtPress_;
    QPointF boxCurrent_;
    QPointF dragStartWorld_;
    QPointF dragOffset_;
    std::vector<DragOriginal> dragOriginals_;
    Qt::KeyboardModifiers boxModifiers_;
    // What the mouse is doing, as flags, since some may overlap (a middle-button pan during a
    // drag-move).
    enum GestureFlag : std::uint8_t {
        Panning = 1,
        BoxSelecting = 2,
        Dragging = 4,
        DragMoved = 8,          // the drag went past the click threshold
        DoubleClickRelease = 16, // the next left release ends a double-click and makes no gesture
    };
    bool inGesture(GestureFlag flag) const { return (gesture_ & flag) != 0; }
    void setGesture(GestureFlag flag, bool on)
    {
        gesture_ = static_cast<std::uint8_t>(on ? gesture_ | flag : gesture_ & ~flag);
    }
    std::uint8_t gesture_ = 0;
    bool geometryDirty_ = true; // positions (and colours) to upload
    bool colorsDirty_ = true;   // colours alone to upload
    bool newFrameColors_ = false; // frame colours set since the last upload
    std::uint64_t frameColorUploads_ = 0;
    bool edgesDirty_ = true;
    bool drawingMode_ = false;
    std::vector<QPointF> pathPreview_;
    std::vector<QPointF> previewLamps_;
    std::vector<QPointF> shapeOutline_;
    double previewLampRadius_ = 0.5;
    bool shapeBuffersStale_ = true;
    std::int64_t previewLampVertexCount_ = 0;
    std::int64_t outlineVertexCount_ = 0;
    std::optional<BezierPath> bezierPreview_;
    bool showHandles_ = true;
    CurveFlattener flattener_; // BezierPath::flatten unless a test replaces it
    bool glReady_ = false;
    bool autoFitPending_ = true;
    QPointF lastStatusPoint_; // where the view status was last reported
    bool timelineView_ = false;
    float maxPointDiameter_ = 96.0f;
    std::int64_t pointVertexCount_ = 0;
    std::int64_t edgeVertexCount_ = 0;
    // Staging, kept so frame after frame reuses the storage. Outside the slot runs the colours are
    // always the lamps' own (only line lamps show frames and selections).
    std::vector<LampPosition> lampPositions_;
    std::vector<LampColor> lampColors_;
    std::vector<SlotRun> slotRuns_;
    std::optional<QRectF> lampWorldBounds_; // of the lamps' centres
    bool otherLampsOpaque_ = true; // the lamps outside the runs
    bool lampColorsOpaque_ = true; // every colour uploaded
    LampDrawing lampDrawing_ = LampDrawing::Automatic;
    bool lampsDrawnByCoverage_ = false;
    std::vector<VertexRange> visibleEdges_;
    std::vector<VertexRange> visibleLamps_;
    // Of every `every`-th lamp, those that may leave a pixel in the window, by their number in that
    // count, in drawing order (all when every one is drawn).
    void findVisibleLamps(double devicePixelRatio, std::int64_t every, std::vector<VertexRange>& out) const;
    bool opaqueLinesBlended_ = false;
    bool everySegmentDrawn_ = false;
    std::int64_t movingViewLamps_ = 150'000;
    QTimer viewSettle_;
    std::int64_t lastLampStride_ = 1;
    std::uint64_t pictureContent_ = 0;
    PictureKey finishedPictureKey_;
    PictureKey buildingPictureKey_;
    bool pictureBuilding_ = false;
    enum class PicturePart : std::uint8_t { Background, Wires, Lamps } picturePart_ = PicturePart::Background;
    std::vector<VertexRange> pictureWires_; // the wires' ranges for the picture's view
    std::size_t pictureWireRange_ = 0;      // where the next step goes on
    std::int32_t pictureWireOffset_ = 0;
    std::vector<VertexRange> pictureLamps_; // the lamps' ranges for the picture's view
    std::size_t pictureLampRange_ = 0;
    std::int32_t pictureLampOffset_ = 0;
    std::vector<VertexRange> pictureStepWires_;
    std::vector<VertexRange> pictureStepLamps_;
    std::int64_t pictureStepVertices_ = 0; // fixed, or 0 for steps sized by their time
    // The next piece's vertices when sized by time, for wires and for lamps, which cost differently.
    std::array<std::int64_t, 2> pictureBudgets_{};
    QTimer* pictureStepTimer_ = nullptr;
    QMatrix4x4 pictureWorldToClip_;
    std::uint64_t picturesFinished_ = 0;
};

} // namespace orvane
