#include "storage/VdxRepository.h"

#include "animation/AnimationModel.h"
#include "model/LampIdentity.h"
#include "storage/AnimationAuthoringJson.h"
#include "storage/FrameFileStore.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectFieldCodecs.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace orvane {

namespace {

constexpr char kHeaderV1[] = "OVFVDX1\n";
constexpr char kHeaderV2[] = "OVFVDX2\n";
constexpr char kTrailerMagic[] = "OVIDX01\n";
constexpr std::uint64_t kHeaderBytes = 16;
constexpr std::uint64_t kTrailerBytes = 24;
constexpr std::uint64_t kMinContainerBytes = kHeaderBytes + kTrailerBytes;
constexpr std::uint64_t kMaxStoredBlockBytes = 67'108'864;
constexpr std::uint64_t kMaxBlockRowBytes = 10'000'000;
constexpr std::size_t kMaxEffects = 128;
constexpr std::size_t kMaxFramesPerEffect = 100'000;
constexpr std::size_t kMaxEffectNameBytes = 1024;

QString key(const char* text) { return QString::fromLatin1(text); }

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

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

// Streams frames into the container: at most one pending raw block in memory.
class ContainerWriter {
public:
    ContainerWriter(ProjectSaveFile& file, const VdxRepository& repository, const ProjectDocument& document,
                    const SaveProgressCallback& progress)
        : file_(file), repository_(repository), document_(document), progress_(progress)
    {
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
        countFrames();
        QJsonArray effects;
        for (const TimelineEffect& effect : document_.effects) {
            QJsonArray frames;
            for (const AnimationFrame& frame : effect.frames) {
                const SlotRef ref = storeFrame(frame.payload);
                frames.append(QJsonArray{writeJsonUInt64(frame.id), frame.durationMs, static_cast<qint64>(ref.block),
                                         static_cast<qint64>(ref.slot)});
                ++done_;
                report(ProjectSaveStage::Writing, done_, total_);
            }
            effects.append(QJsonObject{{key("id"), writeJsonUInt64(effect.id)},
                                       {key("name"), QString::fromStdString(effect.name)},
                                       {key("animationSource"), writeCaptureSource(effect.animationSource)},
                                       {key("frames"), frames}});
        }
        writePendingBlock();
        return effects;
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
        writeProjectBytes(file_, bytes);
        position_ += static_cast<std::uint64_t>(bytes.size());
    }

    std::uint64_t position() const { return position_; }
    std::uint64_t done() const { return done_; }
    std::uint64_t total() const { return total_; }

    void report(ProjectSaveStage stage, std::uint64_t done, std::uint64_t total) const
    {
        if (progress_)
            progress_(stage, static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
    }

    void waitForIdleReaders() const
    {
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

    void countFrames()
    {
        total_ = 0;
        for (const TimelineEffect& effect : document_.effects) {
            for (const AnimationFrame& frame : effect.frames) {
                ++total_;
                if (const auto* store = dynamic_cast<const FrameFileStore*>(frame.payload.source.get()))
                    usedInBlock_[{store, store->frames().at(frame.payload.index).block}].insert(frame.payload.index);
            }
        }
        if (total_ > kMaxContainerFrames)
            fail("工程总帧数超过 1,000,000。");
    }

    SlotRef storeFrame(const FramePayload& payload)
    {
        const SourceKey sourceKey = payload.source ? SourceKey{payload.source.get(), payload.index}
                                                   : SourceKey{payload.heldColors.get(), 0};
        if (const auto known = stored_.find(sourceKey); known != stored_.end())
            return known->second;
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

        PackedFrame packed;
        if (store) {
            packed = store->readPackedFrame(payload.index);
        } else {
            const SharedColors colors = payload.colors();
            packed.channels = frameChannelsFor(*colors);
            packed.points = static_cast<std::uint32_t>(colors->size());
            if (!colors->empty()) // frames of a project without line lamps pack to nothing
                packed.bytes = packFrameColors(*colors, packed.channels);
            packed.crc32 = crc32(packed.bytes);
        }

        if (!pendingOpen_ || blocks_.back().channels != packed.channels || blocks_.back().points != packed.points
            || repository_.settings.blockBytes < pending_.size() + packed.bytes.size()) {
            writePendingBlock();
            StoredFrameBlock record;
            record.offset = position_;
            record.points = packed.points;
            record.channels = packed.channels;
            blocks_.push_back(std::move(record));
            pendingOpen_ = true;
        }
        StoredFrameBlock& current = blocks_.back();
        const SlotRef ref{blocks_.size() - 1, current.frameCrcs.size()};
        stored_.emplace(sourceKey, ref);
        pending_.insert(pending_.end(), packed.bytes.begin(), packed.bytes.end());
        current.frameCrcs.push_back(packed.crc32);
        return ref;
    }

    void copyWholeBlock(const FrameFileStore& store, std::uint64_t blockIndex)
    {
        writePendingBlock();
        StoredFrameBlock copy = store.blocks().at(blockIndex);
        copy.offset = position_;
        const ByteList bytes = store.readStoredBlock(blockIndex);
        const std::uint64_t newIndex = blocks_.size();
        for (std::uint64_t slot = 0; slot < copy.frameCrcs.size(); ++slot)
            stored_.emplace(SourceKey{&store, store.frameIndexOf(blockIndex, slot)}, SlotRef{newIndex, slot});
        blocks_.push_back(std::move(copy));
        write(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        checkFrameRegionSize();
    }

    void writePendingBlock()
    {
        if (!pendingOpen_)
            return;
        waitForIdleReaders();
        StoredFrameBlock& record = blocks_.back();
        record.offset = position_;
        record.blockCrcsKnown = true;
        if (pending_.empty()) {
            // Frames of a project without line lamps: the block holds no bytes at all.
            record.bytes = 0;
            record.rawBytes = 0;
            record.codec = FrameBlockRaw;
            record.rawCrc32 = record.storedCrc32 = crc32(std::span<const unsigned char>());
        } else {
            const EncodedFrameBlock encoded = encodeFrameBlock(pending_, repository_.settings);
            record.bytes = encoded.stored.size();
            record.rawBytes = encoded.rawBytes;
            record.codec = encoded.codec;
            record.rawCrc32 = encoded.rawCrc32;
            record.storedCrc32 = encoded.storedCrc32;
            write(QByteArrayView(reinterpret_cast<const char*>(encoded.stored.data()),
                                 static_cast<qsizetype>(encoded.stored.size())));
        }
        pending_.clear();
        pendingOpen_ = false;
        checkFrameRegionSize();
    }

    // Checked after every block, copied ones included, so that the largest index and the trailer
    // still fit: a file the loader would refuse must never replace a good one.
    void checkFrameRegionSize() const
    {
        const std::uint64_t reserve = kMaxContainerIndexBytes + kTrailerBytes;
        const std::uint64_t limit = repository_.fileSizeLimit;
        if (limit < reserve || position_ > limit - reserve)
            fail("工程超过当前 80 GiB 文件上限。");
    }

    ProjectSaveFile& file_;
    const VdxRepository& repository_;
    const ProjectDocument& document_;
    const SaveProgressCallback& progress_;
    std::uint64_t position_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::vector<StoredFrameBlock> blocks_;
    ByteList pending_;
    bool pendingOpen_ = false;
    std::unordered_map<SourceKey, SlotRef, SourceKeyHash> stored_;
    std::unordered_map<BlockKey, std::unordered_set<std::uint64_t>, BlockKeyHash> usedInBlock_;
};

QJsonArray lampIdsJson(const ProjectDocument& document)
{
    QJsonArray ids;
    for (std::uint64_t id : graphLampOrder(document))
        ids.append(writeJsonUInt64(id));
    return ids;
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
        fail("工程索引中的整数无效。");
    return number;
}

std::uint32_t readIndexUInt32(const JsonView& value)
{
    const double number = value.toDouble(-1.0);
    if (!value.isDouble() || number != std::floor(number) || number < 0.0 || number > 4294967295.0)
        fail("工程索引中的数值无效。");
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

ProjectSaveResult VdxRepository::save(const QString& path, const ProjectDocument& document,
                                      const SaveProgressCallback& progress) const
{
    try {
        checkFrameBlockSettings(settings);
        const std::vector<std::string> messages = document.validate();
        if (!messages.empty())
            fail(QString::fromStdString(messages.front()));
        if (progress)
            progress(ProjectSaveStage::Organizing, 0, 0);

        ProjectSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            fail(QStringLiteral("无法创建工程：%1").arg(file.errorString()));
        ContainerWriter writer(file, *this, document, progress);
        writer.writeHeader();
        const QJsonArray effects = writer.writeFrames();

        QJsonObject design = writeProjectJson(document, false);
        design.insert(key("animationAuthoring"), makeAuthoringPathsRelative(*document.animationAuthoring, path));
        const QJsonObject index{{key("format"), QStringLiteral("Orvane.VDX")},
                                {key("version"), 2},
                                {key("codec"), QStringLiteral("per-block")},
                                {key("design"), design},
                                {key("lampIds"), lampIdsJson(document)},
                                {key("blocks"), writer.blocksJson()},
                                {key("effects"), effects}};
        const QByteArray indexText = QJsonDocument(index).toJson(QJsonDocument::Compact);
        if (static_cast<std::uint64_t>(indexText.size()) > kMaxContainerIndexBytes)
            fail("工程设计与索引超过 128 MiB 上限。");
        const std::uint64_t indexOffset = writer.position();
        writer.write(indexText);
        QByteArray trailer(kTrailerMagic, 8);
        putLittleEndian(trailer, indexOffset, 8);
        putLittleEndian(trailer, static_cast<std::uint64_t>(indexText.size()), 4);
        putLittleEndian(trailer, crc32(indexText), 4);
        writer.write(trailer);
        if (writer.position() > std::min(fileSizeLimit, kMaxContainerBytes))
            fail("工程超过当前 80 GiB 文件上限。");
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
            fail(QStringLiteral("工程保存提交失败：%1").arg(file.errorString()));
        writer.report(ProjectSaveStage::Done, writer.total(), writer.total());
        return ProjectSaveResult{true, {}, {}};
    } catch (const std::exception& error) {
        return ProjectSaveResult::failure(QString::fromUtf8(error.what()));
    }
}

namespace {
void readIndexInto(ProjectDocument& document, const JsonView& index, const QString& path, int version,
                   std::uint64_t indexOffset);
} // namespace

ProjectLoadResult VdxRepository::load(const QString& path) const
{
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("无法打开工程：%1").arg(file.errorString()));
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
            fail("无效的 VDX 工程头或文件长度。");

        if (!file.seek(static_cast<qint64>(size - kTrailerBytes)))
            fail("无法读取工程索引。");
        const QByteArray trailer = file.read(static_cast<qint64>(kTrailerBytes));
        if (trailer.size() != static_cast<qsizetype>(kTrailerBytes) || trailer.first(8) != QByteArrayView(kTrailerMagic, 8))
            fail("工程索引尾部损坏。");
        const std::uint64_t indexOffset = getLittleEndian(trailer.constData() + 8, 8);
        const std::uint64_t indexLength = getLittleEndian(trailer.constData() + 16, 4);
        const auto indexCrc = static_cast<std::uint32_t>(getLittleEndian(trailer.constData() + 20, 4));
        if (indexOffset < kHeaderBytes || indexOffset > size - kTrailerBytes || indexLength < 2
            || indexLength > kMaxContainerIndexBytes || size - indexOffset != indexLength + kTrailerBytes
            || !file.seek(static_cast<qint64>(indexOffset)))
            fail("工程索引范围无效。");
        const QByteArray indexText = file.read(static_cast<qint64>(indexLength));
        if (static_cast<std::uint64_t>(indexText.size()) != indexLength)
            fail("工程索引损坏或读取不完整。");
        file.close();

        // The checksum is verified while the text is parsed; its verdict still comes first.
        std::future<std::uint32_t> checksum = std::async(std::launch::async, [&indexText] { return crc32(indexText); });
        const JsonDocument parsed(indexText);
        if (checksum.get() != indexCrc)
            fail("工程索引损坏或读取不完整。");
        const JsonView index = parsed.root();
        if (!index.isObject())
            fail("工程索引格式无效。");
        const JsonView indexVersion = index.value("version");
        if (index.value("format").utf8() != "Orvane.VDX" || !indexVersion.isDouble() || indexVersion.toDouble() != version
            || index.value("codec").utf8() != (version == 2 ? "per-block" : "raw"))
            fail("此工程格式版本尚不受支持，请升级 Orvane。");

        ProjectLoadResult result = readProjectJsonUnvalidated(index.value("design"));
        if (!result.document)
            return result;
        ProjectDocument& document = *result.document;
        // The design is validated once, with the whole document at the end: when that passes, so
        // does the design as read. On any failure the design's own validation, which the reader
        // ran first before, decides the text.
        const ProjectDocument design = document;
        try {
            readIndexInto(document, index, path, version, indexOffset);
        } catch (const std::exception&) {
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

// Everything the index holds besides the design: lamp order, blocks and effects, read into the
// document as read from the design, which is then validated whole. Throws the first fault.
void readIndexInto(ProjectDocument& document, const JsonView& index, const QString& path, int version,
                   std::uint64_t indexOffset)
{
    if (!document.animationAuthoring->assets.empty()) // kept as read in the design's copy
        makeAuthoringPathsAbsolute(document.editableAnimationAuthoring(), path);
    if (!document.effects.empty())
        fail("设计区不能包含内嵌帧数据。");

    const std::vector<std::uint64_t> lampOrder = graphLampOrder(document);
    const JsonView lampIds = index.value("lampIds");
    if (!lampIds.isArray() || lampIds.size() != lampOrder.size())
        fail("工程灯序与设计不匹配。");
    std::size_t slot = 0;
    for (const JsonView id : lampIds)
        if (readIndexUInt64(id) != lampOrder[slot++])
            fail("工程灯序与设计不匹配。");

    const JsonView blocksValue = index.value("blocks");
    const JsonView effectsValue = index.value("effects");
    if (!blocksValue.isArray() || !effectsValue.isArray())
        fail("工程缺少帧索引。");

    const std::uint64_t lamps = lampOrder.size();
    std::vector<StoredFrameBlock> blocks;
    blocks.reserve(blocksValue.size());
    std::uint64_t expectedOffset = kHeaderBytes;
    std::uint64_t frameSum = 0;
    for (const JsonView b : blocksValue) {
        if (!b.isObject())
            fail("无效的帧块索引。");
        StoredFrameBlock block;
        block.offset = readIndexUInt64(b.value("offset"));
        block.bytes = readIndexUInt64(b.value("bytes"));
        block.points = readIndexUInt32(b.value("points"));
        block.channels = readIndexUInt32(b.value("channels"));
        const JsonView crcs = b.value("crc32");
        if (block.offset != expectedOffset || block.points != lamps || (block.channels != 4 && block.channels != 5)
            || !crcs.isArray() || crcs.isEmpty())
            fail("帧块布局或位置无效。");
        const std::uint64_t frameCount = crcs.size();
        if (version == 1) {
            block.rawBytes = block.bytes;
            block.codec = FrameBlockRaw;
        } else {
            block.rawBytes = readIndexUInt64(b.value("rawBytes"));
            const std::uint32_t codec = readIndexUInt32(b.value("codec"));
            if (codec > 1 || readIndexUInt32(b.value("firstFrame")) != frameSum
                || readIndexUInt32(b.value("frameCount")) != frameCount)
                fail("帧块编码或帧数索引无效。");
            block.codec = static_cast<std::uint8_t>(codec);
            block.rawCrc32 = readIndexUInt32(b.value("rawCrc32"));
            block.storedCrc32 = readIndexUInt32(b.value("storedCrc32"));
            block.blockCrcsKnown = true;
        }
        const std::uint64_t row = std::uint64_t{block.points} * block.channels;
        // A project without line lamps stores its frames in blocks of no bytes.
        const bool empty = lamps == 0 && block.bytes == 0 && block.rawBytes == 0 && block.codec == FrameBlockRaw;
        if (row > kMaxBlockRowBytes || row * frameCount != block.rawBytes || block.rawBytes > kMaxStoredBlockBytes
            || (!empty && (block.bytes < 1 || block.bytes > kMaxStoredBlockBytes))
            || (block.codec == FrameBlockRaw && block.rawBytes != block.bytes) || expectedOffset > indexOffset
            || block.bytes > indexOffset - expectedOffset || frameSum + frameCount > kMaxContainerFrames)
            fail("帧块长度超过有效范围。");
        block.frameCrcs.reserve(frameCount);
        for (const JsonView crc : crcs)
            block.frameCrcs.push_back(readIndexUInt32(crc));
        blocks.push_back(std::move(block));
        expectedOffset += blocks.back().bytes;
        frameSum += frameCount;
    }
    if (expectedOffset != indexOffset)
        fail("帧块与工程索引不连续。");

    // Frames of a project without line lamps have no colours to read: they need no store.
    std::shared_ptr<FrameFileStore> store;
    if (lamps > 0)
        store = FrameFileStore::openBlocks(path, blocks, document.frameCache);

    if (effectsValue.size() > kMaxEffects)
        fail("效果数量超过上限。");
    std::uint64_t framesSoFar = 0;
    for (const JsonView e : effectsValue) {
        if (!e.isObject())
            fail("无效的效果索引。");
        const JsonView frames = e.value("frames");
        if (!frames.isArray() || frames.size() > kMaxFramesPerEffect
            || framesSoFar + frames.size() > kMaxContainerFrames)
            fail("工程帧数超过上限。");
        framesSoFar += frames.size();
        TimelineEffect effect;
        effect.id = readIndexUInt64(e.value("id"));
        effect.name = jsonText(e.value("name"));
        effect.animationSource = readCaptureSource(e.value("animationSource"));
        if (effect.name.size() > kMaxEffectNameBytes)
            fail("效果名称过长。");
        effect.frames.reserve(frames.size());
        for (const JsonView entry : frames) {
            if (!entry.isArray() || entry.size() != 4)
                fail("帧引用格式无效。");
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
        document.effects.push_back(std::move(effect));
    }

    const std::vector<std::string> messages = document.validate();
    if (!messages.empty())
        fail(QString::fromStdString(messages.front()));
}

} // namespace

} // namespace orvane
