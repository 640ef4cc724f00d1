#include "tools/DxfGeometrySampling.h"

#include "tools/DxfImportError.h"
#include "tools/DxfNumbers.h"

#include "model/LeafArena.h"
#include "model/PageWarmer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>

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

void finishLine(DxfImportResult& result, std::int32_t id, SampledLine&& sampled, DxfLineStore* store)
{
    const std::size_t lamps = sampled.points->size();
    result.pointCount += lamps;
    ++result.importedCount;
    LightGraph& line = result.lines.emplace_back();
    line.id = id;
    line.name = sampled.name;
    line.layerId = "lamps-default";
    // One assignment each: pushing lamp by lamp would size the chunked lists for long lines.
    if (lamps <= LampList::kLeafSize)
        line.points.assignLeaf(std::move(sampled.points));
    else
        line.points.assign(std::move(*sampled.points));
    line.edges = store ? store->chain(lamps, sampled.closed) : EdgeList(chainEdges(lamps, sampled.closed));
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

private:
    bool inSection_ = false;
    bool inEntities_ = false;
    bool sawEntities_ = false;
    bool ended_ = false;
};

// Walks the pairs entity by entity, sampling each as soon as its pairs are read, so only one
// entity's pairs are held at a time. Stops at the end of the pairs, at a malformed pair (the
// feed then holds the error), at an EOF in ENTITIES, or when sampling sets result.error. A
// drawing that did not end is refused once walked.
void sampleEntities(DxfPairFeed& feed, const DxfImportOptions& options, DxfImportResult& result)
{
    PairStream pairs(feed);
    std::vector<DxfPair> entity;
    std::map<std::string, std::uint64_t, std::less<>> unsupported;
    std::uint64_t labelBytes = 0;
    // Fresh memory is faulted in ahead of the lines and their lamps on a thread of its own. The
    // warmer stops before the line list could move or go.
    PageWarmer warmer;
    LeafArena arena(&warmer);
    DxfLineStore store(&arena);
    WarmedFill lineList(&warmer, result.lines.data(), result.lines.capacity() * sizeof(LightGraph));
    SectionWalk sections;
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
            return;
        ++result.entityCount;
        if (sampler) {
            if (result.lines.size() == result.lines.capacity())
                warmer.stop();
            else
                lineList.filled((result.lines.size() + 1) * sizeof(LightGraph));
            sampler(entity, options, result, static_cast<std::int32_t>(result.lines.size()), &labelBytes, &store);
            if (!result.error.empty()) {
                warmer.stop();
                result.lines = {};
                return;
            }
        } else {
            const std::string_view type = pair.value.empty() ? std::string_view("UNKNOWN") : pair.value;
            if (const auto counted = unsupported.find(type); counted != unsupported.end())
                ++counted->second;
            else
                unsupported.emplace(type, 1);
            ++result.skippedCount;
        }
    }
    if (feed.failed())
        return;
    if (!sections.complete()) {
        warmer.stop();
        result.lines = {};
        result.error = kDxfIncompleteMessage;
        return;
    }
    for (const auto& [type, skipped] : unsupported)
        result.notes.push_back("Skipped unsupported DXF entity " + type + " (" + std::to_string(skipped) + ").");
    if (result.importedCount == 0)
        result.error = "DXF contains no supported LINE, CIRCLE, LWPOLYLINE or POINT entities.";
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
