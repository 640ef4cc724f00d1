#pragma once

#include "model/ProjectLimits.h"
#include "storage/DurableFile.h"
#include "storage/FrameBlockCodec.h"
#include "storage/JsonView.h"
#include "storage/ProjectFile.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvane {

struct AnimationAuthoring;
class ProjectSession;

// The durable write target of a project save.
using ProjectSaveFile = DurableFile;


// The project container: the design as JSON plus every frame as packed colours in compressed,
// CRC-checked blocks, an index and a trailer.
class VdxRepository {
public:
    FrameBlockSettings settings;
    bool reuseStoredBlocks = true; // copy a store's block unchanged when every frame of it is used
    // Largest file a save may produce; the loader accepts up to kMaxContainerBytes.
    std::uint64_t fileSizeLimit = kMaxContainerBytes;
    // Threads that pack and encode blocks during a save: 0 for one per core, 1 for the saving
    // thread alone. The file is the same for every count.
    unsigned saveThreads = 0;
    // Largest index a save writes (at most kMaxContainerIndexBytes); a design that does not fit
    // goes into stored blocks. Smaller for tests of that form.
    std::uint64_t indexBytesLimit = kMaxContainerIndexBytes;

    // Streams the frames into blocks, keeps the former file as "<base>.previous.vdx" and replaces
    // the target in one step. Never throws; failures come back as text.
    ProjectSaveResult save(const QString& path, const ProjectDocument& document,
                           const SaveProgressCallback& progress = {}) const;
    // Checks the layout and index strictly; frames stay on disk and are read on demand. With a
    // control, progress goes there and a cancel stops the load soon after.
    ProjectLoadResult load(const QString& path, ProjectLoadControl* control = nullptr) const;
};

// Whether a thread of this process may leave the idle scheduling class again once put there
// (root, or a nice allowance), tried on a thread of its own; the work ahead of a save is put
// there only then.
bool idleSchedulingCanBeLeft();

// Encodes ahead of a save, on low-priority worker threads, the frame blocks that a save of the
// given document would encode from frames reading stored frames through lamp mappings (what
// deleting lamps leaves), so that the save then copies them as it copies unchanged blocks. The
// blocks are exactly those the save would write; they are kept process-wide while this object
// lives, within a memory budget, and forgotten once a later run no longer meets them. A save
// stops the run, takes the blocks done, waits for those being encoded and encodes the rest
// itself. One object a process (the window's); never blocks the thread that calls it.
class SaveBlockPreparation {
public:
    static constexpr std::uint64_t kDefaultBudgetBytes = 256ull << 20;

    // `threads` 0: half the cores. The repository gives the settings of the saves to prepare for.
    explicit SaveBlockPreparation(const VdxRepository& repository, unsigned threads = 0,
                                  std::uint64_t budgetBytes = kDefaultBudgetBytes);
    ~SaveBlockPreparation(); // stops and waits for its runs; the kept blocks are dropped
    SaveBlockPreparation(const SaveBlockPreparation&) = delete;
    SaveBlockPreparation& operator=(const SaveBlockPreparation&) = delete;

    // Stops the run going and starts one on this copy of the document.
    void prepare(ProjectDocument document);
    // Prepares each document the session shows from now on, until this object goes.
    void follow(ProjectSession& session);
    // Until no run is going (true) or the time is up (false).
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;
    // Blocks kept and their stored bytes.
    std::size_t preparedBlocks() const;
    std::uint64_t preparedBytes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The "design" member of the index as compact JSON: the project without its timeline, media
// paths relative to the container's folder.
QByteArray designIndexText(const ProjectDocument& document, const QString& containerPath);
// The index text from its parts (each compact JSON), byte for byte what Qt writes for the index
// object, whose keys it keeps sorted.
QByteArray containerIndexText(const QByteArray& design, const QByteArray& lampIds, const QByteArray& blocks,
                              const QByteArray& effects);

// Index number conventions: 64-bit values as canonical decimal text, others as whole numbers;
// anything else throws "工程索引中的整数无效。" or "工程索引中的数值无效。".
std::uint64_t readIndexUInt64(const JsonView& value);
std::uint32_t readIndexUInt32(const JsonView& value);

// Media paths are stored relative to the container's folder and resolved again on load.
QJsonObject makeAuthoringPathsRelative(const AnimationAuthoring& authoring, const QString& containerPath);
void makeAuthoringPathsAbsolute(AnimationAuthoring& authoring, const QString& containerPath);

} // namespace orvane
