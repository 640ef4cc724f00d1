/*
 * Checks how projects in the older JSON form are read and written, and when the native block
 * carried inside that form may be used. The reading tests hand small objects to
 * readLegacyProjectJson and look at the document, the warnings in order, and the error. Flawed
 * input is either repaired, often with a warning, or refused, through the result's error or by an
 * exception. Some writing tests go back through JSON text and the reader; another passes a base
 * object whose extra fields must survive. The last test alters a file with a native block to see
 * when the block stops being accepted.
 */
#include "storage/LegacyProjectJson.h"

#include "storage/NativeProjectJson.h"
#include "storage/ProjectFieldCodecs.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::richProject;

// Stands last in the warning lists that are compared whole, after the warnings about single lines,
// effects or frames.
const QString kImportNote = QStringLiteral("已导入旧版工程；请另存为新的 .vd 文件，原文件不会自动覆盖。");

QJsonObject legacyLamp(std::uint64_t lampId, double x, double y = 0.0)
{
    return QJsonObject{{"NID", static_cast<qint64>(lampId)}, {"LampId", QString::number(lampId)},
                       {"X", x},  {"Y", y}, {"Radius", 0.5}};
}

// A line of `count` lamps with LampIds first, first + 1, ...
QJsonObject legacyLine(QJsonValue id, std::uint64_t firstLampId, int count)
{
    QJsonArray nodes;
    // x counts up from 0, and y is the first LampId, so lines with different first lamps do not
    // overlap.
    for (int i = 0; i < count; ++i)
        nodes.append(legacyLamp(firstLampId + static_cast<std::uint64_t>(i), i, static_cast<double>(firstLampId)));
    QJsonObject line{{"Nodes", nodes}};
    // Only an undefined id leaves the key out. A default QJsonValue, as made by {}, is null rather
    // than undefined, and is stored.
    if (!id.isUndefined())
        line.insert("grophid", id);
    return line;
}

// Legacy frame text: blue, green, red, white a lamp.
QString frameText(const std::vector<Color>& colors) { return encodeLegacyFrameColors(colors); }

ProjectDocument imported(const QJsonObject& object)
{
    const ProjectLoadResult result = readLegacyProjectJson(object);
    EXPECT_TRUE(result.fromLegacyForm);
    EXPECT_TRUE(result.metadata.isEmpty());
    // A function that returns a value cannot use the ASSERT macros, which need a void function.
    // Throwing ends the calling test with the reader's own error text instead of reading an empty
    // result.
    if (!result.document)
        throw std::runtime_error(result.error.toStdString());
    return *result.document;
}

TEST(LegacyProjectJson, CanvasOnlyFileIsAnEmptyProject)
{
    const ProjectLoadResult result =
        readLegacyProjectJson(QJsonObject{{"Canvas", QJsonObject{{"can_w", 800}, {"can_h", 450}}}});
    ASSERT_TRUE(result.document) << result.error.toStdString();
    EXPECT_EQ(result.document->width, 800.0);
    EXPECT_EQ(result.document->height, 450.0);
    EXPECT_TRUE(result.document->graphs->empty());
    EXPECT_TRUE(result.document->effects.empty());
    EXPECT_EQ(result.document->layers->layers.size(), 1u);
    EXPECT_EQ(result.warnings, QStringList{kImportNote});

    struct Case {
        QJsonObject canvas;
        double width, pointDiameter, spacing;
    };
    // Zero, negative and non-numeric values fall back just like missing ones: 600 for the width, 1
    // for the lamp diameter and 1 for the spacing.
    const Case cases[] = {
        {{{"can_w", 0}}, 600, 1, 1},
        {{{"can_w", -5}, {"cir_size", 0}}, 600, 1, 1},
        {{{"cir_size", 3}, {"Spacing", 2.5}}, 600, 3, 2.5},
        {{{"can_w", "wide"}, {"Spacing", -1}}, 600, 1, 1},
    };
    for (const Case& c : cases) {
        const ProjectDocument doc = imported(QJsonObject{{"Canvas", c.canvas}});
        EXPECT_EQ(doc.width, c.width);
        EXPECT_EQ(doc.height, 500.0);
        EXPECT_EQ(doc.pointDiameter, c.pointDiameter);
        EXPECT_EQ(doc.spacing, c.spacing);
        // The old canvas has one Spacing, which sets both the lamp spacing and the grid spacing.
        EXPECT_EQ(doc.gridSpacing, c.spacing);
        EXPECT_TRUE(doc.showGrid);
        EXPECT_FALSE(doc.snapToGrid);
    }
}

TEST(LegacyProjectJson, SamplingProfileNeedsVersionAndMode)
{
    const QJsonObject usable{{"Version", 1}, {"Mode", 1}, {"Left", 2},     {"Top", 3},
                             {"Width", 64},  {"Height", 48}, {"GridStep", 8}};
    const ProjectDocument doc = imported(QJsonObject{{"Canvas", QJsonObject{{"SamplingProfile", usable}}}});
    EXPECT_TRUE(doc.samplingProfile.enabled);
    EXPECT_TRUE(doc.samplingProfile.gridCenter);
    EXPECT_EQ(doc.samplingProfile.left, 2.0);
    EXPECT_EQ(doc.samplingProfile.width, 64.0);

    // Each variant spoils a single field of a usable profile. A profile that is present but
    // unusable fails the whole import; it is not quietly replaced by defaults.
    for (const char* broken : {"no mode", "mode 2", "version 2", "no size"}) {
        QJsonObject profile = usable;
        if (QByteArray(broken) == "no mode")
            profile.remove("Mode");
        else if (QByteArray(broken) == "mode 2")
            profile["Mode"] = 2;
        else if (QByteArray(broken) == "version 2")
            profile["Version"] = 2;
        else
            profile.remove("Width");
        const ProjectLoadResult result =
            readLegacyProjectJson(QJsonObject{{"Canvas", QJsonObject{{"SamplingProfile", profile}}}});
        EXPECT_FALSE(result.document) << broken;
        EXPECT_TRUE(result.fromLegacyForm);
        EXPECT_EQ(result.error, "旧版采样配置无效或版本不支持。") << broken;
    }
}

TEST(LegacyProjectJson, BackgroundLampRadii)
{
    // Five entries give four points: the string is passed over and takes no id, so the last object
    // has id 4.
    const QJsonArray lamps{QJsonObject{{"x", 1}, {"y", 2}, {"Dia", 4}, {"row", 3}, {"col", 4}},
                           QJsonObject{{"Dia", 0.05}}, QJsonObject{}, "skipped", QJsonObject{{"Dia", "big"}}};
    for (double circle : {1.0, 0.04}) {
        const ProjectDocument doc =
            imported(QJsonObject{{"Canvas", QJsonObject{{"cir_size", circle}}}, {"BgPoints", lamps}});
        // Diameters turn into radii, and a radius below 0.05 is not accepted. For a circle of 1
        // the fallback is 0.5, so Dia 0.05, a radius of 0.025, gives 0.5, and a missing Dia gives
        // 0.25. For a circle of 0.04 the fallback is raised to 0.05; its half, 0.025, is too
        // small, so a missing Dia gives 0.05 as well.
        const double fallback = std::max(circle * 0.5, 0.05);
        ASSERT_EQ(doc.backgroundPoints->size(), 4u);
        const auto& points = *doc.backgroundPoints;
        EXPECT_EQ(points[0].radius, 2.0);
        EXPECT_EQ(points[1].radius, fallback);
        // Without "Dia" the radius is half the fallback, unless that is too small.
        EXPECT_EQ(points[2].radius, fallback * 0.5 >= 0.05 ? fallback * 0.5 : fallback);
        EXPECT_EQ(points[3].radius, points[2].radius);
        EXPECT_EQ(points[0].id, 1u);
        EXPECT_EQ(points[3].id, 4u);
        EXPECT_EQ(points[0].x, 1.0);
        EXPECT_EQ(points[0].row, 3);
        EXPECT_EQ(points[0].column, 4);
        EXPECT_EQ(points[0].color, (Color{75, 86, 102, 255, 0}));
        EXPECT_EQ(points[0].lampId, 0u);
    }
    EXPECT_EQ((*imported(QJsonObject{{"BgPoints", QJsonArray{QJsonObject{}}}}).backgroundPoints)[0].radius, 0.25);
}

TEST(LegacyProjectJson, LinesOnUnusableLayersMoveToTheDefaultLayer)
{
    const ProjectDocument rich = richProject();
    QJsonObject onReference = legacyLine(1, 1, 2);
    onReference.insert("LayerId", "image-ref");
    QJsonObject onMissing = legacyLine(2, 10, 1);
    onMissing.insert("LayerId", "gone");
    QJsonObject notText = legacyLine(3, 20, 1);
    notText.insert("LayerId", 7);
    const ProjectLoadResult result = readLegacyProjectJson(
        QJsonObject{{"DesignLayers", writeLayerSettingsJson(*rich.layers)},
                    {"Graphs", QJsonArray{onReference, onMissing, notText}}});
    ASSERT_TRUE(result.document) << result.error.toStdString();
    for (const LightGraph& graph : *result.document->graphs)
        EXPECT_EQ(graph.layerId, "lamps-default");
    const QString moved = QStringLiteral("已将无效的旧版图层引用改为默认布灯层。");
    // Three lines end on the default layer but two warnings appear: a LayerId that is not text
    // counts as no reference at all.
    EXPECT_EQ(result.warnings, (QStringList{moved, moved, kImportNote}));
    EXPECT_EQ(result.document->layers->layers.size(), 2u);
}

TEST(LegacyProjectJson, LinesLampsAndEdgesAreRead)
{
    QJsonObject line = legacyLine(4, 0, 0);
    line.insert("C", 2);
    line.insert("P", 3);
    line.insert("TXT", "主线");
    // 4278190335 is 0xFF0000FF, read as alpha, red, green, blue, which is opaque blue. The second
    // node gives its id as ID instead of NID, and its negative radius is replaced by 0.5.
    line.insert("Nodes", QJsonArray{QJsonObject{{"NID", 5}, {"X", 1.5}, {"FRow", 2}, {"Color", 4278190335.0}, {"Text", "a"}},
                                    QJsonObject{{"ID", 6}, {"LampId", "70"}, {"Radius", -1}}, "skipped"});
    line.insert("Edges", QJsonArray{QJsonObject{{"Node1ID", 5}, {"Node2ID", "6"}}, 3});
    const ProjectDocument doc = imported(QJsonObject{{"Graphs", QJsonArray{line}}});
    const LightGraph& graph = (*doc.graphs)[0];
    EXPECT_EQ(graph.id, 4);
    EXPECT_EQ(graph.controllerIndex, 2);
    EXPECT_EQ(graph.portIndex, 3);
    EXPECT_EQ(graph.name, "主线");
    ASSERT_EQ(graph.points.size(), 2u);
    EXPECT_EQ(graph.points[0].id, 5u);
    EXPECT_EQ(graph.points[0].x, 1.5);
    EXPECT_EQ(graph.points[0].row, 2);
    EXPECT_EQ(graph.points[0].color, (Color{0, 0, 255, 255, 0}));
    EXPECT_EQ(graph.points[1].radius, 0.5);
    // Lamps without an identity count on from the largest one.
    EXPECT_EQ(graph.points[0].lampId, 71u);
    EXPECT_EQ(graph.points[1].lampId, 70u);
    ASSERT_EQ(graph.edges.size(), 1u);
    EXPECT_EQ(graph.edges[0].from, 5u);
    EXPECT_EQ(graph.edges[0].to, 6u);
    EXPECT_EQ(graph.edges[0].color, (Color{96, 116, 140, 255, 0}));
}

TEST(LegacyProjectJson, RepeatedOrMissingLineIdentitiesKeepControllerRoutesOnTheFirstLine)
{
    // Two lines claim identity 5, one has none; "graphid0" must keep naming the first line.
    const QJsonObject controllerJson{{"ControllerKey", "k"}, {"port_n", 2}, {"port_nmax", 100},
                                     {"graphid0", 5},       {"graphid1", 6}};
    const ProjectDocument doc =
        imported(QJsonObject{{"Graphs", QJsonArray{legacyLine(5, 1, 2), legacyLine(5, 10, 3), legacyLine({}, 20, 1),
                                                   legacyLine("7", 30, 1)}},
                             {"Contros", QJsonArray{controllerJson}}});
    std::vector<std::int32_t> ids;
    for (const LightGraph& graph : *doc.graphs)
        ids.push_back(graph.id);
    // Taken in file order: the first 5 stays, the second becomes 6, the line without a usable id
    // becomes 7, and the last, which carries "7", finds that number taken and gets 8.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{5, 6, 7, 8}));
    // The old fields name a line for a port; the document keeps the lamp identities of that line.
    // graphid0 = 5 therefore turns into lamps 1 and 2 of the first line, not 10 to 12.
    const ControllerRecord& controller = (*doc.controllers)[0];
    EXPECT_EQ(controller.portRoutes[0], (std::vector<std::uint64_t>{1, 2}));
    // Identity 6 now names the renumbered second line.
    EXPECT_EQ(controller.portRoutes[1], (std::vector<std::uint64_t>{10, 11, 12}));
}

TEST(LegacyProjectJson, EffectsFollowTheirPositionInIndexMap)
{
    // Alpha is 255 in both colours because a frame stores four bytes a lamp and none of them is
    // alpha.
    const ColorList colors{Color{1, 2, 3, 255, 4}, Color{5, 6, 7, 255, 0}};
    const QJsonObject frame{{"FrameBuffer", frameText(colors)}};
    // The empty array that comes first in IndexMap is no effect but still counts as a position, so
    // the object after it gets id 2 and the name "Effect 2".
    const ProjectLoadResult result = readLegacyProjectJson(
        QJsonObject{{"Graphs", QJsonArray{legacyLine(0, 1, 2)}},
                    {"IndexMap", QJsonArray{QJsonArray{}, QJsonObject{{"Frames", QJsonArray{frame, frame}}}}}});
    ASSERT_TRUE(result.document) << result.error.toStdString();
    const auto& effects = result.document->effects;
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].id, 2u);
    EXPECT_EQ(effects[0].name, "Effect 2");
    EXPECT_FALSE(effects[0].animationSource);
    ASSERT_EQ(effects[0].frames.size(), 2u);
    EXPECT_EQ(effects[0].frames[0].id, 1u);
    EXPECT_EQ(effects[0].frames[1].id, 2u);
    EXPECT_EQ(effects[0].frames[1].durationMs, 40);
    EXPECT_EQ(*effects[0].frames[1].payload.colors(), colors);
    EXPECT_EQ(result.warnings,
              (QStringList{"Imported 1 legacy effect track(s) and 2 frame(s).",
                           "Legacy frame durations are not stored; imported frames use 40 ms (25 FPS) until edited.",
                           kImportNote}));
}

TEST(LegacyProjectJson, SlotListsPlaceColoursByLampIdentity)
{
    // Slots name lamps 3, 99 (no such lamp) and 1; lamp 2 has no slot.
    const ColorList slotColors{Color{30, 0, 0, 255, 0}, Color{99, 0, 0, 255, 0}, Color{10, 0, 0, 255, 0}};
    // Slot n of a frame belongs to the lamp named at place n of this list; entries may be text or
    // numbers.
    const QJsonObject effect{{"LampIdsBySlot", QJsonArray{"3", 99, "1"}},
                             {"Frames", QJsonArray{QJsonObject{{"FrameBuffer", frameText(slotColors)}}}}};
    const ProjectDocument doc =
        imported(QJsonObject{{"Graphs", QJsonArray{legacyLine(0, 1, 3)}}, {"IndexMap", QJsonArray{effect}}});
    // The result follows the lamp order 1, 2, 3: lamp 1 takes the third slot, lamp 2 stays black
    // and lamp 3 takes the first. The colour for lamp 99 is dropped.
    EXPECT_EQ(*doc.effects[0].frames[0].payload.colors(),
              (ColorList{Color{10, 0, 0, 255, 0}, opaqueBlack(), Color{30, 0, 0, 255, 0}}));

    // An unknown lamp is tolerated, but a repeated one, a zero, text that is no number, or a
    // fraction makes the whole import fail.
    for (const QJsonArray& bad : {QJsonArray{"1", "1"}, QJsonArray{"1", 0}, QJsonArray{"1", "x"}, QJsonArray{1.5}}) {
        QJsonObject broken = effect;
        broken.insert("LampIdsBySlot", bad);
        const ProjectLoadResult result =
            readLegacyProjectJson(QJsonObject{{"Graphs", QJsonArray{legacyLine(0, 1, 3)}}, {"IndexMap", QJsonArray{broken}}});
        EXPECT_FALSE(result.document);
        EXPECT_EQ(result.error, "旧版帧布局包含无效或重复LampId。");
    }
}

TEST(LegacyProjectJson, SlotListLongerThanTheLimitFails)
{
    // The 2,000,001 entries are distinct and positive, so the length is what fails, not the checks
    // for duplicates or zero. The error comes even though the effect has no frames.
    QJsonArray slots;
    for (int i = 1; i <= 2'000'001; ++i)
        slots.append(i);
    const ProjectLoadResult result = readLegacyProjectJson(QJsonObject{
        {"Graphs", QJsonArray{legacyLine(0, 1, 1)}}, {"IndexMap", QJsonArray{QJsonObject{{"LampIdsBySlot", slots}}}}});
    EXPECT_EQ(result.error, "旧版帧布局超过灯数容量。");
}

TEST(LegacyProjectJson, UnusableFramesAreSkippedAndCounted)
{
    const QString good = frameText(ColorList(2, Color{1, 2, 3, 255, 0}));
    // Two lamps need 8 bytes. The first and last frames fit, the last because line breaks inside
    // the text are ignored; the second has three lamps and 12 bytes, the third is no text and the
    // fourth no object.
    const QJsonArray frames{QJsonObject{{"FrameBuffer", good}},
                            QJsonObject{{"FrameBuffer", frameText(ColorList(3))}},
                            QJsonObject{{"FrameBuffer", 12}},
                            "not an object",
                            QJsonObject{{"FrameBuffer", good.left(4) + "\r\n" + good.mid(4)}}};
    const ProjectLoadResult result = readLegacyProjectJson(
        QJsonObject{{"Graphs", QJsonArray{legacyLine(0, 1, 2)}}, {"IndexMap", QJsonArray{QJsonObject{{"Frames", frames}}}}});
    ASSERT_TRUE(result.document) << result.error.toStdString();
    EXPECT_EQ(result.document->effects[0].frames.size(), 2u);
    // Only the frame of the wrong size gets a warning of its own; the summary counts all three
    // that were skipped.
    EXPECT_EQ(result.warnings,
              (QStringList{"Skipped legacy effect 1 frame 2: Legacy frame has 12 decoded bytes; expected 8.",
                           "Imported 1 legacy effect track(s) and 2 frame(s).",
                           "Legacy frame durations are not stored; imported frames use 40 ms (25 FPS) until edited.",
                           "Skipped 3 invalid or incompatible legacy timeline frame(s).", kImportNote}));

    // Without line lamps no frame can be imported.
    const ProjectLoadResult noLamps =
        readLegacyProjectJson(QJsonObject{{"IndexMap", QJsonArray{QJsonObject{{"Frames", frames}}}}});
    ASSERT_TRUE(noLamps.document);
    EXPECT_TRUE(noLamps.document->effects[0].frames.empty());
    EXPECT_TRUE(noLamps.warnings.contains("Skipped 5 invalid or incompatible legacy timeline frame(s)."));
}

TEST(LegacyProjectJson, ImportStopsAtFiftyMillionColourSamples)
{
    // 600 lamps: 83,333 frames fit in 50,000,000 samples; the rest of 100,000 are skipped.
    // Every frame is the same shared JSON object, so the file costs little memory.
    QJsonArray frames;
    // 83,333 frames of 600 lamps make 49,999,800 samples; one more would make 50,000,400. That
    // leaves 100,000 - 83,333 = 16,667 frames to skip.
    const QJsonObject frame{{"FrameBuffer", frameText(test::rampColors(600))}};
    for (int i = 0; i < 100'000; ++i)
        frames.append(frame);
    const ProjectLoadResult result = readLegacyProjectJson(
        QJsonObject{{"Graphs", QJsonArray{legacyLine(0, 1, 600)}}, {"IndexMap", QJsonArray{QJsonObject{{"Frames", frames}}}}});
    ASSERT_TRUE(result.document) << result.error.toStdString();
    const TimelineEffect& effect = result.document->effects[0];
    ASSERT_EQ(effect.frames.size(), 83'333u);
    EXPECT_EQ(effect.frames.back().id, 83'333u);
    EXPECT_EQ(*effect.frames.back().payload.colors(), test::rampColors(600));
    EXPECT_TRUE(result.warnings.contains("Imported 1 legacy effect track(s) and 83333 frame(s)."));
    EXPECT_TRUE(result.warnings.contains("Skipped 16667 invalid or incompatible legacy timeline frame(s)."));
}

TEST(LegacyProjectJson, EffectsAndFramesBeyondTheirLimitsAreSkipped)
{
    QJsonArray effects;
    for (int i = 0; i < 130; ++i)
        effects.append(QJsonObject{});
    QJsonArray frames;
    const QJsonObject frame{{"FrameBuffer", frameText(ColorList(1))}};
    for (int i = 0; i < 100'002; ++i)
        frames.append(frame);
    // Two limits in one file: 130 effects against 128, and 100,002 frames against 100,000. With a
    // single lamp the frames stay far below the sample limit, so the frame limit is what stops
    // them.
    effects[0] = QJsonObject{{"Frames", frames}};
    const ProjectLoadResult result =
        readLegacyProjectJson(QJsonObject{{"Graphs", QJsonArray{legacyLine(0, 1, 1)}}, {"IndexMap", effects}});
    ASSERT_TRUE(result.document) << result.error.toStdString();
    EXPECT_EQ(result.document->effects.size(), 128u);
    EXPECT_EQ(result.document->effects[0].frames.size(), 100'000u);
    EXPECT_EQ(result.warnings,
              (QStringList{"Legacy effects beyond the 128-effect safety limit were skipped.",
                           "Imported 128 legacy effect track(s) and 100000 frame(s).",
                           "Legacy frame durations are not stored; imported frames use 40 ms (25 FPS) until edited.",
                           "Skipped 2 invalid or incompatible legacy timeline frame(s).", kImportNote}));
}

TEST(LegacyProjectJson, ReaderFailures)
{
    // Validation before the controllers carries a prefix; after them it does not.
    QJsonObject zeroId = legacyLine(0, 1, 1);
    zeroId.insert("Nodes", QJsonArray{QJsonObject{{"NID", 0}, {"LampId", "1"}}});
    EXPECT_EQ(readLegacyProjectJson(QJsonObject{{"Graphs", QJsonArray{zeroId}}}).error,
              "Legacy project validation failed:\nGraph 0 contains point id 0.");

    const QJsonObject stray{{"ControllerKey", "k"}, {"port_n", 1}, {"port_nmax", 10}, {"PortRoutes", QJsonArray{QJsonArray{"77"}}}};
    const ProjectLoadResult routed =
        readLegacyProjectJson(QJsonObject{{"Graphs", QJsonArray{legacyLine(0, 1, 1)}}, {"Contros", QJsonArray{stray}}});
    EXPECT_FALSE(routed.document);
    EXPECT_EQ(routed.error, "Controller route contains an unknown lamp identity.");
    EXPECT_TRUE(routed.fromLegacyForm);

    EXPECT_EQ(readLegacyProjectJson(QJsonObject{{"Contros", QJsonArray{1}}}).error, "控制器记录无效。");

    // Malformed layers and curves throw their texts.
    EXPECT_EQ(test::errorOf([] { readLegacyProjectJson(QJsonObject{{"DesignLayers", 5}}); }), "设计图层数据无效。");
    QJsonObject curved = legacyLine(0, 1, 1);
    curved.insert("BezierPath", QJsonObject{{"Version", 2}});
    EXPECT_EQ(test::errorOf([&] { readLegacyProjectJson(QJsonObject{{"Graphs", QJsonArray{curved}}}); }),
              "不支持的贝塞尔路径版本或节点数据。");
}

TEST(LegacyProjectJson, ColourNumbersFoldWhiteAndCoordinatesKeepTheirBits)
{
    ProjectDocument doc = test::documentWith({test::line(0, 1, 2)});
    LightPoint& lamp = doc.editableGraph(0).points.editable(0);
    lamp.color = Color{200, 10, 0, 255, 100};
    lamp.x = -1.5;
    const QJsonObject written = writeLegacyProjectJson(doc, "/tmp/a.vd", {});
    const QJsonObject node = written["Graphs"][0]["Nodes"][0].toObject();
    // The number has no room for white, so white 100 is added to red, green and blue and capped at
    // 255: red 200 + 100 becomes 255, green 110 and blue 100. With alpha 255 in front this is
    // 0xFFFF6E64, or 4294930020.
    EXPECT_EQ(node["Color"].toInteger(), 4294930020);
    // The bits of the double as 16 hex digits, highest first: -1.5 has the sign bit, exponent
    // 0x3FF and the top fraction bit, hence BFF8.
    EXPECT_EQ(node["XBits"].toString(), "BFF8000000000000");
    EXPECT_EQ(node["YBits"].toString(), "0000000000000000");
    EXPECT_EQ(node["LampId"].toString(), "1");
    EXPECT_EQ(node["NID"].toInteger(), 1);

    const ProjectDocument back = imported(QJsonDocument::fromJson(QJsonDocument(written).toJson()).object());
    // Folding cannot be undone: the lamp comes back with white 0 and the brighter colours.
    EXPECT_EQ((*back.graphs)[0].points[0].color, (Color{255, 110, 100, 255, 0}));
    EXPECT_EQ((*back.graphs)[0].points[0].x, -1.5);
}

TEST(LegacyProjectJson, WrittenFieldsReadBack)
{
    const ProjectDocument original = richProject();
    const QJsonObject written = writeLegacyProjectJson(original, "/work/dir/show.v2.vd", {});
    EXPECT_EQ(written["SchemaVersion"].toInt(), 4);
    EXPECT_EQ(written["VideoExport"].toObject(), legacyVideoExportDefaults());
    EXPECT_EQ(written["NextLampId"].toString(), "13");
    const QJsonObject canvas = written["Canvas"].toObject();
    EXPECT_EQ(canvas["p_file"].toString(), "/work/dir/show.v2.vd");
    // p_path drops just the last suffix of p_file, so "show.v2" keeps its inner dot.
    EXPECT_EQ(canvas["p_path"].toString(), "/work/dir/show.v2");
    EXPECT_EQ(canvas["GlobalMinX"].toDouble(), -3.5);
    EXPECT_EQ(canvas["FScale"].toDouble(), 1.0);
    EXPECT_EQ(canvas["SamplingProfile"]["Version"].toInt(), 1);
    // Seven lamps of four bytes make 28 bytes a frame. This is the second frame, so FrameNumber,
    // counted from 0, is 1 and Offset is the 28 bytes before it.
    const QJsonObject frame = written["IndexMap"][1]["Frames"][1].toObject();
    EXPECT_EQ(frame["FrameNumber"].toInt(), 1);
    EXPECT_EQ(frame["Size"].toInt(), 28);
    EXPECT_EQ(frame["Offset"].toInt(), 28);
    EXPECT_EQ(written["IndexMap"][0]["LampIdsBySlot"].toArray().size(), 7);
    const QJsonObject controllerJson = written["Contros"][0].toObject();
    EXPECT_EQ(controllerJson["graphid7"].toInt(), -1);
    EXPECT_EQ(controllerJson["portLampLimits"].toArray(), (QJsonArray{0, 100}));

    const ProjectDocument read = imported(QJsonDocument::fromJson(QJsonDocument(written).toJson()).object());
    EXPECT_EQ(read.width, original.width);
    // Compared with the original's spacing, not its gridSpacing, since the old form has a single
    // Spacing for both.
    EXPECT_EQ(read.gridSpacing, original.spacing);
    EXPECT_EQ(*read.layers->layers[0].image, *original.layers->layers[0].image);
    ASSERT_EQ(read.graphs->size(), 2u);
    for (std::size_t g = 0; g < 2; ++g) {
        const LightGraph& a = (*original.graphs)[g];
        const LightGraph& b = (*read.graphs)[g];
        EXPECT_EQ(b.id, a.id);
        EXPECT_EQ(b.controllerIndex, a.controllerIndex);
        EXPECT_EQ(b.bezier.has_value(), a.bezier.has_value());
        ASSERT_EQ(b.points.size(), a.points.size());
        for (std::size_t i = 0; i < a.points.size(); ++i) {
            EXPECT_EQ(b.points[i].lampId, a.points[i].lampId);
            EXPECT_EQ(b.points[i].x, a.points[i].x);
        }
        EXPECT_EQ(b.edges.size(), a.edges.size());
    }
    EXPECT_EQ((*read.controllers)[0].portRoutes, (*original.controllers)[0].portRoutes);
    EXPECT_EQ((*read.controllers)[0].portLampLimits, (*original.controllers)[0].portLampLimits);
    ASSERT_EQ(read.effects.size(), 2u);
    EXPECT_EQ(read.effects[1].name, "Effect 2");
    // Alpha is not stored; white is.
    EXPECT_EQ((*read.effects[1].frames[1].payload.colors())[0], (Color{10, 20, 30, 255, 50}));
}

TEST(LegacyProjectJson, ExportKeepsWhatTheModelDoesNotHold)
{
    QJsonObject line = legacyLine(3, 1, 2);
    line.insert("ShapeId", "{shape-3}");
    line.insert("Custom", "kept");
    QJsonArray nodes = line["Nodes"].toArray();
    QJsonObject node = nodes[1].toObject();
    node.insert("Extra", 42);
    nodes[1] = node;
    line.insert("Nodes", nodes);
    // Holds fields the document has no place for, at the top and in the canvas, a line, a lamp and
    // a controller. The export gets it next to the document and merges the two.
    const QJsonObject base{
        {"Unknown", QJsonObject{{"a", 1}}},
        {"VideoExport", QJsonObject{{"Resolution", 2}}},
        {"NextLampId", "500"},
        {"QtNative", QJsonObject{{"Version", 1}}},
        {"BgPoints", QJsonArray{QJsonObject{{"x", 1}, {"Old", true}}}},
        {"Canvas", QJsonObject{{"year", "2019"}, {"lock", true}, {"portn", 4.7}, {"Mine", "x"}}},
        {"Graphs", QJsonArray{line, legacyLine(9, 50, 1)}},
        {"Contros", QJsonArray{QJsonObject{{"ControllerKey", "k"}, {"port_n", 1}, {"port_nmax", 10}, {"port_t", 3},
                                           {"graphid0", 3}, {"Vendor", "v"}}}},
    };
    ProjectDocument doc = imported(base);
    doc.editableGraphs().push_back(test::line(20, 60, 1));

    const QJsonObject out = writeLegacyProjectJson(doc, "/x/y.vd", base);
    EXPECT_EQ(out["Unknown"], base["Unknown"]);
    EXPECT_EQ(out["VideoExport"], base["VideoExport"]);
    // The old block was tied to the old field values, so it is dropped; a new one is made by
    // makeQtNativeBlock after the export.
    EXPECT_FALSE(out.contains("QtNative"));
    // 500 is carried over from the base, although the imported lamps reach no higher than 50.
    EXPECT_EQ(out["NextLampId"].toString(), "500");
    // Unlike lines and lamps, background points do not take over extra fields.
    EXPECT_FALSE(out["BgPoints"][0].toObject().contains("Old"));
    const QJsonObject canvas = out["Canvas"].toObject();
    EXPECT_EQ(canvas["year"].toString(), "2019");
    EXPECT_TRUE(canvas["lock"].toBool());
    // A fraction is cut off, not rounded: 4.7 becomes 4.
    EXPECT_EQ(canvas["portn"].toInt(), 4);
    EXPECT_EQ(canvas["Mine"].toString(), "x");

    const QJsonArray lines = out["Graphs"].toArray();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0]["Custom"].toString(), "kept");
    EXPECT_EQ(lines[0]["ShapeId"].toString(), "{shape-3}");
    EXPECT_FALSE(lines[0]["Nodes"][0].toObject().contains("Extra"));
    EXPECT_EQ(lines[0]["Nodes"][1]["Extra"].toInt(), 42);
    EXPECT_TRUE(QRegularExpression("^\\{[0-9a-f-]{36}\\}$").match(lines[2]["ShapeId"].toString()).hasMatch());
    EXPECT_NE(lines[1]["ShapeId"].toString(), lines[2]["ShapeId"].toString());

    const QJsonObject controllerJson = out["Contros"][0].toObject();
    EXPECT_EQ(controllerJson["Vendor"].toString(), "v");
    EXPECT_EQ(controllerJson["port_t"].toInt(), 3);
    EXPECT_EQ(controllerJson["graphid0"].toInt(), 3);
    EXPECT_EQ(controllerJson["graphid1"].toInt(), -1);
    EXPECT_EQ(controllerJson["PortRoutes"].toArray(), (QJsonArray{QJsonArray{"1", "2"}}));
}

TEST(LegacyProjectJson, IdentitiesTheFormCannotHoldAreRefused)
{
    ProjectDocument lampDoc = test::documentWith({test::line(0, 1, 1)});
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds.
    lampDoc.editableGraph(0).points.editable(0).id = 2'147'483'648u;
    EXPECT_EQ(test::errorOf([&] { writeLegacyProjectJson(lampDoc, "a.vd", {}); }),
              "Legacy VD cannot store this lamp identity.");
    ProjectDocument bigLampId = test::documentWith({test::line(0, 1, 1)});
    // The identity itself, 2^63 - 1, still fits a signed 64-bit integer, but NextLampId has to be
    // one higher and would not. One less is accepted, and NextLampId then takes the last value
    // that fits.
    bigLampId.editableGraph(0).points.editable(0).lampId = 9'223'372'036'854'775'807u;
    EXPECT_EQ(test::errorOf([&] { writeLegacyProjectJson(bigLampId, "a.vd", {}); }),
              "Legacy VD cannot store this lamp identity.");
    bigLampId.editableGraph(0).points.editable(0).lampId = 9'223'372'036'854'775'806u;
    EXPECT_EQ(writeLegacyProjectJson(bigLampId, "a.vd", {})["NextLampId"].toString(), "9223372036854775807");

    ProjectDocument edgeDoc = test::documentWith({test::line(0, 1, 2)});
    edgeDoc.editableGraph(0).edges.editable(0).to = 2'147'483'648u;
    EXPECT_EQ(test::errorOf([&] { writeLegacyProjectJson(edgeDoc, "a.vd", {}); }),
              "Legacy VD cannot store this edge endpoint.");
}

TEST(LegacyProjectJson, NativeBlockIsCurrentOnlyWhileTheLegacyFieldsMatch)
{
    const ProjectDocument doc = richProject();
    const QJsonObject native = writeProjectJson(doc, true);
    QJsonObject legacy = writeLegacyProjectJson(doc, "a.vd", {});
    // The block carries a hash of the legacy fields, so it is made once they are final and
    // inserted last. The hash must leave QtNative out, because the reader checks a file that
    // already contains the block.
    const QJsonObject block = makeQtNativeBlock(native, legacy);
    EXPECT_EQ(block["Version"].toInt(), 1);
    EXPECT_EQ(block["Format"].toString(), "qcompress-json");
    EXPECT_EQ(block["LegacySha256"].toString(), legacyJsonSha256(legacy));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(legacyJsonSha256(legacy)).hasMatch());
    legacy.insert("QtNative", block);

    // Through file text, as a reader meets it.
    const QJsonObject file = QJsonDocument::fromJson(QJsonDocument(legacy).toJson()).object();
    const std::optional<QJsonObject> inner = readQtNativeDocument(file);
    ASSERT_TRUE(inner);
    EXPECT_EQ(*inner, native);

    // Returns a copy of the file with one key of the block replaced; the legacy fields stay as
    // they were, so the changed key alone decides.
    const auto withBlockKey = [&](const char* name, QJsonValue value) {
        QJsonObject changed = file;
        QJsonObject b = changed["QtNative"].toObject();
        b.insert(name, value);
        changed.insert("QtNative", b);
        return changed;
    };
    // Version is read as a number and cut to 1, while the text "1" below is refused.
    EXPECT_TRUE(readQtNativeDocument(withBlockKey("Version", 1.9)));
    const QByteArray compressed = QByteArray::fromBase64(block["Document"].toString().toLatin1());
    // qCompress puts the length of the unpacked data in four bytes, highest first, before the
    // packed data. Changing byte 3 makes the claimed length one too long or too short; 0x20 in
    // byte 0 claims at least 512 MiB, which must be refused.
    QByteArray longer = compressed;
    longer[3] = static_cast<char>(longer[3] + 1);
    QByteArray shorter = compressed;
    shorter[3] = static_cast<char>(shorter[3] - 1);
    QByteArray huge = compressed;
    huge[0] = 0x20;
    // Each entry spoils one thing: the version, the format name, the hash in capitals, a space in
    // the base64 text, data shorter than the length field, a wrong length, a cut end, JSON that is
    // no object, or an object of another format.
    const QJsonObject notCurrent[] = {
        withBlockKey("Version", 2),
        withBlockKey("Version", "1"),
        withBlockKey("Format", "qcompress-json "),
        withBlockKey("LegacySha256", legacyJsonSha256(legacy).toUpper()),
        withBlockKey("Document", block["Document"].toString().insert(8, ' ')),
        withBlockKey("Document", QString::fromLatin1(compressed.first(3).toBase64())),
        withBlockKey("Document", QString::fromLatin1(longer.toBase64())),
        withBlockKey("Document", QString::fromLatin1(shorter.toBase64())),
        withBlockKey("Document", QString::fromLatin1(huge.toBase64())),
        withBlockKey("Document", QString::fromLatin1(compressed.first(compressed.size() - 6).toBase64())),
        withBlockKey("Document", QString::fromLatin1(qCompress(QByteArray("[1]")).toBase64())),
        withBlockKey("Document", QString::fromLatin1(qCompress(QByteArray("{\"format\":\"other\"}")).toBase64())),
    };
    for (const QJsonObject& object : notCurrent)
        EXPECT_FALSE(readQtNativeDocument(object)) << QJsonDocument(object["QtNative"].toObject()).toJson().left(200).toStdString();

    QJsonObject edited = file;
    // A legacy field changed after the block was made, so the hash no longer matches and the
    // native document is out of date.
    edited.insert("NextLampId", "99");
    EXPECT_FALSE(readQtNativeDocument(edited));
    edited = file;
    edited.remove("QtNative");
    EXPECT_FALSE(readQtNativeDocument(edited));
}

} // namespace
} // namespace orvane
