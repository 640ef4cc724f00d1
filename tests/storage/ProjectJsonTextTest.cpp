/*
 * Checks that the writers producing project JSON directly as text give the same bytes as building
 * a QJsonObject and serialising it with Qt. A seeded generator builds documents full of extreme
 * values, and each document goes down both paths: the object path supplies the expected text and
 * the direct path the actual one. The comparison covers the project with and without its timeline,
 * the container design and the animation authoring, while a separate test covers the container
 * index. A last test parses the design text and compares its media paths with literal strings, so
 * it does not lean on the object path for its expected values.
 */
#include "storage/ProjectJsonText.h"

#include "model/AnimationModel.h"
#include "model/TemplateMapping.h"
#include "storage/AnimationAuthoringJson.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectFieldCodecs.h"
#include "storage/VdxRepository.h"
#include "support/RandomSeed.h"
#include "support/TestDocuments.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace orvane {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Serialises the reference side. QJsonObject keeps its keys sorted, so the order in which members
// were inserted has no effect on this text, and a direct writer has to emit its members in that
// same sorted order to match byte for byte.
QByteArray qtText(const QJsonObject& object, JsonFormat format)
{
    return QJsonDocument(object).toJson(format == JsonFormat::Compact ? QJsonDocument::Compact
                                                                        : QJsonDocument::Indented);
}

// The design object exactly as the container save builds it.
QJsonObject qtContainerDesign(const ProjectDocument& document, const QString& containerPath)
{
    QJsonObject design = writeProjectJson(document, false);
    // insert replaces any value already stored under this key, so the design ends up with the
    // version whose media paths are relative to containerPath. The document is const and keeps its
    // own paths.
    design.insert(QStringLiteral("animationAuthoring"),
                  makeAuthoringPathsRelative(*document.animationAuthoring, containerPath));
    return design;
}

// The first line that differs, so a failure names the field instead of dumping megabytes.
std::string firstDifference(const QByteArray& actual, const QByteArray& expected)
{
    // Stops at the first differing byte, or at the end of the shorter text when one is a prefix of
    // the other.
    qsizetype at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // Starts up to 120 bytes before the difference, clamped at 0 for early ones. With a difference
    // at byte 1000 the excerpt covers bytes 880 to 1079; with one at byte 30 it covers 0 to 199.
    // mid shortens the excerpt if the text ends sooner.
    const qsizetype from = std::max<qsizetype>(0, at - 120);
    return "at byte " + std::to_string(at) + "\n  direct: " + actual.mid(from, 200).toStdString()
           + "\n  Qt:     " + expected.mid(from, 200).toStdString();
}

// Random documents that reach every branch of the writers, including values that validation
// would refuse (the writers do not validate): non-finite coordinates, negative port counts, text
// that is not UTF-8, identities past 2^53.
class RandomDocuments {
public:
    explicit RandomDocuments(std::uint64_t seed) : random_(seed) {}

    // Every value is drawn from the one generator in the order of the statements, so the n-th
    // document depends on all draws before it. Adding, removing or moving a draw changes which
    // documents a given seed yields.
    ProjectDocument next()
    {
        ProjectDocument doc;
        doc.width = number();
        doc.height = number();
        doc.pointDiameter = number();
        doc.spacing = number();
        doc.gridSpacing = number();
        doc.showGrid = flag();
        doc.snapToGrid = flag();
        doc.orthogonal = flag();
        doc.samplingProfile = samplingProfile();
        // The count is drawn once, in the loop initialiser, and then counted down, so below(4)
        // gives 0 to 3 entries. The other counted loops in this class work the same way, which
        // makes empty lists a regular case.
        for (std::size_t i = below(4); i > 0; --i)
            doc.editableBackgroundPoints().push_back(lamp());
        std::vector<LightGraph> lines;
        for (std::size_t i = below(5); i > 0; --i)
            lines.push_back(line());
        doc.editableGraphs() = std::move(lines);
        for (std::size_t i = below(4); i > 0; --i)
            doc.editableControllers().push_back(controller());
        doc.editableLayerSettings() = layerSettings();
        doc.editableAnimationAuthoring() = authoring();
        for (std::size_t i = below(3); i > 0; --i)
            doc.effects.push_back(effect());
        return doc;
    }

    // Assets, compositions and layers are filled independently. A layer's assetId is random text,
    // so it need not match any asset, and ids may be empty or repeated.
    AnimationAuthoring authoring()
    {
        AnimationAuthoring result;
        for (std::size_t i = below(4); i > 0; --i)
            result.assets.push_back(asset());
        for (std::size_t i = below(3); i > 0; --i) {
            AnimationComposition composition;
            composition.id = text();
            composition.name = text();
            composition.revision = identity();
            composition.durationUs = integer64();
            composition.fps = integer32();
            for (std::size_t j = below(3); j > 0; --j)
                composition.layers.push_back(animationLayer());
            result.compositions.push_back(std::move(composition));
        }
        return result;
    }

private:
    // Returns 0 to bound - 1. The bound must not be 0, since that would be a modulo by zero.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(random_() % bound); }
    bool flag() { return random_() % 2 == 0; }

    // Mixes five kinds of doubles with equal chance, because a single distribution would seldom
    // hit the places where number formatting changes: exponents, shortest round-trip digits,
    // signed zero and non-finite values.
    double number()
    {
        // Hand-picked edge cases. 0.1 + 0.2 needs 17 significant digits, 5e-324 is the smallest
        // subnormal and 1.797...e308 the largest finite double. 9007199254740993 is 2^53 + 1,
        // which a double cannot hold, so that entry is stored as 9007199254740992.
        static constexpr double tricky[] = {0.0,   -0.0,   0.1 + 0.2, 1e21, 5e-324, 1e-7, 123456789012345680000.0,
                                            1e15,  1e16,   1e-4,      0.5,  -2.75,  9007199254740992.0,
                                            9007199254740993.0,       9007199254740994.0,
                                            1.7976931348623157e308,   std::numeric_limits<double>::quiet_NaN(),
                                            kInfinity, -kInfinity};
        switch (random_() % 5) {
        case 0: return tricky[below(std::size(tricky))];
        case 1: {
            // Reinterprets 64 random bits as a double, which spreads values over the whole
            // exponent range and can also give NaNs and subnormals. memcpy is used because reading
            // the integer through a double pointer would break the aliasing rules.
            const std::uint64_t bits = random_();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        // Whole numbers of widely varying size: shifting by 0 to 63 leaves between 64 bits and a
        // single bit. Only a shift of 0 can leave the top bit set and so give a negative number.
        // Results above 2^53 may be rounded by the conversion to double.
        case 2: return static_cast<double>(static_cast<std::int64_t>(random_() >> below(64)));
        // Decimals of the kind a user might type: 0 to 1999999 divided by a power of ten from 10^0
        // to 10^8. For example, 1234567 with exponent 3 gives 1234.567.
        case 3: return static_cast<double>(below(2'000'000)) / std::pow(10.0, static_cast<double>(below(9)));
        // A whole number from -500 to 499 scaled by a power of two from 2^-100 to 2^99, which
        // gives very small and very large magnitudes with few significant bits.
        default: return std::ldexp(static_cast<double>(below(1000)) - 500.0, static_cast<int>(below(200)) - 100);
        }
    }

    std::int32_t integer32()
    {
        // The minimum is written as -2'147'483'647 - 1 because 2'147'483'648 does not fit a 32-bit
        // int literal.
        static constexpr std::int32_t tricky[] = {0, 1, -1, 255, 2'147'483'647, -2'147'483'647 - 1};
        return flag() ? tricky[below(std::size(tricky))] : static_cast<std::int32_t>(random_());
    }

    std::int64_t integer64()
    {
        // The values around 2^53 matter because a double holds every integer only up to that size:
        // 9007199254740993 would come out as 9007199254740992 if it passed through one.
        static constexpr std::int64_t tricky[] = {0, 1, -1, 9'007'199'254'740'991, 9'007'199'254'740'993,
                                                  -9'007'199'254'740'993, std::numeric_limits<std::int64_t>::max(),
                                                  std::numeric_limits<std::int64_t>::min()};
        // As in number(), the random shift varies the bit length; a negative result needs a shift
        // of 0 and a set top bit.
        return flag() ? tricky[below(std::size(tricky))] : static_cast<std::int64_t>(random_() >> below(64));
    }

    std::uint64_t identity()
    {
        // Covers both sides of 2^53 (9007199254740992) and the largest unsigned value, which does
        // not fit a signed 64-bit integer either.
        static constexpr std::uint64_t tricky[] = {0, 1, 9'007'199'254'740'991, 9'007'199'254'740'992,
                                                   9'007'199'254'740'993, ~std::uint64_t{0}};
        return flag() ? tricky[below(std::size(tricky))] : random_() >> below(64);
    }

    std::string text()
    {
        // The pieces mix characters JSON must escape, control characters, multi-byte characters
        // and broken sequences. The zero byte needs the counted constructor, since a plain literal
        // would be cut off at it and give an empty string.
        static const std::string pieces[] = {
            "",        "C1-P2",   "\"",       "\\",     "/",       "\n\t\r\b\f", std::string(1, '\0'), "\x01\x1f",
            "\x7f",    "灯",      "ä",        "\xF0\x9F\x92\xA1",  "\xEF\xBB\xBF", "\xE7\x81", "\x80",  "\xC0\x80",
            "\xED\xA0\x80", "\xFF", "lamp ",  "0123",
        };
        std::string result;
        // Joins 0 to 4 pieces, so neighbours can interact: "\xE7\x81" alone is an incomplete
        // three-byte sequence, but followed by "\x80" it becomes a complete one. The result can
        // also be empty.
        for (std::size_t i = below(5); i > 0; --i)
            result += pieces[below(std::size(pieces))];
        return result;
    }

    Color color()
    {
        const auto channel = [&] { return static_cast<std::uint8_t>(random_()); };
        // A braced list evaluates its elements from left to right, so the five draws land in the
        // channels in a fixed order. Ordinary function arguments would not promise that.
        return Color{channel(), channel(), channel(), channel(), channel()};
    }

    LightPoint lamp()
    {
        LightPoint point;
        point.id = identity();
        point.lampId = identity();
        point.x = number();
        point.y = number();
        point.radius = number();
        point.row = integer32();
        point.column = integer32();
        point.color = color();
        point.label = text();
        return point;
    }

    LightGraph line()
    {
        LightGraph graph;
        graph.id = integer32();
        graph.controllerIndex = integer32();
        graph.portIndex = integer32();
        graph.name = text();
        graph.layerId = flag() ? std::string(kDefaultLampLayerId) : text();
        std::vector<LightPoint> points;
        for (std::size_t i = below(7); i > 0; --i)
            points.push_back(lamp());
        graph.points = std::move(points);
        std::vector<GraphEdge> edges;
        // Edge ends are fresh identities rather than ids taken from the points above, so an edge
        // usually refers to points the graph does not contain.
        for (std::size_t i = below(4); i > 0; --i)
            edges.push_back(GraphEdge{identity(), identity(), color()});
        graph.edges = std::move(edges);
        // Half of the graphs keep an empty bezier member. A path that is present can still have no
        // nodes, which is a different case from having no path.
        if (flag()) {
            BezierPath path;
            for (std::size_t i = below(4); i > 0; --i)
                path.nodes.push_back(BezierNode{number(), number(), number(), number(), number(), number(), integer32()});
            path.closed = flag();
            path.lampRadius = number();
            path.edgeGap = number();
            path.fixedLampCount = identity();
            graph.bezier = std::move(path);
        }
        return graph;
    }

    ControllerRecord controller()
    {
        ControllerRecord record;
        record.key = text();
        record.modelId = text();
        record.modelName = text();
        record.profileId = text();
        record.chipName = text();
        record.catalogRevision = text();
        record.controllerCode = integer32();
        record.chipCode = integer32();
        record.timingClass = integer32();
        record.portCount = static_cast<std::int32_t>(below(6)) - 1; // a negative count writes no limits
        record.maxPixelsPerPort = integer32();
        record.maxPixelsTotal = integer32();
        record.sourceControllerNumber = integer32();
        // The number of routes is independent of portCount. A record with a port count of -1 can
        // carry three routes, and one with four ports can carry none.
        for (std::size_t i = below(4); i > 0; --i) {
            std::vector<std::uint64_t> route;
            for (std::size_t j = below(4); j > 0; --j)
                route.push_back(identity());
            record.portRoutes.push_back(std::move(route));
        }
        for (std::size_t i = below(6); i > 0; --i) // shorter or longer than the port count
            record.portLampLimits.push_back(integer32());
        return record;
    }

    LayerSettings layerSettings()
    {
        LayerSettings settings;
        // Drops any layers a default-constructed LayerSettings holds, so the loop below alone
        // decides the count.
        settings.layers.clear();
        // Unlike the other lists, this one is never empty: 1 + below(3) gives 1 to 3 layers.
        for (std::size_t i = 1 + below(3); i > 0; --i) {
            DesignLayer layer;
            layer.id = text();
            layer.name = text();
            layer.kind = flag() ? DesignLayer::Lamps : DesignLayer::ReferenceImage;
            layer.visible = flag();
            layer.locked = flag();
            layer.imageFormat = text();
            // Gives three states: no image (null pointer), an image with zero bytes when below(20)
            // returns 0, and one with up to 19 bytes.
            if (flag()) {
                std::vector<unsigned char> bytes(below(20));
                for (unsigned char& byte : bytes)
                    byte = static_cast<unsigned char>(random_());
                layer.image = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
            }
            layer.pixelWidth = integer32();
            layer.pixelHeight = integer32();
            layer.x = number();
            layer.y = number();
            layer.scale = number();
            layer.rotation = number();
            layer.opacity = number();
            settings.layers.push_back(std::move(layer));
        }
        // Drawn on its own, so it need not name any of the layers above.
        settings.activeLampLayerId = text();
        settings.showImagesInAnimation = flag();
        settings.includeImagesInVideo = flag();
        return settings;
    }

    SamplingProfile samplingProfile()
    {
        SamplingProfile profile;
        profile.enabled = flag();
        profile.gridCenter = flag();
        profile.left = number();
        profile.top = number();
        profile.width = number();
        profile.height = number();
        profile.gridOriginX = number();
        profile.gridOriginY = number();
        profile.gridStep = number();
        // Without the flag the pointer stays null. With it, the number of cells is drawn apart
        // from columns and rows, which may themselves be negative, so the three need not agree.
        if (flag()) {
            auto mapping = std::make_shared<TemplateMapping>();
            mapping->kind = integer32();
            mapping->columns = integer32();
            mapping->rows = integer32();
            for (std::size_t i = below(4); i > 0; --i)
                mapping->cells.push_back(TemplateMappingCell{identity(), number(), number(), number(), number()});
            profile.templateMapping = std::move(mapping);
        }
        return profile;
    }

    AnimationMediaAsset asset()
    {
        // Chosen for the conversion to relative paths: files below and outside /work/project, an
        // already relative path, an empty one, the bare root, one with a ".." segment and broken
        // text, and one with a drive letter.
        static const std::string paths[] = {"/media/clip.mp4", "/work/project/media/片段 1.mov", "relative/a.png",
                                            "", "/", "/work/project/../other/\xE7\x81.wav", "C:/clips/a.mp4"};
        AnimationMediaAsset result;
        result.id = text();
        result.name = text();
        result.path = flag() ? paths[below(std::size(paths))] : text();
        // Covers the kinds numbered 0 to 6. A kind with a higher number would not be generated
        // until this bound is raised, and the same holds for the bound in animationLayer().
        result.kind = static_cast<AnimationLayerKind>(below(7));
        result.width = integer32();
        result.height = integer32();
        result.durationUs = integer64();
        result.sourceBytes = integer64();
        result.sourceModifiedMs = integer64();
        result.hasAudio = flag();
        for (std::size_t i = below(5); i > 0; --i)
            result.waveform.push_back(number());
        return result;
    }

    AnimationLayer animationLayer()
    {
        AnimationLayer layer;
        layer.id = text();
        layer.name = text();
        layer.assetId = text();
        layer.kind = static_cast<AnimationLayerKind>(below(7));
        layer.visible = flag();
        layer.locked = flag();
        layer.solo = flag();
        layer.lockAspect = flag();
        layer.audioEnabled = flag();
        layer.audioVolume = number();
        layer.startUs = integer64();
        layer.durationUs = integer64();
        layer.sourceOffsetUs = integer64();
        // Goes through the properties by index rather than by name, so a property added to
        // kAnimationPropertyCount and animationProperty() is filled here without further change.
        for (int index = 0; index < kAnimationPropertyCount; ++index) {
            AnimatedProperty& property = animationProperty(layer, index);
            property.value = number();
            // Key times are independent draws, so keys can be out of order, share a time or lie
            // before zero.
            for (std::size_t i = below(3); i > 0; --i)
                property.keys.push_back(AnimationKeyframe{integer64(), number(), static_cast<std::uint32_t>(random_())});
        }
        layer.anchorX = number();
        layer.anchorY = number();
        layer.rgba = static_cast<std::uint32_t>(random_());
        layer.text = text();
        layer.fontFamily = text();
        layer.fontSize = number();
        return layer;
    }

    TimelineEffect effect()
    {
        TimelineEffect result;
        result.id = identity();
        result.name = text();
        if (flag()) {
            AnimationCaptureSource source;
            source.compositionId = text();
            source.mappingSignature = text();
            source.revision = identity();
            source.firstUs = integer64();
            source.endUs = integer64();
            source.fps = integer32();
            source.manuallyEdited = flag();
            result.animationSource = std::move(source);
        }
        for (std::size_t i = below(4); i > 0; --i) {
            // These colours are either moved into the payload or copied into the source. The
            // source branch must not move them, because colors.size() is an argument of the same
            // call and the evaluation order of arguments is unspecified: the size could be read
            // after the move.
            ColorList colors(below(6));
            for (Color& c : colors)
                c = color();
            AnimationFrame frame;
            frame.id = identity();
            frame.durationMs = integer32();
            // Frames read through a source are written with the colours the source gives.
            frame.payload = flag() ? FramePayload::fromColors(std::move(colors))
                                   : FramePayload::fromSource(std::make_shared<test::FixedSource>(colors), below(9),
                                                              colors.size());
            result.frames.push_back(std::move(frame));
        }
        return result;
    }

    // The standard fixes the sequence of mt19937_64 for a given seed. The draws use modulo and
    // shifts on it rather than the standard distributions, whose results may differ between
    // library implementations.
    std::mt19937_64 random_;
};

// Makes seven comparisons per document: four for the project (timeline off and on, each compact
// and indented), one for the container design and two for the authoring. An ASSERT ends the test
// at the first mismatch. To rebuild a document from the project or design message, create
// RandomDocuments with the printed seed and call next() once more than the printed number, so 38
// times for document 37.
TEST(ProjectJsonText, RandomDocumentsMatchTheObjectWriters)
{
    const QString containerPaths[] = {QStringLiteral("/work/project/design.vdx"), QStringLiteral("relative/p.vdx"),
                                      QStringLiteral("/p.vdx")};
    for (std::uint64_t seed : test::randomSeeds(8)) {
        RandomDocuments documents(seed);
        for (int round = 0; round < 150; ++round) {
            const ProjectDocument doc = documents.next();
            const std::string where = "seed " + std::to_string(seed) + ", document " + std::to_string(round);
            for (bool timeline : {false, true}) {
                // Built once per timeline setting, as the format only matters when the object is
                // turned into text.
                const QJsonObject object = writeProjectJson(doc, timeline);
                for (JsonFormat format : {JsonFormat::Compact, JsonFormat::Indented}) {
                    const QByteArray direct = writeProjectJsonText(doc, timeline, format);
                    const QByteArray expected = qtText(object, format);
                    ASSERT_EQ(direct, expected) << where << ", timeline " << timeline << ", "
                                                << (format == JsonFormat::Compact ? "compact" : "indented") << ", "
                                                << firstDifference(direct, expected);
                }
            }
            // Rotates through the three container locations: rounds 0, 3, 6 use the absolute path,
            // rounds 1, 4, 7 the relative one and rounds 2, 5, 8 the one directly under the root.
            // Each serves 50 of the 150 rounds.
            const QString& containerPath = containerPaths[static_cast<std::size_t>(round) % std::size(containerPaths)];
            const QByteArray design = writeContainerDesignText(doc, containerPath);
            const QByteArray expectedDesign = qtText(qtContainerDesign(doc, containerPath), JsonFormat::Compact);
            ASSERT_EQ(design, expectedDesign) << where << ", container design, " << firstDifference(design, expectedDesign);

            // Here the authoring is written on its own, with the media paths as the document holds
            // them and no container path involved.
            const QJsonObject authoring = writeAnimationAuthoring(*doc.animationAuthoring);
            for (JsonFormat format : {JsonFormat::Compact, JsonFormat::Indented})
                ASSERT_EQ(writeAnimationAuthoringText(*doc.animationAuthoring, format), qtText(authoring, format))
                    << where << ", authoring";
        }
    }
}

// The index as the container save builds it, around blocks and effects it made itself.
TEST(ProjectJsonText, ContainerIndexMatchesTheSavedIndex)
{
    for (bool largeIds : {false, true}) {
        const ProjectDocument doc = test::richProject(largeIds);
        const QString path = QStringLiteral("/work/project/design.vdx");
        // The contents are made up, since the test only compares how they are written. 4294967295
        // is the largest 32-bit unsigned value and does not fit an int; the cast selects the
        // qint64 constructor of QJsonValue.
        const QJsonArray blocks{QJsonObject{{"offset", "16"}, {"bytes", "40"}, {"codec", 1},
                                            {"crc32", QJsonArray{static_cast<qint64>(4'294'967'295), 0}}}};
        QJsonArray effects;
        // One entry per effect in document order, each with the same single made-up frame row
        // whatever frames the effect really has.
        for (const TimelineEffect& effect : doc.effects)
            effects.append(QJsonObject{{"id", writeJsonUInt64(effect.id)},
                                       {"name", QString::fromStdString(effect.name)},
                                       {"animationSource", writeCaptureSource(effect.animationSource)},
                                       {"frames", QJsonArray{QJsonArray{"1", 40, 0, 0}}}});
        // Lists lamp ids graph by graph and, within a graph, point by point, keeping duplicates.
        // Array order is part of the text, so the writer under test has to visit the lamps in the
        // same order.
        QJsonArray lampIds;
        for (const LightGraph& graph : *doc.graphs)
            for (const LightPoint& point : graph.points)
                lampIds.append(writeJsonUInt64(point.lampId));
        const QJsonObject index{{"format", QStringLiteral("Orvane.VDX")},
                                {"version", 2},
                                {"codec", QStringLiteral("per-block")},
                                {"design", qtContainerDesign(doc, path)},
                                {"lampIds", lampIds},
                                {"blocks", blocks},
                                {"effects", effects}};
        // EXPECT rather than ASSERT lets the second id variant run even if the first one fails.
        EXPECT_EQ(writeContainerIndexText(doc, path, blocks, effects), qtText(index, JsonFormat::Compact))
            << "large ids: " << largeIds;
    }
}

// What the relative media paths look like, so a change in the conversion shows here first.
TEST(ProjectJsonText, ContainerDesignStoresMediaPathsRelativeToTheContainer)
{
    // The expected strings are literals on purpose. The random test takes its expected paths from
    // makeAuthoringPathsRelative, so a change there could alter both sides alike and go unnoticed.
    ProjectDocument doc;
    AnimationMediaAsset inside;
    inside.path = "/work/project/media/clip.mp4";
    AnimationMediaAsset beside;
    beside.path = "/work/other/sound.wav";
    AnimationMediaAsset relative;
    relative.path = "already/relative.png";
    doc.editableAnimationAuthoring().assets = {inside, beside, relative};

    const QJsonObject design =
        QJsonDocument::fromJson(writeContainerDesignText(doc, QStringLiteral("/work/project/design.vdx"))).object();
    const QJsonArray assets = design["animationAuthoring"]["assets"].toArray();
    // Has to stop the test on a mismatch, because the checks below index the first three entries.
    ASSERT_EQ(assets.size(), 3);
    // Paths are taken from the container's directory, /work/project: a file below it loses that
    // prefix, a file in the sibling directory /work/other goes up one level with "..", and a path
    // that is already relative stays as it is.
    EXPECT_EQ(assets[0]["path"].toString(), "media/clip.mp4");
    EXPECT_EQ(assets[1]["path"].toString(), "../other/sound.wav");
    EXPECT_EQ(assets[2]["path"].toString(), "already/relative.png");
    // The document itself keeps its absolute paths.
    EXPECT_EQ(doc.animationAuthoring->assets[0].path, "/work/project/media/clip.mp4");
}

} // namespace
} // namespace orvane
