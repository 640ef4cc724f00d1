// The container's index is read through the JSON view. These tests hold it to the reading it
// replaced: Qt's parser, the readers over Qt's values and the index checks as they were.
#include "model/LampIdentity.h"
#include "model/TemplateMapping.h"
#include "storage/AnimationAuthoringJson.h"
#include "storage/FrameFileStore.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectFieldCodecs.h"
#include "storage/VdxRepository.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

namespace orvane {
namespace {

// ---- The reading path before the view, kept as the reference ---------------------------------

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }

// Reads a 64-bit number kept as text. Printing the parsed number and comparing admits one spelling
// per value: "01" parses as 1, prints as "1" and is refused, and a sign or a blank fails likewise.
// "18446744073709551616", one past the largest value, already fails in toULongLong.
std::uint64_t qtIndexUInt64(const QJsonValue& value)
{
    const QString text = value.toString();
    bool ok = value.isString() && !text.isEmpty();
    const std::uint64_t number = ok ? text.toULongLong(&ok, 10) : 0;
    if (!ok || QString::number(number) != text)
        refuse("工程索引中的整数无效。");
    return number;
}

// Reads a whole number from 0 to 4294967295. The range is checked before the cast, because
// converting a double outside the target's range is undefined. -0 passes: it is neither below 0
// nor fractional, and becomes 0. Text or a missing value yields the default -1 and is refused.
std::uint32_t qtIndexUInt32(const QJsonValue& value)
{
    const double number = value.toDouble(-1.0);
    if (!value.isDouble() || number != std::floor(number) || number < 0.0 || number > 4294967295.0)
        refuse("工程索引中的数值无效。");
    return static_cast<std::uint32_t>(number);
}

// The index part of the former VdxRepository::load, over QJsonDocument; `indexOffset` and
// `version` come from the file's checked header and trailer.
ProjectLoadResult referenceIndexRead(const QString& path, const QByteArray& indexText, std::uint64_t indexOffset,
                                     int version)
{
    // Each fault is thrown and becomes a failure with its text, so the first check that fails
    // decides the message. The order of the checks is part of what is compared: an index with two
    // faults must name the same one in both readings.
    try {
        QJsonParseError parseError;
        const QJsonDocument parsed = QJsonDocument::fromJson(indexText, &parseError);
        if (parseError.error != QJsonParseError::NoError || !parsed.isObject())
            refuse("工程索引格式无效。");
        const QJsonObject index = parsed.object();
        const QJsonValue indexVersion = index.value("version");
        // A missing version is not a double and is refused here too. The number has to agree with
        // the version passed in, and version 2 goes with "per-block", any other with "raw".
        if (index.value("format").toString() != QLatin1String("Orvane.VDX") || !indexVersion.isDouble()
            || indexVersion.toDouble() != version
            || index.value("codec").toString() != QLatin1String(version == 2 ? "per-block" : "raw"))
            refuse("此工程格式版本尚不受支持，请升级 Orvane。");
        // toObject turns a design of another type into an empty object, so the design reader
        // reports the fault (as version -1). Its failure is returned untouched, ahead of the index
        // checks that follow.
        ProjectLoadResult result = readProjectJsonSafely(index.value("design").toObject());
        if (!result.document)
            return result;
        ProjectDocument& document = *result.document;
        makeAuthoringPathsAbsolute(*document.animationAuthoring, path);
        // Effects are filled from the index further down, so the list has to be empty at this
        // point.
        if (!document.effects.empty())
            refuse("设计区不能包含内嵌帧数据。");
        const std::vector<std::uint64_t> lampOrder = graphLampOrder(document);
        const QJsonValue lampIds = index.value("lampIds");
        // Comparing the counts first lets the loop use k in lampOrder without a bounds check.
        if (!lampIds.isArray() || static_cast<std::size_t>(lampIds.toArray().size()) != lampOrder.size())
            refuse("工程灯序与设计不匹配。");
        const QJsonArray lampArray = lampIds.toArray();
        for (qsizetype k = 0; k < lampArray.size(); ++k)
            if (qtIndexUInt64(lampArray.at(k)) != lampOrder[static_cast<std::size_t>(k)])
                refuse("工程灯序与设计不匹配。");
        const QJsonValue blocksValue = index.value("blocks");
        const QJsonValue effectsValue = index.value("effects");
        if (!blocksValue.isArray() || !effectsValue.isArray())
            refuse("工程缺少帧索引。");
        const std::uint64_t lamps = lampOrder.size();
        std::vector<StoredFrameBlock> blocks;
        // Where the next block has to start: byte 16 for the first, then right behind the block
        // before. With the check after the loop this leaves no gap and no overlap up to the index.
        std::uint64_t expectedOffset = 16;
        std::uint64_t frameSum = 0;
        for (const QJsonValue& element : blocksValue.toArray()) {
            if (!element.isObject())
                refuse("无效的帧块索引。");
            const QJsonObject b = element.toObject();
            StoredFrameBlock block;
            block.offset = qtIndexUInt64(b.value("offset"));
            block.bytes = qtIndexUInt64(b.value("bytes"));
            block.points = qtIndexUInt32(b.value("points"));
            block.channels = qtIndexUInt32(b.value("channels"));
            const QJsonValue crcs = b.value("crc32");
            // An empty CRC list is refused because its length serves as the block's frame count,
            // so each block holds at least one frame.
            if (block.offset != expectedOffset || block.points != lamps || (block.channels != 4 && block.channels != 5)
                || !crcs.isArray() || crcs.toArray().isEmpty())
                refuse("帧块布局或位置无效。");
            const auto frameCount = static_cast<std::uint64_t>(crcs.toArray().size());
            // Version 1 blocks count as raw, and nothing beyond the common fields is read for
            // them; the raw size is the stored size.
            if (version == 1) {
                block.rawBytes = block.bytes;
                block.codec = FrameBlockRaw;
            } else {
                block.rawBytes = qtIndexUInt64(b.value("rawBytes"));
                const std::uint32_t codec = qtIndexUInt32(b.value("codec"));
                // firstFrame has to equal the frames counted so far: after a block of 2 frames the
                // next one starts at 2. frameCount repeats the length of the CRC list.
                if (codec > 1 || qtIndexUInt32(b.value("firstFrame")) != frameSum
                    || qtIndexUInt32(b.value("frameCount")) != frameCount)
                    refuse("帧块编码或帧数索引无效。");
                block.codec = static_cast<std::uint8_t>(codec);
                block.rawCrc32 = qtIndexUInt32(b.value("rawCrc32"));
                block.storedCrc32 = qtIndexUInt32(b.value("storedCrc32"));
                block.blockCrcsKnown = true;
            }
            // Bytes of one frame: 3 lamps with 4 channels take 12, so 2 frames need rawBytes 24.
            // The factors are widened to 64 bits before multiplying.
            const std::uint64_t row = std::uint64_t{block.points} * block.channels;
            // Without lamps a block holds no bytes, which would fail the minimum of one byte
            // below; such a block is allowed if it is raw.
            const bool empty = lamps == 0 && block.bytes == 0 && block.rawBytes == 0 && block.codec == FrameBlockRaw;
            // The order matters in two places. row is limited before it is multiplied by
            // frameCount, which keeps the product small, and expectedOffset is compared with
            // indexOffset before the subtraction, since an unsigned difference would wrap to a
            // huge value and admit nearly any size.
            if (row > 10'000'000 || row * frameCount != block.rawBytes || block.rawBytes > 67'108'864
                || (!empty && (block.bytes < 1 || block.bytes > 67'108'864))
                || (block.codec == FrameBlockRaw && block.rawBytes != block.bytes) || expectedOffset > indexOffset
                || block.bytes > indexOffset - expectedOffset || frameSum + frameCount > kMaxTimelineFrames)
                refuse("帧块长度超过有效范围。");
            for (const QJsonValue& crc : crcs.toArray())
                block.frameCrcs.push_back(qtIndexUInt32(crc));
            blocks.push_back(std::move(block));
            expectedOffset += blocks.back().bytes;
            frameSum += frameCount;
        }
        if (expectedOffset != indexOffset)
            refuse("帧块与工程索引不连续。");
        std::shared_ptr<FrameFileStore> store;
        if (lamps > 0)
            store = FrameFileStore::openBlocks(path, blocks, document.frameCache);
        const QJsonArray effects = effectsValue.toArray();
        if (effects.size() > 128)
            refuse("效果数量超过上限。");
        // Counts over all effects, so the limit on the timeline covers their sum and not just each
        // one; the sum is tested before an effect's entries are read.
        std::uint64_t framesSoFar = 0;
        for (const QJsonValue& element : effects) {
            if (!element.isObject())
                refuse("无效的效果索引。");
            const QJsonObject e = element.toObject();
            const QJsonValue frames = e.value("frames");
            if (!frames.isArray() || frames.toArray().size() > 100'000
                || framesSoFar + static_cast<std::uint64_t>(frames.toArray().size()) > kMaxTimelineFrames)
                refuse("工程帧数超过上限。");
            framesSoFar += static_cast<std::uint64_t>(frames.toArray().size());
            TimelineEffect effect;
            effect.id = qtIndexUInt64(e.value("id"));
            // A name that is not text reads as empty and is accepted. The limit below counts UTF-8
            // bytes, not characters, and is tested after the capture source, whose fault therefore
            // comes first.
            effect.name = e.value("name").toString().toStdString();
            effect.animationSource = readCaptureSource(e.value("animationSource"));
            if (effect.name.size() > 1024)
                refuse("效果名称过长。");
            for (const QJsonValue& entry : frames.toArray()) {
                const QJsonArray values = entry.toArray();
                if (!entry.isArray() || values.size() != 4)
                    refuse("帧引用格式无效。");
                // An entry is [id, duration, block, slot], for instance ["1",40,0,0]. Slot and
                // block are read and resolved before the id and the duration, so a bad reference
                // is reported ahead of a bad id.
                const std::uint32_t slot = qtIndexUInt32(values.at(3));
                const std::uint32_t blockIndex = qtIndexUInt32(values.at(2));
                AnimationFrame frame;
                if (store) {
                    frame.payload = FramePayload::fromSource(store, store->frameIndexOf(blockIndex, slot), lamps);
                } else if (blockIndex >= blocks.size() || slot >= blocks[blockIndex].frameCrcs.size()) {
                    // Same text as the store gives for a slot past its block, so the message does
                    // not depend on whether the document has lamps.
                    throw std::out_of_range("Invalid stored frame reference");
                }
                frame.id = qtIndexUInt64(values.at(0));
                frame.durationMs = static_cast<std::int32_t>(qtIndexUInt32(values.at(1)));
                effect.frames.push_back(std::move(frame));
            }
            document.effects.push_back(std::move(effect));
        }
        // Runs last, over the design together with the effects just added. Only the first message
        // is reported and without a heading, unlike the design reader's "Project validation
        // failed:" list; a frame id of 0 surfaces here.
        const std::vector<std::string> messages = document.validate();
        if (!messages.empty())
            throw std::runtime_error(messages.front());
        return result;
    } catch (const std::exception& error) {
        return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
    }
}

// ---- Containers around a given index text ------------------------------------------------------

struct Container {
    QByteArray frames; // header and frame region
    // The part the cases edit. The frame bytes stay as saved, so block offsets and checksums in an
    // unedited index still fit them.
    QByteArray index;

    static Container split(const QByteArray& file) { return Container{test::containerFrames(file), test::containerIndex(file)}; }

    QByteArray join() const { return test::containerAround(frames, index); }
};

// Every field as the writer gives it, frame colours included, and then every text byte for byte:
// the writer's QString conversion would hide a leading byte order mark.
std::string documentText(const ProjectDocument& document)
{
    std::string out = QJsonDocument(writeProjectJson(document, true)).toJson(QJsonDocument::Compact).toStdString();
    // The leading zero byte keeps neighbouring texts apart; without it "ab", "c" and "a", "bc"
    // would compare equal.
    auto add = [&out](const std::string& text) { out += '\0' + text; };
    for (const LightPoint& point : *document.backgroundPoints)
        add(point.label);
    for (const LightGraph& line : *document.graphs) {
        add(line.name);
        add(line.layerId);
        for (const LightPoint& point : line.points)
            add(point.label);
    }
    add(document.layers->activeLampLayerId);
    for (const DesignLayer& layer : document.layers->layers) {
        add(layer.id);
        add(layer.name);
        add(layer.imageFormat);
    }
    for (const ControllerRecord& c : *document.controllers)
        for (const std::string* text : {&c.key, &c.modelId, &c.modelName, &c.profileId, &c.chipName, &c.catalogRevision})
            add(*text);
    for (const AnimationMediaAsset& asset : document.animationAuthoring->assets)
        for (const std::string* text : {&asset.id, &asset.name, &asset.path})
            add(*text);
    for (const AnimationComposition& composition : document.animationAuthoring->compositions) {
        add(composition.id);
        add(composition.name);
        for (const AnimationLayer& layer : composition.layers)
            for (const std::string* text : {&layer.id, &layer.name, &layer.assetId, &layer.text, &layer.fontFamily})
                add(*text);
    }
    for (const TimelineEffect& effect : document.effects) {
        add(effect.name);
        if (effect.animationSource) {
            add(effect.animationSource->compositionId);
            add(effect.animationSource->mappingSignature);
        }
    }
    return out;
}

// Uses two files in one folder: save leaves its result in saved.vdx, the comparison writes
// case.vdx. Neither overwrites the other, and tests load both again afterwards.
class VdxIndexReadingTest : public ::testing::Test {
protected:
    // Loads the container both ways and requires the same outcome: the same text, or documents
    // that write the same JSON (every field, frame colours included).
    void expectSameAsReference(const Container& container, const std::string& what)
    {
        const QString file = dir.filePath("case.vdx");
        test::writeAll(file, container.join());
        const ProjectLoadResult loaded = VdxRepository().load(file);
        // The reference takes the version from the file's opening bytes; whatever does not begin
        // with the version 1 mark is read as version 2.
        const int version = container.frames.startsWith("OVFVDX1\n") ? 1 : 2;
        const ProjectLoadResult reference =
            referenceIndexRead(file, container.index, static_cast<std::uint64_t>(container.frames.size()), version);
        EXPECT_EQ(loaded.error.toStdString(), reference.error.toStdString()) << what;
        EXPECT_EQ(loaded.warnings, reference.warnings) << what;
        // A fatal failure leaves only this function, not the calling test, and therefore loops
        // over many cases go on or ask HasFailure.
        ASSERT_EQ(loaded.document.has_value(), reference.document.has_value()) << what;
        if (loaded.document) {
            EXPECT_EQ(documentText(*loaded.document), documentText(*reference.document)) << what;
        }
    }

    Container save(const ProjectDocument& document)
    {
        const QString file = dir.filePath("saved.vdx");
        const ProjectSaveResult saved = VdxRepository().save(file, document);
        // EXPECT because googletest's ASSERT macros need a function returning void.
        EXPECT_TRUE(saved.ok) << saved.error.toStdString();
        return Container::split(test::readAll(file));
    }

    QTemporaryDir dir;
};

// ---- Random documents -------------------------------------------------------------------------

class RandomProject {
public:
    // All random choices come from this one engine, so a seed named in a failure message rebuilds
    // the same document. Adding or removing a draw shifts the later values of that seed.
    explicit RandomProject(unsigned seed) : random_(seed) {}

    ProjectDocument make()
    {
        ProjectDocument doc = test::richProject(random_() % 2 == 0);
        doc.width = std::uniform_real_distribution<double>(1.0, 5000.0)(random_);
        doc.height = std::uniform_real_distribution<double>(1.0, 5000.0)(random_);
        doc.showGrid = random_() % 2 == 0;
        doc.snapToGrid = random_() % 2 == 0;
        // On about a third of the seeds ids begin at 2^62 plus a random number, usually far past
        // 2^53, where a detour through a double could change them.
        std::uint64_t lampId = random_() % 3 == 0 ? (std::uint64_t{1} << 62) + random_() : 1'000'000;
        const int lines = static_cast<int>(random_() % 6);
        std::vector<std::uint64_t> mappedIds;
        for (int l = 0; l < lines; ++l) {
            LightGraph line;
            line.id = 1000 + l;
            line.layerId = kDefaultLampLayerId;
            line.name = text();
            // Cast first, then subtract, so the range is -1 to 3 without unsigned wrap-around.
            line.controllerIndex = static_cast<std::int32_t>(random_() % 5) - 1;
            line.portIndex = static_cast<std::int32_t>(random_() % 5) - 1;
            const int lamps = static_cast<int>(random_() % 40);
            std::vector<LightPoint> points;
            for (int i = 0; i < lamps; ++i) {
                LightPoint p;
                p.id = p.lampId = lampId++;
                p.x = number(-2000.0, 2000.0);
                p.y = number(-2000.0, 2000.0);
                // At least 0.25 whatever number returns, so no lamp ends up with a radius of 0.
                p.radius = 0.25 + std::abs(number(0.0, 10.0));
                p.row = static_cast<std::int32_t>(random_() % 100) - 50;
                p.column = static_cast<std::int32_t>(random_() % 100);
                // Braced initialisers are evaluated left to right, which fixes the order of the
                // five draws; arguments in parentheses would not.
                p.color = Color{byte(), byte(), byte(), byte(), byte()};
                p.label = random_() % 3 == 0 ? text() : std::string();
                points.push_back(p);
                if (mappedIds.size() < 20)
                    mappedIds.push_back(p.lampId);
            }
            line.points = std::move(points);
            if (random_() % 2)
                line.rebuildChainEdges();
            lines_.push_back(line.id);
            doc.editableGraphs().push_back(std::move(line));
        }
        // Cells name up to 20 lamps that exist in the document, and their places stay below 64
        // columns and 48 rows (at most 63 and 47).
        if (!mappedIds.empty() && random_() % 2) {
            auto mapping = std::make_shared<TemplateMapping>();
            mapping->kind = TemplateMapping::Continuous;
            mapping->columns = 64;
            mapping->rows = 48;
            for (std::uint64_t id : mappedIds)
                mapping->cells.push_back(
                    TemplateMappingCell{id, number(-100.0, 100.0), number(-100.0, 100.0), number(0.0, 63.0), number(0.0, 47.0)});
            doc.samplingProfile.templateMapping = mapping;
        }
        doc.effects.clear();
        // Counted after all lines are in, because a frame has to cover each lamp of the document,
        // any from richProject included.
        const std::size_t lamps = doc.graphPointCount();
        const int effects = static_cast<int>(random_() % 3);
        std::uint64_t frameId = random_() % 2 ? (std::uint64_t{1} << 60) : 1;
        for (int e = 0; e < effects; ++e) {
            TimelineEffect effect = test::heldEffect(static_cast<std::uint64_t>(e + 1), frameId, 1 + static_cast<int>(random_() % 4), lamps);
            // Frame ids go on across effects: 3 frames from id 1 let the next effect start at 4.
            // Repeated ids would fail validation.
            frameId += effect.frames.size();
            effect.name = text();
            for (AnimationFrame& frame : effect.frames)
                frame.durationMs = static_cast<std::int32_t>(1 + random_() % 1000);
            doc.effects.push_back(std::move(effect));
        }
        return doc;
    }

private:
    std::uint8_t byte() { return static_cast<std::uint8_t>(random_()); }

    // Plain values, long fractions, tiny and huge magnitudes, -0 and values past 2^53.
    double number(double low, double high)
    {
        // Half of the draws are plain values in the range (4 to 7 fall to default), the others
        // take one edge each. Cases 1 and 2 ignore low and high, so a range has to contain 0, as
        // those of the calls above do.
        switch (random_() % 8) {
        case 0:
            return std::round(std::uniform_real_distribution<double>(low, high)(random_));
        case 1:
            return -0.0;
        case 2:
            return std::uniform_real_distribution<double>(0.0, 1.0)(random_) * 1e-300;
        case 3:
            // The neighbouring double one step nearer 0, which usually needs all its digits in
            // JSON; it stays in the range because 0 does.
            return std::nextafter(std::uniform_real_distribution<double>(low, high)(random_), 0.0);
        default:
            return std::uniform_real_distribution<double>(low, high)(random_);
        }
    }

    // Texts with quotes, backslashes, control characters, a leading byte order mark, accents
    // and characters outside the basic plane.
    std::string text()
    {
        // Multi-byte characters are whole pieces, so any sequence of them is valid UTF-8. A byte
        // order mark leads only when its piece is drawn first, and a count of 0 gives an empty
        // text.
        static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\t", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac",
                                       "\xf0\x9f\x98\x80", "\xef\xbb\xbf", "\xe7\x81\xaf", "0", "{", "}"};
        std::string out;
        const int count = static_cast<int>(random_() % 12);
        for (int i = 0; i < count; ++i)
            out += pieces[random_() % std::size(pieces)];
        return out;
    }

    std::mt19937_64 random_;
    std::vector<std::int32_t> lines_;
};

TEST_F(VdxIndexReadingTest, RandomProjectsLoadAsTheQtReadingLoadedThem)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const ProjectDocument document = RandomProject(seed).make();
        // Without this an invalid document could pass unnoticed, both readings refusing it with
        // the same text.
        ASSERT_EQ(document.validate(), std::vector<std::string>{}) << "seed " << seed;
        const Container container = save(document);
        expectSameAsReference(container, "seed " + std::to_string(seed));
        // A second look at the saved file: equal outcomes alone would also hold if both readings
        // refused it or dropped effects.
        const ProjectLoadResult loaded = VdxRepository().load(dir.filePath("saved.vdx"));
        ASSERT_TRUE(loaded.document) << loaded.error.toStdString();
        EXPECT_EQ(loaded.document->effects.size(), document.effects.size());
        // Stops at the first failing seed, since a failed comparison returns to this loop.
        if (HasFailure())
            break;
    }
}

// Designs this large read their lines on several threads; a fault is still reported as the
// first faulty line in document order would report it.
TEST_F(VdxIndexReadingTest, LargeDesignsReadAsTheyDidInOrder)
{
    std::vector<LightGraph> lines;
    for (int l = 0; l < 30; ++l)
        lines.push_back(test::line(l + 1, static_cast<std::uint64_t>(l) * 1000 + 1, 1000, 0.0, l * 2.0));
    ProjectDocument document = test::documentWith(std::move(lines));
    document.effects.push_back(test::heldEffect(1, 1, 2, document.graphPointCount()));
    const Container good = save(document);
    expectSameAsReference(good, "large design");

    // The lines' curves: null in each line; faults in lines 8 and 21 with different texts.
    auto withCurves = [&good](std::map<int, QByteArray> curves) {
        // curves maps a line, counted from 1, to the text that replaces its null. The n-th match
        // is taken as line n, so the index must list the lines in document order.
        Container bad = good;
        int line = 0;
        qsizetype at = 0;
        while ((at = bad.index.indexOf("\"bezier\":null", at)) >= 0) {
            ++line;
            // Skips the nine characters of "bezier": and lands on the null, four characters long.
            // The next search starts behind this match and cannot find it again.
            at += 9;
            if (curves.count(line))
                bad.index.replace(at, 4, curves[line]);
        }
        return bad;
    };
    const QByteArray version = "{\"Version\":2,\"Nodes\":[]}";
    const QByteArray nodes = "{\"Version\":1,\"Nodes\":[]}";
    expectSameAsReference(withCurves({{8, nodes}, {21, version}}), "two faulty curves");
    expectSameAsReference(withCurves({{8, version}, {21, nodes}}), "two faulty curves, swapped");
    const QString file = dir.filePath("case.vdx");
    EXPECT_EQ(VdxRepository().load(file).error.toStdString(), "不支持的贝塞尔路径版本或节点数据。");
}

// ---- Malformed and edge-case indexes ----------------------------------------------------------

ProjectDocument smallProject()
{
    // The cases below search for literal pieces of this project's index: lamp ids "1" to "3", the
    // name Wave, rawBytes 24 (3 lamps · 4 channels · 2 frames) and the entry ["1",40,0,0]. A
    // change here has to be carried over to them.
    ProjectDocument doc;
    doc.editableGraphs().push_back(test::line(1, 1, 3));
    TimelineEffect effect = test::heldEffect(1, 1, 2, 3);
    effect.name = "Wave";
    doc.effects.push_back(std::move(effect));
    return doc;
}

// Replaces the first occurrence only, so a pattern needs enough context to hit the right place.
// "3"],"version":2 takes in the end of lampIds to reach the index's own version, and "id":"1",
// alone meets the design's lamp before the effect.
QByteArray replaced(QByteArray text, const QByteArray& from, const QByteArray& to)
{
    EXPECT_TRUE(text.contains(from)) << from.toStdString();
    return text.replace(text.indexOf(from), from.size(), to);
}

TEST_F(VdxIndexReadingTest, MalformedIndexesAreRefusedAsBefore)
{
    const Container good = save(smallProject());
    const QByteArray index = good.index;
    // Inside the index object these make 1101 and 1001 levels, on either side of the parser's
    // nesting limit.
    const QByteArray deep = QByteArray(1100, '[') + QByteArray(1100, ']');
    const QByteArray deepButFine = QByteArray(1000, '[') + QByteArray(1000, ']');
    struct Case {
        const char* what;
        QByteArray index;
        const char* expected; // nullptr: loads
    };
    // The fixed text beside a case guards against both readings changing together. Of repeated
    // keys the last counts: 3 then 2 loads, 2 then 4 is refused. 0.4e1 is 4 and loads, while
    // 1e-400 is refused instead of becoming 0. -0 for points is a proper number and fails later,
    // as 0 lamps against 3. Where a lamp without id meets a bad offset, the design's fault is
    // reported, because the design is read and validated first.
    const Case cases[] = {
        // Parsing: Qt's outcome for each edge of its grammar.
        {"unchanged", index, nullptr},
        {"byte order mark", "\xEF\xBB\xBF" + index, nullptr},
        {"white space around", " \r\n\t" + index + " \n", nullptr},
        {"trailing zero byte", index + QByteArray(1, '\0'), "工程索引格式无效。"},
        {"trailing value", index + "{}", "工程索引格式无效。"},
        {"top-level array", "[" + index + "]", "工程索引格式无效。"},
        {"unterminated", index.chopped(1), "工程索引格式无效。"},
        {"too deep", replaced(index, "{\"blocks\"", "{\"zz\":" + deep + ",\"blocks\""), "工程索引格式无效。"},
        {"deep but within Qt's limit", replaced(index, "{\"blocks\"", "{\"zz\":" + deepButFine + ",\"blocks\""), nullptr},
        {"invalid UTF-8 in a name", replaced(index, "\"Wave\"", "\"W\xff\""), "工程索引格式无效。"},
        {"unpaired surrogate in a name", replaced(index, "\"Wave\"", "\"W\\ud800\""), nullptr},
        {"unknown escape and raw tab in a name", replaced(index, "\"Wave\"", "\"\\q\t\""), nullptr},
        {"byte order mark opening a name", replaced(index, "\"Wave\"", "\"\xEF\xBB\xBFWave\""), nullptr},
        {"number underflow", replaced(index, "\"codec\":0,", "\"codec\":1e-400,"), "工程索引格式无效。"},
        {"number overflow", replaced(index, "\"codec\":0,", "\"codec\":-1e400,"), "工程索引格式无效。"},
        {"lenient number forms", replaced(index, "\"channels\":4", "\"channels\":4."), nullptr},
        {"exponent form", replaced(index, "\"channels\":4", "\"channels\":0.4e1"), nullptr},
        {"duplicate key, last wins", replaced(index, "\"3\"],\"version\":2", "\"3\"],\"version\":3,\"version\":2"), nullptr},
        {"duplicate key, later one refused", replaced(index, "\"3\"],\"version\":2", "\"3\"],\"version\":2,\"version\":4"),
         "此工程格式版本尚不受支持，请升级 Orvane。"},
        {"duplicate key out of order", replaced(index, "{\"blocks\"", "{\"version\":7,\"blocks\""), nullptr},
        // Header of the index.
        {"format", replaced(index, "\"Orvane.VDX\"", "\"Orvane.VDY\""), "此工程格式版本尚不受支持，请升级 Orvane。"},
        {"version as text", replaced(index, "\"3\"],\"version\":2", "\"3\"],\"version\":\"2\""), "此工程格式版本尚不受支持，请升级 Orvane。"},
        {"version 2.0", replaced(index, "\"3\"],\"version\":2", "\"3\"],\"version\":2.0"), nullptr},
        {"codec", replaced(index, "\"per-block\"", "\"raw\""), "此工程格式版本尚不受支持，请升级 Orvane。"},
        // Design.
        {"design not an object", replaced(index, "\"design\":{", "\"design\":[],\"x\":{"), "不支持的 Orvane 工程版本：-1"},
        {"design schema", replaced(index, "\"schemaVersion\":9", "\"schemaVersion\":10"), "不支持的 Orvane 工程版本：10"},
        {"design layers", replaced(index, "\"designLayers\":{", "\"designLayers\":7,\"x\":{"), "Orvane schema 4 缺少设计图层数据。"},
        {"lamp without id", replaced(index, "\"id\":\"1\",", ""),
         "Project validation failed:\nGraph 1 contains point id 0.\nGraph 1 contains an orphan edge."},
        // The design's validation decides before any later fault of the index.
        {"lamp without id and a bad offset",
         replaced(replaced(index, "\"id\":\"1\",", ""), "\"offset\":\"16\"", "\"offset\":\"17\""),
         "Project validation failed:\nGraph 1 contains point id 0.\nGraph 1 contains an orphan edge."},
        {"lamp without id and frames in the design",
         replaced(replaced(index, "\"id\":\"1\",", ""), "\"timeline\":{\"effects\":[]}",
                  "\"timeline\":{\"effects\":[{\"frames\":[]}]}"),
         "Project validation failed:\nGraph 1 contains point id 0.\nGraph 1 contains an orphan edge.\n"
         "Timeline contains a zero or duplicate effect id."},
        {"frames in the design", replaced(index, "\"timeline\":{\"effects\":[]}", "\"timeline\":{\"effects\":[{\"frames\":[]}]}"),
         "Project validation failed:\nTimeline contains a zero or duplicate effect id."},
        {"frames in a valid design",
         replaced(index, "\"timeline\":{\"effects\":[]}", "\"timeline\":{\"effects\":[{\"id\":9,\"frames\":[]}]}"),
         "设计区不能包含内嵌帧数据。"},
        // Lamp order.
        {"lamp id as number", replaced(index, "\"lampIds\":[\"1\"", "\"lampIds\":[1"), "工程索引中的整数无效。"},
        {"lamp id with plus", replaced(index, "\"lampIds\":[\"1\"", "\"lampIds\":[\"+1\""), "工程索引中的整数无效。"},
        {"lamp id with blank", replaced(index, "\"lampIds\":[\"1\"", "\"lampIds\":[\" 1\""), "工程索引中的整数无效。"},
        {"lamp id with zero", replaced(index, "\"lampIds\":[\"1\"", "\"lampIds\":[\"01\""), "工程索引中的整数无效。"},
        {"lamp id past 64 bits", replaced(index, "\"lampIds\":[\"1\"", "\"lampIds\":[\"18446744073709551616\""), "工程索引中的整数无效。"},
        {"lamp order", replaced(index, "\"lampIds\":[\"1\",\"2\"", "\"lampIds\":[\"2\",\"1\""), "工程灯序与设计不匹配。"},
        {"lamp count", replaced(index, "\"lampIds\":[\"1\",", "\"lampIds\":["), "工程灯序与设计不匹配。"},
        {"lamp ids missing", replaced(index, "\"lampIds\"", "\"lampIdz\""), "工程灯序与设计不匹配。"},
        // Blocks.
        {"blocks missing", replaced(index, "\"blocks\"", "\"blockz\""), "工程缺少帧索引。"},
        {"effects not an array", replaced(index, "\"effects\":[{", "\"effects\":{},\"zz\":[{"), "工程缺少帧索引。"},
        {"block not an object", replaced(index, "\"blocks\":[", "\"blocks\":[1,"), "无效的帧块索引。"},
        {"offset", replaced(index, "\"offset\":\"16\"", "\"offset\":\"17\""), "帧块布局或位置无效。"},
        {"offset as number", replaced(index, "\"offset\":\"16\"", "\"offset\":16"), "工程索引中的整数无效。"},
        {"points fraction", replaced(index, "\"points\":3", "\"points\":3.5"), "工程索引中的数值无效。"},
        {"points negative zero", replaced(index, "\"points\":3", "\"points\":-0"), "帧块布局或位置无效。"},
        {"channels", replaced(index, "\"channels\":4", "\"channels\":6"), "帧块布局或位置无效。"},
        {"no CRCs", replaced(index, "\"crc32\":[", "\"crc32\":{},\"zz\":["), "帧块布局或位置无效。"},
        {"codec 2", replaced(index, "\"codec\":0,", "\"codec\":2,"), "帧块编码或帧数索引无效。"},
        {"first frame", replaced(index, "\"firstFrame\":0", "\"firstFrame\":1"), "帧块编码或帧数索引无效。"},
        {"frame count", replaced(index, "\"frameCount\":2", "\"frameCount\":3"), "帧块编码或帧数索引无效。"},
        {"raw size", replaced(index, "\"rawBytes\":\"24\"", "\"rawBytes\":\"25\""), "帧块长度超过有效范围。"},
        {"CRC past 32 bits", replaced(index, "\"rawCrc32\":", "\"rawCrc32\":4294967296,\"zz\":"), "工程索引中的数值无效。"},
        // Effects and frames.
        {"effect not an object", replaced(index, "\"effects\":[{", "\"effects\":[[],{"), "无效的效果索引。"},
        {"frames missing", replaced(index, "\"frames\"", "\"framez\""), "工程帧数超过上限。"},
        {"effect id as number", replaced(index, "\"id\":\"1\",\"name\":\"Wave\"", "\"id\":1,\"name\":\"Wave\""), "工程索引中的整数无效。"},
        {"effect name not text", replaced(index, "\"name\":\"Wave\"", "\"name\":5"), nullptr},
        {"effect name too long", replaced(index, "\"name\":\"Wave\"", "\"name\":\"" + QByteArray(1025, 'n') + "\""), "效果名称过长。"},
        {"capture source", replaced(index, "\"animationSource\":null", "\"animationSource\":{}"), "Invalid Orvane animation authoring data."},
        {"frame entry of three", replaced(index, "[\"1\",40,0,0]", "[\"1\",40,0]"), "帧引用格式无效。"},
        {"frame slot past the block", replaced(index, "[\"1\",40,0,0]", "[\"1\",40,0,2]"), "Invalid stored frame reference"},
        {"frame duration fraction", replaced(index, "[\"1\",40,0,0]", "[\"1\",40.5,0,0]"), "工程索引中的数值无效。"},
        {"frame id zero", replaced(index, "[\"1\",40,0,0]", "[\"0\",40,0,0]"), "Timeline contains a zero or duplicate frame id."},
    };
    for (const Case& c : cases) {
        // Only the index is exchanged; header and frame bytes remain those of the good file.
        Container container = good;
        container.index = c.index;
        expectSameAsReference(container, c.what);
        const QString file = dir.filePath("case.vdx");
        const ProjectLoadResult loaded = VdxRepository().load(file);
        if (c.expected) {
            EXPECT_EQ(loaded.error.toStdString(), c.expected) << c.what;
        } else {
            EXPECT_TRUE(loaded.document) << c.what << ": " << loaded.error.toStdString();
        }
    }
}

} // namespace
} // namespace orvane
