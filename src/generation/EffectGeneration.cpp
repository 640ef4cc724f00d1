#include "generation/EffectGeneration.h"

#include "generation/LampSamplingMap.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

namespace orvane {

namespace {

constexpr double kGridTolerance = 0.05; // of the lamp spacing: lamps closer than this may share a cell

struct Cell {
    std::int64_t row = 0;
    std::int64_t column = 0;
};

bool applies(std::int32_t channel, EffectSelector selector)
{
    return channel == EffectBothChannels || (channel == EffectColourOnly && selector == EffectSelector::Colour)
           || (channel == EffectWhiteOnly && selector == EffectSelector::White);
}

// How far the cell is from the edge a press's colours enter at.
std::int64_t entryDistance(EffectDirection direction, std::int64_t rows, std::int64_t columns, Cell cell)
{
    switch (direction) {
    case EffectLeft: return columns - 1 - cell.column;
    case EffectRight: return cell.column;
    case EffectUp: return rows - 1 - cell.row;
    default: return cell.row;
    }
}

// Where the cell's content was `steps` frames before, in a press of this direction.
Cell stepBack(EffectDirection direction, Cell cell, std::int64_t steps)
{
    switch (direction) {
    case EffectLeft: cell.column += steps; break;
    case EffectRight: cell.column -= steps; break;
    case EffectUp: cell.row += steps; break;
    default: cell.row -= steps; break;
    }
    return cell;
}

Color paletteColor(const std::vector<Color>& palette, std::int64_t index, EffectSelector selector)
{
    const Color& entry = palette[static_cast<std::size_t>(index % static_cast<std::int64_t>(palette.size()))];
    if (selector == EffectSelector::Colour)
        return Color{entry.r, entry.g, entry.b, entry.a, 0};
    return Color{0, 0, 0, 255, entry.w};
}

// The colour the history left in a cell, most recent press first.
Color traceHistory(const std::vector<EffectPress>& history, std::int64_t rows, std::int64_t columns, Cell cell,
                   EffectSelector selector)
{
    for (auto press = history.rbegin(); press != history.rend(); ++press) {
        if (!applies(press->channel, selector))
            continue;
        const std::int64_t frames = press->frameCount;
        if (press->direction == EffectWholeScreen)
            return paletteColor(press->palette, frames - 1, selector);
        const std::int64_t distance = entryDistance(press->direction, rows, columns, cell);
        if (distance < frames)
            return paletteColor(press->palette, frames - distance - 1, selector);
        cell = stepBack(press->direction, cell, frames);
    }
    return opaqueBlack();
}

Color combine(const Color& colour, const Color& white) { return Color{colour.r, colour.g, colour.b, 255, white.w}; }

QString refusal(const char* text) { return QString::fromUtf8(text); }

// The checks of a request, in order; the first failure's text, or nothing.
std::optional<QString> checkRequest(const ProjectDocument& document, const EffectRequest& request,
                                    const EffectGrid& grid)
{
    const bool directional = request.direction >= EffectLeft && request.direction <= EffectDown;
    if (directional) {
        if (grid.isEmpty())
            return refusal("灯点坐标无法建立效果网格，或网格超出可用范围。");
        if (request.rows < grid.rows || request.columns < grid.columns || request.rows > kMaxEffectGridSide
            || request.columns > kMaxEffectGridSide
            || std::int64_t{request.rows} * request.columns > kMaxEffectGridCells)
            return refusal("效果网格不能小于灯点空间范围，单轴不得超过8192，总格数不得超过8,388,608。");
    }
    if (request.palette.empty() || request.palette.size() > kMaxPaletteColors)
        return refusal("色板需要1至4096种颜色。");
    for (const Color& color : request.palette)
        if (color.a != 255)
            return refusal("效果色板的透明度必须为不透明；白光 W 使用独立通道。");
    if (request.frameDurationMs < 1 || request.frameDurationMs > kMaxFrameDurationMs)
        return refusal("帧时长超出允许范围。");
    const std::uint64_t capacity = effectFrameCapacity(document, request.effectIndex);
    if (request.frameCount < 1 || static_cast<std::uint64_t>(request.frameCount) > capacity)
        return refusal("请求的帧数超出当前花样或工程容量。");
    std::uint64_t earlier = 0;
    for (const EffectPress& press : request.history) {
        if (press.frameCount < 1 || press.palette.empty() || press.palette.size() > kMaxPaletteColors
            || press.rows != request.rows || press.columns != request.columns || press.channel != request.channel
            || press.direction < EffectLeft || press.direction > EffectWholeScreen)
            return refusal("此前生成动作与当前效果网格不一致。");
        earlier += static_cast<std::uint64_t>(press.frameCount);
        if (earlier > capacity)
            return refusal("此前生成帧数超出当前花样容量。");
    }
    if (capacity - earlier < static_cast<std::uint64_t>(request.frameCount))
        return refusal("当前窗口累计生成帧数超出花样容量。");
    return std::nullopt;
}

// A lamp's grid cell and its distance from the entering edge.
struct LampCell {
    std::int32_t distance = 0;
    std::int32_t cell = 0;
};

// What the history left in the grid cells the press will shift onto lamps: on frame a, a lamp
// the press has not reached yet shows the cell a steps back towards the entering edge. Every
// press of a request paints the same channels (the request check makes sure), so one trace per
// cell serves every frame. Cells no lamp reads are left out.
std::vector<Color> historyPicture(const EffectRequest& request, const std::vector<LampCell>& lamps, std::int64_t stride)
{
    if (request.history.empty())
        return {};
    const std::int64_t rows = request.rows;
    const std::int64_t columns = request.columns;
    std::vector<Color> picture(static_cast<std::size_t>(rows * columns));
    // Along each lane (a row, or a column for up and down) a lamp at distance d reads the next
    // min(d, frames) cells towards the entering edge. One stretch from the lamp farthest from
    // that edge covers what every lamp of the lane reads, and never passes the edge.
    const bool rowLanes = stride == 1 || stride == -1;
    const std::int64_t lanes = rowLanes ? rows : columns;
    const auto laneOf = [&](const LampCell& lamp) {
        return static_cast<std::size_t>(rowLanes ? lamp.cell / columns : lamp.cell % columns);
    };
    std::vector<std::int64_t> reach(static_cast<std::size_t>(lanes), -1); // largest distance of a lamp in the lane
    std::vector<std::int64_t> start(static_cast<std::size_t>(lanes), 0);  // the cell of that lamp
    for (const LampCell& lamp : lamps) {
        const std::size_t lane = laneOf(lamp);
        if (lamp.distance > reach[lane])
            reach[lane] = lamp.distance, start[lane] = lamp.cell;
    }
    const std::int64_t frames = request.frameCount;
    std::vector<std::int64_t> stretch(static_cast<std::size_t>(lanes), 0); // cells read past the start
    for (const LampCell& lamp : lamps) {
        const std::size_t lane = laneOf(lamp);
        const std::int64_t last = reach[lane] - lamp.distance + std::min<std::int64_t>(lamp.distance, frames);
        stretch[lane] = std::max(stretch[lane], last);
    }
    for (std::size_t lane = 0; lane < reach.size(); ++lane) {
        for (std::int64_t a = 1; a <= stretch[lane]; ++a) {
            const std::int64_t index = start[lane] + a * stride;
            const Cell cell{index / columns, index % columns};
            picture[static_cast<std::size_t>(index)] =
                combine(traceHistory(request.history, rows, columns, cell, EffectSelector::Colour),
                        traceHistory(request.history, rows, columns, cell, EffectSelector::White));
        }
    }
    return picture;
}

// One frame of a directional press: lamps the press has reached take the entering colours,
// the others what the history left `frame` cells further back. Raw pointers, because the
// byte-sized colour stores would otherwise make the compiler reload every vector's pointer for
// each lamp. Kept out of line: inlined into the generator, the loop ran out of registers and
// read its pointers from the stack for every lamp.
[[gnu::noinline]] void paintDirectionalFrame(std::int32_t frame, const std::vector<LampCell>& lamps,
                                             const std::vector<Color>& entering, std::int64_t stride,
                                             const std::vector<Color>& before, ColorList& out)
{
    const LampCell* lamp = lamps.data();
    const Color* enter = entering.data();
    Color* target = out.data();
    const std::size_t count = lamps.size();
    if (before.empty()) {
        const Color black = opaqueBlack();
        for (std::size_t i = 0; i < count; ++i) {
            const std::int32_t d = lamp[i].distance;
            std::memcpy(target + i, frame > d ? enter + (frame - d - 1) : &black, sizeof(Color));
        }
        return;
    }
    const Color* history = before.data();
    const std::int64_t shift = frame * stride;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t d = lamp[i].distance;
        std::memcpy(target + i, frame > d ? enter + (frame - d - 1) : history + (lamp[i].cell + shift), sizeof(Color));
    }
}

} // namespace

bool checkEffectGridCells(const std::vector<EffectPoint>& points, double originX, double originY, double halfSpacing,
                          double cellSize, std::int32_t columns, double tolerance)
{
    constexpr double kIndexLimit = 2147483647.0;
    std::vector<std::uint64_t> keys(points.size());
    std::uint64_t keyEnd = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double column = std::floor((points[i].x - originX + halfSpacing) / cellSize);
        const double row = std::floor((points[i].y - originY + halfSpacing) / cellSize);
        if (!(column >= 0.0 && column < columns && row >= 0.0 && row < kIndexLimit))
            return false; // outside every cell
        keys[i] = static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(columns) + static_cast<std::uint64_t>(column);
        keyEnd = std::max(keyEnd, keys[i] + 1);
    }
    // Usually every lamp has a cell of its own, and one pass over an occupancy bitmap says so.
    bool shared = false;
    std::vector<bool> occupied(static_cast<std::size_t>(keyEnd));
    for (const std::uint64_t key : keys) {
        if (occupied[static_cast<std::size_t>(key)]) {
            shared = true;
            break;
        }
        occupied[static_cast<std::size_t>(key)] = true;
    }
    if (!shared)
        return true;

    std::vector<std::size_t> order(points.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    // A cell fails when its points spread beyond the tolerance in x or y, or when two of them
    // lie farther apart than it. Neither depends on the order the points are added in, and a
    // lamp on top of another changes neither.
    for (std::size_t first = 0; first < order.size();) {
        std::size_t end = first + 1;
        while (end < order.size() && keys[order[end]] == keys[order[first]])
            ++end;
        double minX = points[order[first]].x, maxX = minX;
        double minY = points[order[first]].y, maxY = minY;
        for (std::size_t i = first + 1; i < end; ++i) {
            const EffectPoint& p = points[order[i]];
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        }
        if (maxX - minX > tolerance || maxY - minY > tolerance)
            return false;
        if (std::hypot(maxX - minX, maxY - minY) > tolerance) {
            for (std::size_t i = first; i < end; ++i) {
                const EffectPoint& p = points[order[i]];
                // The farthest corner of the cell's extent bounds every distance from p.
                if (std::hypot(std::max(p.x - minX, maxX - p.x), std::max(p.y - minY, maxY - p.y)) <= tolerance)
                    continue;
                for (std::size_t j = i + 1; j < end; ++j) {
                    const EffectPoint& q = points[order[j]];
                    if (std::hypot(p.x - q.x, p.y - q.y) > tolerance)
                        return false;
                }
            }
        }
        first = end;
    }
    return true;
}

EffectGrid buildEffectGrid(const ProjectDocument& document)
{
    std::vector<EffectPoint> points;
    points.reserve(static_cast<std::size_t>(document.graphPointCount()));
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points)
            points.push_back(EffectPoint{point.x, point.y});
    if (points.empty() || !std::isfinite(document.spacing))
        return {};
    const double spacing = std::max(document.spacing, 1.0);
    EffectGrid grid;
    grid.halfSpacing = spacing / 2.0;
    grid.cellSize = spacing;
    grid.originX = points.front().x;
    grid.originY = points.front().y;
    for (const EffectPoint& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return {};
        grid.originX = std::min(grid.originX, p.x);
        grid.originY = std::min(grid.originY, p.y);
    }
    // Lamps on top of each other change neither the grid's size nor its cell test, so they are
    // not sorted out first.

    for (grid.halvings = 0;; ++grid.halvings) {
        std::int64_t rows = 0;
        std::int64_t columns = 0;
        for (const EffectPoint& p : points) {
            const double column = (p.x - grid.originX + grid.halfSpacing) / grid.cellSize;
            const double row = (p.y - grid.originY + grid.halfSpacing) / grid.cellSize;
            for (double value : {column, row})
                if (!std::isfinite(value) || value < 0.0 || value >= kMaxEffectGridSide)
                    return {};
            columns = std::max(columns, static_cast<std::int64_t>(std::floor(column)) + 1);
            rows = std::max(rows, static_cast<std::int64_t>(std::floor(row)) + 1);
        }
        if (rows * columns > kMaxEffectGridCells)
            return {};
        grid.rows = static_cast<std::int32_t>(rows);
        grid.columns = static_cast<std::int32_t>(columns);
        if (checkEffectGridCells(points, grid.originX, grid.originY, grid.halfSpacing, grid.cellSize, grid.columns,
                                 kGridTolerance * spacing))
            return grid;
        if (grid.halvings == kMaxEffectGridHalvings)
            return {};
        grid.cellSize /= 2.0;
    }
}

std::vector<std::uint64_t> mapLampsToEffectCells(const ProjectDocument& document, const EffectGrid& grid)
{
    std::vector<std::uint64_t> cells;
    cells.reserve(static_cast<std::size_t>(document.graphPointCount()));
    const auto pattern = [](double value) {
        // Coordinates the grid builder accepted lie in 0..8191; anything else is kept out of range.
        const double whole = std::floor(value);
        const auto index = std::isfinite(whole) && std::fabs(whole) < 2147483647.0 ? static_cast<std::int32_t>(whole)
                                                                                   : std::int32_t{-1};
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(index));
    };
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            const std::uint64_t column = pattern((point.x - grid.originX + grid.halfSpacing) / grid.cellSize);
            const std::uint64_t row = pattern((point.y - grid.originY + grid.halfSpacing) / grid.cellSize);
            cells.push_back(column << 32 | row);
        }
    }
    return cells;
}

Color traceEffectCellColor(const EffectRequest& request, std::int32_t frame, std::int64_t row, std::int64_t column,
                           EffectSelector selector)
{
    Cell cell{row, column};
    if (applies(request.channel, selector)) {
        if (request.direction == EffectWholeScreen)
            return paletteColor(request.palette, std::int64_t{frame} - 1, selector);
        const std::int64_t distance = entryDistance(request.direction, request.rows, request.columns, cell);
        if (frame > distance)
            return paletteColor(request.palette, frame - distance - 1, selector);
        cell = stepBack(request.direction, cell, frame);
    }
    return traceHistory(request.history, request.rows, request.columns, cell, selector);
}

GeneratedFrames generateEffectFrames(const ProjectDocument& document, const EffectRequest& request,
                                     GenerationControl* control)
{
    const std::uint64_t lamps = document.graphPointCount();
    if (lamps == 0)
        return GeneratedFrames::failure(refusal("工程没有灯点。"));
    if (request.direction < EffectLeft || request.direction > EffectWholeScreen || request.channel < EffectBothChannels
        || request.channel > EffectWhiteOnly)
        return GeneratedFrames::failure(refusal("效果动作或颜色通道无效。"));
    const bool directional = request.direction != EffectWholeScreen;
    const EffectGrid grid = directional ? buildEffectGrid(document) : EffectGrid{};
    if (std::optional<QString> refused = checkRequest(document, request, grid))
        return GeneratedFrames::failure(*refused);

    // Per lamp: its grid cell as an index and its distance from the entering edge.
    std::vector<LampCell> lampCells;
    std::int64_t stride = 0;
    if (directional) {
        const std::vector<std::uint64_t> cells = mapLampsToEffectCells(document, grid);
        lampCells.reserve(cells.size());
        for (const std::uint64_t packed : cells) {
            const Cell cell{static_cast<std::int32_t>(packed & 0xFFFFFFFFu), static_cast<std::int32_t>(packed >> 32)};
            if (cell.row < 0 || cell.row >= request.rows || cell.column < 0 || cell.column >= request.columns)
                return GeneratedFrames::failure(refusal("灯点行列映射不在效果网格内。"));
            // Grid cells number at most 8,388,608 and distances are at most 8191.
            lampCells.push_back(
                LampCell{static_cast<std::int32_t>(entryDistance(request.direction, request.rows, request.columns, cell)),
                         static_cast<std::int32_t>(cell.row * request.columns + cell.column)});
        }
        const Cell origin = stepBack(request.direction, Cell{0, 0}, 1);
        stride = origin.row * request.columns + origin.column;
    }

    const auto selected = [&](EffectSelector selector) { return applies(request.channel, selector); };
    // The colour entering at distance d on frame a is entering[a - d - 1].
    std::vector<Color> entering(static_cast<std::size_t>(request.frameCount));
    for (std::size_t k = 0; k < entering.size(); ++k) {
        const Color& entry = request.palette[k % request.palette.size()];
        entering[k] = Color{selected(EffectSelector::Colour) ? entry.r : std::uint8_t{0},
                            selected(EffectSelector::Colour) ? entry.g : std::uint8_t{0},
                            selected(EffectSelector::Colour) ? entry.b : std::uint8_t{0}, 255,
                            selected(EffectSelector::White) ? entry.w : std::uint8_t{0}};
    }
    const std::vector<Color> before = directional ? historyPicture(request, lampCells, stride) : std::vector<Color>{};

    if (control)
        control->setTotal(request.frameCount);
    GeneratedFrameSpool spool(document.frameCache, static_cast<std::uint64_t>(request.frameCount));
    for (std::int32_t frame = 1; frame <= request.frameCount; ++frame) {
        if (control && control->isCancelled())
            return GeneratedFrames::cancellation();
        ColorList colors(static_cast<std::size_t>(lamps));
        if (directional)
            paintDirectionalFrame(frame, lampCells, entering, stride, before, colors);
        else
            std::fill(colors.begin(), colors.end(),
                      combine(traceEffectCellColor(request, frame, 0, 0, EffectSelector::Colour),
                              traceEffectCellColor(request, frame, 0, 0, EffectSelector::White)));
        AnimationFrame made;
        made.id = 0;
        made.durationMs = request.frameDurationMs;
        made.payload = FramePayload::fromColors(std::move(colors));
        spool.append(std::move(made));
        if (control)
            control->setProgress(frame);
    }
    GeneratedFrames result;
    result.frames = spool.finish();
    return result;
}

FrameJob makeEffectFrameJob(ProjectDocument document, EffectRequest request)
{
    return [document = std::move(document), request = std::move(request)](GenerationControl& control) {
        return generateEffectFrames(document, request, &control);
    };
}

} // namespace orvane
