/*
 * Checks that a project survives being written to JSON and read back, and that the reader repairs
 * or refuses input that is old, incomplete or wrong. Test objects mostly start as the output of
 * writeProjectJson and are then edited, so a result can be traced to the edit. Reading yields a
 * ProjectLoadResult with a document, an error text and warnings: a refusal shows in the error, an
 * upgrade in a warning beside the document. Message texts are compared in full, so rewording one
 * in the reader means changing it here too.
 */
#include "model/AnimationModel.h"
#include "storage/NativeProjectJson.h"
#include "support/TestDocuments.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::richProject;

// Writes the document with its timeline, so that two projects can be compared as whole JSON texts
// and a mismatch prints readable output.
QByteArray text(const ProjectDocument& doc) { return QJsonDocument(writeProjectJson(doc, true)).toJson(); }

// For input that must load. EXPECT_TRUE only records a failure and carries on, so a missing
// document has to throw before it would be dereferenced; the throw fails the calling test.
ProjectDocument readBack(const QJsonObject& object)
{
    const ProjectLoadResult result = readProjectJson(object);
    EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    if (!result.document)
        throw std::runtime_error("no document");
    return *result.document;
}

// Only the version number is replaced; the other members keep the shape the writer gives today. A
// test for an older schema must therefore remove the members it wants absent.
QJsonObject minimal(int schema)
{
    QJsonObject object = writeProjectJson(ProjectDocument{}, false);
    object.insert("schemaVersion", schema);
    return object;
}

TEST(NativeProjectJson, RoundTripKeepsTheWholeProject)
{
    for (bool largeIds : {false, true}) {
        const ProjectDocument original = richProject(largeIds);
        ASSERT_EQ(original.validate(), std::vector<std::string>{});
        const QJsonObject written = writeProjectJson(original, true);
        EXPECT_EQ(written.value("format").toString(), "orvane-project");
        EXPECT_EQ(written.value("schemaVersion").toInt(), 9);
        EXPECT_EQ(written.value("generator").toString(), "Orvane Qt");

        // Through text, as a file would carry it.
        const ProjectDocument read = readBack(QJsonDocument::fromJson(QJsonDocument(written).toJson()).object());
        EXPECT_EQ(text(read), text(original)) << "large ids: " << largeIds;
        // A member the writer left out would be missing from both texts and go unnoticed there, so
        // fields from several parts of the project are also compared directly.
        EXPECT_EQ(read.effects[1].frames[0].id, original.effects[1].frames[0].id);
        EXPECT_EQ((*read.graphs)[1].edges.back().from, (*original.graphs)[1].edges.back().from);
        EXPECT_EQ(*read.effects[0].frames[1].payload.colors(), *original.effects[0].frames[1].payload.colors());
        EXPECT_EQ(read.effects[1].animationSource, original.effects[1].animationSource);
        EXPECT_EQ(*read.animationAuthoring, *original.animationAuthoring);
        EXPECT_EQ(*read.layers->layers[0].image, *original.layers->layers[0].image);
    }
}

TEST(NativeProjectJson, LargeIdentitiesAreWrittenAsDecimalText)
{
    // 2^60 + 1 needs 61 bits and a JSON number read as a double has 53, so written as a number it
    // would come back as 2^60. Lamp ends of edges, frames and effects are checked for text
    // separately.
    const QJsonObject written = writeProjectJson(richProject(true), true);
    const QJsonObject effect = written["timeline"]["effects"].toArray().at(0).toObject();
    EXPECT_EQ(effect["id"].toString(), QString::number((std::uint64_t{1} << 60) + 1));
    EXPECT_TRUE(effect["frames"].toArray().at(0)["id"].isString());
    EXPECT_TRUE(written["graphs"].toArray().at(1)["edges"].toArray().at(0)["to"].isString());
}

TEST(NativeProjectJson, WithoutTimelineOnlyTheEffectsGo)
{
    const ProjectDocument doc = richProject();
    QJsonObject full = writeProjectJson(doc, true);
    const QJsonObject design = writeProjectJson(doc, false);
    EXPECT_TRUE(design["timeline"]["effects"].toArray().isEmpty());
    // Swapping the timeline for one with an empty effects array must give exactly the design-only
    // object, which shows that leaving out the timeline changes no other member.
    full.insert("timeline", QJsonObject{{"effects", QJsonArray()}});
    EXPECT_EQ(full, design);
}

TEST(NativeProjectJson, SchemaVersions)
{
    struct Case {
        QJsonValue version;
        QString expected;
    };
    // A version that is not a whole number, such as 9.5 or the text "9", is reported as -1. Whole
    // numbers outside the supported range, here 0 and 10, are reported as they stand.
    const Case refused[] = {{9.5, "不支持的 Orvane 工程版本：-1"},
                            {"9", "不支持的 Orvane 工程版本：-1"},
                            {10, "不支持的 Orvane 工程版本：10"},
                            {0, "不支持的 Orvane 工程版本：0"}};
    for (const Case& c : refused) {
        QJsonObject object = minimal(9);
        object.insert("schemaVersion", c.version);
        EXPECT_EQ(readProjectJson(object).error, c.expected);
    }

    // The object still holds effects and compositions, yet under version 1 both come back empty.
    // The caller learns of the upgrade from the single warning, and the next write carries version
    // 9.
    QJsonObject schema1 = writeProjectJson(richProject(), true);
    schema1.insert("schemaVersion", 1);
    const ProjectLoadResult old = readProjectJson(schema1);
    ASSERT_TRUE(old.document) << old.error.toStdString();
    EXPECT_TRUE(old.document->effects.empty());
    EXPECT_TRUE(old.document->animationAuthoring->compositions.empty());
    ASSERT_EQ(old.warnings.size(), 1);
    EXPECT_EQ(old.warnings[0],
              "工程版本 1 已在内存中升级为版本 2；保存工程后升级才会保留。");
    EXPECT_EQ(writeProjectJson(*old.document, true)["schemaVersion"].toInt(), 9);

    // Version 3 is the last that may lack design layers, and the reader then supplies one. The
    // same object marked as version 4 is refused.
    QJsonObject schema3 = minimal(3);
    schema3.remove("designLayers");
    ASSERT_TRUE(readProjectJson(schema3).document);
    EXPECT_EQ(readProjectJson(schema3).document->layers->layers.size(), 1u);
    schema3.insert("schemaVersion", 4);
    EXPECT_EQ(readProjectJson(schema3).error, "Orvane schema 4 缺少设计图层数据。");

    // The same kind of boundary for animation authoring data: optional up to version 7, required
    // from 8.
    QJsonObject schema7 = minimal(7);
    schema7.remove("animationAuthoring");
    EXPECT_TRUE(readProjectJson(schema7).document);
    schema7.insert("schemaVersion", 8);
    EXPECT_EQ(readProjectJson(schema7).error, "动画作者工程数据缺失。");
}

TEST(NativeProjectJson, TolerantLineReading)
{
    // The largest lampId on any line is 7, so the points without a usable one get 8 and 9 in line
    // order. The background point keeps its 0, as background points are not numbered. The numeric
    // layerId falls back to the default layer, and the text entry is dropped, leaving three lines.
    QJsonObject object = minimal(9);
    QJsonArray graphs;
    graphs.append(QJsonObject{{"id", 0}, {"points", QJsonArray{QJsonObject{{"id", "1"}, {"lampId", "0"}, {"radius", 1}}}}});
    graphs.append(QJsonObject{{"id", 1}, {"points", QJsonArray{QJsonObject{{"id", "1"}, {"lampId", "7"}, {"radius", 1}}}}});
    graphs.append(QJsonObject{{"layerId", 5}, {"points", QJsonArray{QJsonObject{{"id", "1"}, {"radius", 1}}}},
                              {"edges", QJsonArray{QJsonObject{{"from", "1"}, {"to", 1}}}}});
    graphs.append("not an object");
    object.insert("graphs", graphs);
    object.insert("backgroundPoints", QJsonArray{QJsonObject{{"id", "5"}, {"lampId", "0"}, {"radius", 1}}});
    const ProjectDocument doc = readBack(object);
    ASSERT_EQ(doc.graphs->size(), 3u);
    const LightGraph& third = (*doc.graphs)[2];
    EXPECT_EQ(third.id, 2);
    EXPECT_EQ(third.layerId, "lamps-default");
    EXPECT_EQ(third.controllerIndex, 0);
    EXPECT_EQ(third.portIndex, 0);
    EXPECT_EQ(third.edges[0].color, (Color{96, 116, 140, 255, 0}));
    EXPECT_EQ((*doc.graphs)[0].points[0].lampId, 8u);
    EXPECT_EQ((*doc.graphs)[1].points[0].lampId, 7u);
    EXPECT_EQ(third.points[0].lampId, 9u);
    EXPECT_EQ((*doc.backgroundPoints)[0].lampId, 0u);
}

TEST(NativeProjectJson, RepeatedOrMissingLineIdentitiesAreRenumbered)
{
    QJsonObject object = minimal(9);
    auto lineJson = [](QJsonValue id, const char* lampId) {
        QJsonObject graph{{"points", QJsonArray{QJsonObject{{"id", "1"}, {"lampId", lampId}, {"radius", 1}}}}};
        if (!id.isUndefined())
            graph.insert("id", id);
        return graph;
    };
    // The largest identity present is 4, so the second 4 becomes 5, the missing ones become 6 and
    // 7, and the later 1 is free to stay.
    object.insert("graphs", QJsonArray{lineJson(4, "1"), lineJson(4, "2"), lineJson(QJsonValue(), "3"),
                                       lineJson(1, "4"), lineJson(QJsonValue(), "5")});
    const ProjectDocument doc = readBack(object);
    std::vector<std::int32_t> ids;
    for (const LightGraph& graph : *doc.graphs)
        ids.push_back(graph.id);
    // The first holder keeps its identity; repeats and missing ones count on from the largest.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{4, 5, 6, 1, 7}));
}

TEST(NativeProjectJson, TimelineLimitsAndFaults)
{
    QJsonObject object = writeProjectJson(richProject(), true);
    // Qt's JSON containers hand out copies, so after the innermost change each level has to be
    // stored back into its parent, from the frame up to the project.
    QJsonObject timeline = object["timeline"].toObject();
    QJsonArray effects = timeline["effects"].toArray();
    QJsonObject effect = effects[0].toObject();
    QJsonArray frames = effect["frames"].toArray();
    QJsonObject frame = frames[0].toObject();
    frame.remove("colorEncoding");
    frames[0] = frame;
    effect["frames"] = frames;
    effects[0] = effect;
    timeline["effects"] = effects;
    object["timeline"] = timeline;
    EXPECT_EQ(readProjectJson(object).error,
              "时间轴帧数据无效：不支持的时间轴颜色编码：");

    // No lamps on lines: frames carry empty payloads and the sample limit never stops them.
    QJsonObject empty = minimal(9);
    QJsonArray many;
    for (int i = 1; i <= 3; ++i)
        many.append(QJsonObject{{"id", i}, {"durationMs", 40}, {"colorEncoding", "rgbaw8-base64"}, {"colors", ""}});
    empty["timeline"] = QJsonObject{{"effects", QJsonArray{QJsonObject{{"id", 1}, {"frames", many}}}}};
    const ProjectDocument doc = readBack(empty);
    ASSERT_EQ(doc.effects[0].frames.size(), 3u);
    EXPECT_EQ(doc.effects[0].frames[2].payload.count(), 0u);
}

TEST(NativeProjectJson, FailuresCarryTheirTexts)
{
    QJsonObject invalid = minimal(9);
    invalid["canvas"] = QJsonObject{{"width", -1}};
    EXPECT_EQ(readProjectJson(invalid).error,
              "Project validation failed:\nCanvas width and height must be finite and positive.");

    QJsonObject profile = minimal(9);
    profile["samplingProfile"] = QJsonObject{{"enabled", true}, {"gridStep", 0}};
    EXPECT_EQ(readProjectJson(profile).error, "采样配置无效。");

    QJsonObject mapping = minimal(9);
    mapping["samplingProfile"] = QJsonObject{{"templateMapping", QJsonObject{}}};
    EXPECT_EQ(readProjectJson(mapping).error, "底图映射数据无效。");

    QJsonObject badCurve = minimal(9);
    // A curve without a version makes the plain reader throw instead of filling the error. Callers
    // that cannot catch use readProjectJsonSafely, which turns the same exception into an error
    // text and no document.
    badCurve["graphs"] = QJsonArray{QJsonObject{{"bezier", QJsonObject{{"Nodes", QJsonArray{}}}}}};
    EXPECT_THROW(readProjectJson(badCurve), std::invalid_argument);
    const ProjectLoadResult safe = readProjectJsonSafely(badCurve);
    EXPECT_FALSE(safe.document);
    EXPECT_FALSE(safe.error.isEmpty());
}

} // namespace
} // namespace orvane
