#pragma once

#include "model/ProjectLimits.h"
#include "storage/DurableFile.h"
#include "storage/FrameBlockCodec.h"
#include "storage/JsonView.h"
#include "storage/ProjectFile.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>

namespace orvane {

struct AnimationAuthoring;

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
