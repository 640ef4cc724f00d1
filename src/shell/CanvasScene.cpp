/*
 * Turns a project document into the flat arrays the canvas draws and searches: points, line
 * segments with their end indices, bounds of runs of segments, and a grid of point indices. A
 * rebuild enters the port routes first, then lays out the points, then joins line edges and port
 * wiring into one vertex list while the grid is built beside them. Later stages find lamps through
 * the index that earlier ones stored, so the order of the stages matters. The remaining functions
 * read these arrays to choose what lies in the window, to hit-test and select, and to give colours
 * and labels.
 */
#include "shell/CanvasScene.h"

#include "model/ParallelWork.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane {

namespace {

// Marks an absent index. Being the largest 32-bit value, it also loses every "keep the lowest"
// comparison, so a slot that starts with it takes the first real index offered.
constexpr std::uint32_t kMissing = UINT32_MAX;

// uint64 -> uint32 with open addressing: millions of route lamps and grid cells cost two flat
// arrays instead of a node allocation each.
class FlatIndexMap {
public:
    explicit FlatIndexMap(std::size_t expected) { allocate(capacityFor(expected)); }

    // The value stored for `key`; stores `value` first when the key is new.
    std::uint32_t findOrInsert(std::uint64_t key, std::uint32_t value)
    {
        // The all-ones key doubles as the mark of a free slot, so a real key of that value cannot
        // live in the table and has its value kept beside it.
        if (key == kEmpty) {
            if (emptyKeyValue_ == kMissing)
                emptyKeyValue_ = value;
            return emptyKeyValue_;
        }
        // Keeping the table at most half full guarantees a free slot, which is what ends the
        // probing loops. With 16 slots the ninth key gives (8 + 1) * 2 = 18 > 16 and doubles the
        // table first.
        if ((size_ + 1) * 2 > keys_.size())
            grow();
        for (std::size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key)
                return values_[slot];
            if (keys_[slot] == kEmpty) {
                keys_[slot] = key;
                values_[slot] = value;
                ++size_;
                return value;
            }
        }
    }

    std::uint32_t find(std::uint64_t key) const
    {
        if (key == kEmpty)
            return emptyKeyValue_;
        for (std::size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key)
                return values_[slot];
            if (keys_[slot] == kEmpty)
                return kMissing;
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    // Returns a power of two, at least twice the expected count, so that `hash & mask_` can stand
    // in for a modulo. For 100 expected keys it doubles from 16 up to 256, the first capacity not
    // below 200.
    static std::size_t capacityFor(std::size_t expected)
    {
        std::size_t capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        return capacity;
    }

    // Slots are picked from the low bits alone, and a multiplication carries only upwards. The
    // shifts fold the high half into the low one before and after it, so keys that differ only in
    // their high bits still spread out.
    static std::size_t hash(std::uint64_t key)
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdull;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }

    void allocate(std::size_t capacity)
    {
        keys_.assign(capacity, kEmpty);
        values_.assign(capacity, kMissing);
        mask_ = capacity - 1;
        size_ = 0;
    }

    // Every key has to be placed anew because its slot depends on the mask. The doubled table is
    // at most a quarter full before the pending insert, so the inserts made here cannot call grow
    // again.
    void grow()
    {
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<std::uint32_t> values = std::move(values_);
        allocate(keys.size() * 2);
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != kEmpty)
                findOrInsert(keys[i], values[i]);
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::uint32_t emptyKeyValue_ = kMissing;
};

} // namespace

// ---- spatial grid ----

void CanvasSpatialGrid::clear()
{
    keys_.clear();
    starts_.clear();
    indices_.clear();
}

// A counting sort by cell in three passes: number the cells and count their points, turn the
// counts into offsets in key order, then scatter the point indices. Only the occupied cells are
// sorted, not the points.
void CanvasSpatialGrid::build(const CanvasPointList& points)
{
    clear();
    if (points.empty())
        return;
    // Count the points of each cell, then scatter the indices in ascending order, so every cell
    // lists its points ascending without sorting millions of entries.
    FlatIndexMap cellOfKey(std::min<std::size_t>(points.size(), 1u << 16));
    std::vector<std::uint64_t> cellKeys;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> pointCell(points.size());
    std::uint64_t lastKey = 0;
    std::uint32_t lastCell = kMissing;
    // Neighbouring points in the list often fall in the same cell, so the last key is remembered
    // and the hash is asked only when the key changes.
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::uint64_t cellKey = key(cellOf(points[i].x), cellOf(points[i].y));
        if (lastCell == kMissing || cellKey != lastKey) {
            lastCell = cellOfKey.findOrInsert(cellKey, static_cast<std::uint32_t>(cellKeys.size()));
            // The number offered to the map is the next unused one. Getting that same number back
            // means the cell is new, and its key and count are appended to stay in step with the
            // numbering.
            if (lastCell == cellKeys.size()) {
                cellKeys.push_back(cellKey);
                counts.push_back(0);
            }
            lastKey = cellKey;
        }
        pointCell[i] = lastCell;
        ++counts[lastCell];
    }

    // Cells in row-major order, each with its first slot in indices_.
    std::vector<std::uint32_t> order(cellKeys.size());
    for (std::uint32_t c = 0; c < order.size(); ++c)
        order[c] = c;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return cellKeys[a] < cellKeys[b]; });
    std::vector<std::uint32_t> next(cellKeys.size());
    keys_.reserve(order.size());
    starts_.reserve(order.size() + 1);
    std::uint32_t offset = 0;
    // Counts become running offsets: cells holding 2, 3 and 1 points start at 0, 2 and 5. `next`
    // begins as a copy of each start and moves on as the cell is filled.
    for (const std::uint32_t cell : order) {
        keys_.push_back(cellKeys[cell]);
        starts_.push_back(offset);
        next[cell] = offset;
        offset += counts[cell];
    }
    // The closing offset makes starts_ one longer than keys_, so the end of each cell, the last
    // included, is the start of the one after it.
    starts_.push_back(offset);
    indices_.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        indices_[next[pointCell[i]]++] = static_cast<std::uint32_t>(i);
}

// Relies on the ascending keys_ that build leaves. When no cell has a key that large, the result
// is the number of cells.
std::size_t CanvasSpatialGrid::firstCellAtOrAfter(std::uint64_t k) const
{
    return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), k) - keys_.begin());
}

// ---- selection ----

void CanvasSelection::reset(std::size_t pointCount)
{
    mask_.assign(pointCount, 0);
    count_ = 0;
}

// Keeps the mask's size, unlike reset, and skips the pass over it when nothing is selected.
void CanvasSelection::clear()
{
    if (count_ == 0)
        return;
    std::fill(mask_.begin(), mask_.end(), std::uint8_t{0});
    count_ = 0;
}

// Indices beyond the mask and points already selected are ignored, so count_ stays equal to the
// number of set entries and can answer whether the selection is empty without a scan.
void CanvasSelection::insert(std::size_t index)
{
    if (index >= mask_.size() || mask_[index])
        return;
    mask_[index] = 1;
    ++count_;
}

void CanvasSelection::erase(std::size_t index)
{
    if (index >= mask_.size() || !mask_[index])
        return;
    mask_[index] = 0;
    --count_;
}

// ---- colours ----

namespace {

constexpr std::array<Color, 6> kWiringPalette{{
    {0x36, 0xA3, 0xED, 255, 0},
    {0xED, 0x99, 0x36, 255, 0},
    {0x6F, 0xC7, 0x77, 255, 0},
    {0xB9, 0x7E, 0xEB, 255, 0},
    {0xED, 0x6A, 0x8C, 255, 0},
    {0x5F, 0xCD, 0xDA, 255, 0},
}};

} // namespace

Color wiringColor(std::int64_t port)
{
    // The remainder of a negative number is negative in C++, so 6 is added before the second
    // modulo. Port -1 gives -1 + 6 = 5, and port 7 gives 1.
    const std::int64_t slot = ((port % 6) + 6) % 6;
    return kWiringPalette[static_cast<std::size_t>(slot)];
}

// Picks the colour in order of precedence: white for a selected point, then the frame's colour for
// the point's slot, then the point's own. A slot past the end of `frameColors` falls back to the
// own colour, so a short frame leaves the later lamps as designed.
Color displayColor(const CanvasPoint& point, bool selected, const ColorList* frameColors)
{
    if (selected)
        return Color{255, 255, 255, 255, 0};
    Color color = point.color;
    if (point.hasColorSlot && frameColors && point.colorSlot < frameColors->size())
        color = (*frameColors)[static_cast<std::size_t>(point.colorSlot)];
    // The screen has no white channel, so a lamp's white is folded into red, green and blue. This
    // comes after the frame's colour is chosen, so animated colours get it as well.
    if (color.w != 0) {
        color.r = withWhite(color.r, color.w);
        color.g = withWhite(color.g, color.w);
        color.b = withWhite(color.b, color.w);
    }
    return color;
}

LampVertex makeVertex(QPointF position, float red, float green, float blue, float alpha, float radius)
{
    return LampVertex{static_cast<float>(position.x()), static_cast<float>(position.y()), red, green, blue, alpha,
                      radius};
}

// Writes only the entries from `from` up to but not including `to`, so separate ranges can be
// filled side by side. `out` must already hold `to` entries.
void writeLampPositions(std::vector<LampPosition>& out, const CanvasPointList& points, std::size_t from,
                        std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        out[i] = LampPosition{static_cast<float>(points[i].x), static_cast<float>(points[i].y),
                              static_cast<float>(points[i].radius)};
}

void writeLampColors(std::vector<LampColor>& out, const CanvasPointList& points,
                     const CanvasSelection& selection, const ColorList* frameColors, std::size_t from, std::size_t to)
{
    // Asked once for the whole range: with nothing selected, the mask is not read for any lamp.
    const bool anySelected = !selection.empty();
    for (std::size_t i = from; i < to; ++i) {
        const Color color = displayColor(points[i], anySelected && selection.contains(i), frameColors);
        out[i] = LampColor{color.r, color.g, color.b, color.a};
    }
}

// ---- rebuild ----

namespace {

constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

// A lamp as a background point; line lamps add their slot, flags and label.
CanvasPoint canvasPointOf(const LightPoint& source)
{
    CanvasPoint point;
    point.id = source.lampId != 0 ? source.lampId : source.id;
    point.x = source.x;
    point.y = source.y;
    point.radius = source.radius;
    point.color = source.color;
    return point;
}

// Where a LampId is first routed: controller, port, position in the route, and the canvas
// point that shows it.
struct RouteEntry {
    std::int32_t controller = 0;
    std::int32_t port = 0;
    std::uint32_t ordinal = 0;
    std::uint32_t canvasIndex = kMissing; // point indices fit the grid's 32 bits as well
};

// Route entries by LampId: one entry for every place in every route, in route order, and for each
// LampId the first of them. LampIds are handed out densely, if not from zero, so they usually index
// a plain table from the smallest routed one, which keeps lookups in LampId order cache-friendly;
// scattered ids use an open-addressing hash, a cache miss a look-up.
// Routes are entered on several threads; a LampId met twice keeps the lowest place whatever the
// order the threads meet it in.
class RouteMap {
public:
    RouteMap() = default;

    RouteMap(const ProjectDocument& document, unsigned threads)
    {
        // `first` is the number of places in all routes before this one. It gives each route its
        // own stretch of entries_, so threads can fill the entries without locking.
        struct Port {
            const std::vector<std::uint64_t>* route = nullptr;
            std::int32_t controller = 0;
            std::int32_t port = 0;
            std::size_t first = 0;
        };
        std::vector<Port> ports;
        std::size_t places = 0;
        std::uint64_t smallest = ~std::uint64_t{0};
        std::uint64_t largest = 0;
        std::int32_t c = 0;
        for (const ControllerRecord& controller : *document.controllers) {
            std::int32_t p = 0;
            for (const auto& route : controller.portRoutes) {
                ports.push_back(Port{&route, c, p++, places});
                places += route.size();
                for (const std::uint64_t lampId : route) {
                    smallest = std::min(smallest, lampId);
                    largest = std::max(largest, lampId);
                }
            }
            ++c;
        }
        entries_.resize(places);
        if (places == 0)
            return;
        // The table is chosen while the span of ids stays below four times the places plus 65536.
        // With 1000 places the limit is 69536: ids 500000 to 500999 span 999 and take a table of
        // 1000 entries, while one stray id far away sends all of them to the hash.
        if (largest - smallest < 4 * static_cast<std::uint64_t>(places) + 65536) {
            tableBase_ = smallest;
            table_.assign(static_cast<std::size_t>(largest - smallest) + 1, kMissing);
        } else {
            // Sized once for twice the places and never grown, because several threads insert at
            // the same time and a move of the arrays would pull them away from under the others.
            // At most half the slots fill, so a probe always meets a free one.
            std::size_t capacity = 16;
            while (capacity < places * 2)
                capacity *= 2;
            keys_.assign(capacity, kEmpty);
            values_.assign(capacity, kMissing);
            mask_ = capacity - 1;
        }
        forEachIndexOnThreads(ports.size(), threads, [&](std::size_t r) {
            const Port& port = ports[r];
            std::uint32_t ordinal = 0;
            for (const std::uint64_t lampId : *port.route) {
                // Places number the routes end to end. After a first route of 3 lamps, the second
                // lamp of the next route has place 3 + 1 = 4. Comparing places therefore compares
                // controller, port and position in the route at once.
                const auto place = static_cast<std::uint32_t>(port.first + ordinal);
                entries_[place] = RouteEntry{port.controller, port.port, ordinal++, kMissing};
                keepLowest(slotFor(lampId), place);
            }
        });
    }

    // Returns the entry of the lamp's first place, or null for an id in no route. Its reads are
    // plain, so it may be called only once the constructor has finished. The entry is writable
    // because rebuild stores the lamp's canvas index in it.
    RouteEntry* find(std::uint64_t lampId)
    {
        std::uint32_t at = kMissing;
        if (!table_.empty()) {
            if (lampId >= tableBase_ && lampId - tableBase_ < table_.size())
                at = table_[static_cast<std::size_t>(lampId - tableBase_)];
        } else if (lampId == kEmpty) {
            at = emptyKeyPlace_;
        } else if (!keys_.empty()) {
            for (std::size_t slot = hash(lampId) & mask_;; slot = (slot + 1) & mask_) {
                if (keys_[slot] == lampId) {
                    at = values_[slot];
                    break;
                }
                if (keys_[slot] == kEmpty)
                    break;
            }
        }
        return at == kMissing ? nullptr : &entries_[at];
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    static std::size_t hash(std::uint64_t key)
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdull;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }

    // Lowers the slot to `place` unless it already holds a lower one. A failed exchange reloads
    // `seen`, so the loop ends when the exchange succeeds or another thread has put in a lower
    // place. Relaxed order is enough, since only the number itself is agreed on here.
    static void keepLowest(std::uint32_t& slot, std::uint32_t place)
    {
        std::atomic_ref<std::uint32_t> held(slot);
        for (std::uint32_t seen = held.load(std::memory_order_relaxed);
             place < seen && !held.compare_exchange_weak(seen, place, std::memory_order_relaxed);) {
        }
    }

    // The place slot of `lampId`, claimed for it when new.
    std::uint32_t& slotFor(std::uint64_t lampId)
    {
        if (!table_.empty())
            return table_[static_cast<std::size_t>(lampId - tableBase_)];
        if (lampId == kEmpty)
            return emptyKeyPlace_;
        for (std::size_t slot = hash(lampId) & mask_;; slot = (slot + 1) & mask_) {
            std::atomic_ref<std::uint64_t> key(keys_[slot]);
            std::uint64_t held = key.load(std::memory_order_acquire);
            // When another thread claims the slot first, the failed exchange leaves that thread's
            // key in `held`. The test below then recognises the same LampId, and a different one
            // moves on to the next slot. Without it one lamp could take two slots.
            if (held == kEmpty && key.compare_exchange_strong(held, lampId, std::memory_order_acq_rel))
                return values_[slot];
            if (held == lampId)
                return values_[slot];
        }
    }

    std::vector<RouteEntry> entries_;
    std::vector<std::uint32_t> table_; // by LampId - tableBase_
    std::uint64_t tableBase_ = 0;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;
    std::size_t mask_ = 0;
    std::uint32_t emptyKeyPlace_ = kMissing;
};

// Finds the first point of a line with a given point id. Lines whose ids ascend (the usual case)
// need no table; a hint at the expected position makes chain edges O(1).
class PointIndexLookup {
public:
    explicit PointIndexLookup(const LampList& points) : points_(points)
    {
        // The test is for strictly ascending ids: equal neighbours count as out of order, so a
        // line with duplicate ids goes through the sorted table, which returns the first of them.
        ascending_ = std::adjacent_find(points.begin(), points.end(), [](const LightPoint& a, const LightPoint& b) {
                         return a.id >= b.id;
                     }) == points.end();
        if (ascending_)
            return;
        sorted_.reserve(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            sorted_.emplace_back(points[i].id, i);
        std::sort(sorted_.begin(), sorted_.end());
    }

    std::size_t find(std::uint64_t id, std::size_t hint) const
    {
        if (ascending_) {
            // In a chain, edge e joins points e and e + 1, so the hint usually hits at once. A
            // wrong hint costs only the binary search that follows.
            if (hint < points_.size() && points_[hint].id == id)
                return hint;
            const auto it = std::lower_bound(points_.begin(), points_.end(), id,
                                             [](const LightPoint& p, std::uint64_t v) { return p.id < v; });
            return it != points_.end() && it->id == id ? static_cast<std::size_t>(it - points_.begin()) : kNoIndex;
        }
        // Pairs sort by id and then by index, so searching from index 0 lands on the lowest index
        // with this id.
        const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(id, std::size_t{0}));
        return it != sorted_.end() && it->first == id ? it->second : kNoIndex;
    }

private:
    const LampList& points_;
    bool ascending_ = true;
    std::vector<std::pair<std::uint64_t, std::size_t>> sorted_;
};

std::uint32_t clampedNumber(std::uint64_t value)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

} // namespace

void CanvasScene::clear()
{
    points_.clear();
    edgeVertices_.clear();
    edgePairs_.clear();
    runBounds_.clear();
    // An empty scene counts as opaque, because rebuild combines this flag with that of each group
    // of segments by "and".
    edgesOpaque_ = true;
    grid_.clear();
    largestRadius_ = 0.0;
    largestLabelledRadius_ = 0.0;
    ++revision_;
}

void CanvasScene::rebuild(const ProjectDocument& document, bool timelineView, unsigned mostThreads)
{
    clear();
    const bool design = !timelineView;
    constexpr std::size_t kPointsWorthThreads = 50'000;
    // Below 50,000 points the work stays on the calling thread. Above that, a `mostThreads` of 0
    // means no limit of the caller's own, and any other value can only lower the number.
    const unsigned threads = document.pointCount() < kPointsWorthThreads ? 1u
                             : mostThreads > 0                          ? std::min(mostThreads, projectWorkThreads())
                                                                        : projectWorkThreads();
    // The timeline view shows neither labels nor wiring, so it takes an empty map. The design view
    // needs the map complete before the points are laid out, since their labels come from it.
    RouteMap routes = design ? RouteMap(document, threads) : RouteMap();

    for (const LightPoint& source : *document.backgroundPoints)
        points_.push_back(canvasPointOf(source));

    // Where each shown line's points go, so that the lines can be laid out side by side.
    struct ShownLine {
        const LightGraph* graph = nullptr;
        std::size_t base = 0;
        std::uint64_t slot = 0;
        bool editable = false;
    };
    std::vector<ShownLine> lines;
    lines.reserve(document.graphs->size());
    std::size_t pointCount = points_.size();
    std::uint64_t slot = 0;
    for (const LightGraph& graph : *document.graphs) {
        const DesignLayer* layer = document.findDesignLayer(graph.layerId);
        // A hidden layer drops its lines from the design view only. Its points still use up slots,
        // because slots number the lamps of the whole document: after lines of 10 and 20 points
        // with the second hidden, a third line has slot 30 but follows the first directly in
        // points_.
        if (!(design && layer && !layer->visible)) {
            lines.push_back(ShownLine{&graph, pointCount, slot, layer && layer->isEditableLampLayer()});
            pointCount += graph.points.size();
        }
        slot += graph.points.size();
    }
    // All points exist before the threads start, so each line writes to its own stretch and the
    // array never moves while others hold references into it.
    points_.resize(pointCount);

    // Segments of one line or one port route, joined in drawing order afterwards.
    struct Segments {
        std::vector<LineVertex> vertices;
        std::vector<EdgePair> pairs;
        bool opaque = true;

        void add(const CanvasPointList& points, std::size_t a, std::size_t b, Color color)
        {
            // The white channel is not drawn on lines.
            const LampColor rgba{color.r, color.g, color.b, color.a};
            vertices.push_back(LineVertex{static_cast<float>(points[a].x), static_cast<float>(points[a].y), rgba});
            vertices.push_back(LineVertex{static_cast<float>(points[b].x), static_cast<float>(points[b].y), rgba});
            pairs.push_back(EdgePair{a, b});
            opaque = opaque && color.a == 255;
        }
    };
    std::vector<Segments> lineSegments(design ? lines.size() : 0);
    // Each line is filled by one thread; a lamp routed twice is shown by its first point, the
    // lowest index whichever thread meets it first.
    forEachIndexOnThreads(lines.size(), threads, [&](std::size_t l) {
        const ShownLine& shown = lines[l];
        const LightGraph& graph = *shown.graph;
        // Remembers which of this line's points are in a route, so the edges below can be left out
        // without looking the route up again.
        std::vector<std::uint8_t> routed(design ? graph.points.size() : 0, 0);
        std::size_t k = 0;
        std::uint64_t lampSlot = shown.slot;
        for (auto source = graph.points.begin(); source != graph.points.end(); ++source, ++k) {
            CanvasPoint& point = points_[shown.base + k];
            point = canvasPointOf(*source);
            point.colorSlot = lampSlot++;
            point.hasColorSlot = true;
            point.editable = shown.editable;
            if (!design)
                continue;
            point.labelNumber = clampedNumber(k + 1);
            if (RouteEntry* route = routes.find(point.id)) {
                routed[k] = 1;
                // Two lines may show the same lamp, and then two threads reach the same entry. The
                // exchange loop keeps the lower index, so the wiring ends at the same point on
                // every rebuild.
                std::atomic_ref<std::uint32_t> shownAt(route->canvasIndex);
                const auto index = static_cast<std::uint32_t>(shown.base + k);
                for (std::uint32_t seen = shownAt.load(std::memory_order_relaxed);
                     index < seen && !shownAt.compare_exchange_weak(seen, index, std::memory_order_relaxed);) {
                }
                // The first lamp of a route names its controller and port, and the later ones show
                // their one-based position. Controller 0, port 1 gives C1-P2 at ordinal 0 and the
                // number 5 at ordinal 4. labelController is stored one-based so that 0 can mean no
                // such label.
                if (route->ordinal == 0) {
                    point.labelController = route->controller + 1;
                    point.labelPort = route->port + 1;
                    point.labelNumber = 0;
                } else {
                    point.labelNumber = route->ordinal + 1;
                }
            }
        }
        if (!design || graph.edges.empty())
            return;
        // A routed lamp's wiring stands for its edges.
        Segments& segments = lineSegments[l];
        segments.vertices.reserve(2 * graph.edges.size());
        segments.pairs.reserve(graph.edges.size());
        const PointIndexLookup lookup(graph.points);
        std::size_t e = 0;
        for (auto edgeIt = graph.edges.begin(); edgeIt != graph.edges.end(); ++edgeIt, ++e) {
            const GraphEdge& edge = *edgeIt;
            const std::size_t a = lookup.find(edge.from, e);
            const std::size_t b = lookup.find(edge.to, e + 1);
            // An edge is left out when either end is missing from the line or routed. The points
            // read by the add below belong to this line and are already filled, so other lines may
            // still be in progress.
            if (a == kNoIndex || b == kNoIndex || routed[a] || routed[b])
                continue;
            segments.add(points_, shown.base + a, shown.base + b, edge.color);
        }
    });

    // The points are final: the grid is built from them on a thread of its own while the wiring
    // is laid and the segments are joined, which only read them.
    const auto measurePoints = [this] {
        for (const CanvasPoint& point : points_) {
            largestRadius_ = std::max(largestRadius_, point.radius);
            if (point.hasLabel())
                largestLabelledRadius_ = std::max(largestLabelledRadius_, point.radius);
        }
        grid_.build(points_);
    };
    // Declared before the thread so that it outlives it: if the work below throws, the jthread is
    // destroyed first and joins while this pointer still exists.
    std::exception_ptr gridFailure;
    std::optional<std::jthread> gridThread;
    if (threads > 1) {
        try {
            gridThread.emplace([&] {
                try {
                    measurePoints();
                } catch (...) {
                    gridFailure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread to spare: built in turn below.
        }
    }
    if (!gridThread)
        measurePoints();
    // The grid's thread counts towards the limit. It is started only when `threads` is at least 2,
    // so at least one is left for the rest.
    const unsigned besideGrid = gridThread ? threads - 1 : threads;

    std::vector<Segments> wiring;
    if (design) {
        std::vector<std::pair<const std::vector<std::uint64_t>*, std::int64_t>> ports;
        for (const ControllerRecord& controller : *document.controllers) {
            std::int64_t port = 0;
            for (const auto& route : controller.portRoutes)
                ports.emplace_back(&route, port++);
        }
        wiring.resize(ports.size());
        forEachIndexOnThreads(ports.size(), besideGrid, [&](std::size_t r) {
            const std::vector<std::uint64_t>& route = *ports[r].first;
            // Ports are numbered from 0 within each controller, so the same port number has the
            // same colour on every controller.
            const Color color = wiringColor(ports[r].second);
            for (std::size_t i = 1; i < route.size(); ++i) {
                const RouteEntry* from = routes.find(route[i - 1]);
                const RouteEntry* to = routes.find(route[i]);
                // A routed lamp without a canvas index is not shown, for example because its layer
                // is hidden. Both segments that touch it are left out and the gap is not bridged:
                // a route 1, 2, 3 with lamp 2 hidden draws nothing.
                if (!from || !to || from->canvasIndex == kMissing || to->canvasIndex == kMissing)
                    continue;
                wiring[r].add(points_, from->canvasIndex, to->canvasIndex, color);
            }
        });
    }

    // The groups of segments are joined side by side, each copied to its place.
    std::vector<Segments*> groups;
    std::vector<std::size_t> firsts;
    std::size_t segmentCount = 0;
    // Line edges come first and wiring after them, so the wiring is drawn on top. The running sum
    // gives each group its first segment, and its vertices start at twice that number.
    for (std::vector<Segments>* group : {&lineSegments, &wiring}) {
        for (Segments& segments : *group) {
            groups.push_back(&segments);
            firsts.push_back(segmentCount);
            segmentCount += segments.pairs.size();
            edgesOpaque_ = edgesOpaque_ && segments.opaque;
        }
    }
    edgeVertices_.resize(2 * segmentCount);
    edgePairs_.resize(segmentCount);
    forEachIndexOnThreads(groups.size(), besideGrid, [&](std::size_t g) {
        Segments& segments = *groups[g];
        std::copy(segments.vertices.begin(), segments.vertices.end(), edgeVertices_.data() + 2 * firsts[g]);
        std::copy(segments.pairs.begin(), segments.pairs.end(), edgePairs_.data() + firsts[g]);
        // Frees the group's own arrays as soon as they are copied, so the segments are not all
        // held twice until the end of the rebuild.
        segments = Segments();
    });
    updateRunBounds();
    // Until this join, grid_ and the largest radii may still be changing. The work since the
    // thread started touches only the segments and reads the points.
    if (gridThread) {
        gridThread->join();
        if (gridFailure)
            std::rethrow_exception(gridFailure);
    }
}

void CanvasScene::replaceWith(CanvasScene&& built)
{
    // Taken before the swap, which brings in the other scene's own count. A scene at revision 7
    // that takes over one at 3 ends at 8, so anyone comparing revisions sees a change and never an
    // older number.
    const std::uint64_t next = revision_ + 1;
    std::swap(*this, built);
    revision_ = next;
}

void CanvasScene::updateRunBounds()
{
    const std::size_t segments = edgeVertices_.size() / 2;
    // Rounds up, so a last run that is not full gets bounds too. Every run has at least one
    // segment, which is why its first vertex can start the bounds.
    runBounds_.resize((segments + kSegmentsPerRun - 1) / kSegmentsPerRun);
    for (std::size_t run = 0; run < runBounds_.size(); ++run) {
        const std::size_t from = 2 * run * kSegmentsPerRun;
        const std::size_t to = std::min(edgeVertices_.size(), from + 2 * kSegmentsPerRun);
        LampBounds bounds{edgeVertices_[from].x, edgeVertices_[from].y, edgeVertices_[from].x, edgeVertices_[from].y};
        for (std::size_t v = from + 1; v < to; ++v) {
            bounds.minX = std::min(bounds.minX, double{edgeVertices_[v].x});
            bounds.minY = std::min(bounds.minY, double{edgeVertices_[v].y});
            bounds.maxX = std::max(bounds.maxX, double{edgeVertices_[v].x});
            bounds.maxY = std::max(bounds.maxY, double{edgeVertices_[v].y});
        }
        runBounds_[run] = bounds;
    }
}

bool surelyOutsideWindow(const LampBounds& bounds, double margin, double zoom, QPointF pan, QSizeF viewSize)
{
    // A line's fragments lie within a pixel of its ends: the slack covers that many times over.
    constexpr double kSlackPixels = 8.0;
    constexpr double kRounding = 1e-5;
    const auto outside = [&](double low, double high, double shift, double extent) {
        const double first = low * zoom + shift;
        const double last = high * zoom + shift;
        // The rounding share grows with the coordinates, since far from the origin
        // single-precision positions are off by more. At zoom 2, no pan and no margin in a window
        // 100 wide, a point at x = 60 lands at 120, beyond 100 + 8.0024, and is outside. One at 54
        // lands at 108 and is kept.
        const double slack =
            margin + kSlackPixels + kRounding * (std::abs(low * zoom) + std::abs(high * zoom) + std::abs(shift));
        return last < -slack || first > extent + slack;
    };
    return outside(bounds.minX, bounds.maxX, pan.x(), viewSize.width())
           || outside(bounds.minY, bounds.maxY, pan.y(), viewSize.height());
}

// The ranges number the lamps after thinning, not the entries of `positions`. With 10 positions
// and `every` 4, the count is (10 + 3) / 4 = 3 and the numbers 0, 1 and 2 stand for lamps 0, 4 and
// 8. An `every` below 1 is taken as 1.
void visibleLampRanges(const std::vector<LampPosition>& positions, std::int64_t every, double zoom, QPointF pan,
                       QSizeF viewSize, double margin, std::vector<VertexRange>& out)
{
    out.clear();
    every = std::max<std::int64_t>(every, 1);
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>((static_cast<std::int64_t>(positions.size()) + every - 1) / every, INT32_MAX));
    // Pieces side by side, each with its own ranges, joined in order afterwards.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    std::vector<std::vector<VertexRange>> pieces((count + kPiece - 1) / kPiece);
    // Threads are used from four pieces on, that is above 196,608 lamps after thinning. Each piece
    // writes only its own list, so no locking is needed.
    forEachIndexOnThreads(pieces.size(), pieces.size() >= 4 ? projectWorkThreads() : 1u, [&](std::size_t piece) {
        std::vector<VertexRange>& ranges = pieces[piece];
        for (std::size_t n = piece * kPiece; n < std::min(count, (piece + 1) * kPiece); ++n) {
            const LampPosition& lamp = positions[n * static_cast<std::size_t>(every)];
            if (surelyOutsideWindow(LampBounds{lamp.x, lamp.y, lamp.x, lamp.y}, margin, zoom, pan, viewSize))
                continue;
            const auto at = static_cast<std::int32_t>(n);
            if (!ranges.empty() && ranges.back().first + ranges.back().count == at)
                ++ranges.back().count;
            else
                ranges.push_back(VertexRange{at, 1});
        }
    });
    for (const std::vector<VertexRange>& ranges : pieces) {
        for (const VertexRange& range : ranges) {
            // A visible stretch that crosses a piece border was split there. Joining the two
            // halves gives the same ranges as a single pass and spares a draw.
            if (!out.empty() && out.back().first + out.back().count == range.first)
                out.back().count += range.count;
            else
                out.push_back(range);
        }
    }
}

// Tests whole runs, not single segments, so a kept run may hold segments outside the window but no
// visible one is lost. Runs that follow each other merge into one range, and the last may be
// shorter than the rest.
void CanvasScene::visibleSegmentRanges(double zoom, QPointF pan, QSizeF viewSize, std::vector<VertexRange>& out) const
{
    out.clear();
    const auto vertexCount = static_cast<std::int32_t>(std::min<std::size_t>(edgeVertices_.size(), INT32_MAX));
    const auto runVertices = static_cast<std::int32_t>(2 * kSegmentsPerRun);
    for (std::size_t run = 0; run < runBounds_.size(); ++run) {
        if (surelyOutsideWindow(runBounds_[run], 0.0, zoom, pan, viewSize))
            continue;
        const auto first = static_cast<std::int32_t>(run) * runVertices;
        const std::int32_t count = std::min(runVertices, vertexCount - first);
        if (!out.empty() && out.back().first + out.back().count == first)
            out.back().count += count;
        else
            out.push_back(VertexRange{first, count});
    }
}

std::optional<std::size_t> CanvasScene::hitTest(QPointF world, double radius, bool timelineView) const
{
    if (points_.empty())
        return std::nullopt;
    // Distances are compared squared, which spares a root for each point. A point exactly at
    // `radius` still counts, and of two equally near points the one visited later wins.
    double best = radius * radius;
    std::optional<std::size_t> result;
    grid_.visitCells(CanvasSpatialGrid::cellOf(world.x() - radius), CanvasSpatialGrid::cellOf(world.y() - radius),
                     CanvasSpatialGrid::cellOf(world.x() + radius), CanvasSpatialGrid::cellOf(world.y() + radius),
                     [&](std::size_t index) {
                         const CanvasPoint& point = points_[index];
                         // Background points have no colour slot and cannot be hit in either view.
                         // The design view also passes over lamps whose layer is not editable.
                         if (!point.hasColorSlot || (!timelineView && !point.editable))
                             return;
                         const double dx = point.x - world.x();
                         const double dy = point.y - world.y();
                         const double distance = dx * dx + dy * dy;
                         if (distance <= best) {
                             best = distance;
                             result = index;
                         }
                     });
    return result;
}

// Adds to the selection without clearing it first. The selection must have been reset to this
// scene's number of points, since inserts beyond its size are ignored. Points on the rectangle's
// border count as inside.
void CanvasScene::selectPointsInRect(const QRectF& world, bool timelineView, CanvasSelection& selection) const
{
    // A rectangle dragged up or to the left has a negative size, and no point would pass the
    // comparisons below without this.
    const QRectF rect = world.normalized();
    for (std::size_t i = 0; i < points_.size(); ++i) {
        const CanvasPoint& point = points_[i];
        if (!point.hasColorSlot || (!timelineView && !point.editable))
            continue;
        if (point.x >= rect.left() && point.x <= rect.right() && point.y >= rect.top() && point.y <= rect.bottom())
            selection.insert(i);
    }
}

// `index` must be a valid point. The controller and port label takes precedence over the number,
// and a point with neither gives an empty string.
QString CanvasScene::label(std::size_t index) const
{
    const CanvasPoint& point = points_[index];
    if (point.labelController > 0)
        return QStringLiteral("C%1-P%2").arg(point.labelController).arg(point.labelPort);
    if (point.labelNumber > 0)
        return QString::number(point.labelNumber);
    return {};
}

// Moves the segments after points have moved, without a rebuild. The pairs hold indices into
// points_, so they remain right as long as the points keep their order. Colours, the grid and the
// revision are left as they are.
void CanvasScene::refreshEdgePositions()
{
    for (std::size_t s = 0; s < edgePairs_.size(); ++s) {
        const CanvasPoint& a = points_[edgePairs_[s].first];
        const CanvasPoint& b = points_[edgePairs_[s].second];
        edgeVertices_[2 * s].x = static_cast<float>(a.x);
        edgeVertices_[2 * s].y = static_cast<float>(a.y);
        edgeVertices_[2 * s + 1].x = static_cast<float>(b.x);
        edgeVertices_[2 * s + 1].y = static_cast<float>(b.y);
    }
    // The bounds must follow the new positions, or visibleSegmentRanges would leave out runs that
    // have moved into the window.
    updateRunBounds();
}

} // namespace orvane
