/*
 * Keeps animation frames in a file as blocks of packed colours and hands them back by frame index.
 * A store either starts on an empty temporary file and grows through append() until finish(), or
 * starts finished over blocks that already lie in an existing file; block and frame reads are
 * refused until it is finished. Appended frames gather in one pending buffer, which is encoded and
 * written as a whole, while the block list and the frame list record where each frame went. A read
 * turns the frame index into a block and slot, gets the decoded block through the shared cache,
 * and checks the frame's own CRC before using its bytes.
 */
#include "storage/FrameFileStore.h"

#include "model/ProjectLimits.h"
#include "model/SystemErrorText.h"
#include "storage/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QSet>
#include <QTemporaryFile>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <signal.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace orvane {

namespace {


std::runtime_error fileFailure(const char* prefix, const QFile& file)
{
    return std::runtime_error(prefix + fileErrorText(file).toStdString());
}

// Where every process keeps its own folder of frame files: the per-user cache, or the per-user
// runtime folder; never a fixed name in the shared temporary folder, which another user could
// take first.
QString frameWorkBase()
{
    // The runtime folder is tried only when there is no cache location or its subfolder can't be
    // made. mkpath also succeeds on a folder that already exists, so repeated calls give the same
    // answer.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!cache.isEmpty() && QDir().mkpath(cache + QStringLiteral("/frame-work")))
        return cache + QStringLiteral("/frame-work");
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QDir().mkpath(runtime + QStringLiteral("/orvane-frame-work")))
        return runtime + QStringLiteral("/orvane-frame-work");
    return {};
}

// Gives this process's own folder, named by its process number. The number is read on each call,
// so a forked child gets a folder of its own instead of its parent's.
QString frameWorkFolder()
{
    const QString base = frameWorkBase();
    if (base.isEmpty())
        throw std::runtime_error("无法创建本机帧缓存目录。");
    const QString own = base + QStringLiteral("/%1").arg(::getpid());
    // Cleaning must happen once per folder: a second store in the same process would otherwise
    // delete the files of the first. The lock covers the check, the cleaning and the insert
    // together.
    static std::mutex mutex;
    static QSet<QString> prepared;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!prepared.contains(own)) {
        sweepFrameWorkFolders();
        // A folder under this process's number can only be left over from a dead process.
        QDir(own).removeRecursively();
    }
    // Repeated on every call, so a folder removed in the meantime is made again. Mode 0700 keeps
    // other users out.
    if (!QDir().mkpath(own) || ::chmod(QFile::encodeName(own).constData(), 0700) != 0)
        throw std::runtime_error("无法创建本机帧缓存目录。");
    prepared.insert(own);
    return own;
}

} // namespace

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it doesn't; a
// refusal for lack of permission means it does, so that folder stays. The pid > 0 test must come
// before kill(), which takes zero and negative numbers as process groups.
void sweepFrameWorkFolders()
{
    const QString base = frameWorkBase();
    if (base.isEmpty())
        return;
    const QDir folder(base);
    for (const QString& entry : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        bool numbered = false;
        const long pid = entry.toLong(&numbered);
        // Only folders of processes that are gone; a running one may still be writing.
        if (numbered && pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            QDir(folder.filePath(entry)).removeRecursively();
    }
}

// Block and frame numbers start at 0 in every store, so each store makes its own token object to
// pass to the cache along with them.
FrameFileStore::FrameFileStore(Private, std::shared_ptr<FrameReadCache> cache)
    : cache_(std::move(cache)), cacheToken_(std::make_shared<const unsigned char>(0))
{
    if (!cache_)
        throw std::invalid_argument("Missing project frame cache");
}

FrameFileStore::~FrameFileStore() = default;

std::shared_ptr<FrameFileStore> FrameFileStore::createTemporary(std::shared_ptr<FrameReadCache> cache,
                                                                const FrameBlockSettings& settings)
{
    checkFrameBlockSettings(settings);
    auto store = std::make_shared<FrameFileStore>(Private{}, std::move(cache));
    store->settings_ = settings;

    auto file = std::make_unique<QTemporaryFile>(frameWorkFolder() + QStringLiteral("/frames-XXXXXX.tmp"));
    // The file is deleted when the QTemporaryFile object goes, so the frames last no longer than
    // the store.
    file->setAutoRemove(true);
    if (!file->open())
        throw fileFailure("无法创建帧缓存：", *file);
    store->file_ = std::move(file);
    // Only this factory opens the writer; a store from openBlocks() therefore refuses append().
    store->writerOpen_ = true;
    return store;
}

std::shared_ptr<FrameFileStore> FrameFileStore::openBlocks(const QString& path,
                                                           std::vector<StoredFrameBlock> blocks,
                                                           std::shared_ptr<FrameReadCache> cache)
{
    auto store = std::make_shared<FrameFileStore>(Private{}, std::move(cache));
    auto file = std::make_unique<QFile>(path);
    const int fd = openSharedReadDescriptor(path);
    if (fd < 0)
        throw std::runtime_error("无法打开工程帧数据。");
    // With AutoCloseHandle the QFile owns the descriptor once open() succeeds. On failure it is
    // still ours and must be closed here.
    if (!file->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw fileFailure("无法读取工程：", *file);
    }
    store->file_ = std::move(file);

    store->blocks_ = std::move(blocks);
    std::uint64_t storedBytes = 0;
    // Frames are numbered by walking the blocks in order. Two blocks with 3 and 2 frames give
    // first frames 0 and 3, and frame 4 becomes block 1, slot 1.
    for (std::size_t b = 0; b < store->blocks_.size(); ++b) {
        const StoredFrameBlock& block = store->blocks_[b];
        store->blockFirstFrame_.push_back(store->frames_.size());
        for (std::size_t slot = 0; slot < block.frameCrcs.size(); ++slot)
            store->frames_.push_back(StoredFrameRef{b, slot});
        storedBytes += block.bytes;
    }
    store->storedBytes_ = storedBytes;
    store->finished_ = true;
    return store;
}

// Moves the frame's colours into the store and returns the frame with a payload that refers back
// to it by index. The store must be owned by a shared_ptr, since that payload takes a share of it.
AnimationFrame FrameFileStore::append(AnimationFrame frame)
{
    if (!writerOpen_ || finished_)
        throw std::logic_error("Frame writer is closed");
    std::shared_ptr<FrameSource> self = weak_from_this().lock();
    if (!self)
        throw std::invalid_argument("Missing frame source");

    // Pack before touching any state, so a refused frame leaves the store as it was.
    const SharedColors colors = frame.payload.colors();
    const std::uint32_t channels = frameChannelsFor(*colors);
    const ByteList packed = packFrameColors(*colors, channels);
    const auto points = static_cast<std::uint32_t>(colors->size());

    // Frames in a block share one size, so a slot number alone locates them. With 1000 lamps, 4
    // channels and the default limit of 8,388,608 bytes, 2097 frames of 4000 bytes fit and the
    // next one opens a new block. The empty test comes first because blocks_ may be empty too.
    const bool joinsLastBlock = !pending_.empty() && blocks_.back().points == points
                                && blocks_.back().channels == channels
                                && pending_.size() + packed.size() <= settings_.blockBytes;
    if (!joinsLastBlock) {
        // Must run before the new entry is added: flushPending() fills in blocks_.back(), which
        // still has to be the old block.
        flushPending();
        blockFirstFrame_.push_back(frames_.size());
        StoredFrameBlock block;
        block.offset = storedBytes_;
        block.points = points;
        block.channels = channels;
        blocks_.push_back(std::move(block));
        // A single frame may be larger than blockBytes; it then gets a block to itself.
        pending_.reserve(std::max<std::uint64_t>(settings_.blockBytes, packed.size()));
    }

    StoredFrameBlock& block = blocks_.back();
    pending_.insert(pending_.end(), packed.begin(), packed.end());
    // The slot is the CRC count before this frame's CRC is added, so these two lines can't be
    // swapped.
    frames_.push_back(StoredFrameRef{blocks_.size() - 1, block.frameCrcs.size()});
    block.frameCrcs.push_back(crc32(packed));

    frame.payload = FramePayload::fromSource(std::move(self), frames_.size() - 1, points);
    return frame;
}

// Encodes the pending frames as one block and writes it at the end of the file. The block entry
// and storedBytes_ change only after a complete write.
void FrameFileStore::flushPending()
{
    if (pending_.empty())
        return;
    const EncodedFrameBlock encoded = encodeFrameBlock(pending_, settings_);
    const std::uint64_t offset = storedBytes_;
    const auto size = static_cast<qint64>(encoded.stored.size());
    if (file_->write(reinterpret_cast<const char*>(encoded.stored.data()), size) != size) {
        // The error text is taken before seek(), which can replace the file's error state.
        const std::runtime_error failure = fileFailure("帧块写入失败：", *file_);
        // Keep the pending block and put the position back, so a later finish() may retry.
        file_->seek(static_cast<qint64>(offset));
        throw failure;
    }

    StoredFrameBlock& block = blocks_.back();
    block.offset = offset;
    block.bytes = encoded.stored.size();
    block.rawBytes = encoded.rawBytes;
    block.codec = encoded.codec;
    block.rawCrc32 = encoded.rawCrc32;
    block.storedCrc32 = encoded.storedCrc32;
    block.blockCrcsKnown = true;
    storedBytes_ = offset + block.bytes;
    pending_.clear();
}

// The flag is set last, so a failed write or flush leaves the store unfinished and the call can be
// repeated. Once finished, further calls do nothing.
void FrameFileStore::finish()
{
    if (finished_)
        return;
    flushPending();
    if (!file_->flush())
        throw fileFailure("帧数据刷新失败：", *file_);
    finished_ = true;
}

const StoredFrameBlock& FrameFileStore::finishedBlock(std::uint64_t blockIndex) const
{
    if (!finished_ || blockIndex >= blocks_.size())
        throw std::out_of_range("无效的帧块引用。");
    return blocks_[blockIndex];
}

ByteList FrameFileStore::readStoredBlock(std::uint64_t blockIndex) const
{
    const StoredFrameBlock& block = finishedBlock(blockIndex);
    // Checked before the buffer is allocated, so a bad index entry can't ask for a huge one.
    if (block.bytes == 0 || block.bytes > kMaxFrameBlockBytes)
        throw std::runtime_error("帧块存储长度无效。");

    ByteList stored(block.bytes);
    {
        // Seek and read share the file's single position, so another reader must not come between
        // them. The CRC is computed after the lock is released.
        std::lock_guard lock(fileMutex_);
        if (block.offset > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
            || !file_->seek(static_cast<qint64>(block.offset)))
            throw std::runtime_error("无法定位帧块。");
        const auto size = static_cast<qint64>(stored.size());
        if (file_->read(reinterpret_cast<char*>(stored.data()), size) != size)
            throw std::runtime_error("工程帧块损坏或读取不完整。");
    }
    if (block.blockCrcsKnown && crc32(stored) != block.storedCrc32)
        throw std::runtime_error("工程帧块损坏或读取不完整。");
    return stored;
}

ByteList FrameFileStore::decodeStoredBlock(std::uint64_t blockIndex) const
{
    const StoredFrameBlock& block = finishedBlock(blockIndex);
    // The stored bytes are passed as a temporary, so a block kept raw comes back in the same
    // buffer without a copy.
    ByteList raw = decodeFrameBlock(readStoredBlock(blockIndex), block.codec, block.decodedBytes());
    checkDecodedBlock(block, raw);
    return raw;
}

// Reuses the caller's buffer. If the CRC check fails, the buffer has already been overwritten.
void FrameFileStore::decodeStoredBlockInto(std::uint64_t blockIndex, ByteList& raw) const
{
    const StoredFrameBlock& block = finishedBlock(blockIndex);
    decodeFrameBlockInto(readStoredBlock(blockIndex), block.codec, block.decodedBytes(), raw);
    checkDecodedBlock(block, raw);
}

void FrameFileStore::checkDecodedBlock(const StoredFrameBlock& block, std::span<const unsigned char> raw)
{
    if (block.blockCrcsKnown && crc32(raw) != block.rawCrc32)
        throw std::runtime_error("工程帧块解压后 CRC32 不一致。");
}

SharedBytes FrameFileStore::readRawBlock(std::uint64_t blockIndex) const
{
    // finishedBlock() runs before the cache is asked, so an unfinished store or a bad index throws
    // here.
    return cache_->getBlock(cacheToken_, blockIndex, finishedBlock(blockIndex).decodedBytes(), [&]() -> SharedBytes {
        return std::make_shared<const ByteList>(decodeStoredBlock(blockIndex));
    });
}

std::span<const unsigned char> FrameFileStore::packedFrameIn(std::span<const unsigned char> raw,
                                                             std::uint64_t frameIndex) const
{
    if (!finished_ || frameIndex >= frames_.size())
        throw std::out_of_range("帧数据尚未完成或索引无效。");
    const StoredFrameRef ref = frames_[frameIndex];
    const StoredFrameBlock& block = blocks_[ref.block];
    const std::uint64_t frameBytes = std::uint64_t{block.points} * block.channels;
    // The zero test protects the division, and dividing avoids an overflowing product. With
    // 400-byte frames, slot 2 needs 1200 raw bytes: 1200 / 400 = 3 passes, 1199 / 400 = 2 is
    // refused.
    if ((block.channels != 4 && block.channels != 5) || frameBytes == 0 || frameBytes > kMaxPackedFrameBytes
        || ref.slot >= raw.size() / frameBytes)
        throw std::runtime_error("帧长度与块索引不一致。");
    const std::span<const unsigned char> bytes = raw.subspan(frameBytes * ref.slot, frameBytes);
    if (crc32(bytes) != block.frameCrcs[ref.slot])
        throw std::runtime_error("工程帧数据 CRC32 不一致。");
    return bytes;
}

// The view holds a share of the decoded block, which keeps its byte span valid. Its `stored`
// pointer leads into blocks_, so the view must not outlive the store.
FrameFileStore::FrameView FrameFileStore::viewFrame(std::uint64_t frameIndex) const
{
    if (!finished_ || frameIndex >= frames_.size())
        throw std::out_of_range("帧数据尚未完成或索引无效。");
    const StoredFrameRef ref = frames_[frameIndex];
    FrameView view;
    view.block = readRawBlock(ref.block);
    view.stored = &blocks_[ref.block];
    view.bytes = packedFrameIn(*view.block, frameIndex);
    view.crc32 = view.stored->frameCrcs[ref.slot];
    return view;
}

PackedFrame FrameFileStore::readPackedFrame(std::uint64_t frameIndex) const
{
    const FrameView view = viewFrame(frameIndex);
    return PackedFrame{ByteList(view.bytes.begin(), view.bytes.end()), view.stored->points,
                       view.stored->channels, view.crc32};
}

SharedColors FrameFileStore::read(std::uint64_t frameIndex) const
{
    // The index must be checked here as well, because the lamp count is looked up before
    // viewFrame() runs.
    if (!finished_ || frameIndex >= frames_.size())
        throw std::out_of_range("帧数据尚未完成或索引无效。");
    const std::uint32_t points = blocks_[frames_[frameIndex].block].points;
    return cache_->getFrame(cacheToken_, frameIndex, points, [&]() -> SharedColors {
        // Unpacked straight from the cached block: no intermediate copy of the packed bytes.
        const FrameView view = viewFrame(frameIndex);
        return std::make_shared<const ColorList>(unpackFrameColors(view.bytes, view.stored->channels));
    });
}

// Unpacks no ColorList and skips the frame cache; the block is passed along with the bytes that
// lie in it.
DisplayColors FrameFileStore::readDisplay(std::uint64_t frameIndex) const
{
    const FrameView view = viewFrame(frameIndex);
    return DisplayColors::fromPacked(view.block, view.bytes, view.stored->channels);
}

void FrameFileStore::visitStorage(const StorageVisitor& visitor) const
{
    // Counts written blocks only; frames still pending are not included.
    visitor(this, storedBytes_.load());
}

void FrameFileStore::visitResident(const StorageVisitor&) const
{
    // Frames live on disk; decoded copies count against the read cache's budget.
}

// The reverse of the frames_ lookup: with first frames 0 and 3, block 1 slot 1 gives frame 4.
std::uint64_t FrameFileStore::frameIndexOf(std::uint64_t blockIndex, std::uint64_t slot) const
{
    if (blockIndex >= blocks_.size() || slot >= blocks_[blockIndex].frameCrcs.size())
        throw std::out_of_range("Invalid stored frame reference");
    return blockFirstFrame_[blockIndex] + slot;
}

QString FrameFileStore::fileName() const { return file_ ? file_->fileName() : QString(); }

} // namespace orvane
