#include "model/LampDrawing.h"

#include "model/BezierPath.h"
#include "model/LampIdentity.h"
#include "model/ProjectDocument.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvane {

namespace {

constexpr const char* kCountMessage = "布灯数量须介于 1 与 300000 之间。";
constexpr const char* kMatrixCountMessage = "矩阵灯数须介于 1 与 300000 之间。";
constexpr double kCountAllowance = 1e-9;
constexpr std::uint64_t kMaxProjectPoints = 2'000'000;

// A count formed from geometry; refused unless finite and 1..300,000.
std::int32_t derivedCount(double value, const char* message = kCountMessage)
{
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
MatrixCell matrixCell(const LampShapeSpec& spec, std::int32_t i)
{
    const std::int32_t mode = spec.wiringMode.value_or(spec.serpentine ? LampShapeSpec::SerpentineRows
                                                                       : LampShapeSpec::RowsOneWay);
    const bool columnMajor = mode == LampShapeSpec::SerpentineColumns || mode == LampShapeSpec::ColumnsOneWay;
    const std::int32_t u = columnMajor ? spec.rows : spec.columns;
    const std::int32_t major = i / u;
    std::int32_t minor = i % u;
    if ((mode == LampShapeSpec::SerpentineRows || mode == LampShapeSpec::SerpentineColumns) && major % 2 == 1)
        minor = u - 1 - minor;
    MatrixCell cell{columnMajor ? major : minor, columnMajor ? minor : major};
    if (spec.startCorner == LampShapeSpec::TopRight || spec.startCorner == LampShapeSpec::BottomRight)
        cell.column = spec.columns - 1 - cell.column;
    if (spec.startCorner == LampShapeSpec::BottomLeft || spec.startCorner == LampShapeSpec::BottomRight)
        cell.row = spec.rows - 1 - cell.row;
    return cell;
}

std::vector<QPointF> matrixPositions(const LampShapeSpec& spec)
{
    if (spec.rows < 1 || spec.columns < 1 || std::int64_t{spec.rows} * spec.columns > kMaxLampsPerCommand)
        throw std::invalid_argument(kMatrixCountMessage);
    const bool spanCorners = spec.twoCorners && !spec.lockCount;
    const double px = spanCorners && spec.columns > 1 ? std::fabs(spec.x2 - spec.x1) / (spec.columns - 1) : spec.pitch();
    const double py = spanCorners && spec.rows > 1 ? std::fabs(spec.y2 - spec.y1) / (spec.rows - 1) : spec.rowPitch();
    const bool fromCorner = spec.twoCorners || spec.lockCount;
    const double originX = fromCorner ? std::min(spec.x1, spec.x2) : spec.x1;
    const double originY = fromCorner ? std::min(spec.y1, spec.y2) : spec.y1;
    const std::int32_t count = spec.rows * spec.columns;
    std::vector<QPointF> positions;
    positions.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        const MatrixCell cell = matrixCell(spec, i);
        positions.emplace_back(originX + cell.column * px, originY + cell.row * py);
    }
    return positions;
}

} // namespace

LampShapeSpec normalizeLampShape(LampShapeSpec spec)
{
    for (double value : {spec.x1, spec.y1, spec.x2, spec.y2, spec.circleRadius, spec.lampRadius, spec.spacing,
                         spec.rowSpacing})
        requireFiniteCoordinate(value);
    if (!(spec.lampRadius > 0.0) || spec.spacing < 0.0 || spec.rowSpacing < 0.0 || spec.pitch() > kCoordinateLimit
        || spec.rowPitch() > kCoordinateLimit)
        throw std::invalid_argument("灯半径须大于零，圆边间距须非负，灯心间距不能超过 1e9。");

    const double pitch = spec.pitch();
    const bool countedKind = spec.kind == LampShapeSpec::Line || spec.kind == LampShapeSpec::Circle
                             || spec.kind == LampShapeSpec::Path;
    if (spec.lockCount && countedKind)
        requireCount(spec.count);
    if (!spec.lockCount && spec.kind == LampShapeSpec::Line)
        spec.count = derivedCount(
            std::floor(std::hypot(spec.x2 - spec.x1, spec.y2 - spec.y1) / pitch + kCountAllowance) + 1.0);

    if (spec.kind == LampShapeSpec::Circle) {
        if (!(spec.circleRadius > 0.0))
            throw std::invalid_argument("圆周半径须大于零。");
        if (!spec.lockCount) {
            const double r = pitch / (2.0 * spec.circleRadius);
            spec.count = r > 1.0 ? 1 : derivedCount(std::floor(std::numbers::pi / std::asin(r) + kCountAllowance));
        }
    }

    if (spec.kind == LampShapeSpec::Matrix) {
        if (spec.twoCorners && !spec.lockCount) {
            spec.columns = derivedCount(std::floor(std::fabs(spec.x2 - spec.x1) / pitch + kCountAllowance) + 1.0);
            spec.rows = derivedCount(std::floor(std::fabs(spec.y2 - spec.y1) / spec.rowPitch() + kCountAllowance) + 1.0);
        }
        if (spec.rows < 1 || spec.columns < 1 || std::int64_t{spec.rows} * spec.columns > kMaxLampsPerCommand)
            throw std::invalid_argument(kMatrixCountMessage);
        spec.count = spec.rows * spec.columns;
        if (spec.lockCount) {
            spec.mirrorX = spec.mirrorX.value_or(spec.twoCorners && spec.x1 > spec.x2);
            spec.mirrorY = spec.mirrorY.value_or(spec.twoCorners && spec.y1 > spec.y2);
            spec.x2 = spec.x1 + (spec.columns - 1) * pitch * (*spec.mirrorX ? -1.0 : 1.0);
            spec.y2 = spec.y1 + (spec.rows - 1) * spec.rowPitch() * (*spec.mirrorY ? -1.0 : 1.0);
            requireFiniteCoordinate(spec.x2);
            requireFiniteCoordinate(spec.y2);
        }
        if (spec.wiringMode && (*spec.wiringMode < 0 || *spec.wiringMode > 3))
            throw std::invalid_argument("矩阵布线方式无效。");
        if (spec.startCorner < 0 || spec.startCorner > 3)
            throw std::invalid_argument("矩阵开始位置无效。");
    }
    return spec;
}

std::vector<QPointF> buildPathLamps(const LampShapeSpec& request)
{
    const LampShapeSpec spec = normalizeLampShape(request);
    std::vector<QPointF> positions;
    switch (spec.kind) {
    case LampShapeSpec::Single:
        positions.emplace_back(spec.x1, spec.y1);
        break;
    case LampShapeSpec::Line:
    case LampShapeSpec::Circle: {
        requireCount(spec.count);
        positions.reserve(static_cast<std::size_t>(spec.count));
        for (std::int32_t i = 0; i < spec.count; ++i) {
            if (spec.kind == LampShapeSpec::Line) {
                const double t = spec.count == 1 ? 0.0 : static_cast<double>(i) / (spec.count - 1);
                positions.emplace_back(spec.x1 + (spec.x2 - spec.x1) * t, spec.y1 + (spec.y2 - spec.y1) * t);
            } else {
                const double a = i * 2.0 * std::numbers::pi / spec.count;
                positions.emplace_back(spec.x1 + spec.circleRadius * std::cos(a),
                                       spec.y1 + spec.circleRadius * std::sin(a));
            }
        }
        break;
    }
    case LampShapeSpec::Matrix:
        positions = matrixPositions(spec);
        break;
    case LampShapeSpec::Bezier:
        if (!spec.bezier)
            throw std::invalid_argument("请先绘制贝塞尔控制点。");
        positions = spec.bezier->lampPositions();
        break;
    default:
        if (spec.nodes.size() < 2 || spec.nodes.size() > kMaxPolylinePoints)
            throw std::invalid_argument("请先绘制至少两个路径节点。");
        positions = layoutLampsAlongPath(spec.nodes, spec.pitch(), false,
                                         spec.lockCount ? static_cast<std::uint64_t>(spec.count) : 0);
        break;
    }
    for (const QPointF& p : positions) {
        requireFiniteCoordinate(p.x());
        requireFiniteCoordinate(p.y());
    }
    return positions;
}

void addDrawnLamps(ProjectDocument& document, std::int32_t controllerIndex, std::int32_t portIndex,
                   const LampShapeSpec& request)
{
    document.assignMissingLampIds();
    if (controllerIndex < 0 || portIndex < 0)
        throw std::invalid_argument("控制器与端口编号无效。");
    const DesignLayer& layer = requireActiveLampLayer(document, "当前布灯图层已隐藏或锁定。");
    const LampShapeSpec spec = normalizeLampShape(request);
    const std::vector<QPointF> positions = buildPathLamps(spec);
    if (document.pointCount() + positions.size() > kMaxProjectPoints)
        throw std::invalid_argument("工程灯数超过容量。");

    const std::vector<std::uint64_t> previousOrder = graphLampOrder(document);
    const std::uint64_t base = document.nextLampId();
    LightGraph graph;
    graph.id = nextLineId(document);
    graph.controllerIndex = controllerIndex;
    graph.portIndex = portIndex;
    graph.name = "造型";
    graph.layerId = layer.id;
    graph.bezier = spec.bezier;
    graph.points.reserve(positions.size());
    const std::int32_t gridColumns = spec.columns >= 2 ? spec.columns : 1;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        LightPoint point;
        point.id = point.lampId = base + i;
        point.x = positions[i].x();
        point.y = positions[i].y();
        point.radius = spec.lampRadius;
        const auto index = static_cast<std::int32_t>(i);
        if (spec.kind == LampShapeSpec::Matrix) {
            const MatrixCell cell = matrixCell(spec, index);
            point.row = cell.row;
            point.column = cell.column;
        } else {
            point.row = index / gridColumns;
            point.column = index % gridColumns;
        }
        point.color = Color{30, 144, 255, 255, 0};
        graph.points.push_back(std::move(point));
    }
    if (spec.autoWire)
        graph.rebuildChainEdges();
    document.editableGraphs().push_back(std::move(graph));
    checkColorCapacity(document, previousOrder);
}

std::optional<std::string> tryAddDrawnLamps(ProjectDocument& document, std::int32_t controllerIndex,
                                            std::int32_t portIndex, const LampShapeSpec& spec)
{
    try {
        addDrawnLamps(document, controllerIndex, portIndex, spec);
    } catch (const std::exception& error) {
        return error.what();
    }
    return std::nullopt;
}

} // namespace orvane
