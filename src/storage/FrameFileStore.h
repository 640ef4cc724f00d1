#pragma once

#include "model/FramePayload.h"
#include "model/FrameReadCache.h"
#include "model/TimelineEffect.h"
#include "storage/FrameBlockCodec.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class QFile;

namespace orvane {

// One stored block of packed frames: in a frame store's temporary file or a project container.
struct StoredFrameBlock {
    std::uint64_t offset = 0; // file position of the stored bytes
    std::uint64_t bytes = 0;  // stored size
    std::uint32_t points = 0;   // lamp count of every frame in the block
    std::uint32_t channels = 0; // bytes per lamp, 4 or 5
    std::vector<std::uint32_t> frameCrcs; // CRC-32 of each packed frame; its size is the frame count
    std::uint64_t rawBytes = 0; // decoded size; 0 means the stored size
    std::uint8_t codec = 0;     // FrameBlockCodec
    std::uint32_t rawCrc32 = 0;
    std::uint32_t storedCrc32 = 0;
    bool blockCrcsKnown = false; // rawCrc32 and storedCrc32 are valid (not in version-1 containers)

    std::uint64_t decodedBytes() const { return rawBytes != 0 ? rawBytes : bytes; }
};

struct StoredFrameRef {
    std::uint64_t block = 0;
    std::uint64_t slot = 0; // position inside the block
};

struct PackedFrame {
    ByteList bytes; // points × channels bytes
    std::uint32_t points = 0;
    std::uint32_t channels = 0;
    std::uint32_t crc32 = 0; // the frame's stored CRC
};

// Frames kept on disk in compressed, CRC-checked blocks and read back one at a time through the
// project's read cache. Either a writer on a temporary file (generation jobs append, then finish)
// or a reader over the frame region of a project container. Lives only in a shared_ptr.
class FrameFileStore final : public FrameSource, public std::enable_shared_from_this<FrameFileStore> {
    struct Private {};

public:
    // A writer on a new "frames-XXXXXX.tmp" in the cache folder's "frame-work" folder (or
    // "orvane-frame-work" in the temporary folder); the file is deleted with the store.
    static std::shared_ptr<FrameFileStore> createTemporary(std::shared_ptr<FrameReadCache> cache,
                                                           const FrameBlockSettings& settings);
    // A finished reader over blocks of an existing file. The file may be renamed, replaced or
    // deleted meanwhile; the store keeps reading the contents it had when opened.
    static std::shared_ptr<FrameFileStore> openBlocks(const QString& path, std::vector<StoredFrameBlock> blocks,
                                                      std::shared_ptr<FrameReadCache> cache);

    FrameFileStore(Private, std::shared_ptr<FrameReadCache> cache);
    ~FrameFileStore() override;
    FrameFileStore(const FrameFileStore&) = delete;
    FrameFileStore& operator=(const FrameFileStore&) = delete;

    // Stores the frame's colours and returns the frame re-pointed at this store (same identity
    // and duration). Writer only, before finish().
    AnimationFrame append(AnimationFrame frame);
    // Writes the last block and flushes; from then on the store only reads. Repeating is harmless.
    void finish();

    SharedColors read(std::uint64_t frameIndex) const override;
    // Straight from the decoded block in the read cache: a frame of four channels is a view of it.
    DisplayColors readDisplay(std::uint64_t frameIndex) const override;
    void visitStorage(const StorageVisitor& visitor) const override;
    void visitResident(const StorageVisitor& visitor) const override;

    // The block's bytes as stored, checked against its stored CRC when known.
    ByteList readStoredBlock(std::uint64_t blockIndex) const;
    // The decoded block, through the read cache, checked against its raw CRC when known.
    SharedBytes readRawBlock(std::uint64_t blockIndex) const;
    // The decoded block read past the read cache, checked as readRawBlock checks it: for work on
    // threads of its own that reads each block once and must not push the shown frames out.
    ByteList decodeStoredBlock(std::uint64_t blockIndex) const;
    // The same into `raw`, a buffer the caller uses block after block.
    void decodeStoredBlockInto(std::uint64_t blockIndex, ByteList& raw) const;
    // The packed bytes of frame `frameIndex` in `raw`, the decoded bytes of its block, checked
    // against the frame's CRC.
    std::span<const unsigned char> packedFrameIn(std::span<const unsigned char> raw, std::uint64_t frameIndex) const;
    // The frame's packed bytes as stored, checked against the frame's CRC.
    PackedFrame readPackedFrame(std::uint64_t frameIndex) const;
    std::uint64_t frameIndexOf(std::uint64_t blockIndex, std::uint64_t slot) const;

    const std::vector<StoredFrameBlock>& blocks() const { return blocks_; }
    const std::vector<StoredFrameRef>& frames() const { return frames_; }
    std::uint64_t storedBytes() const { return storedBytes_.load(); }
    bool isFinished() const { return finished_; }
    const FrameBlockSettings& settings() const { return settings_; }
    QString fileName() const;

private:
    struct FrameView {
        SharedBytes block; // keeps the decoded block alive
        std::span<const unsigned char> bytes;
        const StoredFrameBlock* stored = nullptr;
        std::uint32_t crc32 = 0;
    };
    FrameView viewFrame(std::uint64_t frameIndex) const;
    // The block's record once the store is finished; throws for an index past the blocks.
    const StoredFrameBlock& finishedBlock(std::uint64_t blockIndex) const;
    static void checkDecodedBlock(const StoredFrameBlock& block, std::span<const unsigned char> raw);
    void flushPending();

    ByteList pending_; // raw bytes of the block being filled
    FrameBlockSettings settings_;
    mutable std::mutex fileMutex_; // one seek-and-read at a time
    std::unique_ptr<QFile> file_;
    std::shared_ptr<FrameReadCache> cache_;
    CacheOwnerToken cacheToken_;
    std::vector<StoredFrameBlock> blocks_;
    std::vector<StoredFrameRef> frames_;
    std::vector<std::uint64_t> blockFirstFrame_;
    std::atomic<std::uint64_t> storedBytes_{0};
    bool writerOpen_ = false;
    bool finished_ = false;
};

// Removes the frame-work folders of processes that are no longer running (start-up calls it; the
// first temporary store of a process does too).
void sweepFrameWorkFolders();

} // namespace orvane
