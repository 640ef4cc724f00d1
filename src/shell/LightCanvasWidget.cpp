#include "shell/LightCanvasWidget.h"

#include "model/ProjectLimits.h"

#include "model/BezierPath.h"
#include "model/ParallelWork.h"
#include "model/PerformanceTrace.h"

#include "shell/CanvasRenderer.h"
#include "shell/NativeLightCanvasWindow.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QPainter>
#include <QPolygonF>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <unordered_set>
#include <utility>

namespace orvane {

namespace {

constexpr double kDragThreshold = 3.0;
constexpr double kLabelMinimumRadius = 20.0;
constexpr double kCurvePrecision = 0.05;
// From here on a lamp draw costs more than looking every sample of the window up in the map.
constexpr std::int64_t kCoverageMinimumLamps = 32'768;
// After the first frame without lamps, when the coverage map's check runs.
constexpr int kDeferredCoverageCheckMs = 1000;
// A step of the resting picture takes about this long, whatever the machine does meanwhile; with the
// rest of its frame it stays well inside the tenth of a second a window may take to answer.
constexpr double kPictureStepMs = 30.0;
constexpr double kPiecesPerStep = 5.0;
constexpr std::int64_t kPictureStepMinimum = 2'048;
constexpr std::int64_t kPictureStepMaximum = 4'194'304;

std::span<const std::uint8_t> colorBytes(const std::vector<LampColor>& colors, std::size_t from, std::size_t to)
{
    return {reinterpret_cast<const std::uint8_t*>(colors.data() + from), 4 * (to - from)};
}

// Runs `work(from, to)` over [0, count) in pieces on the global pool while the caller waits: the
// per-lamp loops of an upload of millions of lamps then take a fraction of a frame.
template <typename Work>
void inPieces(std::size_t count, const Work& work)
{
    constexpr std::size_t kPiece = std::size_t{1} << 18;
    if (count <= kPiece) {
        work(std::size_t{0}, count);
        return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (std::size_t from = 0; from < count; from += kPiece)
        pieces.emplace_back(from, std::min(count, from + kPiece));
    QtConcurrent::blockingMap(pieces, [&work](const std::pair<std::size_t, std::size_t>& piece) {
        work(piece.first, piece.second);
    });
}

// Up to `budget` items of `ranges` (at least `unit`, and whole units), going on from where the last
// piece stopped, (`range`, `offset`), which move on past them: what one piece of a picture draws.
void takeRanges(const std::vector<VertexRange>& ranges, std::size_t& range, std::int32_t& offset, std::int64_t budget,
                std::int64_t unit, std::vector<VertexRange>& out)
{
    out.clear();
    while (budget > 0 && range < ranges.size()) {
        const std::int32_t left = ranges[range].count - offset;
        const auto take =
            static_cast<std::int32_t>(std::min<std::int64_t>(left, std::max(unit, budget - budget % unit)));
        out.push_back(VertexRange{ranges[range].first + offset, take});
        budget -= take;
        offset += take;
        if (offset >= ranges[range].count) {
            ++range;
            offset = 0;
        }
    }
}

bool additiveModifiers(Qt::KeyboardModifiers modifiers)
{
    return modifiers & (Qt::ControlModifier | Qt::ShiftModifier);
}

// The canvas needs only these parts, all shared: holding them costs a few reference counts and
// cannot dangle when the session replaces its document.
void copyShownParts(const ProjectDocument& from, ProjectDocument& to)
{
    to.width = from.width;
    to.height = from.height;
    to.pointDiameter = from.pointDiameter;
    to.spacing = from.spacing;
    to.gridSpacing = from.gridSpacing;
    to.showGrid = from.showGrid;
    to.snapToGrid = from.snapToGrid;
    to.orthogonal = from.orthogonal;
    to.backgroundPoints = from.backgroundPoints;
    to.graphs = from.graphs;
    to.controllers = from.controllers;
    to.layers = from.layers;
}

QPolygonF screenPolyline(const std::vector<QPointF>& world, const CanvasView& view)
{
    QPolygonF polyline;
    polyline.reserve(static_cast<qsizetype>(world.size()));
    for (const QPointF& point : world)
        polyline.append(view.toScreen(point));
    return polyline;
}

QRectF centredSquare(QPointF centre, double half)
{
    return QRectF(centre.x() - half, centre.y() - half, 2.0 * half, 2.0 * half);
}

} // namespace

struct LightCanvasWidget::SceneHandoff {
    // The parts of a document a scene is made from, by identity.
    struct Source {
        const void* graphs = nullptr;
        const void* background = nullptr;
        const void* controllers = nullptr;
        const void* layers = nullptr;
        bool timeline = false;
        friend bool operator==(const Source&, const Source&) = default;
    };
    static Source sourceOf(const ProjectDocument& document, bool timeline)
    {
        return Source{document.graphs.get(), document.backgroundPoints.get(), document.controllers.get(),
                      document.layers.get(), timeline};
    }
    struct Begun {
        Source source;
        ProjectDocument parts; // held, so that no other part can come to the same addresses
        QFuture<std::shared_ptr<BuiltScene>> future;
    };

    std::atomic<bool> timeline{false}; // the canvas's view, for the starter's threads
    std::mutex mutex;
    std::optional<Begun> begun;
};

LightCanvasWidget::LightCanvasWidget(QWidget* parent)
    : QWidget(parent), renderer_(std::make_unique<CanvasRenderer>()), handoff_(std::make_shared<SceneHandoff>()),
      flattener_([](const BezierPath& path, double precision) { return path.flatten(precision); })
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MouseTracking);
    setMinimumSize(480, 320);

    window_ = new NativeLightCanvasWindow(this);
    window_->setObjectName(QStringLiteral("orvaneNativeCanvasWindow"));
    connect(window_, &QOpenGLWindow::frameSwapped, this, &LightCanvasWidget::onFrameSwapped);
    container_ = QWidget::createWindowContainer(window_, this);
    container_->setObjectName(QStringLiteral("orvaneNativeCanvasContainer"));
    container_->setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(container_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(container_);

    viewSettle_.setSingleShot(true);
    viewSettle_.setInterval(250);
    connect(&viewSettle_, &QTimer::timeout, this, [this] { requestUpdate(true); });
}

LightCanvasWidget::~LightCanvasWidget()
{
    if (glReady_ && window_) {
        window_->makeCurrent();
        // Without a current context the objects go with the context itself.
        if (QOpenGLContext::currentContext() == window_->context())
            renderer_->release();
        window_->doneCurrent();
        glReady_ = false;
    }
    if (window_)
        window_->detachCanvas();
}

// ---- document and view state ----

void LightCanvasWidget::setDocument(const ProjectDocument* document)
{
    dropDrag();
    if (document) {
        copyShownParts(*document, shown_);
        hasDocument_ = true;
        graphLampCount_ = document->graphPointCount();
    } else {
        shown_ = ProjectDocument();
        hasDocument_ = false;
        graphLampCount_ = 0;
    }
    frameColors_.reset();
    frameDisplay_ = {};
    selection_.clear();
    pendingSelection_.reset();
    rebuildGeometry();
    autoFitPending_ = true;
    Q_EMIT selectionChanged(0);
    // A scene built on a worker is drawn once it is adopted; drawing the former one again
    // meanwhile would only hold the window.
    if (!rebuildingScene())
        requestUpdate(true);
}

void LightCanvasWidget::setFrameColors(std::vector<Color> colors)
{
    if (hasDocument_ && colors.size() == graphLampCount_) {
        setFrameColors(std::make_shared<const ColorList>(std::move(colors)));
        return;
    }
    setFrameColors(SharedColors{});
}

void LightCanvasWidget::setFrameColors(SharedColors colors)
{
    if (hasDocument_ && colors && colors->size() == graphLampCount_) {
        frameColors_ = std::move(colors);
        frameDisplay_ = {};
        newFrameColors_ = true;
        markColorsDirty();
        return;
    }
    dropFrameColors();
}

void LightCanvasWidget::setFrameColors(DisplayColors colors)
{
    if (hasDocument_ && colors.bytes.size() % 4 == 0 && colors.count() == graphLampCount_ && !colors.empty()) {
        frameDisplay_ = std::move(colors);
        frameColors_.reset();
        newFrameColors_ = true;
        markColorsDirty();
        return;
    }
    dropFrameColors();
}

void LightCanvasWidget::dropFrameColors()
{
    if ((frameColors_ && !frameColors_->empty()) || !frameDisplay_.empty()) {
        frameColors_.reset();
        frameDisplay_ = {};
        markColorsDirty();
    }
}

void LightCanvasWidget::setLampDrawing(LampDrawing drawing)
{
    lampDrawing_ = drawing;
    requestUpdate(true);
}

void LightCanvasWidget::setMovingViewDetail(std::int64_t lamps, std::chrono::milliseconds settle)
{
    movingViewLamps_ = std::max<std::int64_t>(1, lamps);
    viewSettle_.setInterval(settle);
    requestUpdate(true);
}

void LightCanvasWidget::setVerticesPerDraw(int vertices)
{
    renderer_->setVerticesPerDraw(vertices);
    requestUpdate(true);
}

std::uint64_t LightCanvasWidget::lampCoverageBuilds() const
{
    return renderer_->lampCoverageBuilds();
}

bool LightCanvasWidget::lampCoverageCheckPending() const { return renderer_->coverageCheckPending(); }

void LightCanvasWidget::setTimelineView(bool timeline)
{
    if (timeline == timelineView_)
        return;
    timelineView_ = timeline;
    handoff_->timeline = timeline;
    dropDrag();
    selection_.clear();
    pendingSelection_.reset();
    rebuildGeometry();
    autoFitPending_ = true;
    Q_EMIT selectionChanged(0);
    requestUpdate(true);
}

void LightCanvasWidget::setDrawingMode(bool drawing)
{
    drawingMode_ = drawing;
}

void LightCanvasWidget::setTool(Tool tool)
{
    revertDragPreview();
    tool_ = tool;
    setGesture(Panning, false);
    setGesture(BoxSelecting, false);
    switch (tool) {
    case Tool::Select:
        setCanvasCursor(Qt::ArrowCursor);
        break;
    case Tool::Pan:
        setCanvasCursor(Qt::OpenHandCursor);
        break;
    case Tool::BoxSelect:
        setCanvasCursor(Qt::CrossCursor);
        break;
    }
    requestUpdate(true);
}

void LightCanvasWidget::setCanvasCursor(Qt::CursorShape shape)
{
    setCursor(shape);
    if (window_)
        window_->setCursor(shape);
}

void LightCanvasWidget::markGeometryDirty()
{
    geometryDirty_ = true;
    colorsDirty_ = true;
    requestUpdate(true);
}

void LightCanvasWidget::markColorsDirty()
{
    colorsDirty_ = true;
    requestUpdate(true);
}

std::shared_ptr<LightCanvasWidget::BuiltScene> LightCanvasWidget::buildScene(const ProjectDocument& document,
                                                                            bool timeline)
{
    try {
        // One core is left to the window, which takes in the edit meanwhile; with two or three
        // cores the build keeps them all, as halving it would cost more than the window gains.
        const unsigned cores = projectWorkThreads();
        const unsigned threads = cores >= 4 ? cores - 1 : cores;
        auto built = std::make_shared<BuiltScene>();
        built->scene.rebuild(document, timeline, threads);
        // The upload's per-lamp loops run here too, in pieces side by side, so the frame that shows
        // the scene only hands the buffers to the driver.
        const CanvasPointList& points = built->scene.points();
        PreparedLamps& lamps = built->lamps;
        lamps.positions.resize(points.size());
        lamps.ownColors.resize(points.size());
        constexpr std::size_t kPiece = std::size_t{1} << 18;
        const std::size_t pieces = (points.size() + kPiece - 1) / kPiece;
        const unsigned pieceThreads = points.size() >= 2 * kPiece ? threads : 1u;
        // Task 0 finds the slot runs and bounds; the others each fill a piece of both lists.
        forEachIndexOnThreads(pieces + 1, pieceThreads, [&](std::size_t task) {
            if (task == 0) {
                measureLamps(points, lamps.slotRuns, lamps.bounds);
                return;
            }
            const std::size_t from = (task - 1) * kPiece;
            const std::size_t to = std::min(points.size(), from + kPiece);
            writeLampPositions(lamps.positions, points, from, to);
            writeLampColors(lamps.ownColors, points, CanvasSelection(), nullptr, from, to);
        });
        return built;
    } catch (const std::exception&) {
        return nullptr; // out of memory: the former scene stays
    }
}

std::function<void(const ProjectDocument&)> LightCanvasWidget::sceneStarter() const
{
    return [handoff = handoff_](const ProjectDocument& document) {
        if (document.pointCount() < kLampsForBackgroundRefresh)
            return;
        ProjectDocument parts;
        copyShownParts(document, parts);
        const bool timeline = handoff->timeline;
        SceneHandoff::Begun begun{SceneHandoff::sourceOf(parts, timeline), parts, {}};
        begun.future = QtConcurrent::run([parts = std::move(parts), timeline] { return buildScene(parts, timeline); });
        const std::lock_guard lock(handoff->mutex);
        handoff->begun = std::move(begun); // a scene begun before is not wanted any more
    };
}

void LightCanvasWidget::dropBegunScene()
{
    const std::lock_guard lock(handoff_->mutex);
    handoff_->begun.reset();
}

void LightCanvasWidget::rebuildGeometry()
{
    const std::uint64_t request = ++sceneRequest_;
    // A scene begun for this very document is taken; any other begun one is not wanted.
    std::optional<QFuture<std::shared_ptr<BuiltScene>>> begun;
    {
        const std::lock_guard lock(handoff_->mutex);
        if (hasDocument_ && handoff_->begun && handoff_->begun->source == SceneHandoff::sourceOf(shown_, timelineView_))
            begun = handoff_->begun->future;
        handoff_->begun.reset();
    }
    if (hasDocument_ && shown_.pointCount() >= kLampsForBackgroundRefresh) {
        // A large scene is built on a worker from a copy of what is shown; the former scene stays
        // on screen (under a busy cursor) until it is ready, and only the newest request is taken.
        if (!sceneBuild_)
            setCanvasCursor(Qt::BusyCursor);
        sceneBuild_ = std::make_unique<QFutureWatcher<std::shared_ptr<BuiltScene>>>();
        QFutureWatcher<std::shared_ptr<BuiltScene>>* watcher = sceneBuild_.get();
        connect(watcher, &QFutureWatcher<std::shared_ptr<BuiltScene>>::finished, this, [this, watcher, request] {
            if (watcher != sceneBuild_.get())
                return;
            std::shared_ptr<BuiltScene> built = watcher->result();
            sceneBuild_.release()->deleteLater();
            setTool(tool_); // its cursor again
            if (request == sceneRequest_ && built) {
                adoptBuiltScene(std::move(built->scene));
                preparedLamps_ = std::move(built->lamps);
            }
            // The former scene (or an unwanted one) is given back on a worker: freeing hundreds of
            // megabytes would hold the window for tens of milliseconds.
            if (built)
                QThreadPool::globalInstance()->start([former = std::move(built)]() mutable { former.reset(); });
        });
        watcher->setFuture(begun ? *begun
                                 : QtConcurrent::run([document = shown_, timeline = timelineView_] {
                                       return buildScene(document, timeline);
                                   }));
        return;
    }
    if (sceneBuild_) {
        sceneBuild_.release()->deleteLater(); // its scene is not wanted any more
        setTool(tool_);
    }
    CanvasScene built;
    if (hasDocument_)
        built.rebuild(shown_, timelineView_);
    adoptBuiltScene(std::move(built));
}

void LightCanvasWidget::adoptBuiltScene(CanvasScene&& built)
{
    scene_.replaceWith(std::move(built));
    preparedLamps_.reset();
    // Selections hold indices; only indices that still exist may stay.
    CanvasSelection kept;
    kept.reset(scene_.points().size());
    for (std::size_t i = 0; i < scene_.points().size() && !selection_.empty(); ++i)
        if (selection_.contains(i))
            kept.insert(i);
    selection_ = std::move(kept);
    edgesDirty_ = true;
    markGeometryDirty();
    if (pendingSelection_) {
        const PendingSelection pending = std::move(*pendingSelection_);
        pendingSelection_.reset();
        setSelectedPointIds(pending.ids, pending.reveal);
    }
}

std::vector<PointId> LightCanvasWidget::selectedPointIds() const
{
    std::vector<PointId> ids;
    if (pendingSelection_) {
        std::unordered_set<PointId> seen;
        for (const PointId id : pendingSelection_->ids)
            if (seen.insert(id).second)
                ids.push_back(id);
        return ids;
    }
    if (selection_.empty())
        return ids;
    ids.reserve(selection_.size());
    const auto& points = scene_.points();
    for (std::size_t i = 0; i < points.size(); ++i)
        if (selection_.contains(i) && points[i].hasColorSlot)
            ids.push_back(points[i].id);
    return ids;
}

void LightCanvasWidget::setSelectedPointIds(const std::vector<PointId>& ids, bool reveal)
{
    selection_.clear();
    const std::unordered_set<PointId> wanted(ids.begin(), ids.end());
    std::optional<std::size_t> first;
    const auto& points = scene_.points();
    for (std::size_t i = 0; i < points.size() && !wanted.empty(); ++i) {
        if (!points[i].hasColorSlot || !wanted.count(points[i].id))
            continue;
        selection_.insert(i);
        if (!first)
            first = i;
    }
    if (reveal && first)
        view_.reveal(QPointF(points[*first].x, points[*first].y), viewSize());
    if (rebuildingScene())
        pendingSelection_ = PendingSelection{ids, reveal};
    else
        pendingSelection_.reset();
    markColorsDirty();
    Q_EMIT selectionChanged(static_cast<qsizetype>(selection_.size()));
}

void LightCanvasWidget::clearSelection()
{
    pendingSelection_.reset();
    if (selection_.empty())
        return;
    selection_.clear();
    markColorsDirty();
    Q_EMIT selectionChanged(0);
}

void LightCanvasWidget::setPathPreview(std::vector<QPointF> points)
{
    pathPreview_ = std::move(points);
    previewLamps_.clear();
    shapeOutline_.clear();
    shapeBuffersStale_ = true;
    requestUpdate(true);
}

void LightCanvasWidget::setBezierPreview(std::optional<BezierPath> path, bool showHandles)
{
    bezierPreview_ = std::move(path);
    showHandles_ = showHandles;
    requestUpdate(true);
}

void LightCanvasWidget::setShapePreview(std::vector<QPointF> lampPositions, std::vector<QPointF> outline,
                                        double lampRadius)
{
    previewLamps_ = std::move(lampPositions);
    shapeOutline_ = std::move(outline);
    previewLampRadius_ = lampRadius;
    shapeBuffersStale_ = true;
    requestUpdate(true);
}

void LightCanvasWidget::setCurveFlattener(CurveFlattener flattener)
{
    flattener_ = std::move(flattener);
    requestUpdate(true);
}

Color LightCanvasWidget::pointColor(std::size_t index) const
{
    const CanvasPoint& point = scene_.points()[index];
    const bool selected = selection_.contains(index);
    if (!selected && point.hasColorSlot && point.colorSlot < frameDisplay_.count())
        return frameDisplay_.at(static_cast<std::size_t>(point.colorSlot));
    return displayColor(point, selected, frameColors_.get());
}

std::uint64_t LightCanvasWidget::lampPositionUploads() const
{
    return renderer_->lampPositionUploads();
}

std::size_t LightCanvasWidget::referenceTextureCount() const
{
    return renderer_->cachedTextureCount();
}

void LightCanvasWidget::fitToContent()
{
    if (!hasDocument_ || width() <= 0 || height() <= 0)
        return;
    const std::optional<LampBounds> bounds = canvasContentBounds(shown_, timelineView_);
    view_.fit(bounds, viewSize());
    if (bounds)
        autoFitPending_ = false;
    emitViewStatus(lastStatusPoint_); // the zoom read-out follows the new view
    requestUpdate(true);
}

// ---- repaint protocol ----

void LightCanvasWidget::requestUpdate(bool sceneChanged)
{
    if (sceneChanged)
        sceneChanged_ = true;
    if (!window_ || repaintPending_)
        return;
    repaintPending_ = true;
    QTimer::singleShot(0, this, [this] { requestRepaintNow(); });
}

void LightCanvasWidget::requestRepaintNow()
{
    repaintPending_ = false;
    if (!window_)
        return;
    if (!window_->isExposed() || !window_->invalidate())
        window_->update();
}

void LightCanvasWidget::onFrameSwapped()
{
    // One more frame after the one that showed a change.
    if (sceneChanged_) {
        sceneChanged_ = false;
        requestUpdate(false);
    }
    Q_EMIT frameSwapped();
}

// ---- selection, drag and box ----

std::optional<std::size_t> LightCanvasWidget::hitTest(QPointF world) const
{
    return scene_.hitTest(world, view_.hitRadius(), timelineView_);
}

void LightCanvasWidget::clickSelect(QPointF screen, Qt::KeyboardModifiers modifiers)
{
    const bool additive = additiveModifiers(modifiers);
    const std::optional<std::size_t> hit = hitTest(view_.toWorld(screen));
    pendingSelection_.reset(); // what the user picks wins
    if (!additive)
        selection_.clear();
    if (hit) {
        if (additive && selection_.contains(*hit))
            selection_.erase(*hit);
        else
            selection_.insert(*hit);
    }
    markColorsDirty();
    Q_EMIT selectionChanged(static_cast<qsizetype>(selection_.size()));
}

void LightCanvasWidget::emitViewStatus(QPointF screen)
{
    lastStatusPoint_ = screen;
    Q_EMIT viewStatusChanged(view_.statusText(screen));
}

void LightCanvasWidget::startPan(QPointF screen)
{
    setGesture(Panning, true);
    pressPos_ = screen;
    panAtPress_ = view_.pan;
    setCanvasCursor(Qt::ClosedHandCursor);
}

void LightCanvasWidget::startBox(QPointF screen, Qt::KeyboardModifiers modifiers)
{
    setGesture(BoxSelecting, true);
    pressPos_ = screen;
    boxCurrent_ = screen;
    boxModifiers_ = modifiers;
}

void LightCanvasWidget::endBox(QPointF screen)
{
    setGesture(BoxSelecting, false);
    pendingSelection_.reset();
    const QRectF rect = QRectF(pressPos_, screen).normalized();
    // With Ctrl or Shift a box only adds.
    if (!additiveModifiers(boxModifiers_))
        selection_.clear();
    const QRectF world(view_.toWorld(rect.topLeft()), view_.toWorld(rect.bottomRight()));
    scene_.selectPointsInRect(world, timelineView_, selection_);
    markColorsDirty();
    Q_EMIT selectionChanged(static_cast<qsizetype>(selection_.size()));
    requestUpdate(true);
}

void LightCanvasWidget::startDrag(QPointF screen)
{
    setGesture(Dragging, true);
    setGesture(DragMoved, false);
    dragOffset_ = QPointF(0.0, 0.0);
    pressPos_ = screen;
    dragStartWorld_ = hasDocument_ ? snapToDocumentGrid(view_.toWorld(screen), shown_) : view_.toWorld(screen);
    dragOriginals_.clear();
    const auto& points = scene_.points();
    for (std::size_t i = 0; i < points.size(); ++i)
        if (selection_.contains(i))
            dragOriginals_.push_back(DragOriginal{i, QPointF(points[i].x, points[i].y)});
    setCanvasCursor(Qt::SizeAllCursor);
}

void LightCanvasWidget::updateDragMove(QPointF screen, Qt::KeyboardModifiers modifiers)
{
    if (!inGesture(Dragging) || !hasDocument_)
        return;
    if (std::hypot(screen.x() - pressPos_.x(), screen.y() - pressPos_.y()) >= kDragThreshold)
        setGesture(DragMoved, true);
    // Offsets are differences of snapped positions: lamps keep their own distance from the grid.
    QPointF offset = snapToDocumentGrid(view_.toWorld(screen), shown_) - dragStartWorld_;
    if (shown_.orthogonal || (modifiers & Qt::ShiftModifier)) {
        if (std::abs(offset.x()) >= std::abs(offset.y()))
            offset.setY(0.0);
        else
            offset.setX(0.0);
    }
    if (!std::isfinite(offset.x()) || !std::isfinite(offset.y()) || offset == dragOffset_)
        return;
    dragOffset_ = offset;
    preparedLamps_.reset();
    auto& points = scene_.mutablePoints();
    for (const DragOriginal& original : dragOriginals_) {
        points[original.index].x = original.position.x() + offset.x();
        points[original.index].y = original.position.y() + offset.y();
    }
    refreshDragEdges();
    markGeometryDirty();
}

void LightCanvasWidget::endDrag(QPointF screen, Qt::KeyboardModifiers modifiers)
{
    updateDragMove(screen, modifiers);
    const std::vector<PointId> ids = selectedPointIds();
    const QPointF offset = dragOffset_;
    const bool moved = inGesture(DragMoved);
    revertDragPreview();
    setCanvasCursor(Qt::ArrowCursor);
    if (moved && (std::abs(offset.x()) > 1e-12 || std::abs(offset.y()) > 1e-12) && !ids.empty())
        Q_EMIT moveSelectedRequested(ids, offset.x(), offset.y());
}

void LightCanvasWidget::revertDragPreview()
{
    if (!inGesture(Dragging))
        return;
    preparedLamps_.reset();
    auto& points = scene_.mutablePoints();
    for (const DragOriginal& original : dragOriginals_) {
        points[original.index].x = original.position.x();
        points[original.index].y = original.position.y();
    }
    if (std::abs(dragOffset_.x()) > 1e-12 || std::abs(dragOffset_.y()) > 1e-12) {
        refreshDragEdges();
        markGeometryDirty();
    }
    dropDrag();
}

void LightCanvasWidget::dropDrag()
{
    dragOriginals_.clear();
    dragOffset_ = QPointF(0.0, 0.0);
    setGesture(Dragging, false);
    setGesture(DragMoved, false);
}

void LightCanvasWidget::refreshDragEdges()
{
    scene_.refreshEdgePositions();
    edgesDirty_ = true;
}

// ---- input ----

void LightCanvasWidget::mousePressEvent(QMouseEvent* event)
{
    const QPointF position = event->position();
    const QPointF world = view_.toWorld(position);
    const Qt::MouseButton button = event->button();
    const Qt::KeyboardModifiers modifiers = event->modifiers();

    if (button == Qt::RightButton && inGesture(Dragging)) {
        revertDragPreview();
        setCanvasCursor(Qt::ArrowCursor);
    } else if (button == Qt::RightButton && drawingMode_) {
        Q_EMIT worldGesture(world, GestureCancel, modifiers);
    } else if (button == Qt::MiddleButton || (button == Qt::LeftButton && tool_ == Tool::Pan)) {
        startPan(position);
    } else if (button == Qt::LeftButton && tool_ == Tool::BoxSelect) {
        startBox(position, modifiers);
    } else if (drawingMode_) {
        if (button != Qt::LeftButton) {
            QWidget::mousePressEvent(event);
            return;
        }
        Q_EMIT worldGesture(world, GesturePress, modifiers);
    } else if (button != Qt::LeftButton || tool_ != Tool::Select) {
        QWidget::mousePressEvent(event);
        return;
    } else if (const std::optional<std::size_t> hit = hitTest(world)) {
        if (timelineView_ || additiveModifiers(modifiers)) {
            clickSelect(position, modifiers);
        } else {
            if (!selection_.contains(*hit))
                clickSelect(position, modifiers);
            startDrag(position);
        }
    } else {
        clickSelect(position, modifiers);
        if (!timelineView_)
            startBox(position, modifiers);
    }
    event->accept();
}

void LightCanvasWidget::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF position = event->position();
    const bool leftHeld = event->buttons() & Qt::LeftButton;
    if (inGesture(Dragging) && leftHeld)
        updateDragMove(position, event->modifiers());
    // A box started in drawing mode belongs to the box, not to a sketch.
    if (drawingMode_ && !inGesture(Panning) && !inGesture(BoxSelecting) && leftHeld)
        Q_EMIT worldGesture(view_.toWorld(position), GestureMove, event->modifiers());
    if (inGesture(Panning)) {
        view_.pan = panAtPress_ + (position - pressPos_);
        viewSettle_.start();
        requestUpdate(true);
    } else if (inGesture(BoxSelecting)) {
        boxCurrent_ = position;
        requestUpdate(true);
    }
    emitViewStatus(position);
    event->accept();
}

void LightCanvasWidget::mouseReleaseEvent(QMouseEvent* event)
{
    const QPointF position = event->position();
    const Qt::MouseButton button = event->button();
    if (inGesture(DoubleClickRelease) && button == Qt::LeftButton) {
        // The release that ends a double-click makes no gesture.
        setGesture(DoubleClickRelease, false);
    } else if (drawingMode_ && !inGesture(Panning) && !inGesture(BoxSelecting) && button == Qt::LeftButton) {
        Q_EMIT worldGesture(view_.toWorld(position), GestureRelease, event->modifiers());
    } else if (inGesture(Dragging) && button == Qt::LeftButton) {
        endDrag(position, event->modifiers());
    } else if (inGesture(Panning) && (button == Qt::LeftButton || button == Qt::MiddleButton)) {
        setGesture(Panning, false);
        setTool(tool_);
    } else if (inGesture(BoxSelecting) && button == Qt::LeftButton) {
        endBox(position);
    } else {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
}

void LightCanvasWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!drawingMode_ || event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    setGesture(DoubleClickRelease, true);
    Q_EMIT worldGesture(view_.toWorld(event->position()), GestureDoubleClick, event->modifiers());
    event->accept();
}

void LightCanvasWidget::wheelEvent(QWheelEvent* event)
{
    const QPointF position = event->position();
    view_.zoomAt(position, event->angleDelta().y());
    viewSettle_.start();
    emitViewStatus(position);
    requestUpdate(true);
    event->accept();
}

void LightCanvasWidget::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (!timelineView_ && key == Qt::Key_Delete && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!event->isAutoRepeat())
            Q_EMIT canvasKeyPressed(Qt::Key_Delete);
        event->accept();
        return;
    }
    if (drawingMode_ && (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter)) {
        Q_EMIT canvasKeyPressed(key);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- OpenGL ----

void LightCanvasWidget::initializeGL()
{
    renderer_->initialize();
    maxPointDiameter_ = renderer_->maxPointDiameter();
    glReady_ = true;
    geometryDirty_ = true;
    edgesDirty_ = true;
    shapeBuffersStale_ = true;
    logStartupStage(QStringLiteral("canvas_opengl_ready"));
}

void LightCanvasWidget::resizeGL(int, int)
{
    // The viewport follows the window size at the start of every frame.
    if (autoFitPending_)
        fitToContent();
}

void LightCanvasWidget::uploadGeometry()
{
    if (geometryDirty_) {
        const auto& points = scene_.points();
        if (preparedLamps_ && preparedLamps_->positions.size() == points.size()) {
            lampPositions_ = std::move(preparedLamps_->positions);
            slotRuns_ = std::move(preparedLamps_->slotRuns);
            lampWorldBounds_ = preparedLamps_->bounds;
        } else {
            preparedLamps_.reset();
            lampPositions_.resize(points.size());
            inPieces(points.size(), [&](std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; ++i)
                    lampPositions_[i] = LampPosition{static_cast<float>(points[i].x), static_cast<float>(points[i].y),
                                                     static_cast<float>(points[i].radius)};
            });
            measureLamps(points, slotRuns_, lampWorldBounds_);
        }
        renderer_->uploadLampPositions(lampPositions_);
        pointVertexCount_ = static_cast<std::int64_t>(lampPositions_.size());
    }
    if (geometryDirty_ || colorsDirty_) {
        uploadLampColors();
        preparedLamps_.reset();
        colorsDirty_ = false;
        if (newFrameColors_)
            ++frameColorUploads_;
        newFrameColors_ = false;
    }
    if (edgesDirty_) {
        renderer_->uploadLines(scene_.edgeVertices());
        edgeVertexCount_ = static_cast<std::int64_t>(scene_.edgeVertices().size());
        edgesDirty_ = false;
    }
    geometryDirty_ = false;
}

void LightCanvasWidget::measureLamps(const CanvasPointList& points, std::vector<SlotRun>& runs,
                                     std::optional<QRectF>& bounds)
{
    runs.clear();
    bounds.reset();
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const CanvasPoint& point = points[i];
        left = i == 0 ? point.x : std::min(left, point.x);
        right = i == 0 ? point.x : std::max(right, point.x);
        top = i == 0 ? point.y : std::min(top, point.y);
        bottom = i == 0 ? point.y : std::max(bottom, point.y);
        if (!points[i].hasColorSlot)
            continue;
        if (!runs.empty()) {
            SlotRun& last = runs.back();
            if (last.point + last.count == i && last.slot + last.count == points[i].colorSlot) {
                ++last.count;
                continue;
            }
        }
        runs.push_back(SlotRun{i, points[i].colorSlot, 1});
    }
    if (!points.empty())
        bounds = QRectF(QPointF(left, top), QPointF(right, bottom));
}

QRect LightCanvasWidget::lampArea(double devicePixelRatio, QSize devicePixels) const
{
    if (!lampWorldBounds_)
        return {};
    const QPointF a = view_.toScreen(lampWorldBounds_->topLeft()) * devicePixelRatio;
    const QPointF b = view_.toScreen(lampWorldBounds_->bottomRight()) * devicePixelRatio;
    // Half the largest point drawn, and a little for the rounding between this and the GPU.
    const double margin =
        std::min(std::max(scene_.largestRadius() * view_.zoom * devicePixelRatio, 0.5), maxPointDiameter_ / 2.0) + 2.0;
    const auto pixel = [](double value, int limit) {
        return static_cast<int>(std::clamp(value, -1.0, static_cast<double>(limit) + 1.0));
    };
    const int left = pixel(std::floor(std::min(a.x(), b.x()) - margin), devicePixels.width());
    const int right = pixel(std::ceil(std::max(a.x(), b.x()) + margin), devicePixels.width());
    const int top = pixel(std::floor(std::min(a.y(), b.y()) - margin), devicePixels.height());
    const int bottom = pixel(std::ceil(std::max(a.y(), b.y()) + margin), devicePixels.height());
    // OpenGL counts rows from the bottom.
    return QRect(left, devicePixels.height() - bottom, right - left, bottom - top);
}

bool LightCanvasWidget::copyFrameRuns()
{
    bool opaque = true;
    for (const SlotRun& run : slotRuns_) {
        auto* to = reinterpret_cast<std::uint8_t*>(lampColors_.data() + run.point);
        const auto slot = static_cast<std::size_t>(run.slot);
        if (!frameDisplay_.empty())
            std::memcpy(to, frameDisplay_.bytes.data() + 4 * slot, 4 * run.count);
        else if (!writeDisplayColors(std::span(frameColors_->data() + slot, run.count), to))
            opaque = false;
    }
    if (!frameDisplay_.empty())
        opaque = frameDisplay_.opaque;
    // Selected line lamps show white over any frame.
    if (!selection_.empty()) {
        const std::vector<std::uint8_t>& mask = selection_.mask();
        for (std::size_t i = 0; i < mask.size() && i < lampColors_.size(); ++i)
            if (mask[i] != 0)
                lampColors_[i] = LampColor{255, 255, 255, 255};
    }
    return opaque;
}

void LightCanvasWidget::uploadLampColors()
{
    const auto& points = scene_.points();
    const std::uint64_t frameCount = !frameDisplay_.empty() ? frameDisplay_.count()
                                                            : (frameColors_ ? frameColors_->size() : 0);
    const bool runsInFrame = frameCount > 0 && std::all_of(slotRuns_.begin(), slotRuns_.end(), [&](const SlotRun& run) {
                                 return run.slot + run.count <= frameCount;
                             });
    if (geometryDirty_ || !runsInFrame || lampColors_.size() != points.size()) {
        // Every lamp from its point: its own colour, a frame's where it has one, white where selected.
        const bool anySelected = !selection_.empty();
        const ColorList* frame = frameColors_.get();
        if (preparedLamps_ && !frame && preparedLamps_->ownColors.size() == points.size()) {
            lampColors_ = std::move(preparedLamps_->ownColors);
            if (anySelected)
                inPieces(points.size(), [&](std::size_t from, std::size_t to) {
                    for (std::size_t i = from; i < to; ++i)
                        if (selection_.contains(i))
                            lampColors_[i] = LampColor{255, 255, 255, 255};
                });
        } else {
            lampColors_.resize(points.size());
            inPieces(points.size(), [&](std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; ++i) {
                    const Color color = displayColor(points[i], anySelected && selection_.contains(i), frame);
                    lampColors_[i] = LampColor{color.r, color.g, color.b, color.a};
                }
            });
        }
        otherLampsOpaque_ = true;
        std::size_t next = 0;
        for (const SlotRun& run : slotRuns_) {
            otherLampsOpaque_ = otherLampsOpaque_ && displayBytesOpaque(colorBytes(lampColors_, next, run.point));
            next = run.point + run.count;
        }
        otherLampsOpaque_ = otherLampsOpaque_ && displayBytesOpaque(colorBytes(lampColors_, next, lampColors_.size()));
        if (!frameDisplay_.empty() && runsInFrame)
            copyFrameRuns();
        renderer_->uploadLampColors(lampColors_);
        lampColorsOpaque_ = displayBytesOpaque(colorBytes(lampColors_, 0, lampColors_.size()));
        return;
    }
    // A new frame changes the line lamps alone: their runs are rewritten, the others keep their colours.
    if (!frameDisplay_.empty() && selection_.empty()) {
        // Straight from the frame's bytes, which may be the decoded block itself.
        for (const SlotRun& run : slotRuns_)
            renderer_->uploadLampColors(
                run.point, frameDisplay_.bytes.subspan(4 * static_cast<std::size_t>(run.slot), 4 * run.count));
        lampColorsOpaque_ = otherLampsOpaque_ && frameDisplay_.opaque;
        return;
    }
    const bool framesOpaque = copyFrameRuns();
    renderer_->uploadLampColors(lampColors_);
    lampColorsOpaque_ = otherLampsOpaque_ && framesOpaque;
}

void LightCanvasWidget::setOpaqueLinesBlended(bool blended)
{
    opaqueLinesBlended_ = blended;
    requestUpdate(true);
}

std::vector<std::size_t> LightCanvasWidget::overlayPoints(double devicePixelRatio) const
{
    std::vector<std::size_t> overlay;
    const double zoom = view_.zoom;
    const bool oversizedPossible = scene_.largestRadius() * zoom * 2.0 * devicePixelRatio > maxPointDiameter_;
    const bool labelsPossible = scene_.largestLabelledRadius() * zoom > kLabelMinimumRadius;
    if (!oversizedPossible && !labelsPossible)
        return overlay;
    const QRectF screenRect(0.0, 0.0, width(), height());
    const auto& points = scene_.points();
    const auto consider = [&](std::size_t index) {
        const CanvasPoint& point = points[index];
        const double r = point.radius * zoom;
        if (!(r > 0.0))
            return;
        const QRectF square = centredSquare(view_.toScreen(QPointF(point.x, point.y)), r);
        if (!square.intersects(screenRect))
            return;
        if (r * 2.0 * devicePixelRatio > maxPointDiameter_ || (r > kLabelMinimumRadius && point.hasLabel()))
            overlay.push_back(index);
    };
    if (inGesture(Dragging)) {
        // Dragged lamps have left their grid cells.
        for (std::size_t i = 0; i < points.size(); ++i)
            consider(i);
        return overlay;
    }
    scene_.visitPointsNear(QRectF(view_.toWorld(QPointF(0.0, 0.0)), view_.toWorld(QPointF(width(), height()))),
                           consider);
    std::sort(overlay.begin(), overlay.end());
    return overlay;
}

bool LightCanvasWidget::painterPassNeeded(double devicePixelRatio, const std::vector<std::size_t>& overlay) const
{
    if (!pathPreview_.empty() || bezierPreview_ || inGesture(BoxSelecting) || !overlay.empty())
        return true;
    return !previewLamps_.empty() && previewLampRadius_ * view_.zoom * 2.0 * devicePixelRatio > maxPointDiameter_;
}

void LightCanvasWidget::paintGL()
{
    if (!glReady_)
        return;
    // The window still asks for a paint when it could not make its context current (for
    // instance while a modal dialog runs). Drawing then would upload the scene into no context
    // and mark it clean, and the lamps would stay invisible until the next change; skip the
    // frame and try again shortly.
    if (QOpenGLContext::currentContext() != window_->context()) {
        QTimer::singleShot(50, this, [this] { requestUpdate(true); });
        return;
    }
    const double dpr = window_->devicePixelRatio();
    const std::vector<std::size_t> overlay = overlayPoints(dpr);
    std::optional<QPainter> painter;
    if (painterPassNeeded(dpr, overlay)) {
        painter.emplace(window_);
        painter->beginNativePainting();
    }

    const QSize devicePixels(static_cast<int>(std::lround(window_->width() * dpr)),
                             static_cast<int>(std::lround(window_->height() * dpr)));
    // The coverage map's check draws and reads back window-sized pictures, a large share of the
    // window's first frame on a software driver: frames without lamps leave it to a frame a while
    // after the first, late enough that the rest of the window is on screen too.
    const bool checkLater = !coverageCheckDue_ && scene_.points().empty();
    if (checkLater && !coverageCheckTimed_ && renderer_->coverageCheckPending()) {
        coverageCheckTimed_ = true;
        QTimer::singleShot(kDeferredCoverageCheckMs, this, [this] {
            coverageCheckDue_ = true;
            requestUpdate(false);
        });
    }
    renderer_->beginFrame(devicePixels, !checkLater);
    if (geometryDirty_ || colorsDirty_) {
        uploadGeometry();
        ++pictureContent_;
    }
    const QMatrix4x4 worldToClip = view_.worldToClip(viewSize());
    if (!paintRestingPicture(worldToClip, dpr, devicePixels))
        drawScenePicture(worldToClip, dpr, devicePixels);
    drawShapePreview(worldToClip, dpr);

    if (painter) {
        painter->endNativePainting();
        paintOverlay(*painter, dpr, overlay);
        painter->end();
    }
}

void LightCanvasWidget::drawScenePicture(const QMatrix4x4& worldToClip, double dpr, QSize devicePixels)
{
    drawReferenceImages(worldToClip);
    drawDotGrid(worldToClip);
    // A moving view of a large scene: a lighter picture, whole again once the view rests. Lamps and
    // wires count together, as for the resting picture: a scene under the lamp budget may still
    // hold more wires than a frame can draw in time, and then its wires wait for the rest.
    const bool lighter = viewSettle_.isActive() && pointVertexCount_ + edgeVertexCount_ / 2 > movingViewLamps_;
    lastLampStride_ = lighter ? lighterLampStride() : 1;
    if (!timelineView_ && edgeVertexCount_ > 0 && !lighter)
        drawEdges(worldToClip);
    lampsDrawnByCoverage_ = false;
    if (pointVertexCount_ > 0 && lighter) {
        findVisibleLamps(dpr, lastLampStride_, visibleLamps_);
        renderer_->drawEveryNthLamp(visibleLamps_, lastLampStride_, worldToClip, static_cast<float>(view_.zoom),
                                    static_cast<float>(dpr));
    } else if (pointVertexCount_ > 0) {
        const bool mapWanted = lampDrawing_ == LampDrawing::CoverageMap
                               || (lampDrawing_ == LampDrawing::Automatic && pointVertexCount_ >= kCoverageMinimumLamps);
        lampsDrawnByCoverage_ = mapWanted && lampColorsOpaque_
                                && renderer_->drawLampsByCoverage(pointVertexCount_, worldToClip,
                                                                  static_cast<float>(view_.zoom),
                                                                  static_cast<float>(dpr), devicePixels,
                                                                  lampArea(dpr, devicePixels));
        if (!lampsDrawnByCoverage_)
            renderer_->drawLamps(CanvasRenderer::LampBuffer, pointVertexCount_, worldToClip,
                                 static_cast<float>(view_.zoom), static_cast<float>(dpr));
    }
}

std::int64_t LightCanvasWidget::lighterLampStride() const
{
    const std::int64_t drawn = std::max<std::int64_t>(1, movingViewLamps_ / 2); // see setMovingViewDetail
    return pointVertexCount_ > movingViewLamps_
               ? std::min((pointVertexCount_ + drawn - 1) / drawn, CanvasRenderer::kMaxLampStride)
               : 1;
}

void LightCanvasWidget::drawLighterPicture(const QMatrix4x4& worldToClip, double devicePixelRatio)
{
    drawReferenceImages(worldToClip);
    drawDotGrid(worldToClip);
    lastLampStride_ = lighterLampStride();
    if (pointVertexCount_ > 0) {
        findVisibleLamps(devicePixelRatio, lastLampStride_, visibleLamps_);
        renderer_->drawEveryNthLamp(visibleLamps_, lastLampStride_, worldToClip, static_cast<float>(view_.zoom),
                                    static_cast<float>(devicePixelRatio));
    }
}

void LightCanvasWidget::findVisibleLamps(double devicePixelRatio, std::int64_t every, std::vector<VertexRange>& out) const
{
    out.clear();
    every = std::clamp<std::int64_t>(every, 1, CanvasRenderer::kMaxLampStride);
    const std::int64_t count = (pointVertexCount_ + every - 1) / every;
    if (count <= 0)
        return;
    // The staged positions are the uploaded ones while their count is.
    if (everySegmentDrawn_ || static_cast<std::int64_t>(lampPositions_.size()) != pointVertexCount_) {
        out.push_back(VertexRange{0, static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX))});
        return;
    }
    // Half the widest point drawn (oversized ones are the painter's); a point is at least a pixel.
    const double margin = std::min(std::max(scene_.largestRadius() * view_.zoom, 1.0),
                                   maxPointDiameter_ / devicePixelRatio / 2.0 + 1.0);
    visibleLampRanges(lampPositions_, every, view_.zoom, view_.pan, viewSize(), std::isfinite(margin) ? margin : 1e300,
                      out);
}

// ---- the resting picture of a large scene ----

void LightCanvasWidget::setRestingPictureStep(std::int64_t vertices)
{
    pictureStepVertices_ = std::max<std::int64_t>(0, vertices);
    ++pictureContent_; // drawn again in the new steps
    requestUpdate(true);
}

LightCanvasWidget::PictureKey LightCanvasWidget::pictureKey(double devicePixelRatio, QSize devicePixels) const
{
    PictureKey key;
    key.content = pictureContent_;
    key.targets = renderer_->pictureTargetsMade();
    key.zoom = view_.zoom;
    key.panX = view_.pan.x();
    key.panY = view_.pan.y();
    key.devicePixelRatio = devicePixelRatio;
    key.devicePixels = devicePixels;
    key.showGrid = shown_.showGrid;
    key.gridSpacing = shown_.gridSpacing;
    key.layers = shown_.layers.get();
    key.linesBlended = opaqueLinesBlended_;
    key.everySegment = everySegmentDrawn_;
    key.verticesPerDraw = renderer_->verticesPerDraw();
    return key;
}

bool LightCanvasWidget::restingPictureWanted() const
{
    // Frames of colours (playback, previews) replace the picture many times a second; the timeline
    // view draws no wires and its lamps go through the coverage map.
    return hasDocument_ && !timelineView_ && !viewSettle_.isActive() && frameDisplay_.empty()
           && !(frameColors_ && !frameColors_->empty())
           && pointVertexCount_ + edgeVertexCount_ / 2 > movingViewLamps_;
}

bool LightCanvasWidget::paintRestingPicture(const QMatrix4x4& worldToClip, double devicePixelRatio,
                                            QSize devicePixels)
{
    if (!restingPictureWanted()) {
        pictureBuilding_ = false; // a picture begun for other circumstances is not finished later
        return false;
    }
    const GLuint windowFramebuffer = window_->defaultFramebufferObject();
    if (!renderer_->preparePicture(devicePixels, windowFramebuffer)) {
        pictureBuilding_ = false;
        return false;
    }
    lampsDrawnByCoverage_ = false;
    const PictureKey key = pictureKey(devicePixelRatio, devicePixels);
    if (renderer_->hasFinishedPicture() && finishedPictureKey_ == key) {
        pictureBuilding_ = false;
        renderer_->showFinishedPicture(windowFramebuffer, devicePixels);
        lastLampStride_ = 1;
        return true;
    }
    // Whatever changed since the picture in progress began makes it worthless: it starts again.
    if (!pictureBuilding_ || !(buildingPictureKey_ == key))
        startRestingPicture(key, worldToClip);
    // Meanwhile the last finished picture stays, if it shows this view; else the lighter one.
    PictureKey sameView = key;
    sameView.content = finishedPictureKey_.content;
    if (renderer_->hasFinishedPicture() && finishedPictureKey_ == sameView) {
        renderer_->showFinishedPicture(windowFramebuffer, devicePixels);
        lastLampStride_ = 1;
    } else {
        drawLighterPicture(worldToClip, devicePixelRatio);
    }
    return true;
}

void LightCanvasWidget::startRestingPicture(const PictureKey& key, const QMatrix4x4& worldToClip)
{
    buildingPictureKey_ = key;
    pictureWorldToClip_ = worldToClip;
    pictureBuilding_ = true;
    picturePart_ = PicturePart::Background;
    pictureWireRange_ = 0;
    pictureWireOffset_ = 0;
    pictureLampRange_ = 0;
    pictureLampOffset_ = 0;
    for (std::int64_t& budget : pictureBudgets_)
        if (budget == 0)
            budget = std::clamp(movingViewLamps_ / 8, kPictureStepMinimum, kPictureStepMaximum);
    if (!pictureStepTimer_) {
        // Steps run between the event loop's other work, outside frames: the window is drawn again
        // only when something asks for it, and once the picture is whole.
        pictureStepTimer_ = new QTimer(this);
        pictureStepTimer_->setSingleShot(true);
        connect(pictureStepTimer_, &QTimer::timeout, this, &LightCanvasWidget::stepRestingPicture);
    }
    pictureStepTimer_->start(0);
}

void LightCanvasWidget::stepRestingPicture()
{
    // A change not yet uploaded or a new view: the paint that it asked for starts the picture again.
    if (!pictureBuilding_ || !glReady_ || !window_ || geometryDirty_ || colorsDirty_ || !restingPictureWanted())
        return;
    const double dpr = window_->devicePixelRatio();
    const QSize devicePixels(static_cast<int>(std::lround(window_->width() * dpr)),
                             static_cast<int>(std::lround(window_->height() * dpr)));
    if (!(pictureKey(dpr, devicePixels) == buildingPictureKey_)) {
        pictureBuilding_ = false;
        requestUpdate(false);
        return;
    }
    window_->makeCurrent();
    if (QOpenGLContext::currentContext() != window_->context()) {
        pictureStepTimer_->start(50); // a modal dialog may hold the context a while
        return;
    }
    // The step draws pieces until its time is up: what a vertex costs varies a lot (a wire across
    // the window costs what thousands of short ones do), so each piece is timed and the next one
    // sized for kPiecesPerStep of them to fill a step. A set step size draws one piece a step.
    renderer_->bindPictureInProgress(devicePixels);
    QElapsedTimer step;
    step.start();
    bool whole = false;
    do {
        const std::size_t part = picturePart_ == PicturePart::Lamps ? 1 : 0;
        const std::int64_t budget = pictureStepVertices_ > 0 ? pictureStepVertices_ : pictureBudgets_[part];
        QElapsedTimer piece;
        piece.start();
        whole = drawRestingPictureStep(pictureWorldToClip_, dpr, budget);
        // Each piece waits for the one before it: a software driver rasterises one while the next
        // is queued, where waiting for each piece in turn left its threads idle half the time. So
        // a piece's time is what pieces cost one after another.
        renderer_->pieceQueued();
        if (pictureStepVertices_ > 0)
            break;
        const double elapsed = std::max(0.5, static_cast<double>(piece.nsecsElapsed()) / 1e6);
        const double factor = std::clamp(kPictureStepMs / kPiecesPerStep / elapsed, 0.5, 1.5);
        pictureBudgets_[part] = std::clamp(static_cast<std::int64_t>(static_cast<double>(budget) * factor),
                                           kPictureStepMinimum, kPictureStepMaximum);
    } while (!whole && static_cast<double>(step.nsecsElapsed()) / 1e6 < kPictureStepMs);
    // The step's last piece is drawn while the event loop runs, and waited for by the next step's
    // first; a frame meanwhile waits for at most that piece.
    if (whole)
        renderer_->finishDrawing();
    else
        renderer_->flushDrawing();
    renderer_->bindWindow(window_->defaultFramebufferObject(), devicePixels);
    window_->doneCurrent();
    if (whole) {
        renderer_->finishPicture();
        finishedPictureKey_ = buildingPictureKey_;
        pictureBuilding_ = false;
        ++picturesFinished_;
        requestUpdate(false); // shown at once
    } else {
        pictureStepTimer_->start(0);
    }
    Q_EMIT restingPictureStepped();
}

bool LightCanvasWidget::drawRestingPictureStep(const QMatrix4x4& worldToClip, double devicePixelRatio,
                                               std::int64_t budget)
{
    // The same draws as drawScenePicture's whole picture, in the same order, cut into parts: lines
    // and points are drawn one by one, so the parts leave the very pixels one draw does. Lamps go
    // as points, which the coverage map matches wherever it is used.
    if (picturePart_ == PicturePart::Background) {
        // The ranges drawEdges would draw for this view (the step runs only while it is the view
        // the picture began for), found here rather than in the frame that began it.
        pictureWires_.clear();
        if (edgeVertexCount_ > 0) {
            if (everySegmentDrawn_ || edgesDirty_
                || edgeVertexCount_ != static_cast<std::int64_t>(scene_.edgeVertices().size()))
                pictureWires_.push_back(VertexRange{0, static_cast<std::int32_t>(edgeVertexCount_)});
            else
                scene_.visibleSegmentRanges(view_.zoom, view_.pan, viewSize(), pictureWires_);
        }
        findVisibleLamps(devicePixelRatio, 1, pictureLamps_);
        renderer_->clearTarget();
        drawReferenceImages(worldToClip);
        drawDotGrid(worldToClip);
        // A piece's budget is for its part: lamps never start in a piece sized for wires.
        picturePart_ = pictureWires_.empty() ? PicturePart::Lamps : PicturePart::Wires;
        if (picturePart_ == PicturePart::Lamps)
            return false;
    }
    if (picturePart_ == PicturePart::Wires) {
        // Whole segments only: an even number of vertices.
        takeRanges(pictureWires_, pictureWireRange_, pictureWireOffset_, budget, 2, pictureStepWires_);
        renderer_->drawLineRanges(CanvasRenderer::EdgeBuffer, GL_LINES, pictureStepWires_, worldToClip,
                                  opaqueLinesBlended_ || !scene_.edgesOpaque());
        if (pictureWireRange_ >= pictureWires_.size())
            picturePart_ = PicturePart::Lamps;
        return false; // the lamps in the next piece, with their own budget
    }
    takeRanges(pictureLamps_, pictureLampRange_, pictureLampOffset_, budget, 1, pictureStepLamps_);
    renderer_->drawLampRanges(pictureStepLamps_, worldToClip, static_cast<float>(view_.zoom),
                              static_cast<float>(devicePixelRatio));
    return pictureLampRange_ >= pictureLamps_.size();
}

void LightCanvasWidget::drawEdges(const QMatrix4x4& worldToClip)
{
    const bool blended = opaqueLinesBlended_ || !scene_.edgesOpaque();
    // The scene's runs describe the buffer only once it has been uploaded from it.
    if (everySegmentDrawn_ || edgesDirty_ ||
        edgeVertexCount_ != static_cast<std::int64_t>(scene_.edgeVertices().size())) {
        renderer_->drawLines(CanvasRenderer::EdgeBuffer, GL_LINES, edgeVertexCount_, worldToClip, blended);
        return;
    }
    scene_.visibleSegmentRanges(view_.zoom, view_.pan, viewSize(), visibleEdges_);
    renderer_->drawLineRanges(CanvasRenderer::EdgeBuffer, GL_LINES, visibleEdges_, worldToClip, blended);
}

void LightCanvasWidget::setEverySegmentDrawn(bool everySegment)
{
    everySegmentDrawn_ = everySegment;
    requestUpdate(true);
}

void LightCanvasWidget::drawReferenceImages(const QMatrix4x4& worldToClip)
{
    if (!hasDocument_)
        return;
    const LayerSettings& layers = *shown_.layers;
    renderer_->pruneTextures(layers);
    if (timelineView_ && !layers.showImagesInAnimation)
        return;
    for (const DesignLayer& layer : layers.layers) {
        if (layer.kind != DesignLayer::ReferenceImage || !layer.visible || !(layer.opacity > 0.0))
            continue;
        const unsigned int texture = renderer_->referenceTexture(layer);
        if (texture != 0)
            renderer_->drawImage(texture, referenceImageCorners(layer), static_cast<float>(layer.opacity), worldToClip);
    }
}

void LightCanvasWidget::drawDotGrid(const QMatrix4x4& worldToClip)
{
    if (timelineView_ || !hasDocument_ || !shown_.showGrid)
        return;
    const std::vector<QPointF> dots = dotGridPositions(view_, viewSize(), shown_.gridSpacing);
    if (dots.empty())
        return;
    std::vector<LampVertex> vertices;
    vertices.reserve(dots.size());
    for (const QPointF& dot : dots)
        vertices.push_back(makeVertex(dot, 0.0f, 180.0f / 255.0f, 180.0f / 255.0f, 1.0f));
    renderer_->upload(CanvasRenderer::GridBuffer, vertices);
    renderer_->drawLines(CanvasRenderer::GridBuffer, GL_POINTS, static_cast<std::int64_t>(vertices.size()),
                         worldToClip);
}

void LightCanvasWidget::drawShapePreview(const QMatrix4x4& worldToClip, double devicePixelRatio)
{
    if (shapeBuffersStale_) {
        std::vector<LampVertex> vertices;
        vertices.reserve(previewLamps_.size());
        for (const QPointF& lamp : previewLamps_)
            vertices.push_back(makeVertex(lamp, 0.25f, 0.72f, 1.0f, 0.95f, static_cast<float>(previewLampRadius_)));
        renderer_->upload(CanvasRenderer::PreviewLampBuffer, vertices);
        previewLampVertexCount_ = static_cast<std::int64_t>(vertices.size());
        vertices.clear();
        for (const QPointF& point : shapeOutline_)
            vertices.push_back(makeVertex(point, 1.0f, 0.72f, 0.22f, 0.95f));
        renderer_->upload(CanvasRenderer::OutlineBuffer, vertices);
        outlineVertexCount_ = static_cast<std::int64_t>(vertices.size());
        shapeBuffersStale_ = false;
    }
    if (previewLampVertexCount_ > 0)
        renderer_->drawLamps(CanvasRenderer::PreviewLampBuffer, previewLampVertexCount_, worldToClip,
                             static_cast<float>(view_.zoom), static_cast<float>(devicePixelRatio));
    if (outlineVertexCount_ >= 2)
        renderer_->drawLines(CanvasRenderer::OutlineBuffer, GL_LINE_STRIP, outlineVertexCount_, worldToClip);
}

void LightCanvasWidget::paintCurvePreview(QPainter& painter)
{
    const BezierPath& path = *bezierPreview_;
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0x8e, 0xbb, 0xdb), 1.5));
    if (path.nodes.size() >= 2 && flattener_) {
        // A curve that cannot be flattened shows its handles only.
        try {
            painter.drawPolyline(screenPolyline(flattener_(path, kCurvePrecision), view_));
        } catch (const std::exception&) {
        }
    }
    if (!showHandles_)
        return;
    for (const BezierNode& node : path.nodes) {
        const QPointF anchor = view_.toScreen(QPointF(node.x, node.y));
        for (const QPointF handle : {QPointF(node.inX, node.inY), QPointF(node.outX, node.outY)}) {
            const QPointF screen = view_.toScreen(handle);
            painter.setPen(QPen(QColor(0x68, 0x70, 0x80), 1.0));
            painter.drawLine(anchor, screen);
            painter.setPen(QPen(QColor(0x8e, 0xbb, 0xdb), 1.0));
            painter.drawEllipse(screen, 3.0, 3.0);
        }
        painter.setPen(QPen(QColor(0xff, 0xff, 0xff), 1.0));
        painter.drawRect(centredSquare(anchor, 3.0));
    }
}

void LightCanvasWidget::paintOverlay(QPainter& painter, double devicePixelRatio,
                                     const std::vector<std::size_t>& overlay)
{
    const QRectF screenRect(0.0, 0.0, width(), height());
    const double zoom = view_.zoom;

    if (!pathPreview_.empty()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(0x8e, 0xbb, 0xdb), 1.5, Qt::SolidLine));
        const QPolygonF polyline = screenPolyline(pathPreview_, view_);
        painter.drawPolyline(polyline);
        const bool squareInterior = bezierPreview_ && !showHandles_;
        for (qsizetype i = 0; i < polyline.size(); ++i) {
            const bool interior = i > 0 && i + 1 < polyline.size();
            if (interior && squareInterior)
                painter.drawRect(centredSquare(polyline[i], 4.0));
            else
                painter.drawEllipse(polyline[i], 4.0, 4.0);
        }
    }
    if (bezierPreview_)
        paintCurvePreview(painter);

    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const auto& points = scene_.points();
    for (const std::size_t index : overlay) {
        const CanvasPoint& point = points[index];
        const double r = point.radius * zoom;
        if (r * 2.0 * devicePixelRatio <= maxPointDiameter_)
            continue;
        const Color color = pointColor(index);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(color.r, color.g, color.b, color.a));
        painter.drawEllipse(view_.toScreen(QPointF(point.x, point.y)), r, r);
    }
    for (const std::size_t index : overlay) {
        const CanvasPoint& point = points[index];
        const double r = point.radius * zoom;
        if (!(r > kLabelMinimumRadius) || !point.hasLabel())
            continue;
        const QString text = scene_.label(index);
        QFont font = this->font();
        int pixelSize = static_cast<int>(std::clamp(r * 0.65, 10.0, 96.0));
        font.setPixelSize(pixelSize);
        const double advance = QFontMetricsF(font).horizontalAdvance(text);
        if (advance > 1.8 * r) {
            pixelSize = std::max(1, static_cast<int>(pixelSize * 1.8 * r / advance));
            font.setPixelSize(pixelSize);
        }
        painter.setFont(font);
        painter.setPen(QColor(0, 204, 204));
        painter.drawText(centredSquare(view_.toScreen(QPointF(point.x, point.y)), r), Qt::AlignCenter, text);
    }

    if (!previewLamps_.empty() && previewLampRadius_ * zoom * 2.0 * devicePixelRatio > maxPointDiameter_) {
        const double r = previewLampRadius_ * zoom;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(64, 184, 255, 242));
        for (const QPointF& lamp : previewLamps_) {
            const QPointF centre = view_.toScreen(lamp);
            if (centredSquare(centre, r).intersects(screenRect))
                painter.drawEllipse(centre, r, r);
        }
        if (shapeOutline_.size() >= 2) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(QColor(255, 184, 56, 242), 1.5));
            painter.drawPolyline(screenPolyline(shapeOutline_, view_));
        }
    }

    if (inGesture(BoxSelecting)) {
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(QColor(71, 189, 255, 230), 1.0, Qt::DashLine));
        painter.setBrush(QColor(71, 189, 255, 35));
        painter.drawRect(QRectF(pressPos_, boxCurrent_).normalized());
    }
}

} // namespace orvane
