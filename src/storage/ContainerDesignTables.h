#pragma once

#include "model/FrameReadCache.h"
#include "model/ProjectDocument.h"
#include "storage/ProjectFile.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace orvane {

// A design too large for the container's index travels in stored blocks instead: its JSON without
// the lists that grow with the lamps, and those lists as binary tables. Every table is cut into
// blocks of whole records, so each block decodes on its own (and on its own thread).
//
// Records, all little-endian:
// - Json: the design's compact JSON text with those lists emptied, one byte a record.
// - Lines: per line, its lamp count and edge count (u64 each); kDefaultChainEdges for a line whose
//   edges are the default chain, which stores none.
// - Ports: per controller, per route of its portRoutes, the route's length (u64).
// - Lamps, Background: per block of n lamps, column by column: id and LampId (u64, each the
//   difference to the block's previous lamp, wrapping), x, y, radius (f64), row, column (i32),
//   colour (5 bytes).
// - LampLabels, BackgroundLabels: the lamps with a label, each as its index in the table (u64),
//   the label's length (u32) and its UTF-8 bytes.
// - Edges: the edges of the lines that store theirs, in line order; per block of n edges, column by
//   column: from and to (u64), colour (5 bytes).
// - Routes: every routed LampId, controller by controller and route by route; per block, each the
//   difference to the block's previous one (u64, wrapping).
enum class DesignPart : std::uint8_t {
    Json,
    Lines,
    Ports,
    Lamps,
    LampLabels,
    Edges,
    Background,
    BackgroundLabels,
    Routes,
};
inline constexpr std::uint64_t kDefaultChainEdges = ~std::uint64_t{0};

// The part's name in the index, and back; false for a name no part has.
std::string_view designPartName(DesignPart part);
bool designPartFromName(std::string_view name, DesignPart& part);

// A block of a part: which records it holds, and where and how it is stored.
struct DesignBlock {
    DesignPart part = DesignPart::Json;
    std::uint64_t first = 0; // the part's first record in the block
    std::uint64_t count = 0; // records in the block
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;    // stored
    std::uint64_t rawBytes = 0; // decoded
    std::uint8_t codec = 0;
    std::uint32_t rawCrc32 = 0;
    std::uint32_t storedCrc32 = 0;
};

// The document without the lists the tables carry: lines without lamps and edges, no background
// lamps, every controller route empty (their number kept). Shares everything else.
ProjectDocument withoutDesignTables(const ProjectDocument& document);

// One block to write: its part and records, and the work that makes its raw bytes from the
// document (safe to run on any thread while the document lives and does not change).
struct DesignBlockJob {
    DesignPart part = DesignPart::Json;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::function<ByteList()> raw;
    std::uint64_t rawBytes = 0; // what `raw` makes
};

// The blocks of the whole design, in file order, none of more than about `blockBytes` raw bytes
// (a single record may be larger). `json` is the compact design text of withoutDesignTables.
std::vector<DesignBlockJob> planDesignBlocks(const ProjectDocument& document, QByteArray json,
                                             std::uint64_t blockBytes);

// The raw bytes of a block, checked against its CRCs; throws the user-facing text on a fault.
using DesignBlockReader = std::function<ByteList(const DesignBlock&)>;

// The design's JSON text, from its blocks.
QByteArray readDesignJson(const std::vector<DesignBlock>& blocks, const DesignBlockReader& read);
// Puts the tables back into `document`, read from the JSON of withoutDesignTables: lamps, edges,
// background lamps, labels and routes. Blocks are read on up to `threads` threads. Throws the
// user-facing text when the tables and the design disagree or a block is damaged. Reports the
// lamps put back to `control`, which may stop it.
void readDesignTables(ProjectDocument& document, const std::vector<DesignBlock>& blocks,
                      const DesignBlockReader& read, unsigned threads, ProjectLoadControl* control = nullptr);

} // namespace orvane
