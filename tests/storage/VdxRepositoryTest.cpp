/*
 * Checks how projects are written to and read back from VDX container files, byte by byte where
 * the layout matters and by whole-document comparison elsewhere. Most tests save a built document
 * through the fixture's repository, then load it or take the file apart into frame region and JSON
 * index. Refusal tests change the index, rebuild a matching trailer and expect one particular load
 * error, so the damage gets past the checksum to the check under test. Loaded documents read their
 * frames from the file they came from, so that file has to stay in place while they are in use.
 */
#include "model/LampCopy.h"
#include "storage/NativeProjectJson.h"
#include "storage/VdxRepository.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

using test::readAll;
using test::writeAll;

using test::richProject;

// The two halves of a file that tests change separately. Block offsets in the index count from the
// start of the file, so they stay right after a rebuild as long as the frame region keeps its
// length.
struct Container {
    QByteArray frames; // header and frame region
    QJsonObject index;
};

// Drops the trailer, since join writes a new one. Text that does not parse gives an empty index
// object rather than an error.
Container split(const QByteArray& file)
{
    return Container{test::containerFrames(file), QJsonDocument::fromJson(test::containerIndex(file)).object()};
}

// Reassembles a container around a changed index with a matching trailer.
QByteArray join(const Container& c)
{
    return test::containerAround(c.frames, QJsonDocument(c.index).toJson(QJsonDocument::Compact));
}

// Flattens every effect's frames into one list in document order, so two results compare with a
// single ==. Asking a payload for its colours is what reads a stored frame, so this throws if the
// block behind it is damaged.
std::vector<ColorList> allFrames(const ProjectDocument& doc)
{
    std::vector<ColorList> frames;
    for (const TimelineEffect& effect : doc.effects)
        for (const AnimationFrame& frame : effect.frames)
            frames.push_back(*frame.payload.colors());
    return frames;
}

// A project of `lamps` lamps on one line and `frames` frames whose colours all differ.
ProjectDocument frameProject(int lamps, int frames)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(test::line(1, 1, lamps));
    TimelineEffect effect;
    effect.id = 1;
    for (int f = 0; f < frames; ++f) {
        // Lamp i of frame f gets f * 31 + i cut to eight bits, then i / 256, then f. Lamp 300 of
        // frame 2 becomes 106, 1, 2, 255, 0. The third byte alone tells frames apart up to 256 of
        // them, and the zero last byte keeps the frame at four channels.
        ColorList colors(static_cast<std::size_t>(lamps));
        for (int i = 0; i < lamps; ++i)
            colors[static_cast<std::size_t>(i)] = Color{static_cast<std::uint8_t>(f * 31 + i), static_cast<std::uint8_t>(i >> 8),
                                                        static_cast<std::uint8_t>(f), 255, 0};
        effect.frames.push_back(AnimationFrame{static_cast<std::uint64_t>(f + 1), 40, FramePayload::fromColors(std::move(colors))});
    }
    doc.effects.push_back(std::move(effect));
    return doc;
}

// Colours that change with frame and lamp, with some noise so that blocks compress unevenly; with
// `white`, every seventh lamp has a white byte, so the frame takes five channels.
ColorList variedColors(std::size_t lamps, int frame, bool white)
{
    ColorList colors(lamps);
    // Seeded from the frame number alone, so the same arguments give the same colours on every
    // call and tests can compare files made from separate calls. The unsigned arithmetic wraps by
    // definition.
    std::uint32_t noise = static_cast<std::uint32_t>(frame) * 2654435761u + 1u;
    for (std::size_t i = 0; i < lamps; ++i) {
        noise = noise * 1664525u + 1013904223u;
        // The first byte changes once in nine lamps: lamp 20 of frame 2 gets 20 / 9 + 10 = 12. The
        // second takes the top three bits of the noise, so it stays within 0 to 7. With white on,
        // lamps 0, 7, 14 and so on get 200.
        colors[i] = Color{static_cast<std::uint8_t>(i / 9 + static_cast<std::size_t>(frame) * 5),
                          static_cast<std::uint8_t>(noise >> 29), static_cast<std::uint8_t>(frame), 255,
                          static_cast<std::uint8_t>(white && i % 7 == 0 ? 200 : 0)};
    }
    return colors;
}

// Follows a frame to the block that holds it. A frame entry is an array of id, duration, block
// number and slot within the block, so element 2 indexes the top-level block list.
QJsonObject blockOfEntry(const QJsonObject& index, int effect, int frame)
{
    const QJsonArray entry = index["effects"].toArray()[effect].toObject()["frames"].toArray()[frame].toArray();
    return index["blocks"].toArray()[entry[2].toInt()].toObject();
}

// Sorted, so that two listings of the directory compare equal whenever they hold the same names.
// Subdirectories are left out.
QStringList filesIn(const QTemporaryDir& dir)
{
    QStringList files = QDir(dir.path()).entryList(QDir::Files);
    files.sort();
    return files;
}

// GoogleTest builds a new fixture for each test, so a block size, index limit or thread count set
// in one test does not reach the next, and every test starts in an empty directory.
class VdxRepositoryTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    // The returned document still reads its frames from the saved file. A test that goes on to
    // save the result should pass a name of its own here, so that a later save under the default
    // name does not replace the file being read.
    ProjectDocument saveAndLoad(const ProjectDocument& doc, const char* name = "p.vdx")
    {
        const ProjectSaveResult saved = repository.save(path(name), doc);
        EXPECT_TRUE(saved.ok) << saved.error.toStdString();
        ProjectLoadResult loaded = repository.load(path(name));
        EXPECT_TRUE(loaded.document) << loaded.error.toStdString();
        // ASSERT macros return void and cannot be used in a function with a result, so a failed
        // load ends the test by throwing instead of dereferencing an empty optional.
        if (!loaded.document)
            throw std::runtime_error("load failed");
        return std::move(*loaded.document);
    }

    // Reports what load itself refuses. Damage inside a frame block may pass unnoticed here,
    // because blocks are read only when a frame's colours are asked for; readEveryFrame covers
    // that case.
    QString loadError(const QByteArray& bytes)
    {
        writeAll(path("bad.vdx"), bytes);
        return repository.load(path("bad.vdx")).error;
    }

    // Deletes the directory and everything in it when the fixture is destroyed.
    QTemporaryDir dir;
    VdxRepository repository;
};

TEST_F(VdxRepositoryTest, ProjectWithoutEffectsHasTheMinimalLayout)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(test::line(1, 1, 3));
    ASSERT_TRUE(repository.save(path("empty.vdx"), doc).ok);
    const QByteArray file = readAll(path("empty.vdx"));
    // The header is 16 bytes: eight of signature and eight that must be zero.
    EXPECT_EQ(file.first(16), QByteArray("OVFVDX2\n") + QByteArray(8, '\0'));
    // The trailer is the last 24 bytes: an eight-byte signature, the index offset in eight bytes,
    // its length in four and its CRC in four, the numbers little-endian.
    EXPECT_EQ(file.mid(file.size() - 24, 8), "OVIDX01\n");
    // With no frame blocks, the index starts directly behind the header.
    EXPECT_EQ(test::littleEndian(file, file.size() - 16, 8), 16u);
    const std::uint64_t length = test::littleEndian(file, file.size() - 8, 4);
    // Header, index and trailer add up to the whole file, so there is no padding between them.
    EXPECT_EQ(16 + length + 24, static_cast<std::uint64_t>(file.size()));
    EXPECT_EQ(test::littleEndian(file, file.size() - 4, 4), crc32(file.mid(16, static_cast<qsizetype>(length))));
    const QJsonObject index = split(file).index;
    EXPECT_EQ(index["format"].toString(), "Orvane.VDX");
    EXPECT_EQ(index["codec"].toString(), "per-block");
    EXPECT_TRUE(index["blocks"].toArray().isEmpty());
    // Lamp ids are written as strings. JSON numbers are commonly read as doubles, which hold whole
    // numbers exactly only up to 2^53, and ids may be larger.
    EXPECT_EQ(index["lampIds"].toArray(), (QJsonArray{"1", "2", "3"}));
    EXPECT_TRUE(repository.load(path("empty.vdx")).document);
    // The well-known CRC-32 check value for these nine digits. It pins the checksum variant
    // itself, which the comparison above cannot do because both of its sides would change
    // together.
    EXPECT_EQ(crc32(QByteArray("123456789")), 0xCBF43926u);
}

TEST_F(VdxRepositoryTest, SaveAndLoadGiveBackTheProject)
{
    // Run with small and with large ids, since the large ones would lose digits if any part of the
    // path turned them into doubles.
    for (bool largeIds : {false, true}) {
        const ProjectDocument original = richProject(largeIds);
        const ProjectDocument loaded = saveAndLoad(original);
        // Compares the JSON of both documents, timeline included, so a difference in any written
        // field shows up as text. The colours are then compared separately as decoded values.
        EXPECT_EQ(QJsonDocument(writeProjectJson(loaded, true)).toJson(),
                  QJsonDocument(writeProjectJson(original, true)).toJson());
        EXPECT_EQ(allFrames(loaded), allFrames(original));
        // A payload with a source reads from the file on demand. Without this check the test would
        // also pass if load pulled every colour into memory.
        ASSERT_NE(loaded.effects[0].frames[0].payload.source, nullptr) << "frames stay on disk";
    }
}

TEST_F(VdxRepositoryTest, ProjectWithoutLineLampsKeepsItsFrames)
{
    ProjectDocument doc;
    // These calls return an optional error, so nullopt means the edit succeeded.
    ASSERT_EQ(doc.addEffect("empty frames"), std::nullopt);
    ASSERT_EQ(doc.insertFrames(0, 0, {AnimationFrame{0, 40, {}}, AnimationFrame{0, 80, {}}}), std::nullopt);
    ASSERT_EQ(doc.validate(), std::vector<std::string>{});
    const ProjectDocument loaded = saveAndLoad(doc);
    ASSERT_EQ(loaded.effects.size(), 1u);
    ASSERT_EQ(loaded.effects[0].frames.size(), 2u);
    EXPECT_EQ(loaded.effects[0].frames[1].durationMs, 80);
    // A frame of a project with no lamps still gives a colour list, an empty one, and not a null
    // pointer.
    EXPECT_TRUE(loaded.effects[0].frames[1].payload.colors()->empty());
    // And it saves again from what it loaded.
    EXPECT_TRUE(repository.save(path("again.vdx"), loaded).ok);
    EXPECT_TRUE(repository.load(path("again.vdx")).document);
}

TEST_F(VdxRepositoryTest, SharedColoursAreStoredOnce)
{
    ProjectDocument doc = frameProject(10, 1);
    // Copying the effect copies its frame's payload, which still refers to the same colour list.
    // The ids are then changed so that the colours are the only thing the two effects share.
    TimelineEffect second = doc.effects[0];
    second.id = 2;
    second.frames[0].id = 2;
    doc.effects.push_back(second);
    ASSERT_TRUE(repository.save(path("shared.vdx"), doc).ok);
    const QJsonObject index = split(readAll(path("shared.vdx"))).index;
    const QJsonArray effects = index["effects"].toArray();
    const QJsonArray a = effects[0].toObject()["frames"].toArray()[0].toArray();
    const QJsonArray b = effects[1].toObject()["frames"].toArray()[0].toArray();
    // Elements 2 and 3 are block and slot. Equal pairs, together with a block that counts one
    // frame, show that the colours were written once and referenced twice.
    EXPECT_EQ(a[2], b[2]);
    EXPECT_EQ(a[3], b[3]);
    EXPECT_EQ(index["blocks"].toArray()[0].toObject()["frameCount"].toInt(), 1);
}

TEST_F(VdxRepositoryTest, SavesTheSameBytesOnAnyNumberOfThreads)
{
    // 20,000 lamps: thirteen 4-channel or ten 5-channel frames fill a 1 MiB block.
    repository.settings.blockBytes = 1'048'576;
    // The store file is made on one thread, so the block layout that the rest of the test counts
    // on does not itself depend on the threading under test.
    repository.saveThreads = 1;
    constexpr std::size_t lamps = 20'000;
    // At thirteen frames a block, the 40 stored frames lie as 0 to 12, 13 to 25, 26 to 38, and 39
    // alone. The selections below rely on these boundaries.
    const ProjectDocument base = saveAndLoad(frameProject(static_cast<int>(lamps), 40), "base.vdx");
    ProjectDocument doc = base;

    // Effect 0 of the saved document: colours held in memory, which have to be encoded during the
    // save.
    TimelineEffect held;
    held.id = 1;
    std::vector<SharedColors> lists;
    for (int f = 0; f < 150; ++f) {
        // Runs of white frames switch blocks to five channels and back; every 25th frame repeats
        // the colour list of five frames before.
        const bool white = f % 10 == 3 || f % 10 == 4;
        // The first repeat is frame 24, which takes the list of frame 19, so the index never goes
        // below zero. The shared pointer itself is reused and not an equal copy.
        lists.push_back(f % 25 == 24 ? lists[static_cast<std::size_t>(f - 5)]
                                     : std::make_shared<const ColorList>(variedColors(lamps, f, white)));
        held.frames.push_back(AnimationFrame{static_cast<std::uint64_t>(1000 + f), 40, FramePayload::fromColors(lists.back())});
    }
    // The store's first two blocks are used whole and copied; two frames of its third are
    // repacked from their stored bytes, one of them named twice.
    TimelineEffect stored;
    stored.id = 2;
    // Frames 0 to 25 are exactly two blocks of thirteen. Frames 27 and 28 use only part of the
    // third block, so that one cannot be copied whole.
    std::vector<std::size_t> storeFrames(26);
    std::iota(storeFrames.begin(), storeFrames.end(), 0);
    storeFrames.insert(storeFrames.end(), {27, 28, 27});
    for (std::size_t i : storeFrames)
        stored.frames.push_back(AnimationFrame{2000 + stored.frames.size(), 40, base.effects[0].frames[i].payload});
    // A frame through a lamp-slot mapping is read on the saving thread like any other source.
    auto reversed = std::make_shared<LampSlotMapping>(lamps);
    // Filling from the back puts the highest slot first: entry 0 becomes 19,999 and the last entry
    // 0.
    std::iota(reversed->rbegin(), reversed->rend(), std::uint64_t{0});
    TimelineEffect mapped;
    mapped.id = 3;
    mapped.frames.push_back(AnimationFrame{3000, 40, held.frames[7].payload.mapLampSlots(reversed)});
    // Replaces the effects taken from the store but keeps its lamps. The order matters to the
    // checks below, which address held, stored and mapped as effects 0, 1 and 2.
    doc.effects = {held, stored, mapped};
    ASSERT_EQ(doc.validate(), std::vector<std::string>{});

    // Filled by the callbacks of all four saves, so a single call from a worker in any of them
    // would add a second id.
    std::set<std::thread::id> progressThreads;
    auto saveWith = [&](unsigned threads) {
        // A copy carries the block size along, so the thread count is the only difference between
        // the writers.
        VdxRepository writer = repository;
        writer.saveThreads = threads;
        const QString name = path("threads-") + QString::number(threads) + ".vdx";
        const ProjectSaveResult result = writer.save(name, doc, [&](ProjectSaveStage, std::int64_t, std::int64_t) {
            progressThreads.insert(std::this_thread::get_id());
        });
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        return readAll(name);
    };
    const QByteArray one = saveWith(1);
    for (unsigned threads : {2u, 3u, 8u}) {
        const QByteArray many = saveWith(threads);
        // Compares inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
        // file content.
        EXPECT_TRUE(many == one) << threads << " threads wrote " << many.size() << " bytes against " << one.size();
    }
    EXPECT_EQ(progressThreads, std::set<std::thread::id>{std::this_thread::get_id()}) << "progress only from the saving thread";

    // What was written: blocks of both channel counts, the store's blocks copied byte for byte,
    // repeated frames stored once, and every frame as it was.
    const QJsonObject index = split(one).index;
    std::set<int> channels;
    for (const QJsonValue& block : index["blocks"].toArray())
        channels.insert(block.toObject()["channels"].toInt());
    EXPECT_EQ(channels, (std::set<int>{4, 5}));
    const QByteArray baseFile = readAll(path("base.vdx"));
    const QJsonObject baseIndex = split(baseFile).index;
    // Stored frames 0 and 13 are the first frames of the store's first two blocks, so block * 13
    // leads to the copy of each.
    for (int block : {0, 1}) {
        const QJsonObject copied = blockOfEntry(index, 1, block * 13);
        const QJsonObject original = baseIndex["blocks"].toArray()[block].toObject();
        // An equal checksum of the stored bytes is followed by a comparison of the bytes
        // themselves. The offsets may differ between the files, because here other effects' blocks
        // come first.
        EXPECT_EQ(copied["storedCrc32"], original["storedCrc32"]);
        EXPECT_EQ(one.mid(copied["offset"].toString().toLongLong(), copied["bytes"].toString().toLongLong()),
                  baseFile.mid(original["offset"].toString().toLongLong(), original["bytes"].toString().toLongLong()));
    }
    // Held frame 24 reused the list of frame 19, so both entries have to name the same block and
    // slot.
    const QJsonArray heldEntries = index["effects"].toArray()[0].toObject()["frames"].toArray();
    EXPECT_EQ(heldEntries[24].toArray()[2], heldEntries[19].toArray()[2]);
    EXPECT_EQ(heldEntries[24].toArray()[3], heldEntries[19].toArray()[3]);
    const QJsonArray storedEntries = index["effects"].toArray()[1].toObject()["frames"].toArray();
    // Entries 26 to 28 of this effect are store frames 27, 28 and 27, so the first and the last of
    // them share one slot.
    EXPECT_EQ(storedEntries[26].toArray()[2], storedEntries[28].toArray()[2]);
    EXPECT_EQ(storedEntries[26].toArray()[3], storedEntries[28].toArray()[3]);
    const ProjectLoadResult loaded = repository.load(path("threads-8.vdx"));
    ASSERT_TRUE(loaded.document) << loaded.error.toStdString();
    EXPECT_EQ(allFrames(*loaded.document), allFrames(doc));
}

TEST_F(VdxRepositoryTest, TheIndexIsQtsCompactTextOfTheIndexObject)
{
    // The index is put together from separately written parts; it must be exactly what Qt writes
    // for the whole object, whatever the design holds.
    for (bool largeIds : {false, true}) {
        ASSERT_TRUE(repository.save(path("rich.vdx"), richProject(largeIds)).ok);
        const QByteArray file = readAll(path("rich.vdx"));
        // Takes the index text straight from the file by the trailer's offset and length. Going
        // through split would parse it and lose the exact bytes this test is about.
        const QByteArray text = file.mid(static_cast<qsizetype>(test::littleEndian(file, file.size() - 16, 8)),
                                         static_cast<qsizetype>(test::littleEndian(file, file.size() - 8, 4)));
        const QJsonObject index = QJsonDocument::fromJson(text).object();
        // Parsing and writing again gives the same text only if the file already had Qt's key
        // order, number format and spacing.
        EXPECT_EQ(text, QJsonDocument(index).toJson(QJsonDocument::Compact));
        EXPECT_EQ(QJsonDocument(index["design"].toObject()).toJson(QJsonDocument::Compact),
                  designIndexText(richProject(largeIds), path("rich.vdx")));
    }
}

// A reference layer whose PNG of one pixel is `bytes` long: a private chunk pads it.
DesignLayer hugeImage(const char* id, std::size_t bytes)
{
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    pixel.save(&buffer, "PNG");
    // The closing IEND chunk has no data and takes 12 bytes: four of length, four of type and four
    // of CRC. It has to stay last, so the padding goes in front of it.
    const qsizetype end = png.size() - 12; // IEND
    // Holds type and data together because a PNG chunk's CRC covers exactly these two. The
    // lowercase first letter marks the chunk as one a decoder may skip.
    QByteArray chunk("prVt");
    // The 12 taken off are the new chunk's own length, type and CRC, so the finished file is
    // `bytes` long. This needs `bytes` to be at least the small PNG's size plus 12.
    chunk.append(QByteArray(static_cast<qsizetype>(bytes) - png.size() - 12, 'x'));
    QByteArray padded = png.first(end);
    // PNG stores its integers with the most significant byte first, unlike the container's
    // little-endian trailer.
    const auto bigEndian = [&padded](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            padded.append(static_cast<char>((value >> shift) & 0xFF));
    };
    // The length field counts the data only, so the four type bytes are taken off again.
    bigEndian(static_cast<std::uint32_t>(chunk.size() - 4));
    padded.append(chunk);
    bigEndian(crc32(chunk));
    padded.append(png.mid(end));

    DesignLayer image;
    image.kind = DesignLayer::ReferenceImage;
    image.imageFormat = ".png";
    image.image = std::make_shared<const std::vector<unsigned char>>(padded.begin(), padded.end());
    image.pixelWidth = image.pixelHeight = 1;
    image.id = image.name = id;
    return image;
}

TEST_F(VdxRepositoryTest, ADesignOverTheIndexLimitIsStoredBesideTheFrames)
{
    // Three reference images of 32 MiB: their base64 text alone passes the index's 128 MiB.
    ProjectDocument doc = frameProject(3, 2);
    // Base64 writes four characters for every three bytes, rounded up, so each image becomes
    // 44,739,244 characters. Three make 134,217,732, four more than the 134,217,728 of 128 MiB.
    for (const char* id : {"a", "b", "c"})
        doc.editableLayerSettings().layers.push_back(hugeImage(id, 33'554'432));
    ASSERT_EQ(doc.validate(), std::vector<std::string>{});
    const ProjectDocument loaded = saveAndLoad(doc);
    EXPECT_EQ(test::documentDigest(loaded), test::documentDigest(doc));
    // Version 3 is the index version of a file whose design is stored in blocks outside the index.
    EXPECT_EQ(split(readAll(path("p.vdx"))).index["version"].toInt(), 3);
}

TEST_F(VdxRepositoryTest, ADesignBeyondWhatTheStoredDesignHoldsIsRefusedBeforeAnyFrameWork)
{
    ASSERT_TRUE(repository.save(path("keep.vdx"), frameProject(3, 1)).ok);
    const QByteArray before = readAll(path("keep.vdx"));

    ProjectDocument doc = frameProject(3, 1);
    // A source that counts its reads, which is how the test can tell when the refusal happened.
    auto source = std::make_shared<test::FixedSource>(ColorList(3, Color{1, 2, 3, 255, 0}));
    doc.effects[0].frames[0].payload = FramePayload::fromSource(source, 0, 3);
    // Seven images of 32 MiB: their base64 text passes the 256 MiB the stored design may hold.
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g"})
        doc.editableLayerSettings().layers.push_back(hugeImage(id, 33'554'432));
    ASSERT_EQ(doc.validate(), std::vector<std::string>{});

    // Saves over an existing file on purpose: a refused save must leave both that file and the
    // directory listing as they were.
    const ProjectSaveResult result = repository.save(path("keep.vdx"), doc);
    EXPECT_EQ(result.error, "工程设计（不含灯点）超过 256 MiB 上限，请减小参考图。");
    EXPECT_EQ(source->reads, 0) << "no frame was read";
    EXPECT_EQ(readAll(path("keep.vdx")), before);
    EXPECT_EQ(filesIn(dir), QStringList{"keep.vdx"}) << "no temporary file and no fallback copy";
}

// Lines whose lamps and edges exercise every table: labels here and there, lines that keep edges
// of their own, background lamps with labels, and a controller routing a few lamps.
ProjectDocument tableProject(std::size_t lamps, std::size_t perLine)
{
    ProjectDocument doc = test::wiredLines(lamps, perLine);
    for (std::size_t l = 0; l < doc.graphs->size(); ++l) {
        LightGraph& line = doc.editableGraph(l);
        line.name = "线 " + std::to_string(l);
        // Takes lamps 0, 97, 194 and so on. Because 97 is odd, the labels alternate between a
        // short one that is not plain ASCII and one of 300 characters, and the rows run into
        // negative numbers.
        for (std::size_t i = 0; i < line.points.size(); i += 97) {
            LightPoint& point = line.points.editable(i);
            point.label = i % 2 == 0 ? "灯 " + std::to_string(i) : std::string(300, 'x');
            point.color = Color{1, 2, 3, 4, static_cast<std::uint8_t>(i)};
            point.row = -static_cast<std::int32_t>(i);
            point.column = static_cast<std::int32_t>(l);
            point.radius = 0.25 + static_cast<double>(i) / 1e6;
        }
        if (l % 3 == 1) {
            // Edges of its own: backwards and coloured.
            std::vector<GraphEdge> edges;
            for (std::size_t i = 1; i < line.points.size(); ++i)
                edges.push_back(GraphEdge{line.points[i].id, line.points[i - 1].id, Color{9, 8, 7, 6, 5}});
            line.edges = std::move(edges);
        }
    }
    // The ids start at nine billion, above what 32 bits can hold, and the x positions are
    // negative. Every tenth lamp has a label, 100 in all.
    std::vector<LightPoint>& background = doc.editableBackgroundPoints();
    for (std::uint64_t i = 0; i < 1000; ++i) {
        LightPoint point = test::lamp(9'000'000'000 + i, -5.0 - static_cast<double>(i), 3.5);
        if (i % 10 == 0)
            point.label = "背景" + std::to_string(i);
        background.push_back(point);
    }
    return doc;
}

TEST_F(VdxRepositoryTest, AStoredDesignComesBackWhole)
{
    struct Case {
        const char* what;
        ProjectDocument doc;
        // Set far below the normal limit, so that even a small design does not fit in the index
        // and is stored in blocks.
        std::uint64_t indexLimit;
    };
    ProjectDocument manyBlocks = tableProject(60'000, 700);
    manyBlocks.effects.push_back(test::heldEffect(1, 1, 3, manyBlocks.graphPointCount()));
    const Case cases[] = {
        {"every part of the model", richProject(false), 4096},
        {"identities above 2^53", richProject(true), 4096},
        {"parts over several blocks, lines across block edges", manyBlocks, 65'536},
    };
    // Blocks of 1 MiB: 60,000 lamps make four lamp blocks.
    repository.settings.blockBytes = 1'048'576;
    // Each case saves over p.vdx. The checks after the loop read the file left by the last one, so
    // the large case must stay at the end of the list.
    for (const Case& c : cases) {
        repository.indexBytesLimit = c.indexLimit;
        const ProjectDocument loaded = saveAndLoad(c.doc);
        EXPECT_EQ(test::documentDigest(loaded), test::documentDigest(c.doc)) << c.what;
        const Container container = split(readAll(path("p.vdx")));
        EXPECT_EQ(container.index["version"].toInt(), 3) << c.what;
        // The lamps are in blocks of their own here, so the index no longer carries their ids.
        EXPECT_FALSE(container.index.contains("lampIds")) << c.what;
        std::set<QString> parts;
        for (const QJsonValue block : container.index["design"].toObject()["blocks"].toArray())
            parts.insert(block.toObject()["part"].toString());
        EXPECT_TRUE(parts.count("json") && parts.count("lamps") && parts.count("lines")) << c.what;
    }
    // The large case stores every table, several of them in more than one block.
    const QJsonArray blocks = split(readAll(path("p.vdx"))).index["design"].toObject()["blocks"].toArray();
    // Counts blocks for each part name. operator[] adds a zero for a part that is absent, so a
    // missing table fails the check below instead of throwing.
    std::map<QString, int> perPart;
    for (const QJsonValue block : blocks)
        ++perPart[block.toObject()["part"].toString()];
    for (const char* part : {"json", "lines", "ports", "lampLabels", "edges", "background", "backgroundLabels", "routes"})
        EXPECT_GE(perPart[part], 1) << part;
    EXPECT_GE(perPart["lamps"], 3);
}

TEST_F(VdxRepositoryTest, AReaderOfTheIndexAloneRefusesAStoredDesign)
{
    // What a reader of version 2 meets: the same header, a trailer and index it can check and
    // parse, and an index version that is not its own, which it refuses with its upgrade message.
    repository.indexBytesLimit = 4096;
    // The low limit moves even this small design out of the index.
    ASSERT_TRUE(repository.save(path("p.vdx"), richProject()).ok);
    const QByteArray file = readAll(path("p.vdx"));
    EXPECT_EQ(file.first(16), QByteArray("OVFVDX2\n") + QByteArray(8, '\0'));
    const std::uint64_t length = test::littleEndian(file, file.size() - 8, 4);
    const QByteArray index = file.mid(static_cast<qsizetype>(test::littleEndian(file, file.size() - 16, 8)), static_cast<qsizetype>(length));
    // The trailer's checksum covers the index text alone, so it can be checked without knowing
    // anything of the design blocks.
    EXPECT_EQ(test::littleEndian(file, file.size() - 4, 4), crc32(index));
    EXPECT_LE(length, 4096u);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(index, &error).object();
    // Fatal, since the fields read below would all come from an empty object if the text had not
    // parsed.
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(object["format"].toString(), "Orvane.VDX");
    EXPECT_EQ(object["codec"].toString(), "per-block");
    EXPECT_EQ(object["version"].toInt(), 3);

    // Read as if it were version 2, it is refused, never misread.
    Container asVersionTwo = split(file);
    // join gives the changed index a correct checksum, so the refusal comes from the contents.
    // Such a file claims version 2 but has no lamp ids in its index.
    asVersionTwo.index["version"] = 2;
    EXPECT_FALSE(loadError(join(asVersionTwo)).isEmpty());
    Container later = split(file);
    later.index["version"] = 4;
    EXPECT_EQ(loadError(join(later)), "此工程格式版本尚不受支持，请升级 Orvane。");
}

TEST_F(VdxRepositoryTest, ADamagedStoredDesignIsRefused)
{
    repository.indexBytesLimit = 4096;
    // 3,000 lamps at 500 to a line give six lines. The counts of 3,001 lamps and five lines in the
    // cases below are each one off from these.
    ProjectDocument doc = tableProject(3'000, 500);
    ASSERT_TRUE(repository.save(path("p.vdx"), doc).ok);
    const QByteArray good = readAll(path("p.vdx"));
    const QJsonArray blocks = split(good).index["design"].toObject()["blocks"].toArray();
    // Two messages are told apart: this one for an index that does not fit the design, the next
    // for stored bytes that fail their own check.
    const QString damaged = "工程设计数据损坏或与索引不一致。";
    const QString unreadable = "工程设计数据损坏或读取不完整。";

    // A flipped byte in any block is caught by its CRC.
    for (const QJsonValue value : blocks) {
        const QJsonObject block = value.toObject();
        QByteArray bytes = good;
        // Picks a byte in the middle of the block. Offset and size are strings in the index, like
        // the other 64-bit numbers.
        const qsizetype at = block["offset"].toString().toLongLong() + block["bytes"].toString().toLongLong() / 2;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        EXPECT_EQ(loadError(bytes), unreadable) << block["part"].toString().toStdString();
    }

    // Changes one field in the first block of the named part and leaves the others alone. Qt's
    // JSON getters return copies, so block, list and design must each be put back into their
    // parent or the change would be lost.
    auto changeBlock = [](QJsonObject& index, const QString& part, const char* field, QJsonValue value) {
        QJsonObject design = index["design"].toObject();
        QJsonArray list = design["blocks"].toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            QJsonObject block = list[i].toObject();
            if (block["part"].toString() != part)
                continue;
            if (value.isUndefined())
                block.remove(QString::fromLatin1(field));
            else
                block[QString::fromLatin1(field)] = value;
            list[i] = block;
            break;
        }
        design["blocks"] = list;
        index["design"] = design;
    };
    struct Case {
        const char* what;
        std::function<void(QJsonObject&)> change;
        QString expected;
    };
    const Case cases[] = {
        {"a lamp too many", [&](QJsonObject& i) { changeBlock(i, "lamps", "count", "3001"); }, damaged},
        {"a line too few", [&](QJsonObject& i) { changeBlock(i, "lines", "count", "5"); }, damaged},
        {"a label past the lamps", [&](QJsonObject& i) { changeBlock(i, "lampLabels", "first", "1"); }, damaged},
        {"an unknown part", [&](QJsonObject& i) { changeBlock(i, "routes", "part", "wires"); }, damaged},
        {"a block moved", [&](QJsonObject& i) { changeBlock(i, "edges", "offset", "17"); }, damaged},
        {"no count", [&](QJsonObject& i) { changeBlock(i, "ports", "count", QJsonValue()); }, "工程索引中的整数无效。"},
        {"no blocks", [](QJsonObject& i) { i["design"] = QJsonObject{}; }, damaged},
        {"a block left out",
         [](QJsonObject& i) {
             QJsonObject design = i["design"].toObject();
             QJsonArray list = design["blocks"].toArray();
             // Takes away whichever block is last, so the remaining entries are all valid and only
             // the design as a whole is incomplete.
             list.removeLast();
             design["blocks"] = list;
             i["design"] = design;
         },
         damaged},
    };
    // Every case starts from the undamaged file, so changes do not add up. The rebuilt trailer
    // matches, which leaves the changed field as the only thing to refuse.
    for (const Case& c : cases) {
        Container container = split(good);
        c.change(container.index);
        EXPECT_EQ(loadError(join(container)), c.expected) << c.what;
    }
}

TEST_F(VdxRepositoryTest, AProjectAtTheLampLimitIsSavedAndOpened)
{
    // Uses exactly the permitted number of lamps, to show that the limit itself is still accepted
    // on both saving and loading.
    ProjectDocument doc = test::wiredLines(kMaxProjectLamps, 1000);
    doc.effects.push_back(test::heldEffect(1, 1, 2, doc.graphPointCount()));
    ASSERT_EQ(doc.validate(), std::vector<std::string>{});
    const ProjectDocument loaded = saveAndLoad(doc);
    EXPECT_EQ(loaded.pointCount(), kMaxProjectLamps);
    EXPECT_EQ(test::documentDigest(loaded), test::documentDigest(doc));
}

TEST_F(VdxRepositoryTest, UnchangedBlocksAreCopiedAndPartialOnesRepacked)
{
    // 100,000 lamps at 4 bytes: two frames fill a 1 MiB block, so six frames make three blocks.
    repository.settings.blockBytes = 1'048'576;
    // Each frame is 400,000 bytes. Two take 800,000 of the block's 1,048,576, and a third would
    // need 1,200,000.
    const ProjectDocument original = frameProject(100'000, 6);
    const ProjectDocument loaded = saveAndLoad(original, "first.vdx");

    // A raw-only writer shows which blocks were copied: copies keep their compressed bytes.
    VdxRepository rawWriter = repository;
    // Codec 0 is raw and 1 is compressed. A writer that encodes only raw blocks can end up with a
    // block of codec 1 only by copying it.
    rawWriter.settings.codec = FrameBlockRaw;
    ASSERT_TRUE(rawWriter.save(path("copy.vdx"), loaded).ok);
    const QByteArray first = readAll(path("first.vdx"));
    const QByteArray copy = readAll(path("copy.vdx"));
    // The comparison includes the header, so the copied blocks also lie at the same offsets as
    // before.
    EXPECT_EQ(split(copy).frames, split(first).frames) << "every block copied byte for byte";

    ProjectDocument trimmed = loaded;
    // Frame 1 is now the only one left of the first block, which is therefore no longer used
    // whole. Frames 2 and 3, and 4 and 5, still fill theirs, so three blocks remain.
    trimmed.effects[0].frames.erase(trimmed.effects[0].frames.begin());
    ASSERT_TRUE(rawWriter.save(path("trimmed.vdx"), trimmed).ok);
    const QJsonArray blocks = split(readAll(path("trimmed.vdx"))).index["blocks"].toArray();
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0].toObject()["codec"].toInt(), 0) << "the frame left of the first block is repacked";
    EXPECT_EQ(blocks[1].toObject()["codec"].toInt(), 1);
    EXPECT_EQ(blocks[2].toObject()["codec"].toInt(), 1);
    const ProjectLoadResult reloaded = repository.load(path("trimmed.vdx"));
    ASSERT_TRUE(reloaded.document) << reloaded.error.toStdString();
    std::vector<ColorList> expected = allFrames(original);
    expected.erase(expected.begin());
    EXPECT_EQ(allFrames(*reloaded.document), expected);
}

TEST_F(VdxRepositoryTest, FramesSeenThroughALampMappingAreSavedAsTheirColours)
{
    // Frames of a reopened project, four and five channels, with lamps deleted and added: each
    // then reads its stored frame through a mapping. The file is the one the same colours, held,
    // make, on any number of threads.
    repository.settings.blockBytes = 1'048'576;
    ProjectDocument original;
    // Two lines of 1,000 lamps, with ids from 1 and from 5001, so every frame has 2,000 slots and
    // the lamp ids have a gap between the lines.
    original.editableGraphs().push_back(test::line(1, 1, 1000));
    original.editableGraphs().push_back(test::line(2, 5001, 1000, 0.0, 10.0));
    for (const bool white : {false, true}) {
        TimelineEffect effect;
        effect.id = white ? 2 : 1;
        for (int f = 0; f < 5; ++f)
            effect.frames.push_back(AnimationFrame{effect.id * 100 + static_cast<std::uint64_t>(f), 40,
                                                   FramePayload::fromColors(variedColors(2000, f, white))});
        original.effects.push_back(std::move(effect));
    }
    // `loaded` is left unedited, because one frame below takes its payload directly from it. Both
    // documents read from base.vdx.
    const ProjectDocument loaded = saveAndLoad(original, "base.vdx");
    ProjectDocument edited = loaded;
    std::vector<std::uint64_t> gone = test::lampIds(10, 20);
    gone.push_back(5500);
    deleteLamps(gone, edited);                                          // runs of kept slots
    copyLamps(test::lampIds(1, 5), edited, true, 0.0, 30.0, 0.0, false); // appended, black
    // A mapping over a mapping, as no edit leaves it but a reader must take: reversed order.
    const std::uint64_t lamps = edited.graphPointCount();
    // Sized by the edited project's lamp count and not by the 2,000 slots of a stored frame,
    // because a payload must give one colour for each lamp the project has now.
    auto reversed = std::make_shared<LampSlotMapping>(lamps);
    std::iota(reversed->rbegin(), reversed->rend(), std::uint64_t{0});
    // The deletion has already given this payload a mapping, so the new one goes on top and
    // reading has to apply both in turn.
    AnimationFrame& twice = edited.effects[0].frames[3];
    twice.payload = twice.payload.mapLampSlots(reversed);
    // And one straight onto a stored frame: every lamp from elsewhere.
    edited.effects[0].frames[4].payload = loaded.effects[0].frames[4].payload.mapLampSlots(reversed);
    // Makes sure the edits really left mapped payloads. If they had turned the frames into plain
    // colours, the rest would pass without testing any mapping.
    ASSERT_TRUE(dynamic_cast<const MappedSource*>(edited.effects[0].frames[0].payload.source.get()));
    ASSERT_EQ(edited.validate(), std::vector<std::string>{});

    // Reads every frame into memory, so saving this copy encodes plain colour lists with no file
    // or mapping behind them. Its file is the reference for the mapped saves.
    ProjectDocument held = edited;
    for (TimelineEffect& effect : held.effects)
        for (AnimationFrame& frame : effect.frames)
            frame.payload = FramePayload::fromColors(*frame.payload.colors());
    ASSERT_TRUE(repository.save(path("held.vdx"), held).ok);
    const QByteArray expected = readAll(path("held.vdx"));
    for (unsigned threads : {1u, 4u}) {
        VdxRepository writer = repository;
        writer.saveThreads = threads;
        const ProjectSaveResult saved = writer.save(path("mapped.vdx"), edited);
        ASSERT_TRUE(saved.ok) << saved.error.toStdString();
        EXPECT_TRUE(readAll(path("mapped.vdx")) == expected) << threads << " threads";
    }
    const ProjectLoadResult reloaded = repository.load(path("mapped.vdx"));
    ASSERT_TRUE(reloaded.document) << reloaded.error.toStdString();
    EXPECT_EQ(allFrames(*reloaded.document), allFrames(edited));
    // Copied lamps are appended after the existing ones, so the last colour of the first frame
    // belongs to one of them.
    EXPECT_EQ(allFrames(edited)[0].back(), opaqueBlack()) << "an added lamp shows black";
}

// A reopened project of 100,000 lamps and 12 frames (two to a block), its stored frames read
// through a lamp mapping after a deletion, as a project saved after deleting lamps has them.
ProjectDocument reopenedWithLampsDeleted(VdxRepository& repository, const QString& base)
{
    ProjectDocument original;
    original.editableGraphs().push_back(test::line(1, 1, 100'000));
    TimelineEffect effect;
    effect.id = 1;
    // Without white the frames take four bytes a lamp, 400,000 in all, so two share a block and
    // twelve make six blocks.
    for (int f = 0; f < 12; ++f)
        effect.frames.push_back(AnimationFrame{static_cast<std::uint64_t>(f + 1), 40,
                                               FramePayload::fromColors(variedColors(100'000, f, false))});
    original.effects.push_back(std::move(effect));
    EXPECT_TRUE(repository.save(base, original).ok);
    ProjectLoadResult loaded = repository.load(base);
    if (!loaded.document)
        throw std::runtime_error("load failed");
    // The moved document still reads its frames from `base`, so callers must not save anything
    // else to that path while they use the result.
    ProjectDocument edited = std::move(*loaded.document);
    // Leaves 97,000 lamps, or 388,000 bytes a frame. Two still fit in a block and three do not, so
    // a save of the edited project also makes six blocks.
    deleteLamps(test::lampIds(500, 3000), edited);
    return edited;
}

TEST_F(VdxRepositoryTest, BlocksPreparedAheadAreTheBytesTheSaveWrites)
{
    // Encoded ahead on low-priority threads, kept, then copied by the save: the file is the one a
    // save without any of it writes, for any threads on either side, a save right after the
    // preparation starts, and a budget too small for a block.
    repository.settings.blockBytes = 1'048'576;
    const ProjectDocument edited = reopenedWithLampsDeleted(repository, path("base.vdx"));
    // If the deletion had not left a mapping, the saves could copy the stored blocks whole and
    // there would be nothing to prepare.
    ASSERT_TRUE(dynamic_cast<const MappedSource*>(edited.effects[0].frames[0].payload.source.get()));
    // The reference file is written before any preparation exists.
    ASSERT_TRUE(repository.save(path("plain.vdx"), edited).ok);
    const QByteArray expected = readAll(path("plain.vdx"));
    struct Case {
        unsigned preparing;
        unsigned saving;
        bool waited; // the save after the preparation, else right after it starts
        std::uint64_t budget;
    };
    const Case cases[] = {{1, 1, true, SaveBlockPreparation::kDefaultBudgetBytes},
                          {3, 4, true, SaveBlockPreparation::kDefaultBudgetBytes},
                          {1, 4, false, SaveBlockPreparation::kDefaultBudgetBytes},
                          {3, 1, false, SaveBlockPreparation::kDefaultBudgetBytes},
                          {3, 4, false, SaveBlockPreparation::kDefaultBudgetBytes},
                          {2, 2, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.preparing << " preparing, " << c.saving << " saving, waited " << c.waited
                                        << ", budget " << c.budget);
        // Built anew for each case, so blocks prepared under one thread count or budget are not
        // there for the next.
        SaveBlockPreparation preparation(repository, c.preparing, c.budget);
        preparation.prepare(edited);
        if (c.waited) {
            ASSERT_TRUE(preparation.waitUntilIdle(std::chrono::minutes(1)));
            // Twelve frames at two to a block give six. With a budget of one byte no block fits,
            // so none is kept and the save has to encode them all itself.
            EXPECT_EQ(preparation.preparedBlocks(), c.budget == 1 ? 0u : 6u);
            EXPECT_LE(preparation.preparedBytes(), c.budget);
        }
        // Copied after the preparation was created for `repository`, so the writer takes over
        // whatever that set up. Only its number of threads is then changed.
        VdxRepository writer = repository;
        writer.saveThreads = c.saving;
        for (const char* name : {"first.vdx", "second.vdx"}) { // the second copies what the first kept
            const ProjectSaveResult saved = writer.save(path(name), edited);
            ASSERT_TRUE(saved.ok) << saved.error.toStdString();
            EXPECT_TRUE(readAll(path(name)) == expected) << name;
        }
        // In the cases that did not wait earlier, this shows that the preparation also finishes
        // when saves ran alongside it.
        EXPECT_TRUE(preparation.waitUntilIdle(std::chrono::minutes(1)));
    }
    // Without a preparation nothing is kept: a later save encodes as it always did.
    ASSERT_TRUE(repository.save(path("after.vdx"), edited).ok);
    EXPECT_TRUE(readAll(path("after.vdx")) == expected);
}

TEST_F(VdxRepositoryTest, AnEditDuringThePreparationLeavesItsBlocksOutOfTheSave)
{
    // A second deletion while the first one's blocks are being encoded: the save of the later
    // project is its own file, and one of the earlier project still its own too.
    repository.settings.blockBytes = 1'048'576;
    const ProjectDocument first = reopenedWithLampsDeleted(repository, path("base.vdx"));
    ProjectDocument second = first;
    // Ten lamps fewer make 96,990 lamps and 387,960 bytes a frame, so the later project has two
    // frames to a block and six blocks as well.
    deleteLamps(test::lampIds(20'000, 10), second);
    // Both references are written before the preparation starts, so neither can contain anything
    // it encoded.
    ASSERT_TRUE(repository.save(path("first-plain.vdx"), first).ok);
    ASSERT_TRUE(repository.save(path("second-plain.vdx"), second).ok);

    SaveBlockPreparation preparation(repository, 2);
    preparation.prepare(first);
    // Called without waiting for the first, so the second project arrives while work on the first
    // may still be under way.
    preparation.prepare(second);
    ASSERT_TRUE(preparation.waitUntilIdle(std::chrono::minutes(1)));
    // Keeping the blocks of both projects would give up to twelve.
    EXPECT_EQ(preparation.preparedBlocks(), 6u) << "the first project's blocks are dropped";
    ASSERT_TRUE(repository.save(path("second.vdx"), second).ok);
    EXPECT_TRUE(readAll(path("second.vdx")) == readAll(path("second-plain.vdx")));
    // The blocks held now belong to the other project, so this save shows that none of them ends
    // up in the wrong file.
    ASSERT_TRUE(repository.save(path("first.vdx"), first).ok);
    EXPECT_TRUE(readAll(path("first.vdx")) == readAll(path("first-plain.vdx")));
}

TEST_F(VdxRepositoryTest, SavingOverAFileKeepsThePreviousVersion)
{
    ASSERT_TRUE(repository.save(path("show.vdx"), frameProject(5, 2)).ok);
    EXPECT_FALSE(QFile::exists(path("show.previous.vdx"))) << "a new path has no fallback copy";
    const QByteArray before = readAll(path("show.vdx"));
    // The second save to the same path is the one that makes a fallback copy, with `.previous`
    // placed before the suffix. The copy must equal the first file byte for byte.
    ASSERT_TRUE(repository.save(path("show.vdx"), frameProject(7, 3)).ok);
    EXPECT_EQ(readAll(path("show.previous.vdx")), before);
    EXPECT_EQ(repository.load(path("show.vdx")).document->graphPointCount(), 7u);
}

// Reads every frame so that a corrupted block surfaces.
QString readEveryFrame(const ProjectDocument& doc)
{
    // Loading does not prove that the frame blocks are intact, because they are read on demand. An
    // empty result means that every frame could be read.
    try {
        allFrames(doc);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

TEST_F(VdxRepositoryTest, CorruptionIsRefusedNeverReturnedAsData)
{
    ASSERT_TRUE(repository.save(path("good.vdx"), frameProject(300, 4)).ok);
    const QByteArray good = readAll(path("good.vdx"));
    const qsizetype indexOffset = static_cast<qsizetype>(test::littleEndian(good, good.size() - 16, 8));
    // The positions cover, in order, the header signature, three bytes of the frame region
    // including its first and last, two in the index, then the trailer's signature, its offset
    // field and the last byte of its checksum.
    for (qsizetype at : {qsizetype{3}, qsizetype{16}, qsizetype{40}, indexOffset - 1, indexOffset, indexOffset + 30,
                         good.size() - 20, good.size() - 10, good.size() - 1}) {
        QByteArray bad = good;
        // XOR with a value other than zero changes the byte whatever it was, so no position can
        // turn out to be an unchanged file.
        bad[at] = static_cast<char>(bad[at] ^ 0x5A);
        writeAll(path("bad.vdx"), bad);
        const ProjectLoadResult result = repository.load(path("bad.vdx"));
        // Header, index and trailer damage shows on loading, while damage in a block may show only
        // when its frames are read. Either counts as noticed.
        const QString error = result.document ? readEveryFrame(*result.document) : result.error;
        EXPECT_FALSE(error.isEmpty()) << "corruption at byte " << at << " went unnoticed";
    }
}

// An index this long is read in pieces on several threads: a damaged byte anywhere in it, at
// either side of a piece's end too, still fails its one checksum.
TEST_F(VdxRepositoryTest, ALongIndexReadInPiecesIsCheckedWhole)
{
    ProjectDocument doc;
    // Line l starts at lamp id l * 1000 + 1, so the 70 lines run without a gap from 1 to 70,000,
    // the id checked on the last lamp below.
    for (int l = 0; l < 70; ++l)
        doc.editableGraphs().push_back(test::line(l + 1, static_cast<std::uint64_t>(l) * 1000 + 1, 1000, 0.0, l * 2.0));
    doc.effects.push_back(test::heldEffect(1, 1, 1, doc.graphPointCount()));
    ASSERT_TRUE(repository.save(path("good.vdx"), doc).ok);
    const QByteArray good = readAll(path("good.vdx"));
    const auto indexOffset = static_cast<qsizetype>(test::littleEndian(good, good.size() - 16, 8));
    const auto indexLength = static_cast<qsizetype>(test::littleEndian(good, good.size() - 8, 4));
    // Guards the premise of the test: with a shorter index it might be read in a single piece, and
    // the cases below would prove nothing about joining pieces.
    ASSERT_GT(indexLength, qsizetype{16} << 20);

    const ProjectLoadResult loaded = repository.load(path("good.vdx"));
    ASSERT_TRUE(loaded.document) << loaded.error.toStdString();
    EXPECT_EQ(loaded.document->graphPointCount(), 70'000u);
    EXPECT_EQ(loaded.document->graphs->back().points.back().lampId, 70'000u);

    const qsizetype half = indexLength / 2;
    for (qsizetype at : {qsizetype{0}, half - 1, half, half + 1, indexLength - 1}) {
        QByteArray bad = good;
        // Flips a single bit, which a CRC-32 always detects. The changed text might still be valid
        // JSON, so the checksum is what has to catch it.
        bad[indexOffset + at] = static_cast<char>(bad[indexOffset + at] ^ 0x01);
        EXPECT_EQ(loadError(bad), "工程索引损坏或读取不完整。") << "index byte " << at;
    }
}

TEST_F(VdxRepositoryTest, HeaderAndIndexRefusals)
{
    ASSERT_TRUE(repository.save(path("good.vdx"), frameProject(3, 2)).ok);
    const QByteArray good = readAll(path("good.vdx"));
    // A header of 16 bytes and a trailer of 24 need at least 40, so 39 is the longest file that is
    // too short.
    EXPECT_EQ(loadError(good.first(39)), "无效的 VDX 工程头或文件长度。");
    QByteArray badHeader = good;
    // Byte 12 is one of the eight header bytes that must be zero.
    badHeader[12] = 1;
    EXPECT_EQ(loadError(badHeader), "无效的 VDX 工程头或文件长度。");

    struct Case {
        const char* what;
        std::function<void(QJsonObject&)> change;
        QString expected;
    };
    // Qt's JSON values are copies, so the changed block goes back into the array and the array
    // into the index.
    auto firstBlock = [](QJsonObject& index, const char* field, QJsonValue value) {
        QJsonArray blocks = index["blocks"].toArray();
        QJsonObject block = blocks[0].toObject();
        block[field] = value;
        blocks[0] = block;
        index["blocks"] = blocks;
    };
    // Replaces the whole entry of the first frame, so a case can also give it the wrong number of
    // values.
    auto firstFrame = [](QJsonObject& index, QJsonArray entry) {
        QJsonArray effects = index["effects"].toArray();
        QJsonObject effect = effects[0].toObject();
        QJsonArray frames = effect["frames"].toArray();
        frames[0] = entry;
        effect["frames"] = frames;
        effects[0] = effect;
        index["effects"] = effects;
    };
    // Each case breaks one rule: the first block starts at 16 and not 17, a frame entry has four
    // values, and the block of two frames has slots 0 and 1, so slot 2 is the first one past its
    // end.
    const Case cases[] = {
        {"lamp id with a leading zero", [](QJsonObject& i) { i["lampIds"] = QJsonArray{"001", "2", "3"}; },
         "工程索引中的整数无效。"},
        {"points 4.5", [&](QJsonObject& i) { firstBlock(i, "points", 4.5); }, "工程索引中的数值无效。"},
        {"offset 17", [&](QJsonObject& i) { firstBlock(i, "offset", "17"); }, "帧块布局或位置无效。"},
        {"wrong version", [](QJsonObject& i) { i["version"] = 4; }, "此工程格式版本尚不受支持，请升级 Orvane。"},
        {"lamp order", [](QJsonObject& i) { i["lampIds"] = QJsonArray{"1", "3", "2"}; }, "工程灯序与设计不匹配。"},
        {"no blocks", [](QJsonObject& i) { i.remove("blocks"); }, "工程缺少帧索引。"},
        {"three values", [&](QJsonObject& i) { firstFrame(i, QJsonArray{"1", 40, 0}); }, "帧引用格式无效。"},
        {"slot past the block", [&](QJsonObject& i) { firstFrame(i, QJsonArray{"1", 40, 0, 2}); },
         "Invalid stored frame reference"},
        {"design with frames",
         [](QJsonObject& i) {
             QJsonObject design = i["design"].toObject();
             // Passing true includes the timeline with its frames. In a container frames belong in
             // blocks, so a design that brings its own is refused.
             design["timeline"] = writeProjectJson(frameProject(3, 1), true)["timeline"];
             i["design"] = design;
         },
         "设计区不能包含内嵌帧数据。"},
    };
    for (const Case& c : cases) {
        Container container = split(good);
        c.change(container.index);
        EXPECT_EQ(loadError(join(container)), c.expected) << c.what;
    }

    Container gap = split(good);
    // Two bytes behind the last block that no index entry accounts for. The blocks must reach
    // exactly to the start of the index.
    gap.frames.append("xx");
    EXPECT_EQ(loadError(join(gap)), "帧块与工程索引不连续。");
}

TEST_F(VdxRepositoryTest, VersionOneContainersLoad)
{
    // Version 1: raw blocks with only per-frame CRCs recorded.
    const ProjectDocument doc = frameProject(4, 2);
    QByteArray frames = QByteArray("OVFVDX1\n") + QByteArray(8, '\0');
    QJsonArray crcs;
    for (const AnimationFrame& frame : doc.effects[0].frames) {
        // Four lamps at four channels pack into 16 bytes. The two frames make the 32 bytes that
        // the block entry below gives, starting at offset 16 behind the header.
        const ByteList packed = packFrameColors(*frame.payload.colors(), 4);
        frames.append(reinterpret_cast<const char*>(packed.data()), static_cast<qsizetype>(packed.size()));
        crcs.append(static_cast<qint64>(crc32(packed)));
    }
    // Without the timeline, since the design part of a container may not hold frames.
    QJsonObject design = writeProjectJson(doc, false);
    // Written out by hand, because the repository saves newer versions only. One block entry lists
    // a CRC for each of its frames and has neither a codec nor a checksum of the stored bytes.
    const QJsonObject index{{"format", "Orvane.VDX"},
                            {"version", 1},
                            {"codec", "raw"},
                            {"design", design},
                            {"lampIds", QJsonArray{"1", "2", "3", "4"}},
                            {"blocks", QJsonArray{QJsonObject{{"offset", "16"}, {"bytes", "32"}, {"points", 4},
                                                              {"channels", 4}, {"crc32", crcs}}}},
                            {"effects", QJsonArray{QJsonObject{{"id", "1"}, {"name", "v1"},
                                                               {"frames", QJsonArray{QJsonArray{"1", 40, 0, 0},
                                                                                     QJsonArray{"2", 40, 0, 1}}}}}}};
    // join puts the same kind of trailer behind a version 1 file as behind the newer ones.
    writeAll(path("v1.vdx"), join(Container{frames, index}));
    const ProjectLoadResult result = repository.load(path("v1.vdx"));
    ASSERT_TRUE(result.document) << result.error.toStdString();
    EXPECT_EQ(allFrames(*result.document), allFrames(doc));
}

// A source whose frames cannot be read: the save fails after the file was opened.
class BrokenSource final : public FrameSource {
public:
    SharedColors read(std::uint64_t) const override { throw std::runtime_error("源帧无法读取。"); }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}
};

TEST_F(VdxRepositoryTest, FailedSavesLeaveEverythingAsItWas)
{
    repository.settings.blockBytes = 1'048'576;
    // Many blocks are queued or encoding on other threads when these failures happen.
    ProjectDocument brokenLate = frameProject(20'000, 60);
    // Only the last of 60 frames fails. At thirteen frames to a block, four full blocks come
    // before the one that holds it.
    brokenLate.effects[0].frames.back().payload = FramePayload::fromSource(std::make_shared<BrokenSource>(), 0, 20'000);
    // A loaded container whose second block is damaged on disk afterwards: the block is copied
    // whole by a worker, which finds the damage.
    const ProjectDocument damaged = saveAndLoad(frameProject(20'000, 40), "source.vdx");
    {
        // The damage is done after loading, which has read the index but not this block, so only
        // the copying during a save meets it. The inner scope closes the file, so the byte is
        // written out before the first save.
        const QJsonObject secondBlock = split(readAll(path("source.vdx"))).index["blocks"].toArray()[1].toObject();
        QFile file(path("source.vdx"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(secondBlock["offset"].toString().toLongLong() + 100));
        ASSERT_EQ(file.write("\x5A", 1), 1);
    }

    // Saved twice so that a previous version exists as well. The failing saves must then leave two
    // files untouched and not just one.
    ASSERT_TRUE(repository.save(path("keep.vdx"), frameProject(3, 1)).ok);
    ASSERT_TRUE(repository.save(path("keep.vdx"), frameProject(3, 2)).ok);
    const QByteArray target = readAll(path("keep.vdx"));
    const QByteArray previous = readAll(path("keep.previous.vdx"));
    const QStringList files = filesIn(dir);

    // Holds the documents by reference, so they are not copied into the table and have to outlive
    // it.
    struct Case {
        const char* what;
        const ProjectDocument& doc;
        const char* error;
    } const cases[] = {
        {"a frame that cannot be read, after many blocks", brokenLate, "源帧无法读取。"},
        {"a copied block damaged on disk", damaged, "工程帧块损坏或读取不完整。"},
    };
    // The two failures arise in different places, in reading a source frame and in copying a
    // block. Both run with one thread and with four, and each must give the same message.
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 4u}) {
            VdxRepository writer = repository;
            writer.saveThreads = threads;
            const ProjectSaveResult result = writer.save(path("keep.vdx"), c.doc);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.error, QString::fromUtf8(c.error)) << c.what << ", " << threads << " threads";
            EXPECT_EQ(readAll(path("keep.vdx")), target);
            EXPECT_EQ(readAll(path("keep.previous.vdx")), previous);
            EXPECT_EQ(filesIn(dir), files) << "temporary files were removed";
        }
    }

    ProjectDocument invalid = frameProject(3, 1);
    // A document that does not pass validation is refused with the validation text as the save's
    // error.
    invalid.width = 0;
    EXPECT_EQ(repository.save(path("keep.vdx"), invalid).error, "Canvas width and height must be finite and positive.");
}

TEST_F(VdxRepositoryTest, CopiedBlocksCountTowardsTheFileSizeLimit)
{
    repository.settings.blockBytes = 1'048'576;
    // Four frames at two to a block make two whole blocks, which a save of the loaded document can
    // copy without encoding.
    const ProjectDocument loaded = saveAndLoad(frameProject(100'000, 4), "big.vdx");
    const QByteArray before = readAll(path("big.vdx"));
    VdxRepository limited = repository;
    // Every block of the reopened project is copied, none encoded: only the check after copies
    // can refuse this.
    limited.fileSizeLimit = kMaxContainerIndexBytes + 24 + 20;
    // The limit leaves 20 bytes beside the largest index and a 24-byte trailer. The header takes
    // 16 of them, so no block fits in the rest. The target is also the file the frames are read
    // from, so a refusal must not touch it.
    const ProjectSaveResult result = limited.save(path("big.vdx"), loaded);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "工程超过当前 80 GiB 文件上限。");
    EXPECT_EQ(readAll(path("big.vdx")), before);
}

TEST_F(VdxRepositoryTest, ProgressRunsThroughTheStagesInBytes)
{
    // Three frames of 1,000 lamps at four bytes, one of them named twice and counted once, then
    // the index's design; done climbs to the total, which stays put.
    ProjectDocument doc = frameProject(1000, 3);
    // The added frame shares the first one's payload, so it brings no new bytes to store.
    doc.effects[0].frames.push_back(AnimationFrame{9, 40, doc.effects[0].frames[0].payload});
    struct Report {
        int stage;
        std::int64_t done;
        std::int64_t total;
    };
    std::vector<Report> reports;
    const ProjectSaveResult result = repository.save(path("p.vdx"), doc, [&](ProjectSaveStage stage, std::int64_t done,
                                                                             std::int64_t total) {
        reports.push_back(Report{static_cast<int>(stage), done, total});
    });
    ASSERT_TRUE(result.ok);
    ASSERT_GE(reports.size(), 5u);
    // The first report comes from stage 0 with a total of zero, before the amount of work is
    // known.
    EXPECT_EQ(reports.front().stage, 0);
    EXPECT_EQ(reports.front().total, 0);
    const std::int64_t total = reports.back().total;
    const std::int64_t design = static_cast<std::int64_t>(designIndexText(doc, path("p.vdx")).size());
    // Three frames of 4,000 bytes and the design text are less than the total, because the index
    // holds more than the design.
    EXPECT_GT(total, 3 * 4000 + design) << "the frames, the design and the lamps' identities";
    EXPECT_EQ(reports.back().stage, 3);
    EXPECT_EQ(reports.back().done, total);
    EXPECT_EQ(reports[reports.size() - 2].stage, 2);
    std::vector<std::int64_t> written;
    for (const Report& report : reports)
        if (report.stage == 1) {
            EXPECT_EQ(report.total, total);
            written.push_back(report.done);
        }
    // One report follows each of the four frames. The repeated one leaves the count at 12,000, and
    // the index then brings it up to the total.
    EXPECT_EQ(written, (std::vector<std::int64_t>{4000, 8000, 12000, 12000, total}));
}

// An ordinary user may not lift a thread out of the idle class again (leaving it is checked as
// lowering a nice value is): there the work ahead of a save stays at normal priority, since a
// save may wait for one of its blocks.
TEST(SavePreparationPriority, TheIdleClassIsUsedOnlyWhereAThreadCanLeaveIt)
{
    // Runs in a child process because an ordinary user cannot raise a hard limit or take root
    // back. Done in the test process itself, the change would stay for all later tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Sets both the soft and the hard limit to zero, which gives an ordinary process no room
        // to lower its nice value.
        const rlimit noAllowance{0, 0};
        if (::setrlimit(RLIMIT_NICE, &noAllowance) != 0)
            ::_exit(3);
        // Root is exempt from the limit, so it has to be given up. The group goes first, because a
        // process that is no longer root may not change it, and setting the saved ids too closes
        // the way back.
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(3);
        ::_exit(idleSchedulingCanBeLeft() ? 1 : 0);
    }
    // Reaps the child and collects its answer. The exit code means something only if the child
    // ended normally, which is why WIFEXITED is checked first.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken as leavable; 3: could not become an ordinary user";
}

} // namespace
} // namespace orvane
