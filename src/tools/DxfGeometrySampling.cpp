#include "tools/DxfGeometrySampling.h"

#include "tools/DxfImportError.h"
#include "tools/DxfNumbers.h"

#include "model/LeafArena.h"
#include "model/PageWarmer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace orvane {
namespace {

constexpr Color kSampledLampColor{70, 205, 255, 255, 0};
constexpr Color kSampledEdgeColor{82, 116, 142, 255, 0};
constexpr double kTwoPi = 6.283185307179586;
constexpr std::string_view kPointLimitMessage = "DXF import exceeds the configured point-count safety limit.";

const DxfPair* lastPair(std::span<const DxfPair> pairs, std::int32_t code)
{
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        if (it->code == code)
            return &*it;
    return nullptr;
}

// The value of the last pair of the code; an invalid last value counts as missing.
std::optional<double> groupNumber(std::span<const DxfPair> pairs, std::int32_t code)
{
    const DxfPair* pair = lastPair(pairs, code);
    return pair ? parseDxfReal(pair->value) : std::nullopt;
}

std::string_view entityName(std::span<const DxfPair> pairs, std::string_view type)
{
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        if (it->code == 8 && !it->value.empty())
            return it->value;
    return type;
}

// Steps of a straight piece: ceil(L / spacing).
double segmentSteps(DxfPoint a, DxfPoint b, double spacing)
{
    return std::ceil(std::hypot(b.x - a.x, b.y - a.y) / spacing);
}

// The steps for budgeting, kept within 1..2,000,001.
std::uint64_t budgetSteps(double steps)
{
    if (!std::isfinite(steps) || steps > static_cast<double>(kDxfMaxPointBudget))
        return kDxfMaxPointBudget + 1;
    if (steps < 1.0)
        return 1;
    return static_cast<std::uint64_t>(steps);
}

bool pointsFit(const DxfImportResult& result, const DxfImportOptions& options, std::uint64_t lamps)
{
    return lamps <= options.maxPoints && result.pointCount + lamps <= options.maxPoints;
}

// Admits an entity of `lamps` lamps named `name`, or sets the error.
bool admitEntity(DxfImportResult& result, const DxfImportOptions& options, std::uint64_t lamps,
                 std::string_view name, std::uint64_t* labelBytes)
{
    if (!pointsFit(result, options, lamps)) {
        result.error = kPointLimitMessage;
        return false;
    }
    const std::uint64_t used = labelBytes ? *labelBytes : 0;
    const std::uint64_t bytes = lamps * name.size();
    if (bytes > kDxfMaxLabelBytes - used) {
        result.error = kDxfOutOfMemoryMessage;
        return false;
    }
    if (labelBytes)
        *labelBytes = used + bytes;
    return true;
}

void skipEntity(DxfImportResult& result, std::string note)
{
    result.notes.push_back(std::move(note));
    ++result.skippedCount;
}

// Room for exactly the line's lamps: a short line's leaf becomes its list as it is.
SampledLine startLine(std::string_view name, std::uint64_t lamps, bool closed, DxfLineStore* store)
{
    SampledLine line;
    line.name = name;
    line.points = store ? store->lamps(static_cast<std::size_t>(lamps)) : DxfLineStore().lamps(static_cast<std::size_t>(lamps));
    line.closed = closed;
    return line;
}

// Each lamp joined to the next, and the last to the first when closed.
std::vector<GraphEdge> chainEdges(std::size_t lamps, bool closed)
{
    std::vector<GraphEdge> edges;
    if (lamps == 0)
        return edges;
    edges.reserve(closed ? lamps : lamps - 1);
    for (std::uint64_t id = 2; id <= lamps; ++id)
        edges.push_back(GraphEdge{id - 1, id, kSampledEdgeColor});
    if (closed)
        edges.push_back(GraphEdge{lamps, 1, kSampledEdgeColor});
    return edges;
}

void addLamp(SampledLine& line, double x, double y, const DxfImportOptions& options)
{
    LightPoint& point = line.points->emplace_back();
    point.id = line.points->size();
    point.x = x;
    point.y = y;
    point.radius = options.pointRadius;
    point.color = kSampledLampColor;
    point.label = line.name;
}

// appendSampledSegment with the piece's steps already known.
void placeSegment(SampledLine& line, DxfPoint a, DxfPoint b, double steps, const DxfImportOptions& options,
                  bool includeStart, bool includeEnd)
{
    // Callers budget every piece first; this only keeps a direct caller from asking for billions.
    if (!(steps <= static_cast<double>(kDxfMaxPointBudget)))
        throw std::invalid_argument(std::string(kPointLimitMessage));
    const auto n = static_cast<std::uint64_t>(std::max(steps, 0.0));
    const double d = static_cast<double>(std::max<std::uint64_t>(n, 1));
    const std::uint64_t first = includeStart ? 0 : 1;
    const std::uint64_t last = includeEnd ? std::max<std::uint64_t>(n, 1) : (n > 0 ? n - 1 : 0);
    for (std::uint64_t i = first; i <= last; ++i) {
        const double t = static_cast<double>(i) / d;
        addLamp(line, a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), options);
    }
}

// A long line's lamps as its list, in one assignment: pushing lamp by lamp would size the chunked
// lists for long lines.
LampList longLampList(LampList::Leaf&& points)
{
    LampList list;
    list.assign(std::move(points));
    return list;
}

// Makes a fresh line of the lamps given: a short line's leaf (`leaf`) as it is, or `list`.
void fillLine(LightGraph& line, std::int32_t id, std::string_view name, std::shared_ptr<LampList::Leaf>&& leaf,
              LampList&& list, bool closed, DxfLineStore* store)
{
    line.id = id;
    line.name = name;
    line.layerId = "lamps-default";
    if (leaf)
        line.points.assignLeaf(std::move(leaf));
    else
        line.points = std::move(list);
    const std::size_t lamps = line.points.size();
    line.edges = store ? store->chain(lamps, closed) : EdgeList(chainEdges(lamps, closed));
}

void finishLine(DxfImportResult& result, std::int32_t id, SampledLine&& sampled, DxfLineStore* store)
{
    const std::size_t lamps = sampled.points->size();
    result.pointCount += lamps;
    ++result.importedCount;
    const bool isShort = lamps <= LampList::kLeafSize;
    if (DxfHeldLines* held = store ? store->held() : nullptr) {
        DxfHeldLines::Line& line = held->lines.emplace_back();
        line.closed = sampled.closed;
        if (isShort) {
            line.points = std::move(sampled.points);
        } else {
            line.longLine = static_cast<std::uint32_t>(held->longLines.size());
            held->longLines.push_back(longLampList(std::move(*sampled.points)));
        }
        return;
    }
    LightGraph& line = result.lines.emplace_back();
    if (isShort)
        fillLine(line, id, sampled.name, std::move(sampled.points), {}, sampled.closed, store);
    else
        fillLine(line, id, sampled.name, {}, longLampList(std::move(*sampled.points)), sampled.closed, store);
}

} // namespace

void adviseLargeBuffer(void* data, std::size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHugePage || page == 0 || page == static_cast<std::uintptr_t>(-1))
        return;
    // Whole pages inside the buffer only: the advice must not reach memory the buffer does not own.
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

EdgeList DxfLineStore::chain(std::size_t lamps, bool closed)
{
    // Only lines of one leaf are shared; a longer line's edges are its own, as they always were.
    if (lamps > EdgeList::kLeafSize)
        return EdgeList(chainEdges(lamps, closed));
    std::vector<EdgeList>& made = closed ? closed_ : open_;
    if (made.size() <= lamps)
        made.resize(lamps + 1);
    EdgeList& shared = made[lamps];
    if (shared.empty() && lamps > 0)
        shared = chainEdges(lamps, closed);
    return shared;
}

std::shared_ptr<LampList::Leaf> DxfLineStore::lamps(std::size_t lamps)
{
    if (arena_ && lamps <= LampList::kLeafSize)
        return arena_->makeLeaf<LightPoint>(lamps);
    auto leaf = std::make_shared<LampList::Leaf>();
    leaf->reserve(lamps);
    return leaf;
}

void appendSampledSegment(SampledLine& line, DxfPoint a, DxfPoint b, const DxfImportOptions& options,
                          bool includeStart, bool includeEnd)
{
    placeSegment(line, a, b, segmentSteps(a, b, options.spacing), options, includeStart, includeEnd);
}

void sampleDxfLine(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                   std::int32_t id, std::uint64_t* labelBytes, DxfLineStore* store)
{
    const auto x1 = groupNumber(pairs, 10);
    const auto y1 = groupNumber(pairs, 20);
    const auto x2 = groupNumber(pairs, 11);
    const auto y2 = groupNumber(pairs, 21);
    if (!x1 || !y1 || !x2 || !y2)
        return skipEntity(result, "Skipped LINE with incomplete coordinates.");
    const double sign = options.flipY ? -1.0 : 1.0;
    const DxfPoint a{*x1, sign * *y1};
    const DxfPoint b{*x2, sign * *y2};
    const double steps = segmentSteps(a, b, options.spacing);
    const std::uint64_t lamps = budgetSteps(steps) + 1;
    const std::string_view name = entityName(pairs, "LINE");
    if (!admitEntity(result, options, lamps, name, labelBytes))
        return;
    SampledLine line = startLine(name, lamps, false, store);
    placeSegment(line, a, b, steps, options, true, true);
    finishLine(result, id, std::move(line), store);
}

void sampleDxfCircle(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                     std::int32_t id, std::uint64_t* labelBytes, DxfLineStore* store)
{
    const auto cx = groupNumber(pairs, 10);
    const auto cy = groupNumber(pairs, 20);
    const auto r = groupNumber(pairs, 40);
    if (!cx || !cy || !r || !(*r > 0.0))
        return skipEntity(result, "Skipped CIRCLE with invalid center or radius.");
    const double k = std::max(std::ceil(kTwoPi * *r / options.spacing), 8.0);
    if (!std::isfinite(k) || k > static_cast<double>(options.maxPoints)) {
        result.error = kPointLimitMessage;
        return;
    }
    const auto lamps = static_cast<std::uint64_t>(k);
    const std::string_view name = entityName(pairs, "CIRCLE");
    if (!admitEntity(result, options, lamps, name, labelBytes))
        return;
    SampledLine line = startLine(name, lamps, true, store);
    for (std::uint64_t j = 0; j < lamps; ++j) {
        const double theta = static_cast<double>(j) * kTwoPi / k;
        const double y = *cy + *r * std::sin(theta);
        addLamp(line, *cx + *r * std::cos(theta), options.flipY ? -y : y, options);
    }
    finishLine(result, id, std::move(line), store);
}

void sampleDxfPolyline(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                       std::int32_t id, std::uint64_t* labelBytes, DxfLineStore* store)
{
    std::vector<DxfPoint> vertices;
    bool pending = false; // an x waits for its y
    double pendingX = 0.0;
    for (const DxfPair& pair : pairs) {
        if (pair.code == 10) {
            const auto x = parseDxfReal(pair.value);
            pending = x.has_value();
            pendingX = x.value_or(0.0);
        } else if (pair.code == 20 && pending) {
            if (const auto y = parseDxfReal(pair.value))
                vertices.push_back(DxfPoint{pendingX, options.flipY ? -*y : *y});
            pending = false;
        }
    }
    if (vertices.size() < 2)
        return skipEntity(result, "Skipped LWPOLYLINE with fewer than two vertices.");
    const DxfPair* flagsPair = lastPair(pairs, 70);
    const long long flags = flagsPair ? parseDxfInteger(flagsPair->value).value_or(0) : 0;
    const bool closed = (flags & 1) != 0;

    // Each piece's steps, the closing one last.
    std::vector<double> steps;
    steps.reserve(vertices.size());
    std::uint64_t lamps = 1;
    for (std::size_t i = 1; i < vertices.size(); ++i) {
        steps.push_back(segmentSteps(vertices[i - 1], vertices[i], options.spacing));
        lamps += budgetSteps(steps.back());
        if (!pointsFit(result, options, lamps)) {
            result.error = kPointLimitMessage;
            return;
        }
    }
    if (closed) {
        steps.push_back(segmentSteps(vertices.back(), vertices.front(), options.spacing));
        lamps += budgetSteps(steps.back()) - 1;
    }
    const std::string_view name = entityName(pairs, "LWPOLYLINE");
    if (!admitEntity(result, options, lamps, name, labelBytes))
        return;

    SampledLine line = startLine(name, lamps, closed, store);
    placeSegment(line, vertices[0], vertices[1], steps[0], options, true, true);
    for (std::size_t i = 2; i < vertices.size(); ++i)
        placeSegment(line, vertices[i - 1], vertices[i], steps[i - 1], options, false, true);
    if (closed)
        placeSegment(line, vertices.back(), vertices.front(), steps.back(), options, false, false);
    finishLine(result, id, std::move(line), store);
}

void sampleDxfPoint(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                    std::int32_t id, std::uint64_t* labelBytes, DxfLineStore* store)
{
    const auto x = groupNumber(pairs, 10);
    const auto y = groupNumber(pairs, 20);
    if (!x || !y)
        return skipEntity(result, "Skipped POINT with incomplete coordinates.");
    const std::string_view name = entityName(pairs, "POINT");
    if (!admitEntity(result, options, 1, name, labelBytes))
        return;
    SampledLine line = startLine(name, 1, false, store);
    addLamp(line, *x, options.flipY ? -*y : *y, options);
    finishLine(result, id, std::move(line), store);
}

namespace {

using Sampler = void (*)(std::span<const DxfPair>, const DxfImportOptions&, DxfImportResult&, std::int32_t,
                         std::uint64_t*, DxfLineStore*);

Sampler samplerFor(std::string_view type)
{
    if (type == "LINE")
        return &sampleDxfLine;
    if (type == "CIRCLE")
        return &sampleDxfCircle;
    if (type == "LWPOLYLINE")
        return &sampleDxfPolyline;
    if (type == "POINT")
        return &sampleDxfPoint;
    return nullptr;
}

// The pairs of a drawing with one pair of look-ahead.
class PairStream {
public:
    explicit PairStream(DxfPairFeed& feed) : feed_(feed) {}

    bool next(DxfPair& pair)
    {
        if (!hasAhead_)
            return feed_.next(pair);
        pair = ahead_;
        hasAhead_ = false;
        return true;
    }
    const DxfPair* peek()
    {
        if (!hasAhead_)
            hasAhead_ = feed_.next(ahead_);
        return hasAhead_ ? &ahead_ : nullptr;
    }
    void dropPeeked() { hasAhead_ = false; }

private:
    DxfPairFeed& feed_;
    DxfPair ahead_;
    bool hasAhead_ = false;
};

// The drawing's sections as a walk meets their code-0 pairs, and whether the drawing ended: ENTITIES
// was seen, and an EOF outside any section came after the last section opened. A drawing cut off
// anywhere, even inside a number, has no such EOF.
class SectionWalk {
public:
    enum class Step { Entity, End, Passed };

    // A SECTION pair followed by `next` (null at the end): whether `next` named the section, which
    // then opens and uses `next` up. Otherwise the SECTION goes to take() like any other type.
    bool open(const DxfPair* next)
    {
        if (!next || next->code != 2)
            return false;
        inSection_ = !next->value.empty();
        inEntities_ = next->value == "ENTITIES";
        sawEntities_ = sawEntities_ || inEntities_;
        ended_ = false;
        return true;
    }
    // Any other code-0 pair: an entity, the end of the walk (EOF in ENTITIES), or nothing to read.
    Step take(std::string_view type)
    {
        if (type == "ENDSEC") {
            inSection_ = inEntities_ = false;
            return Step::Passed;
        }
        if (inEntities_)
            return type == "EOF" ? Step::End : Step::Entity;
        if (type == "EOF" && !inSection_)
            ended_ = true;
        return Step::Passed;
    }
    bool complete() const { return sawEntities_ && ended_; }
    // Whether an entity met now would be sampled.
    bool inEntities() const { return inEntities_; }
    // A walk of the whole drawing reads to its end.
    static bool beyond(const DxfPair&) { return false; }

private:
    bool inSection_ = false;
    bool inEntities_ = false;
    bool sawEntities_ = false;
    bool ended_ = false;
};

// What sampling gathers entity by entity besides the result: the unsupported types met and the
// lamp label bytes so far.
struct EntityTally {
    DxfImportResult& result;
    const DxfImportOptions& options;
    DxfLineStore& store;
    std::map<std::string, std::uint64_t, std::less<>> unsupported{};
    std::uint64_t labelBytes = 0;
};

// Walks the pairs entity by entity, sampling each as soon as its pairs are read, so only one
// entity's pairs are held at a time. `sections` tells what each code-0 pair is (as SectionWalk
// does) and where the walk stops (beyond). Stops at the end of the pairs, at a malformed pair (the
// feed then holds the error), at an EOF in ENTITIES, or when sampling sets result.error (then
// false). `beforeSample` runs before each line is sampled.
template <typename Sections, typename BeforeSample>
bool walkEntities(DxfPairFeed& feed, Sections& sections, EntityTally& tally, BeforeSample beforeSample)
{
    DxfImportResult& result = tally.result;
    PairStream pairs(feed);
    std::vector<DxfPair> entity;
    DxfPair pair;
    // The values read stay readable while later pairs are read; when the feed moves them, the
    // views follow.
    const auto follow = [&] {
        if (!feed.moved())
            return;
        pair.value = feed.rebased(pair.value);
        for (DxfPair& held : entity)
            held.value = feed.rebased(held.value);
        feed.settle();
    };
    while (pairs.next(pair)) {
        if (sections.beyond(pair))
            break;
        entity.clear();
        feed.keepFrom(pair.value.data());
        if (pair.code != 0)
            continue;
        if (pair.value == "SECTION") {
            const DxfPair* name = pairs.peek();
            follow();
            if (sections.open(name)) {
                pairs.dropPeeked();
                continue;
            }
        }
        const SectionWalk::Step step = sections.take(pair.value);
        if (step == SectionWalk::Step::End)
            break;
        if (step != SectionWalk::Step::Entity)
            continue;
        // Only a sampled entity's pairs are kept; an unsupported one is read past.
        const Sampler sampler = samplerFor(pair.value);
        for (const DxfPair* next = pairs.peek(); next && next->code != 0; next = pairs.peek()) {
            follow();
            if (sampler)
                entity.push_back(*next);
            pairs.dropPeeked();
        }
        follow();
        if (feed.failed())
            return true;
        ++result.entityCount;
        if (sampler) {
            beforeSample();
            sampler(entity, tally.options, result, static_cast<std::int32_t>(result.lines.size()), &tally.labelBytes,
                    &tally.store);
            if (!result.error.empty())
                return false;
        } else {
            const std::string_view type = pair.value.empty() ? std::string_view("UNKNOWN") : pair.value;
            if (const auto counted = tally.unsupported.find(type); counted != tally.unsupported.end())
                ++counted->second;
            else
                tally.unsupported.emplace(type, 1);
            ++result.skippedCount;
        }
    }
    return true;
}

// The end of a whole walk: a drawing that did not end is refused; the unsupported types are noted.
void finishWalk(const SectionWalk& sections, EntityTally& tally)
{
    DxfImportResult& result = tally.result;
    if (!sections.complete()) {
        result.lines = {};
        result.error = kDxfIncompleteMessage;
        return;
    }
    for (const auto& [type, skipped] : tally.unsupported)
        result.notes.push_back("Skipped unsupported DXF entity " + type + " (" + std::to_string(skipped) + ").");
    if (result.importedCount == 0)
        result.error = "DXF contains no supported LINE, CIRCLE, LWPOLYLINE or POINT entities.";
}

// The walk of a whole drawing on one thread.
void sampleEntities(DxfPairFeed& feed, const DxfImportOptions& options, DxfImportResult& result)
{
    // Fresh memory is faulted in ahead of the lines and their lamps on a thread of its own. The
    // warmer stops before the line list could move or go.
    PageWarmer warmer;
    LeafArena arena(&warmer);
    DxfLineStore store(&arena);
    WarmedFill lineList(&warmer, result.lines.data(), result.lines.capacity() * sizeof(LightGraph));
    SectionWalk sections;
    EntityTally tally{result, options, store};
    const bool sampled = walkEntities(feed, sections, tally, [&] {
        if (result.lines.size() == result.lines.capacity())
            warmer.stop();
        else
            lineList.filled((result.lines.size() + 1) * sizeof(LightGraph));
    });
    warmer.stop();
    if (!sampled) {
        result.lines = {};
        return;
    }
    if (!feed.failed())
        finishWalk(sections, tally);
}

DxfImportResult failure(std::string message)
{
    DxfImportResult result;
    result.error = std::move(message);
    return result;
}

// The fewest bytes a sampled entity takes: "0", "POINT" and its two coordinates on lines of their own.
constexpr std::uint64_t kSmallestSampledEntityBytes = 18;

// Room for as many lines as a text of `bytes` can hold, so the list is never moved while it grows
// (which would hold it twice). Pages that no line reaches are never touched; without the room, the
// list grows as usual.
void reserveLines(DxfImportResult& result, std::uint64_t bytes, const DxfImportOptions& options)
{
    const std::uint64_t most = std::min<std::uint64_t>(options.maxPoints, bytes / kSmallestSampledEntityBytes);
    try {
        result.lines.reserve(static_cast<std::size_t>(most));
        adviseLargeBuffer(result.lines.data(), result.lines.capacity() * sizeof(LightGraph));
    } catch (const std::bad_alloc&) {
    }
}

} // namespace

DxfImportResult importGeometryDxf(DxfPairFeed& feed, std::uint64_t bytes, const DxfImportOptions& options)
{
    DxfImportResult result;
    reserveLines(result, bytes, options);
    bool outOfMemory = false;
    try {
        sampleEntities(feed, options, result);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
        result = {};
    }
    // A malformed pair anywhere in the file, even after EOF, outranks what sampling found, as
    // if the whole file had been split into pairs first. Reading on holds no pairs.
    for (DxfPair pair; feed.next(pair);) {
    }
    if (feed.failed())
        return failure(feed.error());
    if (outOfMemory)
        return failure(std::string(kDxfOutOfMemoryMessage));
    return result;
}

std::string geometryDxfRefusal(DxfPairFeed& feed)
{
    PairStream pairs(feed);
    SectionWalk sections;
    for (DxfPair pair; pairs.next(pair);) {
        if (pair.code != 0)
            continue;
        if (pair.value == "SECTION") {
            if (sections.open(pairs.peek()))
                pairs.dropPeeked();
            continue; // one without a name is an entity or nothing, neither of which ends the walk
        }
        if (sections.take(pair.value) == SectionWalk::Step::End)
            break;
    }
    for (DxfPair pair; feed.next(pair);) {
    }
    if (feed.failed())
        return feed.error();
    return sections.complete() ? std::string() : std::string(kDxfIncompleteMessage);
}

DxfImportResult importGeometryDxf(std::string_view text, const DxfImportOptions& options)
{
    if (!endsWithClosingPairs(text)) {
        DxfPairFeed walk(text);
        if (std::string refusal = geometryDxfRefusal(walk); !refusal.empty())
            return failure(std::move(refusal));
    }
    DxfPairFeed feed(text);
    return importGeometryDxf(feed, text.size(), options);
}

} // namespace orvane

namespace orvane {
namespace {

// One chunk's walk: every entity is sampled as if ENTITIES were open, and what would change that
// (a section opening, ENDSEC, EOF) is marked between runs of entities. The merge then keeps or
// drops each run as the true walk would have sampled it or not.
struct ChunkRun {
    // Totals of the chunk's walk at the run's end.
    std::size_t lines = 0;
    std::size_t notes = 0;
    std::uint64_t entities = 0;
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
    std::uint64_t points = 0;
    std::uint64_t labelBytes = 0;
    std::map<std::string, std::uint64_t, std::less<>> unsupported; // of this run only
};

struct ChunkMark {
    enum class Kind { Open, EndSection, Eof };
    Kind kind = Kind::Open;
    std::string name; // of the section opened
};

// Held lines [from, to) of a chunk, to become the result's lines from `at` on.
struct ChunkFill {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t at = 0;
};

struct ChunkOutput {
    DxfImportResult result; // its counts, notes and error; the lines are held
    DxfHeldLines held;
    std::vector<ChunkRun> runs; // one more than marks: before, between and after them
    std::vector<ChunkMark> marks;
    std::vector<ChunkFill> fills; // set by the merge
    bool dropped = false;         // some lines held are not taken
};

// The sections of a chunk's walk, which owns the pairs whose code lines lie before `endLine`.
class ChunkSections {
public:
    ChunkSections(std::uint64_t endLine, EntityTally& tally, ChunkOutput& output)
        : endLine_(endLine), tally_(tally), output_(output)
    {
    }

    bool beyond(const DxfPair& pair) const { return pair.line >= endLine_; }
    bool open(const DxfPair* next)
    {
        if (!next || next->code != 2)
            return false;
        mark(ChunkMark{ChunkMark::Kind::Open, std::string(next->value)});
        return true;
    }
    SectionWalk::Step take(std::string_view type)
    {
        if (type == "ENDSEC")
            mark(ChunkMark{ChunkMark::Kind::EndSection, {}});
        else if (type == "EOF")
            mark(ChunkMark{ChunkMark::Kind::Eof, {}});
        else
            return SectionWalk::Step::Entity;
        return SectionWalk::Step::Passed;
    }
    // Closes the last run.
    void finish() { output_.runs.push_back(run()); }

private:
    ChunkRun run()
    {
        const DxfImportResult& result = tally_.result;
        ChunkRun totals{output_.held.lines.size(), result.notes.size(), result.entityCount, result.importedCount,
                        result.skippedCount, result.pointCount, tally_.labelBytes, std::move(tally_.unsupported)};
        tally_.unsupported.clear();
        return totals;
    }
    void mark(ChunkMark mark)
    {
        output_.runs.push_back(run());
        output_.marks.push_back(std::move(mark));
    }

    std::uint64_t endLine_;
    EntityTally& tally_;
    ChunkOutput& output_;
};

// Puts the chunks' walks together in file order, as the walk of the whole drawing would have
// gone: false where that walk would have failed. The lines taken are made room for at the end of
// the result's list, which never moves (its room is reserved), and are filled in by fillLines,
// anywhere and in any order.
class ChunkMerge {
public:
    // `lineList` warms the result's line list ahead of the lines taken into it.
    ChunkMerge(DxfImportResult& result, const DxfImportOptions& options, WarmedFill& lineList)
        : result_(result), options_(options), lineList_(lineList)
    {
    }

    bool add(ChunkOutput& chunk)
    {
        const ChunkRun* before = nullptr;
        bool& dropped = chunk.dropped;
        for (std::size_t i = 0; i < chunk.runs.size(); ++i) {
            ChunkRun& run = chunk.runs[i];
            if (!ended_ && sections_.inEntities()) {
                if (!accept(chunk, before, run))
                    return false;
            } else {
                dropped = dropped || run.lines > (before ? before->lines : 0);
            }
            if (i < chunk.marks.size() && !ended_)
                apply(chunk.marks[i]);
            before = &run;
        }
        return true;
    }

    // Fills in the lines the merge took from the chunk.
    static void fillLines(LightGraph* lines, ChunkOutput& chunk, DxfLineStore& edges)
    {
        for (const ChunkFill& fill : chunk.fills) {
            for (std::size_t i = fill.from; i < fill.to; ++i) {
                DxfHeldLines::Line& held = chunk.held.lines[i];
                LampList* list = held.points ? nullptr : &chunk.held.longLines[held.longLine];
                const std::string& name = held.points ? held.points->front().label : list->front().label;
                const std::size_t at = fill.at + (i - fill.from);
                fillLine(lines[at], static_cast<std::int32_t>(at), name, std::move(held.points),
                         list ? std::move(*list) : LampList(), held.closed, &edges);
            }
        }
    }

    // The end of the walk, as finishWalk.
    bool finish()
    {
        if (!sections_.complete())
            return false;
        for (const auto& [type, skipped] : unsupported_)
            result_.notes.push_back("Skipped unsupported DXF entity " + type + " (" + std::to_string(skipped) + ").");
        return result_.importedCount > 0;
    }

private:
    bool accept(ChunkOutput& chunk, const ChunkRun* before, ChunkRun& run)
    {
        const ChunkRun none;
        const ChunkRun& from = before ? *before : none;
        // Each entity's check passes exactly when the running totals stay within the limits.
        const std::uint64_t points = run.points - from.points;
        const std::uint64_t labels = run.labelBytes - from.labelBytes;
        if (points > options_.maxPoints - result_.pointCount || labels > kDxfMaxLabelBytes - labelBytes_)
            return false;
        result_.pointCount += points;
        labelBytes_ += labels;
        result_.entityCount += run.entities - from.entities;
        result_.importedCount += run.imported - from.imported;
        result_.skippedCount += run.skipped - from.skipped;
        if (const std::size_t count = run.lines - from.lines; count > 0) {
            const std::size_t at = result_.lines.size();
            if (count > result_.lines.capacity() - at)
                return false; // the list would move under the lines being filled in
            lineList_.filled((at + count) * sizeof(LightGraph));
            result_.lines.resize(at + count);
            chunk.fills.push_back(ChunkFill{from.lines, run.lines, at});
        }
        for (std::size_t i = from.notes; i < run.notes; ++i)
            result_.notes.push_back(std::move(chunk.result.notes[i]));
        for (auto& [type, count] : run.unsupported)
            unsupported_[type] += count;
        return true;
    }
    void apply(const ChunkMark& mark)
    {
        switch (mark.kind) {
        case ChunkMark::Kind::Open: {
            DxfPair name;
            name.code = 2;
            name.value = mark.name;
            sections_.open(&name);
            break;
        }
        case ChunkMark::Kind::EndSection:
            sections_.take("ENDSEC");
            break;
        case ChunkMark::Kind::Eof:
            ended_ = sections_.take("EOF") == SectionWalk::Step::End;
            break;
        }
    }

    DxfImportResult& result_;
    const DxfImportOptions& options_;
    WarmedFill& lineList_;
    SectionWalk sections_;
    bool ended_ = false; // an EOF in ENTITIES ended the walk
    std::uint64_t labelBytes_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> unsupported_;
};

// Line feeds in [p, end), a word at a time.
std::uint64_t countLineFeeds(const char* p, const char* end)
{
    constexpr std::uint64_t kLows = 0x7f7f7f7f7f7f7f7fu;
    constexpr std::uint64_t kFeeds = 0x0a0a0a0a0a0a0a0au;
    std::uint64_t count = 0;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        word ^= kFeeds;
        // A high bit for each zero byte, exactly; the multiplication sums them in the top byte.
        const std::uint64_t zeros = ~(((word & kLows) + kLows) | word | kLows);
        count += ((zeros >> 7) * 0x0101010101010101u) >> 56;
    }
    for (; p != end; ++p)
        count += *p == '\n' ? 1 : 0;
    return count;
}

// The import of one file by chunks. Each chunk's line feeds are counted first, so that every walk
// knows the line number, and so the pair parity, at its start: a value line may read as a code.
class ChunkedImport {
public:
    ChunkedImport(const DxfReadAt& read, std::uint64_t bytes, const DxfImportOptions& options, DxfChunking chunking)
        : read_(read), bytes_(bytes), options_(options), chunkBytes_(std::max<std::size_t>(chunking.chunkBytes, 1))
    {
        const std::uint64_t count = (bytes + chunkBytes_ - 1) / chunkBytes_;
        chunks_.resize(static_cast<std::size_t>(count));
        const unsigned cores = chunking.threads ? chunking.threads : std::max(1u, std::thread::hardware_concurrency());
        threads_ = static_cast<unsigned>(std::min<std::uint64_t>(cores, count));
        window_ = std::size_t{threads_} + 1;
    }

    std::optional<DxfImportResult> run()
    {
        DxfImportResult result;
        reserveLines(result, bytes_, options_);
        lines_ = result.lines.data();
        bool merged = false;
        {
            // The warmer stops before the line list could move or go.
            PageWarmer warmer;
            WarmedFill lineList(&warmer, result.lines.data(), result.lines.capacity() * sizeof(LightGraph));
            ChunkMerge merge(result, options_, lineList);
            std::vector<std::thread> workers;
            try {
                for (unsigned i = 0; i < threads_; ++i)
                    workers.emplace_back([this] { work(); });
                merged = mergeAll(merge) && fillAll();
            } catch (const std::exception&) {
                merged = false;
            }
            if (!merged)
                fail();
            for (std::thread& worker : workers)
                worker.join();
            warmer.stop();
            // The workers' arenas are gone: their lines may now go from this thread.
            merged = merged && merge.finish();
        }
        if (!merged)
            return std::nullopt;
        return result;
    }

private:
    struct Chunk {
        std::uint64_t lineFeeds = 0;
        bool startsLine = false; // a line starts at the chunk's first byte
        bool endsLine = false;   // its last byte is a line feed
        bool counted = false;
        bool done = false;
        ChunkOutput output;
    };

    std::uint64_t begin(std::size_t i) const { return std::uint64_t{i} * chunkBytes_; }
    std::uint64_t end(std::size_t i) const { return std::min(bytes_, begin(i) + chunkBytes_); }

    // Merges the chunks in order as they are done, and hands their lines on to be filled in.
    bool mergeAll(ChunkMerge& merge)
    {
        for (std::size_t i = 0; i < chunks_.size(); ++i) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return chunks_[i].done || failed_; });
                if (failed_)
                    return false;
            }
            ChunkOutput& output = chunks_[i].output; // the worker is done with it
            if (!merge.add(output))
                return false;
            {
                std::lock_guard lock(mutex_);
                toFill_.push_back(i);
            }
            changed_.notify_all();
        }
        return true;
    }

    // Fills in what is left to fill beside the workers, and waits for them to finish.
    bool fillAll()
    {
        DxfLineStore edges;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return failed_ || !toFill_.empty() || released_ == chunks_.size(); });
            if (failed_)
                return false;
            if (toFill_.empty())
                return true;
            const std::size_t i = toFill_.front();
            toFill_.pop_front();
            lock.unlock();
            fill(i, edges);
            lock.lock();
        }
    }

    // Fills in the lines the merge took from chunk `i`, and lets its held lines go.
    void fill(std::size_t i, DxfLineStore& edges)
    {
        ChunkOutput& output = chunks_[i].output; // this thread's alone now
        ChunkMerge::fillLines(lines_, output, edges);
        std::vector<DxfHeldLines::Line> lines;
        std::vector<std::vector<DxfHeldLines::Line>> unused;
        if (!output.dropped) {
            lines = std::move(output.held.lines);
            lines.clear(); // all taken
            output = ChunkOutput();
        }
        // Lines not taken are let go only once their threads are gone (their arenas' rule).
        {
            std::lock_guard lock(mutex_);
            ++released_;
            // Once every chunk is taken, no list is wanted again: it goes before the lines still
            // to come are made.
            if (next_ == chunks_.size())
                unused = std::move(spare_);
            else if (lines.capacity() > 0)
                spare_.push_back(std::move(lines));
        }
        changed_.notify_all();
    }

    void fail()
    {
        {
            std::lock_guard lock(mutex_);
            failed_ = true;
        }
        changed_.notify_all();
    }

    void work()
    {
        try {
            // One arena a thread; it goes once there is no chunk left to take, so that the lines may
            // go anywhere and its room left is given back before the last lines are filled in.
            std::optional<LeafArena> arena;
            arena.emplace();
            DxfLineStore edges;
            std::vector<char> buffer;
            for (;;) {
                std::size_t i = 0;
                bool filling = false;
                {
                    std::unique_lock lock(mutex_);
                    // Filling in comes first: it lets a chunk's held lines go.
                    const auto canTake = [&] { return next_ < chunks_.size() && next_ < released_ + window_; };
                    changed_.wait(lock, [&] {
                        return failed_ || !toFill_.empty() || canTake() || released_ == chunks_.size();
                    });
                    if (failed_)
                        return;
                    if (arena && next_ == chunks_.size()) {
                        lock.unlock();
                        arena.reset();
                        continue;
                    }
                    if (!toFill_.empty()) {
                        i = toFill_.front();
                        toFill_.pop_front();
                        filling = true;
                    } else if (canTake()) {
                        i = next_++;
                    } else {
                        return;
                    }
                }
                if (filling) {
                    fill(i, edges);
                    continue;
                }
                if (!count(i, buffer))
                    return fail();
                std::uint64_t linesBefore = 0;
                {
                    std::unique_lock lock(mutex_);
                    chunks_[i].counted = true;
                    for (; prefixed_ < chunks_.size() && chunks_[prefixed_].counted; ++prefixed_)
                        linesBefore_.push_back(prefixed_ == 0 ? 0 : linesBefore_.back() + chunks_[prefixed_ - 1].lineFeeds);
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return failed_ || prefixed_ > i; });
                    if (failed_)
                        return;
                    linesBefore = linesBefore_[i];
                }
                ChunkOutput output;
                if (!walk(i, linesBefore, *arena, buffer, output))
                    return fail();
                bool noneLeft = false;
                {
                    std::lock_guard lock(mutex_);
                    noneLeft = next_ == chunks_.size();
                }
                if (noneLeft)
                    arena.reset(); // before the merge makes room for the chunk's lines
                {
                    std::lock_guard lock(mutex_);
                    chunks_[i].output = std::move(output);
                    chunks_[i].done = true;
                }
                changed_.notify_all();
            }
        } catch (const std::exception&) {
            fail();
        }
    }

    // Reads [at, to) piece by piece into `buffer`, handing each piece to `use`; false when the file
    // did not give those bytes.
    template <typename Use>
    bool readRange(std::uint64_t at, std::uint64_t to, std::vector<char>& buffer, Use use) const
    {
        buffer.resize(kPiece);
        while (at < to) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to - at));
            const std::int64_t got = read_(buffer.data(), want, at);
            if (got <= 0)
                return false;
            if (!use(buffer.data(), static_cast<std::size_t>(got)))
                return true;
            at += static_cast<std::uint64_t>(got);
        }
        return true;
    }

    bool count(std::size_t i, std::vector<char>& buffer)
    {
        Chunk& chunk = chunks_[i]; // this thread's alone until it is marked counted
        const std::uint64_t from = begin(i);
        bool byteBefore = from > 0; // the first byte read is the one before the chunk
        chunk.startsLine = from == 0;
        char last = '\n';
        std::uint64_t feeds = 0;
        const bool read = readRange(from - (byteBefore ? 1 : 0), end(i), buffer, [&](const char* data, std::size_t size) {
            const char* p = data;
            if (byteBefore) {
                chunk.startsLine = *p++ == '\n';
                byteBefore = false;
            }
            feeds += countLineFeeds(p, data + size);
            last = data[size - 1];
            return true;
        });
        chunk.lineFeeds = feeds;
        chunk.endsLine = last == '\n';
        return read;
    }

    // The first byte after the line feed at or after `at` (the file's end when there is none).
    std::optional<std::uint64_t> afterLineFeed(std::uint64_t at, std::vector<char>& buffer) const
    {
        std::uint64_t found = bytes_;
        std::uint64_t offset = at;
        const bool read = readRange(at, bytes_, buffer, [&](const char* data, std::size_t size) {
            if (const void* feed = std::memchr(data, '\n', size)) {
                found = offset + static_cast<std::uint64_t>(static_cast<const char*>(feed) - data) + 1;
                return false;
            }
            offset += size;
            return true;
        });
        if (!read)
            return std::nullopt;
        return found;
    }

    bool walk(std::size_t i, std::uint64_t linesBefore, LeafArena& arena, std::vector<char>& buffer,
              ChunkOutput& output)
    {
        const Chunk& chunk = chunks_[i];
        // The chunk owns the pairs whose code lines start in it.
        std::uint64_t line = linesBefore + (chunk.startsLine ? 1 : 2);
        const std::uint64_t endLine = linesBefore + chunk.lineFeeds + (chunk.endsLine ? 1 : 2);
        std::optional<std::uint64_t> at = begin(i);
        if (!chunk.startsLine)
            at = afterLineFeed(*at, buffer);
        if (at && line % 2 == 0) { // a value line: its pair began before
            at = afterLineFeed(*at, buffer);
            ++line;
        }
        if (!at)
            return false;
        if (*at >= bytes_ || line >= endLine)
            return true; // no pair starts here
        // Room for every line the chunk can own (all but its last lie wholly in it), so that the
        // list never moves, which would hold it twice. Lists merged come back emptied, so that
        // their memory is not faulted in again.
        std::vector<DxfHeldLines::Line>& held = output.held.lines;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                held = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (held.capacity() == 0)
            held.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                options_.maxPoints, (chunkBytes_ + kSmallestSampledEntityBytes) / kSmallestSampledEntityBytes)));
        std::uint64_t offset = *at;
        DxfPairFeed feed(
            [this, &offset](char* into, std::size_t size) {
                const std::int64_t got = read_(into, size, offset);
                if (got == 0 && offset < bytes_)
                    return std::int64_t{-1}; // the file is shorter than it was
                offset += static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
                return got;
            },
            bytes_ - *at + 1, kPiece, line);
        DxfLineStore store(&arena, &output.held);
        EntityTally tally{output.result, options_, store};
        ChunkSections sections(endLine, tally, output);
        const bool sampled = walkEntities(feed, sections, tally, [] {});
        if (!sampled || feed.failed() || feed.readFailed() || feed.reachedLimit())
            return false;
        sections.finish();
        return true;
    }

    static constexpr std::size_t kPiece = std::size_t{64} << 10;

    const DxfReadAt& read_;
    const std::uint64_t bytes_;
    const DxfImportOptions& options_;
    const std::size_t chunkBytes_;
    unsigned threads_ = 1;
    std::size_t window_ = 2; // chunks taken whose held lines are not yet handled, at most

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Chunk> chunks_;
    std::vector<std::uint64_t> linesBefore_; // line feeds before each chunk, as far as known
    std::vector<std::vector<DxfHeldLines::Line>> spare_;
    std::deque<std::size_t> toFill_; // chunks merged whose lines are not yet filled in
    LightGraph* lines_ = nullptr;    // the result's list
    std::size_t prefixed_ = 0;
    std::size_t next_ = 0;
    std::size_t released_ = 0; // chunks whose held lines are all handled
    bool failed_ = false;
};

} // namespace

std::optional<DxfImportResult> importGeometryDxfInChunks(const DxfReadAt& read, std::uint64_t bytes,
                                                         const DxfImportOptions& options, DxfChunking chunking)
{
    try {
        return ChunkedImport(read, bytes, options, chunking).run();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace orvane
