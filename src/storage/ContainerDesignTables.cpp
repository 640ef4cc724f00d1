/*
 * Cuts a project's design into blocks of JSON text and binary tables that can be encoded one by
 * one, and rebuilds the design from such blocks. withoutDesignTables makes a copy with the table
 * lists emptied, and planDesignBlocks returns jobs that encode the full lists when they are
 * called. Those jobs point into the document, so it must stay alive and unchanged until they have
 * run. On loading, readDesignTables needs a document whose lines, controllers and port slots
 * already exist, because it checks the table counts against them before filling them.
 */
#include "storage/ContainerDesignTables.h"

#include "model/ParallelWork.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace orvane {

// put and get copy numbers as they lie in memory, so a machine with the other byte order would
// read different values from the same blocks.
static_assert(std::endian::native == std::endian::little, "the tables are written in the machine's own order");

namespace {

// A lamp count and an edge count, 8 bytes each; the second may be the default chain marker instead
// of a count.
constexpr std::uint64_t kLineRecordBytes = 16;
// The number of lamps in one port's route.
constexpr std::uint64_t kPortRecordBytes = 8;
// Id, lamp id, x, y and radius at 8 bytes, row and column at 4, then five colour bytes: 53 in all.
constexpr std::uint64_t kLampRecordBytes = 8 + 8 + 8 + 8 + 8 + 4 + 4 + 5;
// From, to and five colour bytes: 21 in all.
constexpr std::uint64_t kEdgeRecordBytes = 8 + 8 + 5;
// One route entry, stored as its difference from the entry before it in the same block.
constexpr std::uint64_t kRouteRecordBytes = 8;
// Lamp index and text length. The text follows directly, so label records vary in size and
// planFixed cannot cut them.
constexpr std::uint64_t kLabelHeadBytes = 8 + 4;

// Both name functions convert by position, so this order must follow the enumerators of
// DesignPart.
constexpr std::array<std::string_view, 9> kPartNames{
    "json", "lines", "ports", "lamps", "lampLabels", "edges", "background", "backgroundLabels", "routes"};

// Does not return, so the code after a failed check can rely on the condition that was checked.
[[noreturn]] void damaged() { refuse("工程设计数据损坏或与索引不一致。"); }

// Writes as many bytes as T has and moves the caller's pointer past them, so callers cast to fix
// the width. memcpy is used because a position after a label's text need not be aligned for T. The
// buffer must already be large enough.
template <typename T>
void put(unsigned char*& at, T value)
{
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
}

// Reads without moving the pointer and without a bounds check; callers compare sizes first.
template <typename T>
T get(const unsigned char* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Where the items of a list of lists start, as one running index: starts[i] is the index of
// list i's first item, starts.back() the total.
template <typename Lists, typename Size>
std::vector<std::uint64_t> runningStarts(const Lists& lists, Size size)
{
    // Lists of 3, 0 and 2 items give 0, 3, 3, 5. An empty list shares its start with the next one.
    std::vector<std::uint64_t> starts;
    starts.reserve(lists.size() + 1);
    std::uint64_t total = 0;
    for (const auto& list : lists) {
        starts.push_back(total);
        total += size(list);
    }
    starts.push_back(total);
    return starts;
}

// The list holding running index `index` (below the total), by the starts above.
std::size_t listOf(const std::vector<std::uint64_t>& starts, std::uint64_t index)
{
    // The total is left out of the search, so the result is at most the last list. With starts 0,
    // 3, 3, 5, index 3 gives list 2, passing over the empty list 1. There must be at least one
    // list.
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end() - 1, index) - starts.begin()) - 1;
}

// Cuts `total` records into blocks of about `blockBytes` each.
template <typename Make>
void planFixed(std::vector<DesignBlockJob>& jobs, DesignPart part, std::uint64_t total, std::uint64_t recordBytes,
               std::uint64_t blockBytes, Make make)
{
    // At least one record per block, or a record larger than blockBytes would leave the loop
    // without progress. Ten 21-byte edges with blockBytes 64 give blocks of 3, 3, 3 and 1. A total
    // of zero plans no block.
    const std::uint64_t perBlock = std::max<std::uint64_t>(1, blockBytes / recordBytes);
    for (std::uint64_t first = 0; first < total; first += perBlock) {
        const std::uint64_t count = std::min(perBlock, total - first);
        // The job keeps its own copy of make, so whatever make captures by reference has to
        // outlive the job.
        jobs.push_back(
            DesignBlockJob{part, first, count, [make, first, count] { return make(first, count); }, count * recordBytes});
    }
}

// Lamps [first, first + count) of the lamps that `at(i)` gives, column by column.
template <typename At>
ByteList encodeLamps(std::uint64_t first, std::uint64_t count, At at)
{
    // Every column's length follows from count, so the start of each is known before any lamp is
    // written. For two lamps the columns begin at 0, 16, 32, 48, 64, 80, 88 and 96, and the block
    // ends at 106.
    ByteList raw(count * kLampRecordBytes);
    unsigned char* ids = raw.data();
    unsigned char* lampIds = ids + 8 * count;
    unsigned char* xs = lampIds + 8 * count;
    unsigned char* ys = xs + 8 * count;
    unsigned char* radii = ys + 8 * count;
    unsigned char* rows = radii + 8 * count;
    unsigned char* columns = rows + 4 * count;
    unsigned char* colors = columns + 4 * count;
    // The differences start again from zero in each block, so a block can be decoded without the
    // one before it.
    std::uint64_t previousId = 0;
    std::uint64_t previousLampId = 0;
    at(first, count, [&](const LightPoint& p) {
        // Falling ids are allowed: ids 10 and 7 are stored as 10 and 2^64 - 3, and the unsigned
        // running sum wraps back to 7.
        put(ids, p.id - previousId);
        put(lampIds, p.lampId - previousLampId);
        previousId = p.id;
        previousLampId = p.lampId;
        put(xs, p.x);
        put(ys, p.y);
        put(radii, p.radius);
        put(rows, p.row);
        put(columns, p.column);
        // The channels are named one by one, so the stored order does not depend on how Color lies
        // in memory.
        const std::array<unsigned char, 5> color{p.color.r, p.color.g, p.color.b, p.color.a, p.color.w};
        std::memcpy(colors, color.data(), color.size());
        colors += color.size();
    });
    return raw;
}

// The lamps of a decoded block, its id columns already made absolute.
struct LampColumns {
    // Points into a buffer owned by someone else, here LampTable; count is needed to find where
    // each column begins.
    const unsigned char* base = nullptr;
    std::uint64_t count = 0;

    // Gathers one lamp from its eight columns. The label stays empty, since labels live in a part
    // of their own, and i must be below count.
    LightPoint lamp(std::uint64_t i) const
    {
        LightPoint p;
        p.id = get<std::uint64_t>(base + 8 * i);
        p.lampId = get<std::uint64_t>(base + 8 * (count + i));
        p.x = get<double>(base + 8 * (2 * count + i));
        p.y = get<double>(base + 8 * (3 * count + i));
        p.radius = get<double>(base + 8 * (4 * count + i));
        // 40 bytes per lamp cover the five 8-byte columns, 44 add the rows and 48 the columns, the
        // same offsets that encodeLamps writes.
        p.row = get<std::int32_t>(base + 40 * count + 4 * i);
        p.column = get<std::int32_t>(base + 44 * count + 4 * i);
        const unsigned char* c = base + 48 * count + 5 * i;
        p.color = Color{c[0], c[1], c[2], c[3], c[4]};
        return p;
    }
};

// Running sums of `count` u64 differences in place.
void undoDifferences(unsigned char* at, std::uint64_t count)
{
    // Stored 10, 2, 5 become 10, 12, 17. Run it once per column, because a second pass would add
    // up the sums.
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < count; ++i, at += 8) {
        value += get<std::uint64_t>(at);
        std::memcpy(at, &value, sizeof value);
    }
}

// Labels as (lamp index, text), for the lamps that have one.
using LabelEntries = std::vector<std::pair<std::uint64_t, const std::string*>>;

// Fills each block with labels until the next one would pass blockBytes. The entries point at
// strings inside the document, and the jobs share the entry list.
void planLabels(std::vector<DesignBlockJob>& jobs, DesignPart part, std::shared_ptr<const LabelEntries> entries,
                std::uint64_t blockBytes)
{
    std::size_t first = 0;
    while (first < entries->size()) {
        std::size_t end = first;
        std::uint64_t bytes = 0;
        // The first label is taken whatever its size, so a text longer than blockBytes gets a
        // block to itself and the outer loop still advances. With blockBytes 50, texts of 10, 10
        // and 20 bytes take 22, 22 and 32: the first two share a block of 44 and the third starts
        // another.
        while (end < entries->size() && (end == first || bytes + kLabelHeadBytes + (*entries)[end].second->size() <= blockBytes))
            bytes += kLabelHeadBytes + (*entries)[end++].second->size();
        // Here first and count number the label entries, not the lamps; the lamp index is inside
        // each record.
        jobs.push_back(DesignBlockJob{part, first, end - first, [entries, first, end, bytes] {
                                          ByteList raw(bytes);
                                          unsigned char* at = raw.data();
                                          for (std::size_t i = first; i < end; ++i) {
                                              const std::string& label = *(*entries)[i].second;
                                              put(at, (*entries)[i].first);
                                              put(at, static_cast<std::uint32_t>(label.size()));
                                              std::memcpy(at, label.data(), label.size());
                                              at += label.size();
                                          }
                                          return raw;
                                      },
                                      bytes});
        first = end;
    }
}

// The blocks of one part, in order and without gaps; `records` is their total.
std::vector<const DesignBlock*> partBlocks(const std::vector<DesignBlock>& blocks, DesignPart part,
                                           std::uint64_t* records = nullptr)
{
    // A part without blocks gives an empty list and a total of zero, which matches the planning of
    // empty tables.
    std::vector<const DesignBlock*> found;
    std::uint64_t next = 0;
    for (const DesignBlock& block : blocks) {
        if (block.part != part)
            continue;
        // Each block must start exactly where the previous one of its part ended, so gaps,
        // overlaps and a changed order are refused. Blocks of other parts may lie in between. The
        // cap on count also bounds the sizes that callers compute from it.
        if (block.first != next || block.count == 0 || block.count > kMaxFrameBlockBytes)
            damaged();
        next += block.count;
        found.push_back(&block);
    }
    if (records)
        *records = next;
    return found;
}

// The raw bytes of a fixed-size record block, checked for their size.
ByteList readFixed(const DesignBlock& block, std::uint64_t recordBytes, const DesignBlockReader& read)
{
    // Compared before reading, so a block with a wrong declared size never reaches the reader. The
    // result is measured again below, because the decoders index by count without further checks.
    if (block.rawBytes != block.count * recordBytes)
        damaged();
    ByteList raw = read(block);
    if (raw.size() != block.rawBytes)
        damaged();
    return raw;
}

// Labels of one table, by lamp index ascending; `lamps` is the table's size.
std::vector<std::pair<std::uint64_t, std::string>> readLabels(const std::vector<DesignBlock>& blocks, DesignPart part,
                                                              std::uint64_t lamps, const DesignBlockReader& read)
{
    // A lamp has at most one label, so more labels than lamps is refused before space is reserved
    // for them.
    std::uint64_t total = 0;
    const std::vector<const DesignBlock*> found = partBlocks(blocks, part, &total);
    if (total > lamps)
        damaged();
    std::vector<std::pair<std::uint64_t, std::string>> labels;
    labels.reserve(total);
    for (const DesignBlock* block : found) {
        // Label blocks have no size that follows from their count, so each head and text is
        // checked against the end while walking.
        const ByteList raw = read(*block);
        const unsigned char* at = raw.data();
        const unsigned char* end = at + raw.size();
        for (std::uint64_t i = 0; i < block->count; ++i) {
            if (static_cast<std::uint64_t>(end - at) < kLabelHeadBytes)
                damaged();
            const auto index = get<std::uint64_t>(at);
            const auto length = get<std::uint32_t>(at + 8);
            at += kLabelHeadBytes;
            // Indexes must rise strictly, also from one block to the next, because labels carries
            // over. That rules out duplicates and gives tableLamps the sorted list its search
            // needs.
            if (length > static_cast<std::uint64_t>(end - at) || index >= lamps
                || (!labels.empty() && index <= labels.back().first))
                damaged();
            labels.emplace_back(index, std::string(reinterpret_cast<const char*>(at), length));
            at += length;
        }
        // Bytes left over mean that the block holds something other than its stated number of
        // labels.
        if (at != end)
            damaged();
    }
    return labels;
}

// A lamp table decoded block by block, ready to be read lamp by lamp from any thread.
class LampTable {
public:
    // Accepts the part only if it holds exactly the expected number of lamps, then decodes its
    // blocks in parallel, so the reader must bear concurrent calls.
    LampTable(const std::vector<DesignBlock>& blocks, DesignPart part, std::uint64_t lamps,
              const DesignBlockReader& read, unsigned threads)
    {
        std::uint64_t total = 0;
        const std::vector<const DesignBlock*> found = partBlocks(blocks, part, &total);
        if (total != lamps)
            damaged();
        // Sized before the threads start, so each one fills its own slot and the vector never
        // moves.
        raw_.resize(found.size());
        starts_.reserve(found.size() + 1);
        for (const DesignBlock* block : found)
            starts_.push_back(block->first);
        starts_.push_back(total);
        forEachIndexOnThreads(found.size(), threads, [&](std::size_t b) {
            raw_[b] = readFixed(*found[b], kLampRecordBytes, read);
            // Only the two id columns hold differences; the other columns are plain values and
            // stay as read.
            undoDifferences(raw_[b].data(), found[b]->count);
            undoDifferences(raw_[b].data() + 8 * found[b]->count, found[b]->count);
        });
    }

    // Calls take(point) for lamps [first, first + count) in order.
    template <typename Take>
    void read(std::uint64_t first, std::uint64_t count, Take take) const
    {
        // A range may cross blocks: with starts 0, 100, 200, a request for 20 lamps from 90 takes
        // ten from block 0 and ten from block 1. A count of zero skips the loop, which an empty
        // table needs because it has no block to find.
        std::uint64_t index = first;
        const std::uint64_t end = first + count;
        while (index < end) {
            const std::size_t b = listOf(starts_, index);
            const LampColumns columns{raw_[b].data(), starts_[b + 1] - starts_[b]};
            const std::uint64_t stop = std::min(end, starts_[b + 1]);
            for (; index < stop; ++index)
                take(columns.lamp(index - starts_[b]));
        }
    }

private:
    // One buffer per block, not changed after construction, so read needs no lock.
    std::vector<ByteList> raw_;
    // First lamp of each block with the total at the end; block b holds starts_[b] up to, but not
    // including, starts_[b + 1].
    std::vector<std::uint64_t> starts_;
};

// Lamps [first, first + count) of `table`, labelled from `labels` (sorted by index).
std::vector<LightPoint> tableLamps(const LampTable& table, std::uint64_t first, std::uint64_t count,
                                   const std::vector<std::pair<std::uint64_t, std::string>>& labels)
{
    std::vector<LightPoint> points;
    points.reserve(count);
    table.read(first, count, [&](LightPoint point) { points.push_back(std::move(point)); });
    // Jumps to the first label at or after the range, so each line does not scan the labels of all
    // lines.
    auto label = std::lower_bound(labels.begin(), labels.end(), first,
                                  [](const auto& entry, std::uint64_t index) { return entry.first < index; });
    // Label indexes count through the whole table, points only through this range: with first 90,
    // the label of lamp 95 goes to points[5].
    for (; label != labels.end() && label->first < first + count; ++label)
        points[label->first - first].label = label->second;
    return points;
}

} // namespace

std::string_view designPartName(DesignPart part) { return kPartNames[static_cast<std::size_t>(part)]; }

// An unknown name returns false and leaves part as it was.
bool designPartFromName(std::string_view name, DesignPart& part)
{
    const auto found = std::find(kPartNames.begin(), kPartNames.end(), name);
    if (found == kPartNames.end())
        return false;
    part = static_cast<DesignPart>(found - kPartNames.begin());
    return true;
}

// Returns the copy and leaves the given document as it is, so the full lists remain for
// planDesignBlocks.
ProjectDocument withoutDesignTables(const ProjectDocument& document)
{
    // The lists are replaced with new ones below, not edited in place, so the source keeps its own
    // even where the copy shares them.
    ProjectDocument slim = document;
    std::vector<LightGraph> lines;
    lines.reserve(document.graphs->size());
    for (const LightGraph& line : *document.graphs) {
        // Fields are copied by name to avoid duplicating lamps and edges. A field added to
        // LightGraph is missing from the copy until it is added here.
        LightGraph bare;
        bare.id = line.id;
        bare.controllerIndex = line.controllerIndex;
        bare.portIndex = line.portIndex;
        bare.name = line.name;
        bare.layerId = line.layerId;
        bare.bezier = line.bezier;
        lines.push_back(std::move(bare));
    }
    slim.graphs = std::make_shared<GraphList>(std::move(lines));
    slim.backgroundPoints = std::make_shared<std::vector<LightPoint>>();
    auto controllers = std::make_shared<std::vector<ControllerRecord>>();
    controllers->reserve(document.controllers->size());
    for (const ControllerRecord& record : *document.controllers) {
        ControllerRecord bare = record;
        // Only the contents go. The number of routes per controller must survive, since
        // readDesignTables checks the port table against it.
        for (std::vector<std::uint64_t>& route : bare.portRoutes)
            route = {};
        controllers->push_back(std::move(bare));
    }
    slim.controllers = std::move(controllers);
    return slim;
}

// Lists the jobs part by part, each part in record order as partBlocks expects. Only counts,
// starts and label positions are worked out here. The jobs share the text and these helper lists
// through shared pointers, but reach lines, routes, labels and background lamps inside the
// document itself.
std::vector<DesignBlockJob> planDesignBlocks(const ProjectDocument& document, QByteArray json, std::uint64_t blockBytes)
{
    std::vector<DesignBlockJob> jobs;
    const auto text = std::make_shared<const QByteArray>(std::move(json));
    // With one-byte records, first and count are byte positions. A character may be split between
    // two blocks; readDesignJson joins the bytes again.
    planFixed(jobs, DesignPart::Json, static_cast<std::uint64_t>(text->size()), 1, blockBytes,
              [text](std::uint64_t first, std::uint64_t count) {
                  const auto* from = reinterpret_cast<const unsigned char*>(text->constData()) + first;
                  return ByteList(from, from + count);
              });

    const GraphList& lines = *document.graphs;
    planFixed(jobs, DesignPart::Lines, lines.size(), kLineRecordBytes, blockBytes,
              [&lines](std::uint64_t first, std::uint64_t count) {
                  ByteList raw(count * kLineRecordBytes);
                  unsigned char* at = raw.data();
                  for (std::uint64_t i = first; i < first + count; ++i) {
                      const LightGraph& line = lines[static_cast<std::size_t>(i)];
                      put(at, static_cast<std::uint64_t>(line.points.size()));
                      // A line with the default chain stores the marker and adds nothing to the
                      // edge table, because its edges can be rebuilt.
                      put(at, line.hasChainEdges() ? kDefaultChainEdges : static_cast<std::uint64_t>(line.edges.size()));
                  }
                  return raw;
              });

    // Routes flattened: every route of every controller, in order.
    auto routes = std::make_shared<std::vector<const std::vector<std::uint64_t>*>>();
    // No controller or port number is stored, so readDesignTables has to walk the controllers and
    // their ports in this same order.
    for (const ControllerRecord& record : *document.controllers)
        for (const std::vector<std::uint64_t>& route : record.portRoutes)
            routes->push_back(&route);
    planFixed(jobs, DesignPart::Ports, routes->size(), kPortRecordBytes, blockBytes,
              [routes](std::uint64_t first, std::uint64_t count) {
                  ByteList raw(count * kPortRecordBytes);
                  unsigned char* at = raw.data();
                  for (std::uint64_t i = first; i < first + count; ++i)
                      put(at, static_cast<std::uint64_t>((*routes)[static_cast<std::size_t>(i)]->size()));
                  return raw;
              });

    // Turns a lamp number counted over all lines into a line and a position within it.
    auto lampStarts = std::make_shared<const std::vector<std::uint64_t>>(
        runningStarts(lines, [](const LightGraph& line) { return static_cast<std::uint64_t>(line.points.size()); }));
    auto lineLamps = [&lines, lampStarts](std::uint64_t first, std::uint64_t count, const auto& take) {
        std::uint64_t index = first;
        for (std::size_t l = listOf(*lampStarts, first); index < first + count; ++l) {
            const LightGraph& line = lines[l];
            auto it = line.points.begin() + static_cast<std::ptrdiff_t>(index - (*lampStarts)[l]);
            for (; it != line.points.end() && index < first + count; ++it, ++index)
                take(*it);
        }
    };
    planFixed(jobs, DesignPart::Lamps, lampStarts->back(), kLampRecordBytes, blockBytes,
              [lineLamps](std::uint64_t first, std::uint64_t count) { return encodeLamps(first, count, lineLamps); });

    auto lampLabels = std::make_shared<LabelEntries>();
    {
        // Counts every lamp, labelled or not, so a label's index equals the lamp's position in the
        // lamp table.
        std::uint64_t index = 0;
        for (const LightGraph& line : lines)
            for (const LightPoint& point : line.points) {
                if (!point.label.empty())
                    lampLabels->emplace_back(index, &point.label);
                ++index;
            }
    }
    planLabels(jobs, DesignPart::LampLabels, std::move(lampLabels), blockBytes);

    // Edges of the lines that store theirs.
    auto edgeLines = std::make_shared<std::vector<const LightGraph*>>();
    // Lines with the default chain are left out, so the running edge index passes over them; the
    // reader must advance its own start in the same way.
    for (const LightGraph& line : lines)
        if (!line.hasChainEdges())
            edgeLines->push_back(&line);
    auto edgeStarts = std::make_shared<const std::vector<std::uint64_t>>(
        runningStarts(*edgeLines, [](const LightGraph* line) { return static_cast<std::uint64_t>(line->edges.size()); }));
    planFixed(jobs, DesignPart::Edges, edgeStarts->back(), kEdgeRecordBytes, blockBytes,
              [edgeLines, edgeStarts](std::uint64_t first, std::uint64_t count) {
                  // Columns again: for two edges, from begins at 0, to at 16 and the colours at
                  // 32, 42 bytes in all.
                  ByteList raw(count * kEdgeRecordBytes);
                  unsigned char* froms = raw.data();
                  unsigned char* tos = froms + 8 * count;
                  unsigned char* colors = tos + 8 * count;
                  std::uint64_t index = first;
                  for (std::size_t l = listOf(*edgeStarts, first); index < first + count; ++l) {
                      const EdgeList& edges = (*edgeLines)[l]->edges;
                      auto it = edges.begin() + static_cast<std::ptrdiff_t>(index - (*edgeStarts)[l]);
                      for (; it != edges.end() && index < first + count; ++it, ++index) {
                          put(froms, it->from);
                          put(tos, it->to);
                          const std::array<unsigned char, 5> color{it->color.r, it->color.g, it->color.b, it->color.a,
                                                                   it->color.w};
                          std::memcpy(colors, color.data(), color.size());
                          colors += color.size();
                      }
                  }
                  return raw;
              });

    // Background lamps are numbered from zero again, apart from the line lamps, and so are their
    // labels.
    const std::vector<LightPoint>& background = *document.backgroundPoints;
    planFixed(jobs, DesignPart::Background, background.size(), kLampRecordBytes, blockBytes,
              [&background](std::uint64_t first, std::uint64_t count) {
                  return encodeLamps(first, count, [&background](std::uint64_t from, std::uint64_t n, const auto& take) {
                      for (std::uint64_t i = from; i < from + n; ++i)
                          take(background[static_cast<std::size_t>(i)]);
                  });
              });
    auto backgroundLabels = std::make_shared<LabelEntries>();
    for (std::size_t i = 0; i < background.size(); ++i)
        if (!background[i].label.empty())
            backgroundLabels->emplace_back(i, &background[i].label);
    planLabels(jobs, DesignPart::BackgroundLabels, std::move(backgroundLabels), blockBytes);

    auto routeStarts = std::make_shared<const std::vector<std::uint64_t>>(runningStarts(
        *routes, [](const std::vector<std::uint64_t>* route) { return static_cast<std::uint64_t>(route->size()); }));
    planFixed(jobs, DesignPart::Routes, routeStarts->back(), kRouteRecordBytes, blockBytes,
              [routes, routeStarts](std::uint64_t first, std::uint64_t count) {
                  ByteList raw(count * kRouteRecordBytes);
                  unsigned char* at = raw.data();
                  // Starts at zero for each block but not for each route. Routes {5, 6} and {2} in
                  // one block are stored as 5, 1 and 2^64 - 4, which sum back to 5, 6, 2.
                  std::uint64_t previous = 0;
                  std::uint64_t index = first;
                  for (std::size_t r = listOf(*routeStarts, first); index < first + count; ++r) {
                      const std::vector<std::uint64_t>& route = *(*routes)[r];
                      for (auto it = route.begin() + static_cast<std::ptrdiff_t>(index - (*routeStarts)[r]);
                           it != route.end() && index < first + count; ++it, ++index) {
                          put(at, *it - previous);
                          previous = *it;
                      }
                  }
                  return raw;
              });
    return jobs;
}

// Joins the text blocks in order and returns the bytes without parsing them.
QByteArray readDesignJson(const std::vector<DesignBlock>& blocks, const DesignBlockReader& read)
{
    std::uint64_t total = 0;
    const std::vector<const DesignBlock*> found = partBlocks(blocks, DesignPart::Json, &total);
    // Empty text is refused as damage, and the upper limit is checked before memory is reserved
    // for the text.
    if (total == 0 || total > kMaxContainerDesignJsonBytes)
        damaged();
    QByteArray text;
    text.reserve(static_cast<qsizetype>(total));
    for (const DesignBlock* block : found) {
        const ByteList raw = readFixed(*block, 1, read);
        text.append(reinterpret_cast<const char*>(raw.data()), static_cast<qsizetype>(raw.size()));
    }
    return text;
}

// Works through counts, line lamps, edges, background and routes in that order. Each group is
// stored once it is built, so a refusal partway can leave the document with its lines filled and
// its routes still as they were.
void readDesignTables(ProjectDocument& document, const std::vector<DesignBlock>& blocks, const DesignBlockReader& read,
                      unsigned threads, ProjectLoadControl* control)
{
    // Counts first: they are checked against the design before anything large is made.
    std::uint64_t lineCount = 0;
    const std::vector<const DesignBlock*> lineBlocks = partBlocks(blocks, DesignPart::Lines, &lineCount);
    if (lineCount != document.graphs->size())
        damaged();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lineCounts;
    lineCounts.reserve(lineCount);
    for (const DesignBlock* block : lineBlocks) {
        const ByteList raw = readFixed(*block, kLineRecordBytes, read);
        // Each 16-byte record gives the lamp count first, then the edge count or the chain marker.
        for (std::uint64_t i = 0; i < block->count; ++i)
            lineCounts.emplace_back(get<std::uint64_t>(raw.data() + 16 * i), get<std::uint64_t>(raw.data() + 16 * i + 8));
    }
    if (lineCounts.size() != document.graphs->size())
        damaged();
    std::uint64_t lineLamps = 0;
    std::uint64_t storedEdges = 0;
    for (const auto& [lamps, edges] : lineCounts) {
        // Each count is capped before it is added, so the sums stay at or below twice the limit
        // and cannot wrap before the test below. The chain marker is no count and is exempt.
        if (lamps > kMaxProjectLamps || (edges != kDefaultChainEdges && edges > kMaxProjectLamps))
            damaged();
        lineLamps += lamps;
        if (edges != kDefaultChainEdges)
            storedEdges += edges;
        if (lineLamps > kMaxProjectLamps || storedEdges > kMaxProjectLamps)
            refuse("工程灯点数量超过上限。");
    }

    std::uint64_t routeCount = 0;
    std::size_t ports = 0;
    // The port slots already in the document say how many route lengths the table must hold.
    for (const ControllerRecord& record : *document.controllers)
        ports += record.portRoutes.size();
    const std::vector<const DesignBlock*> portBlocks = partBlocks(blocks, DesignPart::Ports, &routeCount);
    if (routeCount != ports)
        damaged();
    std::vector<std::uint64_t> routeLengths;
    routeLengths.reserve(ports);
    for (const DesignBlock* block : portBlocks) {
        const ByteList raw = readFixed(*block, kPortRecordBytes, read);
        for (std::uint64_t i = 0; i < block->count; ++i)
            routeLengths.push_back(get<std::uint64_t>(raw.data() + 8 * i));
    }
    if (routeLengths.size() != ports)
        damaged();
    std::uint64_t routedLamps = 0;
    // The sum becomes the expected size of the route table, checked before the routes are read.
    for (std::uint64_t length : routeLengths) {
        if (length > kMaxProjectLamps)
            damaged();
        routedLamps += length;
        if (routedLamps > kMaxProjectLamps)
            damaged();
    }

    std::uint64_t backgroundCount = 0;
    // Only the block headers are used here, to learn the lamp count; no background data is read
    // yet.
    partBlocks(blocks, DesignPart::Background, &backgroundCount);
    if (backgroundCount + lineLamps > kMaxProjectLamps)
        refuse("工程灯点数量超过上限。");

    // Line lamps: blocks decoded on every thread, then lines filled on every thread.
    {
        // Read once for all lines and shared by the threads, which only look labels up.
        const std::vector<std::pair<std::uint64_t, std::string>> labels =
            readLabels(blocks, DesignPart::LampLabels, lineLamps, read);
        // Lives only within this scope, so the decoded line blocks are freed before the background
        // table is loaded.
        const LampTable table(blocks, DesignPart::Lamps, lineLamps, read, threads);
        std::vector<std::uint64_t> starts;
        starts.reserve(lineCounts.size());
        std::uint64_t start = 0;
        // Lamp counts 3, 0 and 4 give starts 0, 3 and 3, the numbering planDesignBlocks used for
        // the lamps.
        for (const auto& counts : lineCounts) {
            starts.push_back(start);
            start += counts.first;
        }
        loadCheckpoint(control);
        // Lamps and edges are completed in this separate list, so a refusal before it is moved in
        // leaves the document's lines untouched.
        std::vector<LightGraph> lines(document.graphs->begin(), document.graphs->end());
        std::atomic<std::uint64_t> lampsDone{0};
        const auto lampTotal = static_cast<std::int64_t>(lineLamps);
        forEachIndexOnThreads(lines.size(), threads, [&](std::size_t l) {
            loadCheckpoint(control);
            // Each call writes only its own line, and the table and labels are just read, so no
            // lock is needed.
            lines[l].points = tableLamps(table, starts[l], lineCounts[l].first, labels);
            // Takes the sum from the addition itself, so it includes this line and whatever other
            // threads had finished by then. Reports can still arrive out of order.
            const std::uint64_t done = lampsDone += lineCounts[l].first;
            loadProgress(control, ProjectLoadStage::Building, static_cast<std::int64_t>(done), lampTotal);
        });
        loadCheckpoint(control);
        // Edges: stored ones in line order, the default chain rebuilt.
        std::uint64_t edgeTotal = 0;
        const std::vector<const DesignBlock*> edgeBlocks = partBlocks(blocks, DesignPart::Edges, &edgeTotal);
        if (edgeTotal != storedEdges)
            damaged();
        // One slot per block, again sized before the threads fill it.
        std::vector<ByteList> edgeRaw(edgeBlocks.size());
        std::vector<std::uint64_t> edgeBlockStarts;
        for (const DesignBlock* block : edgeBlocks)
            edgeBlockStarts.push_back(block->first);
        edgeBlockStarts.push_back(edgeTotal);
        forEachIndexOnThreads(edgeBlocks.size(), threads,
                     [&](std::size_t b) { edgeRaw[b] = readFixed(*edgeBlocks[b], kEdgeRecordBytes, read); });
        // Only lines with stored edges move the start on: counts 2, chain, 3 give 0, 0, 2. The
        // zero of a chain line is not used.
        std::vector<std::uint64_t> edgeStarts(lineCounts.size(), 0);
        std::uint64_t edgeStart = 0;
        for (std::size_t l = 0; l < lineCounts.size(); ++l)
            if (lineCounts[l].second != kDefaultChainEdges) {
                edgeStarts[l] = edgeStart;
                edgeStart += lineCounts[l].second;
            }
        forEachIndexOnThreads(lines.size(), threads, [&](std::size_t l) {
            const std::uint64_t count = lineCounts[l].second;
            // These lines read nothing from the edge table. The lamp pass has ended by now, so
            // their points are in place for the rebuild.
            if (count == kDefaultChainEdges) {
                lines[l].rebuildChainEdges();
                return;
            }
            std::vector<GraphEdge> edges;
            edges.reserve(count);
            std::uint64_t index = edgeStarts[l];
            // Each turn takes what one block still has. With blocks of 3 edges, a line of 3
            // starting at edge 2 takes one from block 0 and two from block 1. A line with no edges
            // never enters, so no block is looked up for it.
            while (edges.size() < count) {
                const std::size_t b = listOf(edgeBlockStarts, index);
                const std::uint64_t n = edgeBlocks[b]->count;
                const unsigned char* base = edgeRaw[b].data();
                for (std::uint64_t i = index - edgeBlocks[b]->first; i < n && edges.size() < count; ++i, ++index) {
                    // The colours follow two 8-byte columns. n is the block's edge count, not the
                    // line's, because the block's size sets the column offsets.
                    const unsigned char* c = base + 16 * n + 5 * i;
                    edges.push_back(GraphEdge{get<std::uint64_t>(base + 8 * i), get<std::uint64_t>(base + 8 * (n + i)),
                                              Color{c[0], c[1], c[2], c[3], c[4]}});
                }
            }
            lines[l].edges = std::move(edges);
        });
        *document.graphs = std::move(lines);
    }

    {
        // The background is one list, so the threads share only its decoding, and a single
        // tableLamps call copies out the whole range.
        const std::vector<std::pair<std::uint64_t, std::string>> labels =
            readLabels(blocks, DesignPart::BackgroundLabels, backgroundCount, read);
        const LampTable table(blocks, DesignPart::Background, backgroundCount, read, threads);
        *document.backgroundPoints = tableLamps(table, 0, backgroundCount, labels);
    }

    std::uint64_t routeTotal = 0;
    const std::vector<const DesignBlock*> routeBlocks = partBlocks(blocks, DesignPart::Routes, &routeTotal);
    // With the totals equal, the slices cut below by route length end exactly at the end of
    // routed.
    if (routeTotal != routedLamps)
        damaged();
    std::vector<std::uint64_t> routed;
    routed.reserve(routedLamps);
    for (const DesignBlock* block : routeBlocks) {
        ByteList raw = readFixed(*block, kRouteRecordBytes, read);
        // Summed block by block, because the differences were restarted at every block; a sum
        // carried across blocks would shift all later entries.
        undoDifferences(raw.data(), block->count);
        for (std::uint64_t i = 0; i < block->count; ++i)
            routed.push_back(get<std::uint64_t>(raw.data() + 8 * i));
    }
    std::size_t next = 0;
    std::size_t route = 0;
    for (ControllerRecord& record : document.editableControllers())
        for (std::vector<std::uint64_t>& lamps : record.portRoutes) {
            // route counts through all controllers, matching the flattened order of the lengths,
            // while next marks where this port's lamps begin in routed.
            const auto length = static_cast<std::size_t>(routeLengths[route++]);
            lamps.assign(routed.begin() + static_cast<std::ptrdiff_t>(next),
                         routed.begin() + static_cast<std::ptrdiff_t>(next + length));
            next += length;
        }
}

} // namespace orvane
