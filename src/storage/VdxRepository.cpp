#include "storage/VdxRepository.h"

#include "model/AnimationModel.h"
#include "model/BulkMemory.h"
#include "model/LampIdentity.h"
#include "model/MemoryReturn.h"
#include "model/ParallelWork.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "model/Refusal.h"
#include "model/SystemErrorText.h"
#include "model/UserFiles.h"
#include "model/ValidationSteps.h"
#include "storage/AnimationAuthoringJson.h"
#include "storage/ContainerDesignTables.h"
#include "storage/FrameFileStore.h"
#include "storage/JsonWriter.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectFieldCodecs.h"
#include "storage/ProjectJsonText.h"
#include "storage/WorkerPool.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sched.h>
#include <unistd.h>

namespace orvane {

namespace {

constexpr char kHeaderV1[] = "OVFVDX1\n";
constexpr char kHeaderV2[] = "OVFVDX2\n";
constexpr char kTrailerMagic[] = "OVIDX01\n";
constexpr std::uint64_t kHeaderBytes = 16;
constexpr std::uint64_t kTrailerBytes = 24;
constexpr std::uint64_t kMinContainerBytes = kHeaderBytes + kTrailerBytes;
// The index version of a container whose design lives in stored blocks. The header stays that of
// version 2, so a reader that knows only version 2 reads the index and refuses it by its version.
constexpr int kTableIndexVersion = 3;

QString key(const char* text) { return QString::fromLatin1(text); }

// The index text around its parts, in the key order Qt keeps: blocks, codec, design, effects,
// format, lampIds, version.
constexpr std::array<std::string_view, 5> kIndexTextParts = {
    "{\"blocks\":", ",\"codec\":\"per-block\",\"design\":", ",\"effects\":",
    ",\"format\":\"Orvane.VDX\",\"lampIds\":", ",\"version\":2}"};
constexpr std::size_t kIndexTextFixedBytes = [] {
    std::size_t bytes = 0;
    for (std::string_view part : kIndexTextParts)
        bytes += part.size();
    return bytes;
}();

void putLittleEndian(QByteArray& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t getLittleEndian(const char* data, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

struct SourceKey {
    const void* source;
    std::uint64_t index;
    friend bool operator==(const SourceKey&, const SourceKey&) = default;
};
struct SourceKeyHash {
    std::size_t operator()(const SourceKey& k) const noexcept
    {
        return std::hash<const void*>{}(k.source) ^ (std::hash<std::uint64_t>{}(k.index) * 0x9e3779b97f4a7c15ull);
    }
};
struct SlotRef {
    std::uint64_t block;
    std::uint64_t slot;
};

// A frame that shows a store's frame of four channels through a lamp mapping (what deleting or
// adding lamps leaves): a worker decodes the stored block past the read cache and copies the
// packed lamps piece by piece, instead of the saving thread unpacking and mapping frame after
// frame.
struct MappedStoreFrame {
    const FrameFileStore* store = nullptr;
    std::uint64_t frame = 0;
    SharedSlotRuns slots;
    bool composed = false; // the slots were made for this frame from a chain of mappings
};

// A lamp mapping as copies of packed bytes: `length` lamps from base lamp `from` (kUnmappedSlot:
// opaque black) to lamp `to`.
struct LampPiece {
    std::uint64_t to = 0;
    std::uint64_t from = 0;
    std::uint64_t length = 0;
};
using LampPieces = std::shared_ptr<const std::vector<LampPiece>>;

// The pieces of a mapping, or nothing when it scatters its lamps so much that copying them one by
// one would cost more than mapping unpacked colours. One look-up a lamp, once per mapping: every
// frame of an edited project shares its mapping.
LampPieces lampPieces(const SlotRuns& slots)
{
    auto pieces = std::make_shared<std::vector<LampPiece>>();
    const std::uint64_t lamps = slots.size();
    for (std::uint64_t lamp = 0; lamp < lamps; ++lamp) {
        const std::uint64_t from = slots.at(lamp);
        if (!pieces->empty()) {
            LampPiece& last = pieces->back();
            const bool follows = from == kUnmappedSlot ? last.from == kUnmappedSlot
                                                       : last.from != kUnmappedSlot && last.from + last.length == from;
            if (follows) {
                ++last.length;
                continue;
            }
        }
        if (pieces->size() > lamps / 64)
            return nullptr;
        pieces->push_back(LampPiece{lamp, from, 1});
    }
    return pieces;
}

void copyLampPieces(const std::vector<LampPiece>& pieces, std::span<const unsigned char> base, std::uint32_t channels,
                    std::span<unsigned char> out)
{
    const Color black = opaqueBlack();
    const std::array<unsigned char, 5> blackBytes{black.r, black.g, black.b, black.a, black.w};
    for (const LampPiece& piece : pieces) {
        unsigned char* to = out.data() + piece.to * channels;
        if (piece.from == kUnmappedSlot) {
            for (std::uint64_t k = 0; k < piece.length; ++k, to += channels)
                std::memcpy(to, blackBytes.data(), channels);
            continue;
        }
        if ((piece.from + piece.length) * channels > base.size())
            throw std::out_of_range("Lamp slot mapping exceeds source frame");
        std::memcpy(to, base.data() + piece.from * channels, piece.length * channels);
    }
}

// The stored frame at the end of a mapped frame's chain of mappings, when a worker can gather
// the frame from its stored bytes; nothing otherwise. Composes nothing: asked on every edit.
struct MappedStoreBase {
    const MappedSource* mapped = nullptr;
    const FrameFileStore* store = nullptr;
    std::uint64_t frame = 0;
    bool chained = false;
};

MappedStoreBase mappedStoreBase(const FramePayload& payload)
{
    const auto* mapped = dynamic_cast<const MappedSource*>(payload.source.get());
    // A composed mapping has as many slots as the outermost one.
    if (!mapped || !mapped->slots() || mapped->slots()->size() != payload.colorCount)
        return {};
    const FramePayload* base = &mapped->base();
    bool chained = false;
    while (const auto* inner = dynamic_cast<const MappedSource*>(base->source.get())) {
        if (!inner->slots())
            return {};
        base = &inner->base();
        chained = true;
    }
    const auto* store = dynamic_cast<const FrameFileStore*>(base->source.get());
    if (!store || !store->isFinished() || base->index >= store->frames().size())
        return {};
    const StoredFrameBlock& block = store->blocks()[store->frames()[base->index].block];
    // Five channels would need a look at every white byte to choose the frame's channels.
    if (block.channels != 4 || block.points == 0 || block.points != base->colorCount)
        return {};
    return {mapped, store, base->index, chained};
}

MappedStoreFrame mappedStoreFrame(const FramePayload& payload)
{
    const MappedStoreBase found = mappedStoreBase(payload);
    if (!found.store)
        return {};
    // A chain of mappings becomes one, as a read of the frame would make it.
    SharedSlotRuns slots = found.mapped->slots();
    for (const FramePayload* base = &found.mapped->base();
         const auto* inner = dynamic_cast<const MappedSource*>(base->source.get()); base = &inner->base())
        slots = std::make_shared<const SlotRuns>(slots->composedOnto(*inner->slots()));
    return {found.store, found.frame, std::move(slots), found.chained};
}

// One frame of a block being filled: colours still to be packed, packed bytes from a store, or
// a store's frame to gather through a mapping.
struct PendingFrame {
    SharedColors colors;
    ByteList packed;
    std::uint32_t crc32 = 0; // of `packed`
    MappedStoreFrame mapped;
    LampPieces pieces; // the mapping's, when it has few
    std::shared_ptr<FrameSource> source; // of a mapped frame: the key of a prepared block
    std::uint64_t index = 0;
};

// What a block job hands back for writing: encoded bytes and frame CRCs, or a stored block's
// bytes to copy, or nothing for a block of frames without lamps.
struct BlockOutput {
    EncodedFrameBlock encoded;
    std::vector<std::uint32_t> frameCrcs;
};

// A block job's worker: its encoder, and buffers it uses block after block, so that a block
// costs no fresh pages (8 MB a block, each page faulted in and zeroed).
struct BlockWorkspace : FrameBlockEncoder {
    using FrameBlockEncoder::FrameBlockEncoder;
    ByteList raw;  // the block being packed
    ByteList base; // a decoded store block that mapped frames read
};

using BlockPool = WorkerPool<BlockOutput, BlockWorkspace>;

// A block whose frames all read stored frames through lamp mappings, by the frames' sources
// (each source keeps what it shows for as long as it lives) and what decides its bytes.
using PreparedBlockKey = std::vector<std::uint64_t>;
struct PreparedBlockKeyHash {
    std::size_t operator()(const PreparedBlockKey& key) const noexcept
    {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (std::uint64_t word : key)
            hash = (hash ^ word) * 0x100000001b3ull;
        return static_cast<std::size_t>(hash);
    }
};

// What waits on a prepared block hears this when its encoder gave it up: it encodes it itself.
struct AbandonedBlock : std::runtime_error {
    AbandonedBlock() : std::runtime_error("abandoned block") {}
};
// Ends a preparation's layout early.
struct PreparationStopped {};

// The blocks encoded ahead of saves, process-wide: whoever meets a block first (a preparation
// run or a save) claims and encodes it, anyone later takes or waits for its result.
class PreparedBlockRegistry {
public:
    class Promise {
    public:
        Promise(PreparedBlockRegistry& registry, PreparedBlockKey key) : registry_(registry), key_(std::move(key)) {}
        ~Promise()
        {
            if (!settled_) {
                registry_.forget(key_);
                promise_.set_exception(std::make_exception_ptr(AbandonedBlock()));
            }
        }
        Promise(const Promise&) = delete;
        Promise& operator=(const Promise&) = delete;
        std::shared_future<BlockOutput> future() { return promise_.get_future().share(); }
        void keep(const BlockOutput& output)
        {
            settled_ = true;
            promise_.set_value(output);
            registry_.kept(key_, output);
        }
        void fail(std::exception_ptr failure)
        {
            settled_ = true;
            registry_.forget(key_);
            promise_.set_exception(std::move(failure));
        }

    private:
        PreparedBlockRegistry& registry_;
        PreparedBlockKey key_;
        std::promise<BlockOutput> promise_;
        bool settled_ = false;
    };

    struct Claim {
        std::shared_future<BlockOutput> theirs; // claimed before: done or being encoded
        std::shared_ptr<Promise> mine;          // else this caller encodes it
    };

    static PreparedBlockRegistry& instance()
    {
        static PreparedBlockRegistry registry;
        return registry;
    }

    // Nothing is claimed while no preparation is open: saves then work as if it did not exist.
    void open(std::uint64_t budget)
    {
        std::lock_guard lock(mutex_);
        ++openCount_;
        budget_ = std::max(budget_, budget);
    }
    void close()
    {
        std::unordered_map<PreparedBlockKey, Entry, PreparedBlockKeyHash> dropped;
        {
            std::lock_guard lock(mutex_);
            if (--openCount_ != 0)
                return;
            budget_ = 0;
            bytes_ = 0;
            dropped.swap(entries_);
        }
    }

    // Returns an empty claim when nothing is kept at all.
    Claim claim(const PreparedBlockKey& key, std::vector<std::shared_ptr<FrameSource>> sources)
    {
        std::lock_guard lock(mutex_);
        if (budget_ == 0)
            return {};
        auto [entry, added] = entries_.try_emplace(key);
        entry->second.generation = generation_;
        if (!added)
            return {entry->second.output, nullptr};
        auto promise = std::make_shared<Promise>(*this, key);
        entry->second.output = promise->future();
        entry->second.sources = std::move(sources);
        return {{}, std::move(promise)};
    }

    // A run starts: what it does not meet is forgotten when it completes.
    std::uint64_t beginRun(std::shared_ptr<std::atomic<bool>> stop)
    {
        std::lock_guard lock(mutex_);
        runStop_ = std::move(stop);
        return ++generation_;
    }
    void completeRun(std::uint64_t generation)
    {
        std::vector<Entry> dropped;
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.generation < generation) {
                bytes_ -= it->second.bytes;
                dropped.push_back(std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A save stops the run going: it does the rest itself. The threads of the run then finish
    // their blocks at normal priority, since the save may be waiting for them.
    void stopRun()
    {
        std::lock_guard lock(mutex_);
        if (runStop_)
            runStop_->store(true);
        const sched_param normal{};
        for (const pid_t thread : idleThreads_)
            ::sched_setscheduler(thread, SCHED_OTHER, &normal);
        idleThreads_.clear();
    }

    // Puts the thread in the idle class unless its run was stopped meanwhile: under the lock
    // stopRun lifts with, so no thread of a stopped run stays behind.
    bool idleUnlessStopped(pid_t thread, const std::atomic<bool>& stop)
    {
        std::lock_guard lock(mutex_);
        const sched_param idle{};
        if (stop.load() || ::sched_setscheduler(thread, SCHED_IDLE, &idle) != 0)
            return false;
        idleThreads_.push_back(thread);
        return true;
    }
    void removeIdleThread(pid_t thread)
    {
        std::lock_guard lock(mutex_);
        std::erase(idleThreads_, thread);
    }

    std::size_t blockCount() const
    {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [key, entry] : entries_)
            count += entry.bytes != 0 ? 1 : 0;
        return count;
    }
    std::uint64_t bytes() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    struct Entry {
        std::shared_future<BlockOutput> output;
        std::vector<std::shared_ptr<FrameSource>> sources; // keep the key's addresses theirs
        std::uint64_t bytes = 0; // counted once done
        std::uint64_t generation = 0;
    };

    void kept(const PreparedBlockKey& key, const BlockOutput& output)
    {
        const std::uint64_t bytes =
            std::max<std::uint64_t>(1, output.encoded.stored.size() + output.frameCrcs.size() * sizeof(std::uint32_t));
        Entry dropped;
        std::lock_guard lock(mutex_);
        const auto entry = entries_.find(key);
        if (entry == entries_.end())
            return;
        if (bytes_ + bytes > budget_) {
            // Over the budget: the rest is left to the save, and the run has nothing more to do.
            dropped = std::move(entry->second);
            entries_.erase(entry);
            if (runStop_)
                runStop_->store(true);
            return;
        }
        entry->second.bytes = bytes;
        bytes_ += bytes;
    }
    void forget(const PreparedBlockKey& key)
    {
        Entry dropped;
        std::lock_guard lock(mutex_);
        const auto entry = entries_.find(key);
        if (entry == entries_.end())
            return;
        bytes_ -= entry->second.bytes;
        dropped = std::move(entry->second);
        entries_.erase(entry);
    }

    mutable std::mutex mutex_;
    std::unordered_map<PreparedBlockKey, Entry, PreparedBlockKeyHash> entries_;
    std::size_t openCount_ = 0; // preparations alive
    std::uint64_t budget_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t generation_ = 0;
    std::shared_ptr<std::atomic<bool>> runStop_;
    std::vector<pid_t> idleThreads_; // threads of runs at idle priority
};

} // namespace

bool idleSchedulingCanBeLeft()
{
    bool left = false;
    std::thread([&left] {
        const sched_param none{};
        left = ::sched_setscheduler(0, SCHED_IDLE, &none) == 0 && ::sched_setscheduler(0, SCHED_OTHER, &none) == 0;
    }).join();
    return left;
}

namespace {

// Work ahead of a save runs only on cores nothing else wants, and a save lifts it back to normal
// priority. Leaving the idle class is checked as lowering a nice value is, so where this process
// may not (an ordinary user's limits), or the system refuses the idle class, the work runs as it
// is: a save may wait for one of its blocks.
void lowerThreadPriority(const std::atomic<bool>& stop)
{
    static const bool mayIdle = idleSchedulingCanBeLeft();
    if (!mayIdle)
        return;
    struct IdleMark {
        pid_t thread = 0;
        ~IdleMark()
        {
            if (thread != 0)
                PreparedBlockRegistry::instance().removeIdleThread(thread);
        }
    };
    thread_local IdleMark mark;
    const pid_t thread = ::gettid();
    if (PreparedBlockRegistry::instance().idleUnlessStopped(thread, stop))
        mark.thread = thread;
}

// Packs the frames into one raw block and encodes it. Runs on a worker thread: it touches only
// what the job holds (shared colour lists never change once shared).
BlockOutput encodeBlock(BlockWorkspace& workspace, const std::vector<PendingFrame>& frames, std::uint64_t frameBytes,
                        std::uint32_t channels)
{
    BlockOutput output;
    output.frameCrcs.reserve(frames.size());
    ByteList& raw = workspace.raw;
    raw.resize(frameBytes * frames.size());
    std::uint32_t rawCrc = 0;
    // The decoded store block that mapped frames read; consecutive frames often share it.
    const FrameFileStore* baseStore = nullptr;
    std::uint64_t baseBlock = 0;
    ByteList& baseRaw = workspace.base;
    ColorList gathered;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::span<unsigned char> to(raw.data() + i * frameBytes, frameBytes);
        std::uint32_t crc = frames[i].crc32;
        if (const MappedStoreFrame& mapped = frames[i].mapped; mapped.store) {
            const std::uint64_t block = mapped.store->frames()[mapped.frame].block;
            if (baseStore != mapped.store || baseBlock != block) {
                baseStore = nullptr; // until the buffer holds the block
                mapped.store->decodeStoredBlockInto(block, baseRaw);
                baseStore = mapped.store;
                baseBlock = block;
            }
            const std::span<const unsigned char> packed = mapped.store->packedFrameIn(baseRaw, mapped.frame);
            if (frames[i].pieces) {
                copyLampPieces(*frames[i].pieces, packed, channels, to);
            } else {
                mapped.slots->gather(unpackFrameColors(packed, 4), gathered);
                packFrameColorsInto(gathered, channels, to);
            }
            crc = crc32(to);
        } else if (frames[i].colors) {
            packFrameColorsInto(*frames[i].colors, channels, to);
            crc = crc32(to);
        } else {
            std::memcpy(to.data(), frames[i].packed.data(), frameBytes);
        }
        // The block CRC follows from the frame CRCs: no second pass over the block.
        rawCrc = i == 0 ? crc : crc32Combine(rawCrc, crc, frameBytes);
        output.frameCrcs.push_back(crc);
    }
    gathered = ColorList(); // not held while the block is compressed
    output.encoded = workspace.encode(std::span<const unsigned char>(raw), rawCrc);
    return output;
}

// Channels of every listed colour list, scanned on up to `threads` threads.
std::vector<std::uint32_t> scanChannels(const std::vector<const ColorList*>& lists, unsigned threads)
{
    std::vector<std::uint32_t> channels(lists.size());
    std::atomic<std::size_t> next{0};
    auto scan = [&] {
        for (std::size_t i = next++; i < lists.size(); i = next++)
            channels[i] = frameChannelsFor(*lists[i]);
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t wanted = std::min<std::size_t>(threads, lists.size() / 4);
        try {
            for (std::size_t t = 1; t < wanted; ++t)
                helpers.emplace_back(scan);
        } catch (const std::system_error&) {
            // Fewer helpers: this thread scans what they would have.
        }
        scan();
    }
    return channels;
}

// Streams frames into the container. Every decision about which frame goes into which block is
// taken on the saving thread, so the file does not depend on the number of threads. With more
// than one thread, blocks are packed and encoded on worker threads, several at a time, and a
// writer thread writes them in file order as they come back, while the saving thread lays out
// the next frames. With one thread, everything happens on the saving thread.
class ContainerWriter {
public:
    ContainerWriter(ProjectSaveFile& file, const VdxRepository& repository, const ProjectDocument& document,
                    const SaveProgressCallback& progress)
        : file_(&file), repository_(repository), document_(document), progress_(progress),
          threads_(repository.saveThreads != 0 ? repository.saveThreads
                                               : std::max(1u, std::thread::hardware_concurrency())),
          pool_(threads_, [settings = repository.settings] { return std::make_unique<BlockWorkspace>(settings); })
    {
        PreparedBlockRegistry::instance().stopRun();
    }

    // A preparation: lays the frames out as a save would, on low-priority threads, encodes only
    // the blocks of mapped frames, keeps them in the registry and writes nothing.
    ContainerWriter(const VdxRepository& repository, const ProjectDocument& document, unsigned threads,
                    const std::atomic<bool>& stop)
        : file_(nullptr), repository_(repository), document_(document), progress_(noProgress()), threads_(threads),
          stop_(&stop), pool_(threads_, [settings = repository.settings, &stop] {
              lowerThreadPriority(stop);
              return std::make_unique<BlockWorkspace>(settings);
          })
    {
    }

    ~ContainerWriter()
    {
        try {
            finishWriter();
        } catch (...) {
            // Only reached while another failure unwinds the save.
        }
    }

    void writeHeader()
    {
        QByteArray header(kHeaderV2, 8);
        header.append(QByteArray(8, '\0'));
        write(header);
    }

    // Returns the effects array of the index.
    QJsonArray writeFrames()
    {
        try {
            countFrames();
            QJsonArray effects;
            std::size_t entry = 0;
            for (const TimelineEffect& effect : document_.effects) {
                QJsonArray frames;
                for (const AnimationFrame& frame : effect.frames) {
                    const SlotRef ref = storeFrame(frame.payload);
                    frames.append(QJsonArray{writeJsonUInt64(frame.id), frame.durationMs,
                                             static_cast<qint64>(ref.block), static_cast<qint64>(ref.slot)});
                    advance(frameProgress_[entry++]);
                }
                effects.append(QJsonObject{{key("id"), writeJsonUInt64(effect.id)},
                                           {key("name"), QString::fromStdString(effect.name)},
                                           {key("animationSource"), writeCaptureSource(effect.animationSource)},
                                           {key("frames"), frames}});
            }
            writePendingBlock();
            finishWriter();
            return effects;
        } catch (...) {
            // Blocks queued before this failure come earlier in the file: the writer finishes them,
            // and a failure among them, the one a save on one thread would have met first,
            // replaces this one.
            finishWriter();
            throw;
        }
    }

    // Writes the design's blocks after the frames, encoded on the workers; returns them as
    // written.
    std::vector<DesignBlock> writeDesignBlocks(std::vector<DesignBlockJob> jobs)
    {
        try {
            for (DesignBlockJob& job : jobs) {
                designRecords_.emplace_back();
                queueBlock(BlockKind::Encoded, designRecords_.back(), [raw = std::move(job.raw)](FrameBlockEncoder& encoder) {
                    ByteList bytes = raw();
                    const std::uint32_t crc = crc32(bytes);
                    BlockOutput output;
                    output.encoded = encoder.encode(std::move(bytes), crc);
                    return output;
                });
                advance(job.rawBytes);
            }
            finishWriter();
        } catch (...) {
            finishWriter();
            throw;
        }
        std::vector<DesignBlock> written;
        written.reserve(jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const StoredFrameBlock& record = designRecords_[i];
            written.push_back(DesignBlock{jobs[i].part, jobs[i].first, jobs[i].count, record.offset, record.bytes,
                                          record.decodedBytes(), record.codec, record.rawCrc32, record.storedCrc32});
        }
        return written;
    }

    QJsonArray blocksJson() const
    {
        QJsonArray blocks;
        std::uint64_t firstFrame = 0;
        for (const StoredFrameBlock& block : blocks_) {
            QJsonArray crcs;
            for (std::uint32_t crc : block.frameCrcs)
                crcs.append(static_cast<qint64>(crc));
            blocks.append(QJsonObject{{key("offset"), writeJsonUInt64(block.offset)},
                                      {key("bytes"), writeJsonUInt64(block.bytes)},
                                      {key("rawBytes"), writeJsonUInt64(block.decodedBytes())},
                                      {key("codec"), block.codec},
                                      {key("rawCrc32"), static_cast<qint64>(block.rawCrc32)},
                                      {key("storedCrc32"), static_cast<qint64>(block.storedCrc32)},
                                      {key("firstFrame"), static_cast<qint64>(firstFrame)},
                                      {key("frameCount"), static_cast<qint64>(block.frameCrcs.size())},
                                      {key("points"), static_cast<qint64>(block.points)},
                                      {key("channels"), static_cast<qint64>(block.channels)},
                                      {key("crc32"), crcs}});
            firstFrame += block.frameCrcs.size();
        }
        return blocks;
    }

    void write(QByteArrayView bytes)
    {
        if (file_)
            writeProjectBytes(*file_, bytes);
        position_ += static_cast<std::uint64_t>(bytes.size());
    }

    std::uint64_t position() const { return position_; }
    std::uint64_t done() const { return done_; }
    std::uint64_t total() const { return total_; }

    // Progress counts bytes: each distinct frame's packed bytes, then the design's (its index
    // text, or its blocks' raw bytes). `bytes` is the design's share, replacing any set before.
    void expectDesign(std::uint64_t bytes)
    {
        total_ = total_ - designBytes_ + bytes;
        designBytes_ = bytes;
    }
    void advance(std::uint64_t bytes)
    {
        done_ += bytes;
        report(ProjectSaveStage::Writing, done_, total_);
    }

    void report(ProjectSaveStage stage, std::uint64_t done, std::uint64_t total) const
    {
        if (progress_)
            progress_(stage, static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
    }

    void waitForIdleReaders() const
    {
        if (stop_)
            return; // a preparation reads past the cache, beside playback
        document_.frameCache->waitUntilIdle([this] { report(ProjectSaveStage::Writing, done_, total_); });
    }

private:
    using BlockKey = std::pair<const FrameFileStore*, std::uint64_t>;
    struct BlockKeyHash {
        std::size_t operator()(const BlockKey& k) const noexcept
        {
            return std::hash<const void*>{}(k.first) ^ (std::hash<std::uint64_t>{}(k.second) * 0x9e3779b97f4a7c15ull);
        }
    };
    enum class BlockKind { Encoded, Copied, Empty };
    struct WriteTicket {
        BlockKind kind;
        StoredFrameBlock* record; // filled in by whoever writes the block
        std::future<BlockOutput> output;
        std::shared_future<BlockOutput> prepared; // in place of output: a prepared block
        BlockPool::Job fallback;                  // encodes a prepared block given up
    };

    void countFrames()
    {
        std::uint64_t frameCount = 0;
        std::vector<const ColorList*> heldLists;
        for (const TimelineEffect& effect : document_.effects) {
            for (const AnimationFrame& frame : effect.frames) {
                ++frameCount;
                if (const auto* store = dynamic_cast<const FrameFileStore*>(frame.payload.source.get()))
                    usedInBlock_[{store, store->frames().at(frame.payload.index).block}].insert(frame.payload.index);
                else if (!frame.payload.source && frame.payload.heldColors
                         && heldChannels_.emplace(frame.payload.heldColors.get(), 0).second)
                    heldLists.push_back(frame.payload.heldColors.get());
            }
        }
        if (frameCount > kMaxTimelineFrames)
            refuse("工程总帧数超过 1,000,000。");
        // Which frames may share a block depends on their channels: held colours are scanned for
        // white on every core before the frames are laid out.
        const std::vector<std::uint32_t> channels = scanChannels(heldLists, threads_);
        for (std::size_t i = 0; i < heldLists.size(); ++i)
            heldChannels_[heldLists[i]] = channels[i];

        // A frame shared by several entries is written once and counted once.
        std::unordered_set<SourceKey, SourceKeyHash> seen;
        frameProgress_.reserve(frameCount);
        for (const TimelineEffect& effect : document_.effects)
            for (const AnimationFrame& frame : effect.frames) {
                const bool first = seen.insert(sourceKeyOf(frame.payload)).second;
                frameProgress_.push_back(first ? packedBytesOf(frame.payload) : 0);
                total_ += frameProgress_.back();
            }
    }

    static SourceKey sourceKeyOf(const FramePayload& payload)
    {
        return payload.source ? SourceKey{payload.source.get(), payload.index} : SourceKey{payload.heldColors.get(), 0};
    }

    // The frame's packed size; four channels a lamp where they are not known before it is read.
    std::uint64_t packedBytesOf(const FramePayload& payload) const
    {
        if (const auto* store = dynamic_cast<const FrameFileStore*>(payload.source.get())) {
            const StoredFrameBlock& block = store->blocks().at(store->frames().at(payload.index).block);
            return std::uint64_t{block.points} * block.channels;
        }
        if (!payload.source && payload.heldColors) {
            const auto held = heldChannels_.find(payload.heldColors.get());
            return payload.heldColors->size() * (held != heldChannels_.end() ? held->second : 4);
        }
        return payload.count() * 4;
    }

    SlotRef storeFrame(const FramePayload& payload)
    {
        const SourceKey sourceKey = sourceKeyOf(payload);
        if (const auto known = stored_.find(sourceKey); known != stored_.end())
            return known->second;
        if (stop_ && stop_->load())
            throw PreparationStopped();
        waitForIdleReaders();

        const auto* store = dynamic_cast<const FrameFileStore*>(payload.source.get());
        if (store && repository_.reuseStoredBlocks) {
            const std::uint64_t blockIndex = store->frames().at(payload.index).block;
            const StoredFrameBlock& block = store->blocks().at(blockIndex);
            if (block.blockCrcsKnown && usedInBlock_[{store, blockIndex}].size() == block.frameCrcs.size()) {
                copyWholeBlock(*store, blockIndex);
                return stored_.at(sourceKey);
            }
        }

        // Frames from a store keep their packed bytes and CRC; colours are packed by the block job.
        PendingFrame frame;
        std::uint32_t points = 0;
        std::uint32_t channels = 0;
        if (MappedStoreFrame mapped = mappedStoreFrame(payload); mapped.store) {
            points = static_cast<std::uint32_t>(mapped.slots->size());
            channels = 4;
            frame.mapped = std::move(mapped);
            frame.source = payload.source;
            frame.index = payload.index;
        } else if (store && stop_) {
            // A preparation encodes no block holding such a frame: its layout is all it needs.
            const StoredFrameBlock& block = store->blocks().at(store->frames().at(payload.index).block);
            points = block.points;
            channels = block.channels;
        } else if (store) {
            PackedFrame packed = store->readPackedFrame(payload.index);
            points = packed.points;
            channels = packed.channels;
            frame.packed = std::move(packed.bytes);
            frame.crc32 = packed.crc32;
        } else {
            frame.colors = payload.colors();
            points = static_cast<std::uint32_t>(frame.colors->size());
            const auto held = payload.source ? heldChannels_.end() : heldChannels_.find(frame.colors.get());
            channels = held != heldChannels_.end() ? held->second : frameChannelsFor(*frame.colors);
        }
        const std::uint64_t frameBytes = std::uint64_t{points} * channels;

        if (!pendingOpen_ || blocks_.back().channels != channels || blocks_.back().points != points
            || repository_.settings.blockBytes < pendingBytes_ + frameBytes) {
            writePendingBlock();
            StoredFrameBlock record;
            record.points = points;
            record.channels = channels;
            blocks_.push_back(std::move(record));
            pendingOpen_ = true;
        }
        const SlotRef ref{blocks_.size() - 1, pendingFrames_.size()};
        stored_.emplace(sourceKey, ref);
        pendingFrames_.push_back(std::move(frame));
        pendingBytes_ += frameBytes;
        return ref;
    }

    void copyWholeBlock(const FrameFileStore& store, std::uint64_t blockIndex)
    {
        writePendingBlock();
        const std::uint64_t newIndex = blocks_.size();
        StoredFrameBlock copy = store.blocks().at(blockIndex);
        for (std::uint64_t slot = 0; slot < copy.frameCrcs.size(); ++slot)
            stored_.emplace(SourceKey{&store, store.frameIndexOf(blockIndex, slot)}, SlotRef{newIndex, slot});
        blocks_.push_back(std::move(copy));
        if (stop_) {
            queueBlock(BlockKind::Copied, blocks_.back(), [](FrameBlockEncoder&) { return BlockOutput{}; });
            return;
        }
        queueBlock(BlockKind::Copied, blocks_.back(), [&store, blockIndex](FrameBlockEncoder&) {
            BlockOutput output;
            output.encoded.stored = store.readStoredBlock(blockIndex);
            return output;
        });
    }

    void writePendingBlock()
    {
        if (!pendingOpen_)
            return;
        waitForIdleReaders();
        pendingOpen_ = false;
        StoredFrameBlock& record = blocks_.back();
        std::vector<PendingFrame> frames = std::move(pendingFrames_);
        pendingFrames_.clear();
        const std::uint64_t blockBytes = std::exchange(pendingBytes_, 0);
        if (blockBytes == 0) {
            // Frames of a project without line lamps: the block holds no bytes at all.
            record.frameCrcs.assign(frames.size(), crc32(std::span<const unsigned char>()));
            queueBlock(BlockKind::Empty, record, [](FrameBlockEncoder&) { return BlockOutput{}; });
        } else {
            const std::uint64_t frameBytes = blockBytes / frames.size();
            PreparedBlockRegistry::Claim claim = claimPrepared(frames, frameBytes, record.channels);
            if (claim.theirs.valid()) {
                // Done or being encoded by a preparation: a save takes it, a preparation moves on.
                if (stop_)
                    queueBlock(BlockKind::Copied, record, [](FrameBlockEncoder&) { return BlockOutput{}; });
                else
                    queuePrepared(record, std::move(claim.theirs), [this, frames = std::move(frames), frameBytes,
                                                                    channels = record.channels](BlockWorkspace& workspace) mutable {
                        addLampPieces(frames); // on the writer thread, which has the saving thread's pieces to itself
                        return encodeBlock(workspace, frames, frameBytes, channels);
                    });
                return;
            }
            if (stop_ && !claim.mine) {
                queueBlock(BlockKind::Copied, record, [](FrameBlockEncoder&) { return BlockOutput{}; });
                return;
            }
            addLampPieces(frames);
            BlockPool::Job job = encodeJob(std::move(frames), frameBytes, record.channels);
            if (claim.mine)
                job = [job = std::move(job), promise = std::move(claim.mine), preparing = stop_ != nullptr](
                          BlockWorkspace& workspace) {
                    try {
                        BlockOutput output = job(workspace);
                        promise->keep(output);
                        return preparing ? BlockOutput{} : output;
                    } catch (...) {
                        promise->fail(std::current_exception());
                        throw;
                    }
                };
            queueBlock(stop_ ? BlockKind::Copied : BlockKind::Encoded, record, std::move(job));
        }
    }

    // Pieces are made only for a block to encode: a prepared block needs none. Once per mapping.
    void addLampPieces(std::vector<PendingFrame>& frames)
    {
        std::lock_guard lock(piecesMutex_);
        for (PendingFrame& frame : frames) {
            if (!frame.mapped.store || frame.mapped.composed)
                continue;
            auto [known, added] = pieces_.try_emplace(frame.mapped.slots.get());
            if (added)
                known->second = std::pair(frame.mapped.slots, lampPieces(*frame.mapped.slots));
            frame.pieces = known->second.second;
        }
    }

    static BlockPool::Job encodeJob(std::vector<PendingFrame> frames, std::uint64_t frameBytes, std::uint32_t channels)
    {
        return [frames = std::move(frames), frameBytes, channels](BlockWorkspace& workspace) {
            return encodeBlock(workspace, frames, frameBytes, channels);
        };
    }

    // A block made only of mapped frames is claimed in the registry of prepared blocks; others
    // are not.
    PreparedBlockRegistry::Claim claimPrepared(const std::vector<PendingFrame>& frames, std::uint64_t frameBytes,
                                               std::uint32_t channels) const
    {
        const FrameBlockSettings& settings = repository_.settings;
        PreparedBlockKey key{frameBytes, channels, settings.codec, static_cast<std::uint64_t>(settings.zstdLevel),
                             std::bit_cast<std::uint64_t>(settings.minimumSaving)};
        std::vector<std::shared_ptr<FrameSource>> sources;
        sources.reserve(frames.size());
        for (const PendingFrame& frame : frames) {
            if (!frame.source)
                return {};
            key.push_back(reinterpret_cast<std::uintptr_t>(frame.source.get()));
            key.push_back(frame.index);
            sources.push_back(frame.source);
        }
        return PreparedBlockRegistry::instance().claim(key, std::move(sources));
    }

    void queueBlock(BlockKind kind, StoredFrameBlock& record, BlockPool::Job job)
    {
        queueTicket(WriteTicket{kind, &record, pool_.run(std::move(job)), {}, {}});
    }

    // A block another encodes or encoded; `fallback` encodes it should the other give it up.
    void queuePrepared(StoredFrameBlock& record, std::shared_future<BlockOutput> prepared, BlockPool::Job fallback)
    {
        queueTicket(WriteTicket{BlockKind::Encoded, &record, {}, std::move(prepared), std::move(fallback)});
    }

    void queueTicket(WriteTicket ticket)
    {
        std::unique_lock lock(writerMutex_);
        if (threads_ > 1 && !writerThread_.joinable() && !writeHere_) {
            try {
                writerThread_ = std::thread([this] { writeInOrder(); });
            } catch (const std::system_error&) {
                writeHere_ = true; // no thread to spare: write on this one, in order all the same
            }
        }
        if (threads_ == 1 || writeHere_) {
            lock.unlock();
            writeBlock(ticket);
            return;
        }
        // A few blocks per thread in flight bound the memory.
        roomFreed_.wait(lock, [this] { return ticketsInFlight_ < 2 * std::size_t{threads_} || writerFailure_; });
        if (writerFailure_)
            std::rethrow_exception(writerFailure_);
        tickets_.push_back(std::move(ticket));
        ++ticketsInFlight_;
        lock.unlock();
        ticketQueued_.notify_one();
    }

    // The writer thread: writes the queued blocks in order; after a failure it drops the rest.
    void writeInOrder()
    {
        std::unique_lock lock(writerMutex_);
        for (;;) {
            ticketQueued_.wait(lock, [this] { return writerClosing_ || !tickets_.empty(); });
            if (tickets_.empty())
                return;
            WriteTicket ticket = std::move(tickets_.front());
            tickets_.pop_front();
            const bool failedBefore = writerFailure_ != nullptr;
            lock.unlock();
            std::exception_ptr failure;
            if (!failedBefore) {
                try {
                    writeBlock(ticket);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            lock.lock();
            if (failure)
                writerFailure_ = failure;
            --ticketsInFlight_;
            roomFreed_.notify_all();
        }
    }

    // Waits until every queued block is written; rethrows the writer's failure.
    void finishWriter()
    {
        if (writerThread_.joinable()) {
            {
                std::lock_guard lock(writerMutex_);
                writerClosing_ = true;
            }
            ticketQueued_.notify_all();
            writerThread_.join();
            writerClosing_ = false; // the design's blocks may follow the frames'
        }
        if (writerFailure_)
            std::rethrow_exception(writerFailure_);
    }

    // Writes one block, once its job is done, at the current end of the file.
    void writeBlock(WriteTicket& ticket)
    {
        BlockOutput output = ticket.prepared.valid() ? preparedOutput(ticket) : ticket.output.get();
        StoredFrameBlock& record = *ticket.record;
        record.offset = position_;
        if (ticket.kind == BlockKind::Encoded) {
            const EncodedFrameBlock& encoded = output.encoded;
            record.bytes = encoded.stored.size();
            record.rawBytes = encoded.rawBytes;
            record.codec = encoded.codec;
            record.rawCrc32 = encoded.rawCrc32;
            record.storedCrc32 = encoded.storedCrc32;
            record.blockCrcsKnown = true;
            record.frameCrcs = std::move(output.frameCrcs);
        } else if (ticket.kind == BlockKind::Empty) {
            record.bytes = 0;
            record.rawBytes = 0;
            record.codec = FrameBlockRaw;
            record.rawCrc32 = record.storedCrc32 = crc32(std::span<const unsigned char>());
            record.blockCrcsKnown = true;
        }
        const ByteList& bytes = output.encoded.stored;
        if (!bytes.empty())
            write(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        checkFrameRegionSize();
    }

    BlockOutput preparedOutput(WriteTicket& ticket) const
    {
        try {
            return ticket.prepared.get();
        } catch (const AbandonedBlock&) {
            BlockWorkspace workspace(repository_.settings);
            return ticket.fallback(workspace);
        }
    }

    static const SaveProgressCallback& noProgress()
    {
        static const SaveProgressCallback none;
        return none;
    }

    // Checked after every block, copied ones included, so that the largest index and the trailer
    // still fit: a file the loader would refuse must never replace a good one.
    void checkFrameRegionSize() const
    {
        const std::uint64_t reserve = kMaxContainerIndexBytes + kTrailerBytes;
        const std::uint64_t limit = repository_.fileSizeLimit;
        if (limit < reserve || position_ > limit - reserve)
            refuse("工程超过当前 80 GiB 文件上限。");
    }

    ProjectSaveFile* file_; // none for a preparation
    const VdxRepository& repository_;
    const ProjectDocument& document_;
    const SaveProgressCallback& progress_;
    const unsigned threads_;
    const std::atomic<bool>* stop_ = nullptr; // a preparation's: stops its layout
    std::uint64_t position_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t designBytes_ = 0;
    std::vector<std::uint64_t> frameProgress_; // bytes each frame entry adds to done_
    // A deque: the writer thread fills in records while new ones are added behind them.
    std::deque<StoredFrameBlock> blocks_;
    std::deque<StoredFrameBlock> designRecords_;
    std::vector<PendingFrame> pendingFrames_;
    std::uint64_t pendingBytes_ = 0;
    bool pendingOpen_ = false;
    std::unordered_map<SourceKey, SlotRef, SourceKeyHash> stored_;
    std::unordered_map<BlockKey, std::unordered_set<std::uint64_t>, BlockKeyHash> usedInBlock_;
    std::unordered_map<const ColorList*, std::uint32_t> heldChannels_;
    // Pieces of each mapping met; the mapping is kept so that its address stays its own.
    std::unordered_map<const SlotRuns*, std::pair<SharedSlotRuns, LampPieces>> pieces_;
    std::mutex piecesMutex_; // the fallback of a prepared block given up makes pieces on the writer thread

    // The writer thread and what it shares with the saving thread, under writerMutex_. Until
    // finishWriter returns, the file, its position and the records of queued blocks are its own.
    std::thread writerThread_;
    std::mutex writerMutex_;
    std::condition_variable ticketQueued_;
    std::condition_variable roomFreed_;
    std::deque<WriteTicket> tickets_;
    std::size_t ticketsInFlight_ = 0; // queued or being written
    bool writerClosing_ = false;
    bool writeHere_ = false; // the writer thread could not be started
    std::exception_ptr writerFailure_;

    // Last, so that its workers are stopped before anything their jobs refer to goes away.
    BlockPool pool_;
};

QByteArray compactJson(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

ProjectLoadResult loadFailure(const std::exception& error)
{
    return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
}

} // namespace

std::uint64_t readIndexUInt64(const JsonView& value)
{
    // Only the canonical decimal form: digits without a sign, blanks or leading zeros.
    const std::string_view text = value.utf8();
    std::uint64_t number = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!value.isString() || text.empty() || error != std::errc{} || stop != text.data() + text.size()
        || (text.size() > 1 && text.front() == '0'))
        refuse("工程索引中的整数无效。");
    return number;
}

std::uint32_t readIndexUInt32(const JsonView& value)
{
    const double number = value.toDouble(-1.0);
    if (!value.isDouble() || number != std::floor(number) || number < 0.0 || number > 4294967295.0)
        refuse("工程索引中的数值无效。");
    return static_cast<std::uint32_t>(number);
}

QJsonObject makeAuthoringPathsRelative(const AnimationAuthoring& authoring, const QString& containerPath)
{
    AnimationAuthoring copy = authoring;
    const QDir folder = QFileInfo(containerPath).absoluteDir();
    for (AnimationMediaAsset& asset : copy.assets) {
        const QString path = QString::fromStdString(asset.path);
        if (QDir::isAbsolutePath(path))
            asset.path = folder.relativeFilePath(path).toStdString();
    }
    return writeAnimationAuthoring(copy);
}

void makeAuthoringPathsAbsolute(AnimationAuthoring& authoring, const QString& containerPath)
{
    const QDir folder = QFileInfo(containerPath).absoluteDir();
    for (AnimationMediaAsset& asset : authoring.assets) {
        const QString path = QString::fromStdString(asset.path);
        if (QDir::isRelativePath(path))
            asset.path = folder.absoluteFilePath(path).toStdString();
    }
}

QByteArray designIndexText(const ProjectDocument& document, const QString& containerPath)
{
    return writeContainerDesignText(document, containerPath);
}

QByteArray containerIndexText(const QByteArray& design, const QByteArray& lampIds, const QByteArray& blocks,
                              const QByteArray& effects)
{
    const auto& [head, codec, effectsKey, format, tail] = kIndexTextParts;
    QByteArray text;
    text.reserve(static_cast<qsizetype>(kIndexTextFixedBytes) + blocks.size() + design.size() + effects.size()
                 + lampIds.size());
    text.append(head).append(blocks).append(codec).append(design).append(effectsKey).append(effects);
    text.append(format).append(lampIds).append(tail);
    return text;
}

namespace {

// The fewest bytes a lamp, an edge and a LampId take in the index's JSON: from these a design
// too large for the index is known without writing its text.
struct IndexTextFloor {
    std::uint64_t lamp = 0;
    std::uint64_t edge = 0;
    std::uint64_t lampId = 4; // "0",
};

IndexTextFloor indexTextFloor()
{
    static const IndexTextFloor floor = [] {
        IndexTextFloor result;
        JsonWriter lamp;
        writeLightPointJson(lamp, LightPoint{0, 0.0, 0.0, 0.0, 0, 0, Color{0, 0, 0, 0, 0}, {}, 0});
        result.lamp = static_cast<std::uint64_t>(lamp.take().size()) + 1;
        // An edge more in a line: the difference between one and two.
        ProjectDocument document;
        LightGraph line;
        line.edges.push_back(GraphEdge{0, 0, Color{0, 0, 0, 0, 0}});
        document.editableGraphs().push_back(line);
        const auto oneEdge = static_cast<std::uint64_t>(designIndexText(document, {}).size());
        document.editableGraph(0).edges.push_back(GraphEdge{0, 0, Color{0, 0, 0, 0, 0}});
        result.edge = static_cast<std::uint64_t>(designIndexText(document, {}).size()) - oneEdge;
        return result;
    }();
    return floor;
}

// Whether the design and lamp order cannot fit an index of `limit` bytes, told from counts alone.
bool designSurelyExceedsIndex(const ProjectDocument& document, std::uint64_t limit)
{
    const IndexTextFloor floor = indexTextFloor();
    std::uint64_t bytes = kIndexTextFixedBytes;
    for (const LightGraph& line : *document.graphs)
        bytes += line.points.size() * (floor.lamp + floor.lampId) + line.edges.size() * floor.edge;
    bytes += document.backgroundPoints->size() * floor.lamp;
    for (const ControllerRecord& record : *document.controllers)
        for (const std::vector<std::uint64_t>& route : record.portRoutes)
            bytes += route.size() * floor.lampId;
    return bytes > limit;
}

// The JSON of a design kept in stored blocks; refused when the reader could not take it.
QByteArray storedDesignText(const ProjectDocument& document, const QString& path)
{
    QByteArray json = designIndexText(withoutDesignTables(document), path);
    if (static_cast<std::uint64_t>(json.size()) > kMaxContainerDesignJsonBytes)
        refuse("工程设计（不含灯点）超过 256 MiB 上限，请减小参考图。");
    return json;
}

std::uint64_t rawBytesOf(const std::vector<DesignBlockJob>& jobs)
{
    std::uint64_t bytes = 0;
    for (const DesignBlockJob& job : jobs)
        bytes += job.rawBytes;
    return bytes;
}

// The index of a container whose design lives in stored blocks.
QByteArray tableIndexText(const QByteArray& blocks, const std::vector<DesignBlock>& designBlocks, const QByteArray& effects)
{
    JsonWriter w(JsonFormat::Compact, static_cast<std::size_t>(blocks.size() + effects.size()) + designBlocks.size() * 200 + 256);
    w.beginObject();
    w.key("blocks");
    w.rawValue(blocks);
    w.key("codec");
    w.string(std::string_view("per-block"));
    w.key("design");
    w.beginObject();
    w.key("blocks");
    w.beginArray();
    for (const DesignBlock& block : designBlocks) {
        w.beginObject();
        w.key("bytes");
        w.decimalString(block.bytes);
        w.key("codec");
        w.integer(block.codec);
        w.key("count");
        w.decimalString(block.count);
        w.key("first");
        w.decimalString(block.first);
        w.key("offset");
        w.decimalString(block.offset);
        w.key("part");
        w.string(designPartName(block.part));
        w.key("rawBytes");
        w.decimalString(block.rawBytes);
        w.key("rawCrc32");
        w.integer(block.rawCrc32);
        w.key("storedCrc32");
        w.integer(block.storedCrc32);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    w.key("effects");
    w.rawValue(effects);
    w.key("format");
    w.string(std::string_view("Orvane.VDX"));
    w.key("version");
    w.integer(kTableIndexVersion);
    w.endObject();
    return w.take();
}

} // namespace

ProjectSaveResult VdxRepository::save(const QString& path, const ProjectDocument& document,
                                      const SaveProgressCallback& progress) const
{
    try {
        checkFrameBlockSettings(settings);
        const std::vector<std::string> messages = document.validate();
        if (!messages.empty())
            refuse(QString::fromStdString(messages.front()));
        if (progress)
            progress(ProjectSaveStage::Organizing, 0, 0);

        // A design that fits the index goes there, as it always did; a larger one goes into
        // stored blocks after the frames, which a reader that knows only the index refuses by
        // the index's version. Counts rule out the index without writing a large text.
        const std::uint64_t indexLimit = std::min(indexBytesLimit, kMaxContainerIndexBytes);
        bool tables = designSurelyExceedsIndex(document, indexLimit);
        QByteArray design;
        QByteArray lampIds;
        if (!tables) {
            design = designIndexText(document, path);
            const std::uint64_t emptyArrays = 4; // "[]" for blocks and effects
            std::uint64_t indexBytes = kIndexTextFixedBytes + emptyArrays + static_cast<std::uint64_t>(design.size());
            if (indexBytes <= indexLimit) {
                JsonWriter lampIdWriter(JsonFormat::Compact, std::size_t{24} * document.graphPointCount());
                writeContainerLampIds(lampIdWriter, document);
                lampIds = lampIdWriter.take();
                indexBytes += static_cast<std::uint64_t>(lampIds.size());
            }
            tables = indexBytes > indexLimit;
            if (tables)
                design = lampIds = QByteArray();
        }
        // Refused before any frame work when even the stored design cannot hold it.
        std::vector<DesignBlockJob> designJobs;
        if (tables)
            designJobs = planDesignBlocks(document, storedDesignText(document, path), settings.blockBytes);

        ProjectSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            refuse(QStringLiteral("无法创建工程：%1").arg(fileErrorText(file)));
        ContainerWriter writer(file, *this, document, progress);
        const std::uint64_t indexShare = static_cast<std::uint64_t>(design.size() + lampIds.size());
        writer.expectDesign(tables ? rawBytesOf(designJobs) : indexShare);
        writer.writeHeader();
        const QByteArray effects = compactJson(writer.writeFrames());
        const QByteArray blocks = compactJson(writer.blocksJson());

        QByteArray indexText;
        if (!tables) {
            indexText = containerIndexText(design, lampIds, blocks, effects);
            design = lampIds = QByteArray();
            // The frames' own entries can still tip it over: the design then follows them.
            if (static_cast<std::uint64_t>(indexText.size()) > indexLimit) {
                tables = true;
                indexText = QByteArray();
                designJobs = planDesignBlocks(document, storedDesignText(document, path), settings.blockBytes);
                writer.expectDesign(rawBytesOf(designJobs));
            }
        }
        if (tables) {
            const std::vector<DesignBlock> designBlocks = writer.writeDesignBlocks(std::move(designJobs));
            indexText = tableIndexText(blocks, designBlocks, effects);
            if (static_cast<std::uint64_t>(indexText.size()) > indexLimit)
                refuse("工程索引超过 128 MiB 上限。");
        }
        const std::uint64_t indexOffset = writer.position();
        writer.write(indexText);
        if (!tables)
            writer.advance(indexShare);
        QByteArray trailer(kTrailerMagic, 8);
        putLittleEndian(trailer, indexOffset, 8);
        putLittleEndian(trailer, static_cast<std::uint64_t>(indexText.size()), 4);
        putLittleEndian(trailer, crc32(indexText), 4);
        writer.write(trailer);
        if (writer.position() > std::min(fileSizeLimit, kMaxContainerBytes))
            refuse("工程超过当前 80 GiB 文件上限。");
        writer.report(ProjectSaveStage::Confirming, 0, 0);

        if (QFileInfo::exists(path)) {
            PreviousCopyOptions options;
            options.beforePiece = [&writer] {
                writer.waitForIdleReaders();
                writer.report(ProjectSaveStage::Writing, writer.done(), writer.total());
            };
            keepPreviousVersion(path, previousVersionPath(path), options);
        }
        if (!file.commit())
            refuse(QStringLiteral("工程保存提交失败：%1").arg(fileErrorText(file)));
        writer.report(ProjectSaveStage::Done, writer.total(), writer.total());
        return ProjectSaveResult{true, {}, {}};
    } catch (const std::exception& error) {
        return ProjectSaveResult::failure(QString::fromUtf8(error.what()));
    }
}


struct SaveBlockPreparation::State {
    VdxRepository repository;
    unsigned threads = 1;
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::size_t running = 0;
    std::shared_ptr<std::atomic<bool>> stop; // the current run's
    struct Run {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Run> runs;
    std::vector<QMetaObject::Connection> connections;

    void stopAll()
    {
        PreparedBlockRegistry::instance().stopRun(); // their last blocks at normal priority
        std::vector<Run> ended;
        {
            std::lock_guard lock(mutex);
            for (Run& run : runs)
                run.stop->store(true);
            ended.swap(runs);
        }
        for (Run& run : ended)
            run.thread.join();
    }
};

namespace {

// Whether a save of the document would encode any frame from a store through a lamp mapping.
bool hasMappedStoreFrames(const ProjectDocument& document)
{
    for (const TimelineEffect& effect : document.effects)
        for (const AnimationFrame& frame : effect.frames)
            if (mappedStoreBase(frame.payload).store)
                return true;
    return false;
}

// Reads every lamp, edge and route, as a save's checks do before anything else. On some machines
// (seen on virtual ones) memory left untouched while other memory was busy costs several times as
// much at its next first read, without a page fault the process could see: 60-200 ms for the
// lamps of 2,000,000 after a preparation. Read here, on the preparation's thread, that first read
// is not the save's. A stop (a save, or the window closing) ends it at once.
void readDesignOnce(const GraphList& lines, const std::vector<ControllerRecord>& controllers,
                    const std::atomic<bool>& stop)
{
    std::uint64_t sum = 0;
    std::uint64_t read = 0;
    const auto stopped = [&] { return (++read & 0xffff) == 0 && stop.load(std::memory_order_relaxed); };
    for (const LightGraph& line : lines) {
        for (const LightPoint& lamp : line.points) {
            sum += lamp.lampId;
            if (stopped())
                return;
        }
        for (const GraphEdge& edge : line.edges)
            sum += edge.to;
    }
    for (const ControllerRecord& record : controllers)
        for (const std::vector<std::uint64_t>& route : record.portRoutes)
            for (const std::uint64_t lamp : route)
                sum += lamp;
    static std::atomic<std::uint64_t> kept{0};
    kept.store(sum, std::memory_order_relaxed); // so that the reads are not left out
}

} // namespace

SaveBlockPreparation::SaveBlockPreparation(const VdxRepository& repository, unsigned threads,
                                           std::uint64_t budgetBytes)
    : state_(std::make_shared<State>())
{
    state_->repository = repository;
    state_->threads = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency() / 2);
    PreparedBlockRegistry::instance().open(budgetBytes);
}

SaveBlockPreparation::~SaveBlockPreparation()
{
    for (const QMetaObject::Connection& connection : state_->connections)
        QObject::disconnect(connection);
    state_->stopAll();
    PreparedBlockRegistry::instance().close();
}

void SaveBlockPreparation::prepare(ProjectDocument document)
{
    PreparedBlockRegistry& registry = PreparedBlockRegistry::instance();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    State& state = *state_;
    std::vector<State::Run> ended;
    {
        std::lock_guard lock(state.mutex);
        if (state.stop)
            state.stop->store(true);
        // Runs that ended are joined at once; those still ending are left to end by themselves.
        for (auto it = state.runs.begin(); it != state.runs.end();) {
            if (it->finished->load()) {
                ended.push_back(std::move(*it));
                it = state.runs.erase(it);
            } else {
                ++it;
            }
        }
        state.stop = stop;
    }
    for (State::Run& run : ended)
        run.thread.join();
    const std::uint64_t generation = registry.beginRun(stop);
    if (!hasMappedStoreFrames(document)) {
        registry.completeRun(generation); // nothing to prepare: what was kept is of no use
        return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(state.mutex);
    ++state.running;
    state.runs.push_back(State::Run{
        std::thread([&state, document = std::move(document), stop, finished, generation]() mutable {
            lowerThreadPriority(*stop);
            try {
                ContainerWriter writer(state.repository, document, state.threads, *stop);
                writer.writeFrames();
                if (!stop->load())
                    PreparedBlockRegistry::instance().completeRun(generation);
            } catch (...) {
                // Stopped, or a frame that cannot be read: the save meets it and says so.
            }
            if (!stop->load())
                readDesignOnce(*document.graphs, *document.controllers, *stop);
            document = ProjectDocument();
            // The workers' buffers lay in heaps of their own, which keep their pages once free.
            returnFreedMemory();
            std::lock_guard ending(state.mutex);
            finished->store(true);
            --state.running;
            state.idle.notify_all();
        }),
        stop, finished});
}

void SaveBlockPreparation::follow(ProjectSession& session)
{
    state_->connections.push_back(QObject::connect(&session, &ProjectSession::documentChanged, &session,
                                                   [this, &session] { prepare(session.document()); }));
    prepare(session.document());
}

bool SaveBlockPreparation::waitUntilIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [this] { return state_->running == 0; });
}

std::size_t SaveBlockPreparation::preparedBlocks() const
{
    return PreparedBlockRegistry::instance().blockCount();
}

std::uint64_t SaveBlockPreparation::preparedBytes() const
{
    return PreparedBlockRegistry::instance().bytes();
}

namespace {

// Reads the index text into `bytes` from `offset` in pieces on several threads: each thread takes
// the page faults of its own piece, and the piece's CRC-32 while its bytes are still in cache.
// False when the file ends early or a read fails.
bool readIndexText(const QFile& file, std::uint64_t offset, BulkBytes& bytes, std::uint32_t& crc)
{
    constexpr std::size_t kPieceBytes = std::size_t{8} << 20;
    const std::size_t size = bytes.size();
    const std::size_t pieces =
        size < 2 * kPieceBytes ? 1 : std::min<std::size_t>({size / kPieceBytes, std::thread::hardware_concurrency(), 8});
    const int descriptor = file.handle();
    std::vector<std::uint32_t> crcs(pieces);
    std::vector<char> complete(pieces, 0);
    auto readPiece = [&](std::size_t k) {
        const std::size_t from = k * size / pieces;
        const std::size_t to = (k + 1) * size / pieces;
        std::size_t done = from;
        while (done < to) {
            const ssize_t got = ::pread(descriptor, bytes.data() + done, to - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            done += static_cast<std::size_t>(got);
        }
        crcs[k] = crc32(std::span(reinterpret_cast<const unsigned char*>(bytes.data()) + from, to - from));
        complete[k] = 1;
    };
    {
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t k = 1; k < pieces; ++k)
                helpers.emplace_back(readPiece, k);
        } catch (const std::system_error&) {
            // Fewer helpers: this thread reads what they would have.
            for (std::size_t k = helpers.size() + 1; k < pieces; ++k)
                readPiece(k);
        }
        readPiece(0);
    }
    if (std::find(complete.begin(), complete.end(), 0) != complete.end())
        return false;
    crc = crcs[0];
    for (std::size_t k = 1; k < pieces; ++k)
        crc = crc32Combine(crc, crcs[k], (k + 1) * size / pieces - k * size / pieces);
    return true;
}

void readIndexInto(ProjectDocument& document, const JsonView& index, const QString& path, int version,
                   std::uint64_t framesEnd, bool lampOrderInIndex);

// The stored design's blocks as the index lists them: in file order, each right after the one
// before, the last ending at the index.
std::vector<DesignBlock> readDesignBlockIndex(const JsonView& design, std::uint64_t indexOffset)
{
    const JsonView list = design.value("blocks");
    if (!design.isObject() || !list.isArray() || list.isEmpty())
        refuse("工程设计数据损坏或与索引不一致。");
    std::vector<DesignBlock> blocks;
    blocks.reserve(list.size());
    for (const JsonView entry : list) {
        DesignBlock block;
        if (!entry.isObject() || !designPartFromName(entry.value("part").utf8(), block.part))
            refuse("工程设计数据损坏或与索引不一致。");
        block.first = readIndexUInt64(entry.value("first"));
        block.count = readIndexUInt64(entry.value("count"));
        block.offset = readIndexUInt64(entry.value("offset"));
        block.bytes = readIndexUInt64(entry.value("bytes"));
        block.rawBytes = readIndexUInt64(entry.value("rawBytes"));
        const std::uint32_t codec = readIndexUInt32(entry.value("codec"));
        block.rawCrc32 = readIndexUInt32(entry.value("rawCrc32"));
        block.storedCrc32 = readIndexUInt32(entry.value("storedCrc32"));
        const std::uint64_t expected = blocks.empty() ? block.offset : blocks.back().offset + blocks.back().bytes;
        if (codec > FrameBlockZstd || block.offset != expected || block.offset < kHeaderBytes || block.bytes < 1
            || block.bytes > kMaxFrameBlockBytes || block.rawBytes > kMaxFrameBlockBytes
            || (codec == FrameBlockRaw && block.rawBytes != block.bytes) || block.bytes > indexOffset - block.offset)
            refuse("工程设计数据损坏或与索引不一致。");
        block.codec = static_cast<std::uint8_t>(codec);
        blocks.push_back(block);
    }
    if (blocks.back().offset + blocks.back().bytes != indexOffset)
        refuse("工程设计数据损坏或与索引不一致。");
    return blocks;
}

ByteList readDesignBlock(int descriptor, const DesignBlock& block)
{
    ByteList stored(block.bytes);
    std::uint64_t done = 0;
    while (done < block.bytes) {
        const ssize_t got = ::pread(descriptor, stored.data() + done, block.bytes - done,
                                    static_cast<off_t>(block.offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            refuse("工程设计数据损坏或读取不完整。");
        done += static_cast<std::uint64_t>(got);
    }
    if (crc32(stored) != block.storedCrc32)
        refuse("工程设计数据损坏或读取不完整。");
    ByteList raw = decodeFrameBlock(std::move(stored), block.codec, block.rawBytes);
    if (crc32(raw) != block.rawCrc32)
        refuse("工程设计数据损坏或读取不完整。");
    return raw;
}
} // namespace

ProjectLoadResult VdxRepository::load(const QString& path, ProjectLoadControl* control) const
{
    try {
        loadProgress(control, ProjectLoadStage::Reading, 0, 0);
        QFile file;
        QString reason;
        if (!openUserFile(file, path, &reason))
            refuse(QStringLiteral("无法打开工程：%1").arg(reason));
        const auto size = static_cast<std::uint64_t>(std::max<qint64>(file.size(), 0));
        const QByteArray header = file.read(static_cast<qint64>(kHeaderBytes));
        const QByteArray zeros(8, '\0');
        int version = 0;
        if (header.size() == 16 && header.mid(8) == zeros) {
            if (header.first(8) == QByteArrayView(kHeaderV2, 8))
                version = 2;
            else if (header.first(8) == QByteArrayView(kHeaderV1, 8))
                version = 1;
        }
        if (size < kMinContainerBytes || size > kMaxContainerBytes || version == 0)
            refuse("无效的 VDX 工程头或文件长度。");

        if (!file.seek(static_cast<qint64>(size - kTrailerBytes)))
            refuse("无法读取工程索引。");
        const QByteArray trailer = file.read(static_cast<qint64>(kTrailerBytes));
        if (trailer.size() != static_cast<qsizetype>(kTrailerBytes) || trailer.first(8) != QByteArrayView(kTrailerMagic, 8))
            refuse("工程索引尾部损坏。");
        const std::uint64_t indexOffset = getLittleEndian(trailer.constData() + 8, 8);
        const std::uint64_t indexLength = getLittleEndian(trailer.constData() + 16, 4);
        const auto indexCrc = static_cast<std::uint32_t>(getLittleEndian(trailer.constData() + 20, 4));
        if (indexOffset < kHeaderBytes || indexOffset > size - kTrailerBytes || indexLength < 2
            || indexLength > kMaxContainerIndexBytes || size - indexOffset != indexLength + kTrailerBytes
            || !file.seek(static_cast<qint64>(indexOffset)))
            refuse("工程索引范围无效。");
        BulkBytes indexBytes(indexLength);
        std::uint32_t readCrc = 0;
        if (!readIndexText(file, indexOffset, indexBytes, readCrc) || readCrc != indexCrc)
            refuse("工程索引损坏或读取不完整。");
        const QByteArray indexText = indexBytes.view();
        loadCheckpoint(control);

        const JsonDocument parsed(indexText);
        const JsonView index = parsed.root();
        if (!index.isObject())
            refuse("工程索引格式无效。");
        const JsonView indexVersion = index.value("version");
        const bool tables = version == 2 && indexVersion.isDouble() && indexVersion.toDouble() == kTableIndexVersion;
        if (index.value("format").utf8() != "Orvane.VDX" || !indexVersion.isDouble()
            || (indexVersion.toDouble() != version && !tables)
            || index.value("codec").utf8() != (version == 2 ? "per-block" : "raw"))
            refuse("此工程格式版本尚不受支持，请升级 Orvane。");

        // A design kept in stored blocks: its JSON first, then its tables.
        std::vector<DesignBlock> designBlocks;
        std::optional<JsonDocument> storedDesign;
        JsonView designValue = index.value("design");
        std::uint64_t framesEnd = indexOffset;
        const int descriptor = file.handle();
        const DesignBlockReader readBlock = [descriptor](const DesignBlock& block) {
            return readDesignBlock(descriptor, block);
        };
        if (tables) {
            designBlocks = readDesignBlockIndex(designValue, indexOffset);
            framesEnd = designBlocks.front().offset;
            storedDesign.emplace(readDesignJson(designBlocks, readBlock));
            loadCheckpoint(control);
            designValue = storedDesign->root();
            if (!designValue.isObject())
                refuse("工程设计数据损坏或与索引不一致。");
        }

        loadProgress(control, ProjectLoadStage::Building, 0, 0);
        ProjectLoadResult result = readProjectJsonUnvalidated(designValue);
        if (!result.document)
            return result;
        ProjectDocument& document = *result.document;
        if (tables) {
            readDesignTables(document, designBlocks, readBlock, projectWorkThreads(),
                             control);
            document.assignMissingLampIds();
        }
        file.close();
        loadCheckpoint(control);
        loadProgress(control, ProjectLoadStage::Checking, 0, 0);
        // The design is validated once, with the whole document at the end: when that passes, so
        // does the design as read. On any failure the design's own validation, which the reader
        // ran first before, decides the text.
        const ProjectDocument design = document;
        try {
            readIndexInto(document, index, path, version, framesEnd, !tables);
            loadCheckpoint(control);
        } catch (const std::exception&) {
            loadCheckpoint(control);
            if (const std::optional<QString> failure = projectValidationFailure(design))
                return ProjectLoadResult::failure(*failure);
            throw;
        }
        return result;
    } catch (const std::exception& error) {
        return loadFailure(error);
    }
}

namespace {

// The lamp order, blocks and effects of the index, checked against the design as read; the
// effects are returned. Throws the first fault.
std::vector<TimelineEffect> readFrameIndex(const ProjectDocument& document, const JsonView& index, const QString& path,
                                           int version, std::uint64_t indexOffset, bool lampOrderInIndex)
{
    const std::uint64_t lamps = document.graphPointCount();
    if (lampOrderInIndex) {
        const JsonView lampIds = index.value("lampIds");
        if (!lampIds.isArray() || lampIds.size() != lamps)
            refuse("工程灯序与设计不匹配。");
        auto id = lampIds.begin();
        for (const LightGraph& line : *document.graphs)
            for (const LightPoint& point : line.points) {
                if (readIndexUInt64(*id) != point.lampId)
                    refuse("工程灯序与设计不匹配。");
                ++id;
            }
    }

    const JsonView blocksValue = index.value("blocks");
    const JsonView effectsValue = index.value("effects");
    if (!blocksValue.isArray() || !effectsValue.isArray())
        refuse("工程缺少帧索引。");

    std::vector<StoredFrameBlock> blocks;
    blocks.reserve(blocksValue.size());
    std::uint64_t expectedOffset = kHeaderBytes;
    std::uint64_t frameSum = 0;
    for (const JsonView b : blocksValue) {
        if (!b.isObject())
            refuse("无效的帧块索引。");
        StoredFrameBlock block;
        block.offset = readIndexUInt64(b.value("offset"));
        block.bytes = readIndexUInt64(b.value("bytes"));
        block.points = readIndexUInt32(b.value("points"));
        block.channels = readIndexUInt32(b.value("channels"));
        const JsonView crcs = b.value("crc32");
        if (block.offset != expectedOffset || block.points != lamps || (block.channels != 4 && block.channels != 5)
            || !crcs.isArray() || crcs.isEmpty())
            refuse("帧块布局或位置无效。");
        const std::uint64_t frameCount = crcs.size();
        if (version == 1) {
            block.rawBytes = block.bytes;
            block.codec = FrameBlockRaw;
        } else {
            block.rawBytes = readIndexUInt64(b.value("rawBytes"));
            const std::uint32_t codec = readIndexUInt32(b.value("codec"));
            if (codec > 1 || readIndexUInt32(b.value("firstFrame")) != frameSum
                || readIndexUInt32(b.value("frameCount")) != frameCount)
                refuse("帧块编码或帧数索引无效。");
            block.codec = static_cast<std::uint8_t>(codec);
            block.rawCrc32 = readIndexUInt32(b.value("rawCrc32"));
            block.storedCrc32 = readIndexUInt32(b.value("storedCrc32"));
            block.blockCrcsKnown = true;
        }
        const std::uint64_t row = std::uint64_t{block.points} * block.channels;
        // A project without line lamps stores its frames in blocks of no bytes.
        const bool empty = lamps == 0 && block.bytes == 0 && block.rawBytes == 0 && block.codec == FrameBlockRaw;
        if (row > kMaxPackedFrameBytes || row * frameCount != block.rawBytes || block.rawBytes > kMaxFrameBlockBytes
            || (!empty && (block.bytes < 1 || block.bytes > kMaxFrameBlockBytes))
            || (block.codec == FrameBlockRaw && block.rawBytes != block.bytes) || expectedOffset > indexOffset
            || block.bytes > indexOffset - expectedOffset || frameSum + frameCount > kMaxTimelineFrames)
            refuse("帧块长度超过有效范围。");
        block.frameCrcs.reserve(frameCount);
        for (const JsonView crc : crcs)
            block.frameCrcs.push_back(readIndexUInt32(crc));
        blocks.push_back(std::move(block));
        expectedOffset += blocks.back().bytes;
        frameSum += frameCount;
    }
    if (expectedOffset != indexOffset)
        refuse("帧块与工程索引不连续。");

    // Frames of a project without line lamps have no colours to read: they need no store.
    std::shared_ptr<FrameFileStore> store;
    if (lamps > 0)
        store = FrameFileStore::openBlocks(path, blocks, document.frameCache);

    if (effectsValue.size() > kMaxEffects)
        refuse("效果数量超过上限。");
    std::vector<TimelineEffect> effects;
    std::uint64_t framesSoFar = 0;
    for (const JsonView e : effectsValue) {
        if (!e.isObject())
            refuse("无效的效果索引。");
        const JsonView frames = e.value("frames");
        if (!frames.isArray() || frames.size() > kMaxFramesPerEffect
            || framesSoFar + frames.size() > kMaxTimelineFrames)
            refuse("工程帧数超过上限。");
        framesSoFar += frames.size();
        TimelineEffect effect;
        effect.id = readIndexUInt64(e.value("id"));
        effect.name = jsonText(e.value("name"));
        effect.animationSource = readCaptureSource(e.value("animationSource"));
        if (effect.name.size() > kMaxEffectNameBytes)
            refuse("效果名称过长。");
        effect.frames.reserve(frames.size());
        for (const JsonView entry : frames) {
            if (!entry.isArray() || entry.size() != 4)
                refuse("帧引用格式无效。");
            std::array<JsonView, 4> values;
            std::copy(entry.begin(), entry.end(), values.begin());
            const std::uint32_t frameSlot = readIndexUInt32(values[3]);
            const std::uint32_t blockIndex = readIndexUInt32(values[2]);
            AnimationFrame frame;
            if (store) {
                frame.payload = FramePayload::fromSource(store, store->frameIndexOf(blockIndex, frameSlot), lamps);
            } else if (blockIndex >= blocks.size() || frameSlot >= blocks[blockIndex].frameCrcs.size()) {
                throw std::out_of_range("Invalid stored frame reference");
            }
            frame.id = readIndexUInt64(values[0]);
            frame.durationMs = static_cast<std::int32_t>(readIndexUInt32(values[1]));
            effect.frames.push_back(std::move(frame));
        }
        effects.push_back(std::move(effect));
    }

    return effects;
}

// Everything the index holds besides the design: lamp order, blocks and effects, read into the
// document as read from the design, which is then validated whole. Throws the first fault.
void readIndexInto(ProjectDocument& document, const JsonView& index, const QString& path, int version,
                   std::uint64_t indexOffset, bool lampOrderInIndex)
{
    if (!document.animationAuthoring->assets.empty()) // kept as read in the design's copy
        makeAuthoringPathsAbsolute(document.editableAnimationAuthoring(), path);
    if (!document.effects.empty())
        refuse("设计区不能包含内嵌帧数据。");

    // The frame index is read on another thread while the design's checks, most of the
    // validation, run here; a fault in the index still comes first, and the effects' checks
    // follow once the effects are in, in the order the validation keeps. Every way out of here
    // waits for the reading: it reads the document.
    std::future<std::vector<TimelineEffect>> frameIndex =
        std::async(std::launch::async | std::launch::deferred,
                   [&] { return readFrameIndex(document, index, path, version, indexOffset, lampOrderInIndex); });
    ValidationSteps steps(document);
    const std::uint64_t lineLamps = document.graphPointCount();
    steps.checkAuthoring();
    steps.checkCanvas(document.pointCount());
    steps.checkLayers();
    steps.checkBackground();
    steps.reserveLamps(lineLamps);
    // Lines are checked on several threads once there is enough to share.
    constexpr std::uint64_t kLampsWorthThreads = 20'000;
    steps.checkLines(*document.graphs,
                     lineLamps >= kLampsWorthThreads ? std::min(std::thread::hardware_concurrency(), 8u) : 1);
    steps.checkControllers();

    document.effects = frameIndex.get();
    steps.checkEffects(lineLamps);
    const std::vector<std::string> messages = steps.takeMessages();
    if (!messages.empty())
        refuse(QString::fromStdString(messages.front()));
}

} // namespace

} // namespace orvane
