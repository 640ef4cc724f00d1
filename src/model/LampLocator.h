#pragma once

#include "model/LightGraph.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvane {

class ProjectDocument;

// Where a line lamp sits: the index of its line and its index in that line.
struct LampPlace {
    std::size_t line = 0;
    std::size_t index = 0;

    friend bool operator==(const LampPlace&, const LampPlace&) = default;
};

// Finds line lamps by LampId without reading every lamp, so that a command on a few selected
// lamps of a large design costs about what its edit costs. It remembers the LampId range of each
// line and of each chunk of lamps it has read, keyed by the line or chunk and holding on to it: a
// held line or chunk is shared, so an edit copies it before writing, and a remembered range never
// goes stale. A query looks at each line once and reads only the chunks it has not met yet and
// those whose range holds a wanted LampId.
//
// A document and its copies share one locator; it may be used from several threads.
class LampLocator {
public:
    // Every line lamp whose LampId is one of `lampIds`, in lamp order (lines in document order,
    // lamps in line order).
    struct Summary {
        std::uint64_t largestIdentity = 0; // of the line lamps' point ids and LampIds
        bool unassigned = false;           // some line lamp has no LampId yet
    };
    // The same pass also fills `summary` when given.
    std::vector<LampPlace> locate(const ProjectDocument& document, const std::vector<std::uint64_t>& lampIds,
                                  Summary* summary = nullptr);
    Summary summarize(const ProjectDocument& document);
    // Forgets every chunk it holds.
    void clear();

private:
    struct Range {
        std::shared_ptr<const LampList::Leaf> pin;
        std::uint64_t minLampId = 0;
        std::uint64_t maxLampId = 0;
        std::uint64_t maxIdentity = 0; // of point ids and LampIds
        std::uint64_t epoch = 0;
    };

    struct LineRange {
        std::shared_ptr<const LightGraph> pin;
        std::uint64_t minLampId = ~std::uint64_t{0};
        std::uint64_t maxLampId = 0;
        std::uint64_t maxIdentity = 0;
        std::uint64_t epoch = 0;
    };

    // Calls line(range) for every line of the document, and visit(line, first index, leaf, range)
    // for every chunk of the lines for which it returned true.
    template <typename Line, typename Visit>
    void forEachChunk(const ProjectDocument& document, Line line, Visit visit);
    static Range measureChunk(const LampList::Leaf& leaf);
    Range& chunkRange(const std::shared_ptr<LampList::Leaf>& leaf);
    // Measures, side by side, the chunks of lines not met before when they are many.
    void measureNewChunks(const ProjectDocument& document);
    void prune(std::size_t seenLines, std::size_t seenChunks);

    std::mutex mutex_;
    std::unordered_map<const LightGraph*, LineRange> lines_;
    std::unordered_map<const LampList::Leaf*, Range> chunks_;
    std::uint64_t epoch_ = 0;
};

} // namespace orvane
