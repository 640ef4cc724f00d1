/*
 * Takes a frame store through its whole life: frames are appended to a temporary file, packed into
 * blocks, finished, read back, and opened again in place from another file. The fixture points the
 * cache and runtime folders into its own temporary directory, builds stores with newStore() and
 * storeOf(), and collects in `expected` the colours that reads must return. copyBlocksInto() turns
 * a finished store into a container-like file, which the replacement and damage tests open through
 * openBlocks(). Reading a written store needs finish() first, and finish() also ends appending.
 */
#include "storage/FrameFileStore.h"
#include "storage/DurableFile.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <optional>
#include <random>
#include <thread>

namespace orvane {
namespace {

using test::rampColors;
using test::errorOf;

// Sets an environment variable for one test and restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : name_(name)
    {
        // The former value is kept only if the variable was set, so the destructor can tell a
        // variable set to an empty text from one that was unset.
        if (qEnvironmentVariableIsSet(name))
            former_ = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (former_)
            qputenv(name_, *former_);
        else
            qunsetenv(name_);
    }

private:
    // Kept as a pointer, not copied, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::optional<QByteArray> former_;
};

// Builds a frame that holds its colours in memory. The duration follows from the id (id 1 gives 26
// ms, id 10 gives 35 ms), so a frame that comes back with another's data shows it.
AnimationFrame heldFrame(std::uint64_t id, ColorList colors)
{
    AnimationFrame frame;
    frame.id = id;
    frame.durationMs = 25 + static_cast<std::int32_t>(id);
    frame.payload = FramePayload::fromColors(std::move(colors));
    return frame;
}

// A ramp whose middle lamp also has white, which is enough to make the whole frame take five
// channels instead of four. The count must be at least 1, as an empty list has no middle lamp.
ColorList whiteColors(std::size_t count, std::uint8_t first)
{
    ColorList colors = rampColors(count, first);
    colors[count / 2].w = 200;
    return colors;
}

// Copies a finished store's blocks after a 16-byte header, where a project container keeps them,
// and returns their descriptions in that file.
std::vector<StoredFrameBlock> copyBlocksInto(const FrameFileStore& store, const QString& path)
{
    QFile file(path);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(16, 'H'));
    std::vector<StoredFrameBlock> blocks = store.blocks();
    // The stored bytes are copied without decoding, so lengths, codec and CRCs stay valid and only
    // the offset changes. It is taken before the write: the first block lands at 16, right after
    // the header.
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const ByteList stored = store.readStoredBlock(b);
        blocks[b].offset = static_cast<std::uint64_t>(file.pos());
        file.write(reinterpret_cast<const char*>(stored.data()), static_cast<qint64>(stored.size()));
    }
    return blocks;
}

class FrameFileStoreTest : public ::testing::Test {
protected:
    FrameFileStoreTest()
        : cacheHome("XDG_CACHE_HOME", QFile::encodeName(root.filePath("cache"))),
          runtimeHome("XDG_RUNTIME_DIR", QFile::encodeName(root.filePath("runtime")))
    {
        QDir(root.path()).mkpath("runtime");
        // A runtime directory is meant to be accessible to its owner alone, hence mode 0700.
        QFile::setPermissions(root.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                            | QFileDevice::ExeOwner);
    }

    std::shared_ptr<FrameFileStore> newStore(FrameBlockSettings settings = {})
    {
        return FrameFileStore::createTemporary(cache, settings);
    }

    // A finished store of frames with the given lamp counts; white frames where asked.
    std::shared_ptr<FrameFileStore> storeOf(const std::vector<std::pair<std::size_t, bool>>& frames,
                                            FrameBlockSettings settings = {})
    {
        // Appends to `expected` without clearing it, so a test that builds a second store must
        // clear the list first if it wants list positions to match that store's indexes.
        auto store = newStore(settings);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto [lamps, white] = frames[i];
            // Shifts each frame's ramp so that neighbours differ. The conversion wraps from frame
            // 86 on (258 becomes 2); frame 59, the last of the longest list used here, starts at
            // 177.
            const auto first = static_cast<std::uint8_t>(i * 3);
            expected.push_back(white ? whiteColors(lamps, first) : rampColors(lamps, first));
            // Ids count from 1 while store indexes count from 0.
            store->append(heldFrame(i + 1, expected.back()));
        }
        store->finish();
        return store;
    }

    // Declared before the two variables that take their paths from it. Members are destroyed in
    // reverse order, so the environment is restored before the directory is removed.
    QTemporaryDir root;
    ScopedEnv cacheHome;
    ScopedEnv runtimeHome;
    // Shared by the stores a test writes and those it opens from blocks, so data cached for one
    // store must not answer another's read.
    std::shared_ptr<FrameReadCache> cache = std::make_shared<FrameReadCache>();
    std::vector<ColorList> expected;
};

TEST_F(FrameFileStoreTest, WritesFramesToATemporaryFileAndReadsThemBack)
{
    auto store = newStore();
    const QString fileName = store->fileName();
    EXPECT_TRUE(QFileInfo(fileName).absolutePath().startsWith(root.filePath("cache")));
    // A folder of this process's own, readable by its user alone.
    const QString folder = QStringLiteral("/frame-work/%1").arg(::getpid());
    EXPECT_TRUE(fileName.endsWith(folder + "/" + QFileInfo(fileName).fileName()));
    // The mask keeps the group and other permission bits of QFileDevice; the owner's and user's
    // bits lie above it.
    EXPECT_EQ(QFileInfo(QFileInfo(fileName).absolutePath()).permissions() & 0x0077, QFileDevice::Permissions{});
    EXPECT_TRUE(QRegularExpression("^frames-.{6}\\.tmp$").match(QFileInfo(fileName).fileName()).hasMatch());

    std::vector<AnimationFrame> frames;
    for (std::uint64_t i = 0; i < 10; ++i) {
        // Frames 2, 5 and 8 carry white, so the channel count changes six times and reading back
        // crosses several blocks.
        expected.push_back(i % 3 == 2 ? whiteColors(100, static_cast<std::uint8_t>(i))
                                      : rampColors(100, static_cast<std::uint8_t>(i)));
        frames.push_back(store->append(heldFrame(i + 1, expected.back())));
        EXPECT_EQ(frames.back().id, i + 1);
        EXPECT_EQ(frames.back().durationMs, 26 + static_cast<std::int32_t>(i));
        // append() hands back a frame that no longer holds colours but refers to the store by
        // index, and shares ownership of it.
        EXPECT_FALSE(frames.back().payload.heldColors);
        EXPECT_EQ(frames.back().payload.source.get(), store.get());
        EXPECT_EQ(frames.back().payload.index, i);
        EXPECT_EQ(frames.back().payload.colorCount, 100u);
    }
    // A frame that itself reads from another source is stored like any other.
    auto fixed = std::make_shared<test::FixedSource>(rampColors(100, 77));
    AnimationFrame sourced;
    sourced.payload = FramePayload::fromSource(fixed, 5, 100);
    frames.push_back(store->append(sourced));
    expected.push_back(rampColors(100, 77));

    // Index 0 exists already, so this refusal comes from the missing finish(); the same message
    // covers both causes.
    EXPECT_EQ(errorOf([&] { store->read(0); }), "帧数据尚未完成或索引无效。");
    EXPECT_THROW(store->read(0), std::out_of_range);
    store->finish();
    // Eleven frames are stored, at indexes 0 to 10, so 11 is the first invalid one.
    EXPECT_EQ(errorOf([&] { store->read(11); }), "帧数据尚未完成或索引无效。");

    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(*frames[i].payload.colors(), expected[i]) << "frame " << i;
    EXPECT_EQ(store->read(4), store->read(4)); // served from the cache the second time

    // The temporary file holds block bytes and nothing else: no header, index or padding.
    EXPECT_EQ(store->storedBytes(), static_cast<std::uint64_t>(QFileInfo(fileName).size()));
    int visits = 0;
    store->visitStorage([&](const void* identity, std::uint64_t bytes) {
        ++visits;
        EXPECT_EQ(identity, store.get());
        EXPECT_EQ(bytes, store->storedBytes());
    });
    // The count must stay at 1, so the store reports nothing as resident.
    store->visitResident([&](const void*, std::uint64_t) { ++visits; });
    EXPECT_EQ(visits, 1);

    // The frames keep the store alive; the file goes with the last of them.
    store.reset();
    EXPECT_TRUE(QFile::exists(fileName));
    frames.clear();
    EXPECT_FALSE(QFile::exists(fileName));
}

// Playback reads frames as a screen shows them: four channels straight out of the decoded block in
// the cache, five converted with the white added; both show what read() gives.
TEST_F(FrameFileStoreTest, DisplayColoursViewTheCachedBlockOrAddTheWhite)
{
    auto store = storeOf({{50, false}, {50, false}, {50, true}});
    ASSERT_EQ(store->blocks().size(), 2u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        const DisplayColors shown = store->readDisplay(i);
        const DisplayColors expectedColors = DisplayColors::fromColors(expected[i]);
        EXPECT_EQ(std::vector<std::uint8_t>(shown.bytes.begin(), shown.bytes.end()),
                  std::vector<std::uint8_t>(expectedColors.bytes.begin(), expectedColors.bytes.end()))
            << "frame " << i;
    }
    const SharedBytes plainBlock = store->readRawBlock(0);
    const DisplayColors second = store->readDisplay(1);
    EXPECT_EQ(second.owner.get(), plainBlock.get());
    // Frame 0 takes 4 * 50 = 200 bytes, so frame 1 starts at byte 200 of the same block.
    EXPECT_EQ(second.bytes.data(), plainBlock->data() + 4 * 50);
    EXPECT_NE(store->readDisplay(2).owner.get(), store->readRawBlock(1).get());
    EXPECT_EQ(errorOf([&] { store->readDisplay(3); }), "帧数据尚未完成或索引无效。");
}

TEST_F(FrameFileStoreTest, StartsABlockWhenLampCountOrChannelsChange)
{
    auto store = storeOf({{100, false}, {100, false}, {100, true}, {100, true}, {101, true}});
    const auto& blocks = store->blocks();
    ASSERT_EQ(blocks.size(), 3u);
    // Each row gives lamps, channels and frames of one block: white starts the second block at
    // frame 2, and the 101st lamp starts the third at frame 4.
    const std::uint32_t layouts[][3] = {{100, 4, 2}, {100, 5, 2}, {101, 5, 1}};
    std::uint64_t offset = 0;
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(blocks[b].points, layouts[b][0]);
        EXPECT_EQ(blocks[b].channels, layouts[b][1]);
        EXPECT_EQ(blocks[b].frameCrcs.size(), layouts[b][2]);
        EXPECT_EQ(blocks[b].offset, offset);
        EXPECT_TRUE(blocks[b].blockCrcsKnown);
        offset += blocks[b].bytes;
    }
    EXPECT_EQ(offset, store->storedBytes());
    // Blocks number their frames from 0, so earlier blocks' counts are added: 2 + 1 = 3 here, and
    // 2 + 2 + 0 = 4 below.
    EXPECT_EQ(store->frameIndexOf(1, 1), 3u);
    EXPECT_EQ(store->frameIndexOf(2, 0), 4u);
    // Block 1 holds frames 0 and 1; a position past its end is refused, not carried over into
    // block 2.
    EXPECT_EQ(errorOf([&] { store->frameIndexOf(1, 2); }), "Invalid stored frame reference");
    EXPECT_EQ(errorOf([&] { store->frameIndexOf(3, 0); }), "Invalid stored frame reference");
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(*store->read(i), expected[i]);

    const PackedFrame packed = store->readPackedFrame(3);
    EXPECT_EQ(packed.bytes, packFrameColors(expected[3], 5));
    EXPECT_EQ(packed.points, 100u);
    EXPECT_EQ(packed.channels, 5u);
    EXPECT_EQ(packed.crc32, crc32(packed.bytes));
}

TEST_F(FrameFileStoreTest, BlocksStayWithinTheirSizeAndLargeFramesGetTheirOwn)
{
    FrameBlockSettings settings;
    settings.blockBytes = 1'048'576;
    // Without compression the stored size equals the raw size, which makes the block limits exact
    // to check.
    settings.codec = FrameBlockRaw;
    // 400,000 bytes a frame: two fit, a third does not; a 1,200,000-byte frame stands alone.
    auto store = storeOf({{100'000, false}, {100'000, false}, {100'000, false}, {300'000, false},
                          {100'000, false}},
                         settings);
    std::vector<std::size_t> counts;
    for (const StoredFrameBlock& block : store->blocks()) {
        counts.push_back(block.frameCrcs.size());
        EXPECT_EQ(block.codec, FrameBlockRaw);
        EXPECT_EQ(block.bytes, block.rawBytes);
    }
    // The last frame would not fit beside the oversized one, so it starts a block too.
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 1, 1}));
    EXPECT_EQ(store->blocks()[2].rawBytes, 1'200'000u);
    EXPECT_EQ(*store->read(3), expected[3]);

    // Frames of 2,000,000 lamps in 4 channels fill an 8 MiB block alone.
    expected.clear();
    auto large = storeOf({{2'000'000, false}, {2'000'000, false}});
    ASSERT_EQ(large->blocks().size(), 2u);
    EXPECT_EQ(large->blocks()[0].rawBytes, 8'000'000u);
    EXPECT_EQ(large->blocks()[0].codec, FrameBlockZstd);
    EXPECT_EQ(*large->read(1), expected[1]);
}

TEST_F(FrameFileStoreTest, WriterRulesAndRefusedFrames)
{
    EXPECT_EQ(errorOf([&] { FrameFileStore::createTemporary(nullptr, {}); }), "Missing project frame cache");
    FrameBlockSettings invalid;
    // The level is checked when the store is created, before any frame arrives.
    invalid.zstdLevel = 0;
    EXPECT_EQ(errorOf([&] { newStore(invalid); }), "无效的帧块大小或压缩设置。");

    auto store = newStore();
    store->append(heldFrame(1, rampColors(10)));
    // Refused frames change nothing.
    EXPECT_EQ(errorOf([&] { store->append(AnimationFrame{}); }), "无效的帧颜色布局。");
    auto shortSource = std::make_shared<test::FixedSource>(rampColors(9));
    // The payload promises 10 colours but its source delivers 9, which shows only once the source
    // is read.
    AnimationFrame broken;
    broken.payload = FramePayload::fromSource(shortSource, 0, 10);
    EXPECT_EQ(errorOf([&] { store->append(broken); }), "帧数据长度与灯点布局不一致。");
    EXPECT_EQ(store->frames().size(), 1u);
    EXPECT_EQ(store->blocks().size(), 1u);
    EXPECT_EQ(store->blocks()[0].frameCrcs.size(), 1u);

    store->finish();
    const std::uint64_t bytes = store->storedBytes();
    // A second finish() must change neither the file nor the block list.
    store->finish();
    EXPECT_EQ(store->storedBytes(), bytes);
    EXPECT_EQ(store->blocks().size(), 1u);
    EXPECT_EQ(errorOf([&] { store->append(heldFrame(2, rampColors(10))); }), "Frame writer is closed");
    EXPECT_THROW(store->append(heldFrame(2, rampColors(10))), std::logic_error);
    EXPECT_EQ(*store->read(0), rampColors(10));
}

TEST_F(FrameFileStoreTest, FallsBackToTheRuntimeFolder)
{
    // A file where the cache folder should be.
    QFile blocker(root.filePath("cache"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A path that runs through a regular file can never become a folder, so the cache location
    // fails. This inner value is undone before the fixture restores its own.
    const ScopedEnv noCache("XDG_CACHE_HOME", QFile::encodeName(root.filePath("cache/inside-a-file")));
    auto store = newStore();
    EXPECT_EQ(QFileInfo(store->fileName()).absolutePath(),
              root.filePath(QStringLiteral("runtime/orvane-frame-work/%1").arg(::getpid())));
}

TEST_F(FrameFileStoreTest, FoldersOfProcessesThatAreGoneAreSwept)
{
    // Two steps up from the file: first to this process's folder, then to the one that holds all
    // process folders.
    const QString base = QFileInfo(QFileInfo(newStore()->fileName()).absolutePath()).absolutePath();
    // Yields a process number that was real and is now free. The child leaves through _exit() so
    // it runs none of the parent's exit handlers, and waitpid() reaps it, since a zombie would
    // still count as an existing process.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // Three kinds of name: a finished process, process 1, which is always running, and a name that
    // is no number. The file inside means the sweep has to remove a folder that is not empty.
    for (const QString& name : {QString::number(gone), QStringLiteral("1"), QStringLiteral("notes")}) {
        ASSERT_TRUE(QDir().mkpath(base + "/" + name));
        QFile leftover(base + "/" + name + "/frames-abcdef.tmp");
        ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    }
    sweepFrameWorkFolders();
    EXPECT_FALSE(QFileInfo::exists(base + "/" + QString::number(gone))) << "its process is gone";
    EXPECT_TRUE(QFileInfo::exists(base + "/1")) << "a running process's folder stays";
    EXPECT_TRUE(QFileInfo::exists(base + "/notes")) << "not one of ours";
}

TEST_F(FrameFileStoreTest, ReadsBlocksInPlaceAndSurvivesReplacementOfTheFile)
{
    auto writer = storeOf({{300, false}, {300, false}, {300, true}});
    const QString path = root.filePath("show.vdx");
    std::vector<StoredFrameBlock> blocks = copyBlocksInto(*writer, path);
    auto reader = FrameFileStore::openBlocks(path, blocks, cache);
    EXPECT_TRUE(reader->isFinished());
    EXPECT_EQ(reader->storedBytes(), writer->storedBytes());
    EXPECT_EQ(reader->frames().size(), 3u);
    // Block 0 holds the two four-channel frames, so the white frame that opens block 1 is frame 2.
    EXPECT_EQ(reader->frameIndexOf(1, 0), 2u);
    EXPECT_EQ(errorOf([&] { reader->append(heldFrame(9, rampColors(300))); }), "Frame writer is closed");

    // A save replaces the file, then it is deleted: the reader still sees what it opened.
    DurableFile save(path);
    ASSERT_TRUE(save.open(QIODevice::WriteOnly));
    writeProjectBytes(save, QByteArray(4096, 'x'));
    // The commit puts a new file under the path. The reader's open file still refers to the old
    // one, which the system keeps until its last handle closes.
    ASSERT_TRUE(save.commit());
    ASSERT_TRUE(QFile::remove(path));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(*reader->read(i), expected[i]);
    EXPECT_EQ(reader->readStoredBlock(1), writer->readStoredBlock(1));

    EXPECT_EQ(errorOf([&] { FrameFileStore::openBlocks(path, blocks, cache); }), "无法打开工程帧数据。");
    // Nothing exists at this path either, so the message shows that the cache is checked before
    // the file is opened.
    EXPECT_EQ(errorOf([&] { FrameFileStore::openBlocks(root.filePath("tmp"), blocks, nullptr); }),
              "Missing project frame cache");
}

TEST_F(FrameFileStoreTest, DamagedOrInconsistentBlocksAreReported)
{
    FrameBlockSettings rawSettings;
    rawSettings.codec = FrameBlockRaw;
    auto rawWriter = storeOf({{300, false}, {300, false}}, rawSettings);
    auto zstdWriter = storeOf({{300, false}, {300, false}});
    const QString rawPath = root.filePath("raw.vdx");
    const QString zstdPath = root.filePath("zstd.vdx");
    const std::vector<StoredFrameBlock> rawBlocks = copyBlocksInto(*rawWriter, rawPath);
    const std::vector<StoredFrameBlock> zstdBlocks = copyBlocksInto(*zstdWriter, zstdPath);

    // One byte of each block's stored bytes flipped on disk.
    for (const auto& [path, blocks] : {std::pair{rawPath, rawBlocks}, std::pair{zstdPath, zstdBlocks}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // In the raw file the block is 2 * 300 * 4 = 2400 bytes long, so its middle, byte 1200, is
        // the first of frame 1. That is why the cases below read frame 1.
        const qint64 at = static_cast<qint64>(blocks[0].offset + blocks[0].bytes / 2);
        file.seek(at);
        char byte = 0;
        file.getChar(&byte);
        // getChar() moved the position on by one, so it is set back to overwrite the same byte.
        file.seek(at);
        file.putChar(static_cast<char>(byte ^ 0x5A));
    }

    struct Case {
        const char* what;
        const QString& path;
        std::vector<StoredFrameBlock> blocks;
        std::vector<std::string> messages; // any of these
    };
    // Takes the blocks by value, so each case alters a copy of its own.
    auto changed = [](std::vector<StoredFrameBlock> blocks, auto change) {
        change(blocks[0]);
        return blocks;
    };
    // While the block CRCs count as known, the flipped byte is caught before decoding; clearing
    // the flag lets it through to the later checks. Damaged Zstd data may fail at more than one
    // stage, hence several messages. An offset with all bits set does not fit a signed file
    // position, and 301 lamps would need 2408 bytes where the block has 2400.
    const Case cases[] = {
        {"stored CRC known", rawPath, rawBlocks, {"工程帧块损坏或读取不完整。"}},
        {"raw, no block CRCs", rawPath, changed(rawBlocks, [](auto& b) { b.blockCrcsKnown = false; }),
         {"工程帧数据 CRC32 不一致。"}},
        {"zstd, no block CRCs", zstdPath, changed(zstdBlocks, [](auto& b) { b.blockCrcsKnown = false; }),
         {"工程帧数据 CRC32 不一致。", "Zstd 帧块解压失败或长度不一致。", "Zstd 帧块必须是长度匹配的独立帧。"}},
        {"no stored bytes", rawPath, changed(rawBlocks, [](auto& b) { b.bytes = 0; }), {"帧块存储长度无效。"}},
        {"past the end", rawPath, changed(rawBlocks, [](auto& b) { b.offset += 1'000'000; }),
         {"工程帧块损坏或读取不完整。"}},
        {"beyond any position", rawPath, changed(rawBlocks, [](auto& b) { b.offset = ~std::uint64_t{0}; }),
         {"无法定位帧块。"}},
        {"more lamps than the block holds", rawPath,
         changed(rawBlocks, [](auto& b) { b.points = 301, b.blockCrcsKnown = false; }),
         {"帧长度与块索引不一致。"}},
    };
    for (const Case& c : cases) {
        auto reader = FrameFileStore::openBlocks(c.path, c.blocks, cache);
        const std::string message = errorOf([&] { reader->read(1); });
        EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end())
            << c.what << ": " << message;
    }

    // An intact stored block whose decoded bytes do not match the raw CRC.
    auto intact = storeOf({{300, false}});
    const QString intactPath = root.filePath("intact.vdx");
    std::vector<StoredFrameBlock> wrongRaw = copyBlocksInto(*intact, intactPath);
    // The description is altered, not the file, so the stored bytes pass their own check and
    // decode, and only the final comparison fails.
    wrongRaw[0].rawCrc32 ^= 1;
    auto reader = FrameFileStore::openBlocks(intactPath, wrongRaw, cache);
    EXPECT_EQ(errorOf([&] { reader->read(0); }), "工程帧块解压后 CRC32 不一致。");
    EXPECT_EQ(errorOf([&] { reader->readStoredBlock(1); }), "无效的帧块引用。");
    EXPECT_THROW(reader->readRawBlock(1), std::out_of_range);
}

TEST_F(FrameFileStoreTest, ConcurrentReadsGetTheStoredFrames)
{
    FrameBlockSettings settings;
    settings.blockBytes = 1'048'576;
    // A frame takes 80,000 bytes: 13 make 1,040,000, within the limit of 1,048,576, and a 14th
    // would pass it. Sixty frames thus give five blocks, the last with 8.
    std::vector<std::pair<std::size_t, bool>> layout(60, {20'000, false}); // 13 frames a block
    auto store = storeOf(layout, settings);
    ASSERT_GT(store->blocks().size(), 4u);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Seeded with the thread's number: each thread takes its own order, the same on every
            // run.
            std::mt19937 generator(t);
            for (int n = 0; n < 200; ++n) {
                const std::size_t i = generator() % expected.size();
                // Both kinds of read go through the same blocks at once. Four channels, as no
                // frame here has white.
                if (*store->read(i) != expected[i] || store->readPackedFrame(i).bytes != packFrameColors(expected[i], 4))
                    ++mismatches;
            }
        });
    }
    // The threads use the store, `expected` and the counter by reference, so they must end before
    // the count is read and the locals go.
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace orvane
