/*
 * Turns a shape request (single lamp, line, circle, matrix, curve or path) into lamp positions and
 * adds them to a document as a new line. normalizeLampShape checks the request and settles counts
 * and corners, buildPathLamps computes positions from the settled shape, and addDrawnLamps makes
 * lamps of them. The position of a lamp in the list is its wiring order, and matrix placement and
 * lamp rows and columns share one function so that they agree. Invalid requests throw;
 * tryAddDrawnLamps passes the edit through editErrorOf.
 */
#include "model/LampDrawing.h"

#include "model/BezierPath.h"
#include "model/LampIdentity.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvane {

namespace {

constexpr const char* kCountMessage = "布灯数量须介于 1 与 300000 之间。";
constexpr const char* kMatrixCountMessage = "矩阵灯数须介于 1 与 300000 之间。";
// Added before rounding down, so that rounding error does not cost a lamp: 0.3 / 0.1 comes out
// just below 3 and would be cut to 2.
constexpr double kCountAllowance = 1e-9;

// A count formed from geometry; refused unless finite and 1..300,000.
std::int32_t derivedCount(double value, const char* message = kCountMessage)
{
    // The range is tested while the value is still a double, because converting one that does not
    // fit the integer type is undefined.
    if (!std::isfinite(value) || value < 1.0 || value > static_cast<double>(kMaxLampsPerCommand))
        throw std::invalid_argument(message);
    return static_cast<std::int32_t>(value);
}

void requireCount(std::int64_t count, const char* message = kCountMessage)
{
    if (count < 1 || count > kMaxLampsPerCommand)
        throw std::invalid_argument(message);
}

struct MatrixCell {
    std::int32_t column = 0;
    std::int32_t row = 0;
};

// Grid cell of lamp i in wiring order.
MatrixCell matrixCell(const LampShapeSpec& shape, std::int32_t i)
{
    // An explicit wiring mode wins over the serpentine flag, which merely chooses between the two
    // row modes.
    const std::int32_t mode = shape.wiringMode.value_or(shape.serpentine ? LampShapeSpec::SerpentineRows
                                                                       : LampShapeSpec::RowsOneWay);
    const bool columnMajor = mode == LampShapeSpec::SerpentineColumns || mode == LampShapeSpec::ColumnsOneWay;
    // u is the length of one run: a column's lamps when wiring goes by columns, otherwise a row's.
    // major is then the run and minor the step within it.
    const std::int32_t u = columnMajor ? shape.rows : shape.columns;
    const std::int32_t major = i / u;
    std::int32_t minor = i % u;
    // Serpentine modes walk odd runs backwards. With 3 columns by rows, lamp 3 has major 1 and
    // minor 0, which becomes 2: it sits right below lamp 2.
    if ((mode == LampShapeSpec::SerpentineRows || mode == LampShapeSpec::SerpentineColumns) && major % 2 == 1)
        minor = u - 1 - minor;
    MatrixCell cell{columnMajor ? major : minor, columnMajor ? minor : major};
    // The start corner is applied last by flipping the finished cell, so the wiring pattern is
    // mirrored but otherwise unchanged.
    if (shape.startCorner == LampShapeSpec::TopRight || shape.startCorner == LampShapeSpec::BottomRight)
        cell.column = shape.columns - 1 - cell.column;
    if (shape.startCorner == LampShapeSpec::BottomLeft || shape.startCorner == LampShapeSpec::BottomRight)
        cell.row = shape.rows - 1 - cell.row;
    return cell;
}

std::vector<QPointF> matrixPositions(const LampShapeSpec& shape)
{
    // Multiplied in 64 bits, since 100,000 by 100,000 would overflow 32. Past this test the plain
    // product below fits.
    if (shape.rows < 1 || shape.columns < 1 || std::int64_t{shape.rows} * shape.columns > kMaxLampsPerCommand)
        throw std::invalid_argument(kMatrixCountMessage);
    // Between two free corners the pitch is stretched so that the last column and row land on the
    // far corner. Corners 10 apart with a pitch of 3 give 4 columns, set 10 / 3 apart.
    const bool spanCorners = shape.twoCorners && !shape.lockCount;
    const double px = spanCorners && shape.columns > 1 ? std::fabs(shape.x2 - shape.x1) / (shape.columns - 1) : shape.pitch();
    const double py = spanCorners && shape.rows > 1 ? std::fabs(shape.y2 - shape.y1) / (shape.rows - 1) : shape.rowPitch();
    const bool fromCorner = shape.twoCorners || shape.lockCount;
    // Cells count towards larger coordinates, so the grid must start at the smaller corner; with a
    // locked count, x2 may lie left of x1.
    const double originX = fromCorner ? std::min(shape.x1, shape.x2) : shape.x1;
    const double originY = fromCorner ? std::min(shape.y1, shape.y2) : shape.y1;
    const std::int32_t count = shape.rows * shape.columns;
    std::vector<QPointF> positions;
    positions.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        const MatrixCell cell = matrixCell(shape, i);
        positions.emplace_back(originX + cell.column * px, originY + cell.row * py);
    }
    return positions;
}

} // namespace

// Gives back a settled copy. addDrawnLamps and buildPathLamps both normalize, so a second pass
// over a settled shape has to give the same result.
LampShapeSpec normalizeLampShape(LampShapeSpec shape)
{
    for (double value : {shape.x1, shape.y1, shape.x2, shape.y2, shape.circleRadius, shape.lampRadius, shape.spacing,
                         shape.rowSpacing})
        requireFiniteCoordinate(value);
    if (!(shape.lampRadius > 0.0) || shape.spacing < 0.0 || shape.rowSpacing < 0.0 || shape.pitch() > kCoordinateLimit
        || shape.rowPitch() > kCoordinateLimit)
        throw std::invalid_argument("灯半径须大于零，圆边间距须非负，灯心间距不能超过 1e9。");

    const double pitch = shape.pitch();
    const bool countedKind = shape.kind == LampShapeSpec::Line || shape.kind == LampShapeSpec::Circle
                             || shape.kind == LampShapeSpec::Path;
    if (shape.lockCount && countedKind)
        requireCount(shape.count);
    // Full steps that fit, plus the lamp at the start: length 10 with pitch 3 gives 3 + 1 = 4
    // lamps, which buildPathLamps then spreads from end to end.
    if (!shape.lockCount && shape.kind == LampShapeSpec::Line)
        shape.count = derivedCount(
            std::floor(std::hypot(shape.x2 - shape.x1, shape.y2 - shape.y1) / pitch + kCountAllowance) + 1.0);

    if (shape.kind == LampShapeSpec::Circle) {
        if (!(shape.circleRadius > 0.0))
            throw std::invalid_argument("圆周半径须大于零。");
        if (!shape.lockCount) {
            // Neighbours among n lamps are 2R sin(pi / n) apart, so n is at most pi / asin(pitch /
            // 2R). Radius 10 and pitch 10 give r = 0.5 and 6 lamps. Above r = 1 the pitch exceeds
            // the diameter and asin has no value, so one lamp is placed.
            const double r = pitch / (2.0 * shape.circleRadius);
            shape.count = r > 1.0 ? 1 : derivedCount(std::floor(std::numbers::pi / std::asin(r) + kCountAllowance));
        }
    }

    if (shape.kind == LampShapeSpec::Matrix) {
        if (shape.twoCorners && !shape.lockCount) {
            shape.columns = derivedCount(std::floor(std::fabs(shape.x2 - shape.x1) / pitch + kCountAllowance) + 1.0);
            shape.rows = derivedCount(std::floor(std::fabs(shape.y2 - shape.y1) / shape.rowPitch() + kCountAllowance) + 1.0);
        }
        if (shape.rows < 1 || shape.columns < 1 || std::int64_t{shape.rows} * shape.columns > kMaxLampsPerCommand)
            throw std::invalid_argument(kMatrixCountMessage);
        shape.count = shape.rows * shape.columns;
        if (shape.lockCount) {
            // The direction is stored before x2 and y2 are overwritten. With a single column x2
            // becomes equal to x1, and a later pass could no longer read the direction from the
            // corners.
            shape.mirrorX = shape.mirrorX.value_or(shape.twoCorners && shape.x1 > shape.x2);
            shape.mirrorY = shape.mirrorY.value_or(shape.twoCorners && shape.y1 > shape.y2);
            // The far corner follows from the locked counts: x1 = 100, 5 columns, pitch 10 and
            // mirrored gives x2 = 60.
            shape.x2 = shape.x1 + (shape.columns - 1) * pitch * (*shape.mirrorX ? -1.0 : 1.0);
            shape.y2 = shape.y1 + (shape.rows - 1) * shape.rowPitch() * (*shape.mirrorY ? -1.0 : 1.0);
            requireFiniteCoordinate(shape.x2);
            requireFiniteCoordinate(shape.y2);
        }
        if (shape.wiringMode && (*shape.wiringMode < 0 || *shape.wiringMode > 3))
            throw std::invalid_argument("矩阵布线方式无效。");
        if (shape.startCorner < 0 || shape.startCorner > 3)
            throw std::invalid_argument("矩阵开始位置无效。");
    }
    return shape;
}

std::vector<QPointF> buildPathLamps(const LampShapeSpec& request)
{
    const LampShapeSpec shape = normalizeLampShape(request);
    std::vector<QPointF> positions;
    switch (shape.kind) {
    case LampShapeSpec::Single:
        positions.emplace_back(shape.x1, shape.y1);
        break;
    case LampShapeSpec::Line:
    case LampShapeSpec::Circle: {
        requireCount(shape.count);
        positions.reserve(static_cast<std::size_t>(shape.count));
        for (std::int32_t i = 0; i < shape.count; ++i) {
            if (shape.kind == LampShapeSpec::Line) {
                // A single lamp sits on the first point; the test also avoids dividing by zero.
                const double t = shape.count == 1 ? 0.0 : static_cast<double>(i) / (shape.count - 1);
                positions.emplace_back(shape.x1 + (shape.x2 - shape.x1) * t, shape.y1 + (shape.y2 - shape.y1) * t);
            } else {
                // Divides by count, not count - 1, because the last lamp must not fall on the
                // first: 4 lamps stand at 0, 90, 180 and 270 degrees.
                const double a = i * 2.0 * std::numbers::pi / shape.count;
                positions.emplace_back(shape.x1 + shape.circleRadius * std::cos(a),
                                       shape.y1 + shape.circleRadius * std::sin(a));
            }
        }
        break;
    }
    case LampShapeSpec::Matrix:
        positions = matrixPositions(shape);
        break;
    case LampShapeSpec::Bezier:
        if (!shape.bezier)
            throw std::invalid_argument("请先绘制贝塞尔控制点。");
        positions = shape.bezier->lampPositions();
        break;
    default:
        if (shape.nodes.size() < 2 || shape.nodes.size() > kMaxPolylinePoints)
            throw std::invalid_argument("请先绘制至少两个路径节点。");
        positions = layoutLampsAlongPath(shape.nodes, shape.pitch(), false,
                                         shape.lockCount ? static_cast<std::uint64_t>(shape.count) : 0);
        break;
    }
    // Valid inputs can still lead out of range: a centre at 9e8 with a radius of 2e8 puts a lamp
    // at 1.1e9.
    for (const QPointF& p : positions) {
        requireFiniteCoordinate(p.x());
        requireFiniteCoordinate(p.y());
    }
    return positions;
}

void addDrawnLamps(ProjectDocument& document, std::int32_t controllerIndex, std::int32_t portIndex,
                   const LampShapeSpec& request)
{
    // Comes before the lamp order and the next identity are read, as both depend on the identities
    // present.
    document.assignMissingLampIds();
    if (controllerIndex < 0 || portIndex < 0)
        throw std::invalid_argument("控制器与端口编号无效。");
    const DesignLayer& layer = requireActiveLampLayer(document, "当前布灯图层已隐藏或锁定。");
    // buildPathLamps keeps its normalized shape to itself, and the loop below needs the settled
    // rows and columns for matrixCell.
    const LampShapeSpec shape = normalizeLampShape(request);
    const std::vector<QPointF> positions = buildPathLamps(shape);
    if (document.pointCount() + positions.size() > kMaxProjectLamps)
        throw std::invalid_argument("工程灯数超过容量。");

    // Order and first free identity must be taken before the new line joins the document.
    const std::vector<std::uint64_t> previousOrder = graphLampOrder(document);
    const std::uint64_t base = document.nextLampId();
    LightGraph graph;
    graph.id = nextLineId(document);
    graph.controllerIndex = controllerIndex;
    graph.portIndex = portIndex;
    graph.name = "造型";
    graph.layerId = layer.id;
    graph.bezier = shape.bezier;
    graph.points.reserve(positions.size());
    // At least 1, so the division below is valid. Other shapes are numbered row by row: with 4
    // columns, lamp 9 gets row 2, column 1.
    const std::int32_t gridColumns = shape.columns >= 2 ? shape.columns : 1;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        LightPoint point;
        point.id = point.lampId = base + i;
        point.x = positions[i].x();
        point.y = positions[i].y();
        point.radius = shape.lampRadius;
        const auto index = static_cast<std::int32_t>(i);
        if (shape.kind == LampShapeSpec::Matrix) {
            const MatrixCell cell = matrixCell(shape, index);
            point.row = cell.row;
            point.column = cell.column;
        } else {
            point.row = index / gridColumns;
            point.column = index % gridColumns;
        }
        point.color = Color{30, 144, 255, 255, 0};
        graph.points.push_back(std::move(point));
    }
    if (shape.autoWire)
        graph.rebuildChainEdges();
    document.editableGraphs().push_back(std::move(graph));
    checkColorCapacity(document, previousOrder);
}

std::optional<std::string> tryAddDrawnLamps(ProjectDocument& document, std::int32_t controllerIndex,
                                            std::int32_t portIndex, const LampShapeSpec& shape)
{
    return editErrorOf([&] { addDrawnLamps(document, controllerIndex, portIndex, shape); });
}

} // namespace orvane
