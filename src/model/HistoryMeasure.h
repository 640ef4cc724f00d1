#pragma once

#include "model/IdSet.h"
#include "model/ProjectDocument.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace orvane {

// The memory that only the undo history keeps alive. A document's buffers form a tree: its own
// effect and frame records, frame storage, the line list, each line, each chunk of lamps and of edges, background lamps,
// controllers, layers and their images, the template mapping and the animation material. Each
// buffer counts once, by identity, however many documents share it, and counts toward the history
// only while the current document does not hold it.
//
// The measure keeps, per buffer, how many counted parents or documents reach it from the current
// document and from the undo entries, so adding or removing a document walks only the buffers that
// no other counted document reaches: the cost of an edit is what the edit changed.
class HistoryMeasure {
public:
    void addCurrent(const ProjectDocument& document) { addDocument(document, kCurrent); }
    // The sizes of the buffers of one document that another does not hold, measured ahead (on a
    // worker, while neither changes), so that counting the first later need not read them again:
    // measuring every lamp of a moved project is most of what counting it costs.
    struct Sizes {
        std::unordered_map<const void*, std::uint64_t> bytes;
    };
    static Sizes measureNewBuffers(const ProjectDocument& document, const ProjectDocument& known);
    // addCurrent for a document whose new buffers `sizes` measured.
    void addCurrent(const ProjectDocument& document, const Sizes& sizes);
    void removeCurrent(const ProjectDocument& document) { removeDocument(document, kCurrent); }
    void addUndo(const ProjectDocument& document) { addDocument(document, kUndo); }
    void removeUndo(const ProjectDocument& document) { removeDocument(document, kUndo); }
    void clear();

    std::uint64_t historyBytes() const { return historyBytes_; }

    // The same figure from scratch, walking every buffer of every document.
    static std::uint64_t measure(const ProjectDocument& current, const std::vector<const ProjectDocument*>& undo);

    enum class Kind : std::uint8_t {
        Storage, // frame storage, sized by its payload
        Lines,
        Line,
        LampGroup,
        LampLeaf,
        EdgeGroup,
        EdgeLeaf,
        Background,
        Controllers,
        Layers,
        Image,
        Mapping,
        Authoring,
        Timeline, // a document's own effect and frame records
    };
    struct Node {
        const void* id = nullptr;
        Kind kind = Kind::Storage;
        std::uint64_t bytes = 0; // given for storage; computed for the others
    };

private:
    enum Holder { kCurrent = 0, kUndo = 1 };
    struct Entry {
        Kind kind = Kind::Storage;
        std::uint32_t held[2] = {0, 0};
        std::uint64_t bytes = 0;
    };

    void addDocument(const ProjectDocument& document, Holder holder);
    void removeDocument(const ProjectDocument& document, Holder holder);
    void add(const Node& node, Holder holder);
    std::uint64_t measuredBytes(const Node& node) const;
    void remove(const Node& node, Holder holder);

    // One past the address: the table's keys are never 0, and a null buffer still counts as one.
    static std::uint64_t keyOf(const void* id) { return reinterpret_cast<std::uintptr_t>(id) + 1; }

    // Tens of thousands of buffers are added and removed by each edit of a large project, on the
    // window's thread: a flat table, by address.
    IdMap<Entry> entries_;
    const Sizes* measured_ = nullptr; // while a document measured ahead is added
    std::uint64_t historyBytes_ = 0;
};

} // namespace orvane
