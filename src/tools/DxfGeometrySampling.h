#pragma once

#include "tools/DxfImport.h"
#include "tools/DxfTokenizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane {

struct DxfPoint {
    double x = 0.0;
    double y = 0.0;
};

// A line while its lamps are placed: a leaf sized exactly, handed to the line's chunked list at
// once. Its edges always chain the lamps in order (and close the ring when `closed`), so they
// follow from the lamp count alone and are made when the line is finished.
struct SampledLine {
    std::string_view name; // views the drawing text
    std::shared_ptr<LampList::Leaf> points;
    bool closed = false;
};

// Lines sampled ahead of their turn (a chunk's), kept small until the lines before them are known
// and they become LightGraphs. Each line's lamps carry its name.
struct DxfHeldLines {
    struct Line {
        std::shared_ptr<LampList::Leaf> points; // a short line's leaf; null for a long line
        std::uint32_t longLine = 0;             // a long line's lamps in longLines
        bool closed = false;
    };
    std::vector<Line> lines;
    std::vector<LampList> longLines;
};

// What the lines of one import share. The edge lists of short lines, one per lamp count and
// closure, shared by every line of that shape: a drawing of short segments then holds one edge
// leaf, not one a line. And, when given an arena, the lamps of short lines are made in it.
class DxfLineStore {
public:
    // `held`, when given, takes the lines sampled instead of the result.
    explicit DxfLineStore(LeafArena* arena = nullptr, DxfHeldLines* held = nullptr) : arena_(arena), held_(held) {}

    EdgeList chain(std::size_t lamps, bool closed);
    // An empty leaf with room for exactly `lamps` lamps.
    std::shared_ptr<LampList::Leaf> lamps(std::size_t lamps);
    DxfHeldLines* held() const { return held_; }

private:
    LeafArena* arena_;
    DxfHeldLines* held_;
    std::vector<EdgeList> open_;
    std::vector<EdgeList> closed_;
};

// Asks the system to back a large buffer about to be filled front to back with huge pages, so it
// faults in 2 MiB steps rather than 4 KiB ones. Only a hint: pages never touched stay unbacked,
// and where the system declines nothing changes.
void adviseLargeBuffer(void* data, std::size_t bytes);

// Geometry sampling of a whole text: every LINE, CIRCLE, LWPOLYLINE and POINT of the
// ENTITIES section becomes one line of evenly spaced lamps. Options are checked by the caller.
// A text that does not end with ENDSEC and EOF is walked through first, so that a drawing that
// did not end (cut off, most likely) is refused before any lamp is made.
DxfImportResult importGeometryDxf(std::string_view text, const DxfImportOptions& options);
// The same on pairs read piece by piece from a file of about `bytes` bytes. What stopped the
// reading (a read failure, the size limit) is the caller's to report. Lamps are made as the
// pairs come, so a drawing that did not end is refused only after its walk; a caller that can
// see the end first refuses it before (endsWithClosingPairs, geometryDxfRefusal).
DxfImportResult importGeometryDxf(DxfPairFeed& feed, std::uint64_t bytes, const DxfImportOptions& options);
// Reads up to `bytes` bytes at `offset` of a file into `into`: the count read, 0 at its end,
// negative on failure. Called from several threads at once.
using DxfReadAt = std::function<std::int64_t(char* into, std::size_t bytes, std::uint64_t offset)>;

// How a file is split for importGeometryDxfInChunks.
struct DxfChunking {
    std::size_t chunkBytes = std::size_t{4} << 20;
    unsigned threads = 0; // 0: one a core
};

// Geometry sampling of a file of `bytes` bytes that ends with its closing pairs, its chunks
// split into pairs and sampled on several threads, each read piece by piece. The result is the
// one importGeometryDxf gives on the whole text, whenever it can be told from the chunks alone:
// a drawing that imports. Anything else (a malformed pair, a refusal, a file that changed while
// it was read, memory running out) gives nothing, and the caller imports serially, which finds
// the exact message.
std::optional<DxfImportResult> importGeometryDxfInChunks(const DxfReadAt& read, std::uint64_t bytes,
                                                         const DxfImportOptions& options, DxfChunking chunking = {});

// Walks all the pairs without sampling: the malformed pair's message, or the refusal of a drawing
// that did not end, or nothing.
std::string geometryDxfRefusal(DxfPairFeed& feed);

// One sampler per entity type. Each takes the entity's pairs (after its type pair) and
// either appends one line with the given id, or one skip note, or sets result.error.
// `labelBytes`, when given, is the running total of lamp label bytes of the import; `store`,
// when given, holds what the import's lines share.
void sampleDxfLine(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                   std::int32_t id, std::uint64_t* labelBytes = nullptr, DxfLineStore* store = nullptr);
void sampleDxfCircle(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                     std::int32_t id, std::uint64_t* labelBytes = nullptr, DxfLineStore* store = nullptr);
void sampleDxfPolyline(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                       std::int32_t id, std::uint64_t* labelBytes = nullptr, DxfLineStore* store = nullptr);
void sampleDxfPoint(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                    std::int32_t id, std::uint64_t* labelBytes = nullptr, DxfLineStore* store = nullptr);

// Places lamps from a to b at a pitch of at most options.spacing: both ends and the evenly
// spaced lamps between them, each joined to the line's previous lamp.
void appendSampledSegment(SampledLine& line, DxfPoint a, DxfPoint b, const DxfImportOptions& options,
                          bool includeStart, bool includeEnd);

} // namespace orvane
