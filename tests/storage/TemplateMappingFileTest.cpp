/*
 * Checks how a mapping configuration is matched against a lamp layout on import, in the form the
 * export writes and in a legacy node layout. Each import goes through load, which returns the
 * profile and the error text together. The first fixture exports a real picture, and its tests
 * then change the document, the picture or the JSON beside it. The second derives its file from
 * the document itself, so an unedited file matches by construction. Messages are compared in full,
 * which also shows which check refused.
 */
#include "storage/TemplateMappingFile.h"

#include "model/TemplateMapping.h"
#include "storage/TemplateBitmap.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointF>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

using test::lamp;

const char* const kLayoutChanged = "配置与当前灯点的位置或灯序不匹配，请重新导出底图。";
const char* const kUnreadable = "无法读取映射配置，文件缺失、过大或无访问权限。";
const char* const kInvalidFile = "映射配置无效，请重新导出底图。";
const char* const kBadBitmapName = "底图文件名无效，请重新导出底图。";
const char* const kOtherBitmap = "底图与配置不是同一次导出的文件，请重新导出。";

// Lamp ids run on from firstLampId while point identities restart at 1: two places with
// firstLampId 201 give points 1 and 2 with lampId 201 and 202. Lines therefore share point
// identities, and a legacy file needs the port or controller to tell their lamps apart.
LightGraph lineOf(std::int32_t id, std::int32_t port, std::uint64_t firstLampId, std::vector<QPointF> places)
{
    LightGraph graph;
    graph.id = id;
    graph.portIndex = port;
    graph.layerId = kDefaultLampLayerId;
    std::uint64_t number = 1; // point identities count from 1 in every line
    for (const QPointF place : places) {
        LightPoint point = lamp(number, place.x(), place.y());
        point.lampId = firstLampId + number - 1;
        graph.points.push_back(point);
        ++number;
    }
    graph.rebuildChainEdges();
    return graph;
}

// Port 0: three lamps along y 0; port 1: two lamps along y 5. Bounds 3 × 6 with the radii.
ProjectDocument twoPorts()
{
    return test::documentWith({lineOf(1, 0, 101, {{0, 0}, {1, 0}, {2, 0}}), lineOf(2, 1, 201, {{0, 5}, {1, 5}})});
}

QJsonObject readJson(const QString& path) { return QJsonDocument::fromJson(test::readAll(path)).object(); }

void writeJson(const QString& path, const QJsonObject& object)
{
    test::writeAll(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

struct Loaded {
    std::optional<SamplingProfile> profile;
    QString error;
};

Loaded load(const ProjectDocument& document, const QString& path, bool english = false)
{
    Loaded loaded;
    // A leftover text that a successful import has to clear; cases expecting an empty error would
    // otherwise see "stale".
    loaded.error = "stale";
    loaded.profile = loadTemplateMappingFile(document, path, &loaded.error, english);
    return loaded;
}

// Each test starts from a fresh folder with one matching export. The document is const, so a test
// edits a copy and the fixture keeps the exported state.
class TemplateConfigImport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the picture's path is passed, yet the tests read config() afterwards, so the export
        // must also write the configuration beside it. 300 × 600 pixels over bounds of 3 × 6 give
        // 100 pixels a unit on both axes. A fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_TRUE(exportTemplateBitmap(document, bitmap(), QSize(300, 600), 0).has_value());
    }
    QString bitmap() const { return dir.filePath("site.bmp"); }
    QString config() const { return dir.filePath("sitebmpconfig.json"); }

    QTemporaryDir dir;
    const ProjectDocument document = twoPorts();
};

TEST_F(TemplateConfigImport, RefusesALayoutThatChangedSinceTheExport)
{
    const auto moved = [this](double dx) {
        ProjectDocument changed = document;
        changed.editableGraph(1).points.editable(0).x += dx;
        return changed;
    };
    ProjectDocument reordered = document;
    // The same two lines with all lamps in place: the order alone differs, so a comparison of lamp
    // sets would not notice.
    reordered.editableGraphs() = {(*document.graphs)[1], (*document.graphs)[0]};
    ProjectDocument longer = document;
    // (2, 5) lies within the x 0 to 2 and y 0 to 5 that the other lamps span, so the centres'
    // extent stays as exported and the extra lamp has to be noticed by itself.
    longer.editableGraph(1).points.push_back(lamp(3, 2, 5));
    ProjectDocument renamed = document;
    renamed.editableGraph(0).points.editable(2).lampId = 999;

    struct Case {
        const char* what;
        ProjectDocument document;
        const char* error;
    };
    // An empty error marks a case that must load. The two moves bracket the tolerance: 0.01 is
    // refused, while 0.0000005, half of 0.000001, still matches.
    const Case cases[] = {
        {"one lamp moved", moved(0.01), kLayoutChanged},
        {"one lamp moved within 0.000001", moved(0.0000005), ""},
        {"lines reordered", reordered, kLayoutChanged},
        {"one lamp more", longer, kLayoutChanged},
        {"another LampId", renamed, kLayoutChanged},
        {"no lamps", ProjectDocument(), "请先布灯或导入有效的灯点图。"},
    };
    for (const Case& c : cases) {
        const Loaded loaded = load(c.document, config());
        EXPECT_EQ(loaded.profile.has_value(), *c.error == '\0') << c.what;
        EXPECT_EQ(loaded.error.toStdString(), c.error) << c.what;
    }
    EXPECT_EQ(load(moved(0.01), config(), true).error.toStdString(),
              "The mapping does not match the light positions or order. Export the template again.");
}

TEST_F(TemplateConfigImport, ThePictureBesideItMustBeTheExportedOne)
{
    // As large as the exported picture, so its dimensions cannot give it away and the contents
    // have to.
    QImage other(300, 600, QImage::Format_RGB32);
    other.fill(Qt::red);
    ASSERT_TRUE(other.save(bitmap(), "BMP"));
    EXPECT_EQ(load(document, config()).error.toStdString(), kOtherBitmap);
    EXPECT_EQ(load(document, config(), true).error.toStdString(), "The template and mapping do not match. Export them again.");

    // Without its picture the mapping alone still samples.
    ASSERT_TRUE(QFile::remove(bitmap()));
    const Loaded loaded = load(document, config());
    EXPECT_TRUE(loaded.profile.has_value()) << loaded.error.toStdString();
    EXPECT_TRUE(loaded.error.isEmpty());
}

TEST_F(TemplateConfigImport, RefusesDamagedConfigurations)
{
    // Read once before the loop, because each case overwrites the file and must start from the
    // untouched export.
    const QJsonObject exported = readJson(config());
    struct Case {
        const char* what;
        std::function<void(QJsonObject&)> edit;
        const char* error;
    };
    // The exported picture stays in place, so the checksum cases fail against a real file. The
    // name ".." holds no separator and needs a refusal of its own beside "../site.bmp". With a
    // foreign format the file goes to the legacy reader, and the text is the one a legacy file
    // without a canvas gets.
    const Case cases[] = {
        {"unchanged", [](QJsonObject&) {}, ""},
        {"a picture in the parent folder", [](QJsonObject& c) { c["bitmap"] = "../site.bmp"; }, kBadBitmapName},
        {"a picture named by a folder", [](QJsonObject& c) { c["bitmap"] = ".."; }, kBadBitmapName},
        {"no picture name", [](QJsonObject& c) { c.remove("bitmap"); }, kBadBitmapName},
        {"a checksum that is no number", [](QJsonObject& c) { c["bitmapCrc32"] = "0xg"; }, kOtherBitmap},
        {"no checksum", [](QJsonObject& c) { c.remove("bitmapCrc32"); }, kOtherBitmap},
        {"no left edge", [](QJsonObject& c) { c.remove("left"); }, kInvalidFile},
        {"width 0", [](QJsonObject& c) { c["width"] = 0; }, kInvalidFile},
        {"version 1 over a continuous mapping", [](QJsonObject& c) { c["version"] = 1; }, kLayoutChanged},
        {"no mapping", [](QJsonObject& c) { c.remove("mapping"); }, kLayoutChanged},
        {"another format reads as a legacy layout", [](QJsonObject& c) { c["format"] = "Other"; },
         "配置缺少有效的底图边框，请重新导出底图。"},
    };
    for (const Case& c : cases) {
        QJsonObject edited = exported;
        c.edit(edited);
        writeJson(config(), edited);
        const Loaded loaded = load(document, config());
        EXPECT_EQ(loaded.profile.has_value(), *c.error == '\0') << c.what;
        EXPECT_EQ(loaded.error.toStdString(), c.error) << c.what;
    }
}

TEST_F(TemplateConfigImport, RefusesUnreadableFiles)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* error;
    };
    // The two short texts mark the border between two refusals: one byte is too small to be read
    // at all, two bytes get as far as the parser. The array is valid JSON but has no object at its
    // top.
    const Case cases[] = {
        {"one byte", "{", kUnreadable},
        {"two bytes that are no JSON", "{x", kInvalidFile},
        {"an array", "[1]", kInvalidFile},
    };
    const QString path = dir.filePath("bad.json");
    for (const Case& c : cases) {
        test::writeAll(path, c.bytes);
        EXPECT_EQ(load(document, path).error.toStdString(), c.error) << c.what;
    }
    EXPECT_EQ(load(document, dir.filePath("missing.json")).error.toStdString(), kUnreadable);
    EXPECT_EQ(load(document, dir.path()).error.toStdString(), kUnreadable);
    EXPECT_EQ(load(document, dir.filePath("missing.json"), true).error.toStdString(),
              "Cannot read the mapping file. Check its size, location and permissions.");
}

// --- legacy layout files

// Nodes at X = 2x + 10, Y = 2y + 10 with radius 2r for every lamp of the document, keyed by
// (point identity, port, controller).
QJsonObject legacyFile(const ProjectDocument& document, const QJsonObject& canvas)
{
    // Graphs and nodes keep document order, so editNode's indexes are also line and lamp indexes.
    // In twoPorts the lamp at (1, 5) becomes the node X 12, Y 20. NID carries the point identity,
    // not lampId, and thus repeats from line to line.
    QJsonArray graphs;
    for (const LightGraph& graph : *document.graphs) {
        QJsonArray nodes;
        for (const LightPoint& point : graph.points)
            nodes.append(QJsonObject{{"NID", static_cast<qint64>(point.id)},
                                     {"X", 2 * point.x + 10},
                                     {"Y", 2 * point.y + 10},
                                     {"Radius", 2 * point.radius}});
        graphs.append(QJsonObject{{"C", graph.controllerIndex}, {"P", graph.portIndex}, {"Nodes", nodes}});
    }
    return QJsonObject{{"Canvas", canvas}, {"Graphs", graphs}};
}

// Picture pixels equal legacy units: S 1, no offset, 30 × 40.
QJsonObject plainCanvas()
{
    return QJsonObject{{"GlobalScale", 1},   {"GlobalMinX", 0},    {"GlobalMaxX", 30},   {"GlobalMinY", 0},
                       {"GlobalMaxY", 40},   {"GlobalOffsetX", 0}, {"GlobalOffsetY", 0}};
}

// Changes one value of one node; graph and node must be existing indexes. toArray and toObject
// return copies, so every level is stored back from the inside out, and leaving out one of these
// assignments would lose the change.
void editNode(QJsonObject& file, int graph, int node, const char* key, const QJsonValue& value)
{
    QJsonArray graphs = file["Graphs"].toArray();
    QJsonObject line = graphs[graph].toObject();
    QJsonArray nodes = line["Nodes"].toArray();
    QJsonObject entry = nodes[node].toObject();
    entry[key] = value;
    nodes[node] = entry;
    line["Nodes"] = nodes;
    graphs[graph] = line;
    file["Graphs"] = graphs;
}

class LegacyImport : public ::testing::Test {
protected:
    Loaded loadFile(const ProjectDocument& document, const QJsonObject& file, bool english = false)
    {
        writeJson(path, file);
        return load(document, path, english);
    }

    // Declared before path because members are initialised in this order and path asks dir for its
    // folder.
    QTemporaryDir dir;
    const QString path = dir.filePath("layout.json");
};

TEST_F(LegacyImport, PlacesEveryLampWhereTheCanvasPutsItsNode)
{
    // The first node at 10 is scaled about centre 5 and then shifted: (10 - 5) · 2 + 5 + 3 = 18
    // across and (10 - 5) · 2 + 5 + 4 = 19 down. The width of 40.5 must yield 41 columns, so the
    // fraction is not cut off.
    QJsonObject scaled{{"GlobalScale", 2},         {"GlobalMinX", 0},         {"GlobalMaxX", 40.5},
                       {"GlobalMinY", 0},          {"GlobalMaxY", 50},        {"GlobalScaleCenterX", 5},
                       {"GlobalScaleCenterY", 5},  {"GlobalOffsetX", 3},      {"GlobalOffsetY", 4}};
    // No usable offset: the picture is the node bounds (9..15 × 9..21) at scale 2 with a border of 3.
    QJsonObject bordered{{"GlobalScale", 2}, {"GlobalMinX", 0}, {"GlobalMaxX", 18},
                         {"GlobalMinY", 0},  {"GlobalMaxY", 30}, {"cir_size", 3}};
    QJsonObject centreless = bordered; // a scale without its centre leaves offsets unused
    // Both canvases must put the first node at (10 - 9) · 2 + 3 = 5. An offset of 100, if applied,
    // would land far outside the 18 × 30 picture.
    centreless["GlobalOffsetX"] = 100;
    centreless["GlobalOffsetY"] = 100;
    // All lamps share x 1, so every node has X 12 and the differences in X say nothing about the
    // scale. The radii do: 2r against r gives the factor 2.
    const ProjectDocument column = test::documentWith({lineOf(1, 0, 1, {{1, 0}, {1, 1}, {1, 2}})});

    struct Case {
        const char* what;
        ProjectDocument document;
        QJsonObject canvas;
        QPointF firstPixel;
        QSize picture;
    };
    const Case cases[] = {
        {"pixels are legacy units", twoPorts(), plainCanvas(), {10, 10}, {30, 40}},
        {"scaled about a centre and shifted", twoPorts(), scaled, {18, 19}, {41, 50}},
        {"a border around the nodes", twoPorts(), bordered, {5, 5}, {18, 30}},
        {"offsets without a scale centre", twoPorts(), centreless, {5, 5}, {18, 30}},
        {"lamps on one x take the x scale from the radii", column, plainCanvas(), {12, 10}, {30, 40}},
    };
    for (const Case& c : cases) {
        const Loaded loaded = loadFile(c.document, legacyFile(c.document, c.canvas));
        ASSERT_TRUE(loaded.profile.has_value()) << c.what << ": " << loaded.error.toStdString();
        const SamplingProfile& profile = *loaded.profile;
        const TemplateMapping& mapping = *profile.templateMapping;
        EXPECT_EQ(mapping.kind, TemplateMapping::Continuous) << c.what;
        EXPECT_EQ(QSize(mapping.columns, mapping.rows), c.picture) << c.what;
        ASSERT_EQ(mapping.cells.size(), c.document.graphPointCount()) << c.what;
        EXPECT_DOUBLE_EQ(mapping.cells[0].column, c.firstPixel.x()) << c.what;
        EXPECT_DOUBLE_EQ(mapping.cells[0].row, c.firstPixel.y()) << c.what;
        EXPECT_TRUE(profile.enabled);
        EXPECT_EQ(profile.gridStep, 20.0);
        // The design rectangle covers the picture: every lamp sits where the rectangle puts it.
        std::size_t k = 0;
        for (const LightGraph& graph : *c.document.graphs) {
            for (const LightPoint& point : graph.points) {
                // Cells follow the document line by line and lamp by lamp, which is why one
                // running index is enough.
                const TemplateMappingCell& cell = mapping.cells[k++];
                EXPECT_EQ(cell.lampId, point.lampId) << c.what;
                EXPECT_EQ(cell.x, point.x) << c.what;
                // With the plain canvas, 2x + 10 pixels over 30 columns means left -5 and width
                // 15: the lamp at x 0 gives (0 + 5) / 15 · 30 = 10.
                EXPECT_NEAR(cell.column, (point.x - profile.left) / profile.width * mapping.columns, 1e-9) << c.what;
                EXPECT_NEAR(cell.row, (point.y - profile.top) / profile.height * mapping.rows, 1e-9) << c.what;
            }
        }
    }
}

TEST_F(LegacyImport, RefusesFilesThatDoNotDescribeTheLayout)
{
    const ProjectDocument document = twoPorts();
    const QJsonObject good = legacyFile(document, plainCanvas());
    const auto withCanvas = [&document](const char* key, const QJsonValue& value) {
        QJsonObject canvas = plainCanvas();
        canvas[key] = value;
        return legacyFile(document, canvas);
    };
    const auto withNode = [&good](int graph, int node, const char* key, const QJsonValue& value) {
        QJsonObject file = good;
        editNode(file, graph, node, key, value);
        return file;
    };
    // The port belongs to the graph entry, so this moves all nodes of the line. Port 0 for the
    // second graph gives two nodes the same number, port and controller; port 2 keeps the nodes
    // distinct but leaves them without a line in the document.
    const auto withPort = [&good](int graph, int port) {
        QJsonObject file = good;
        QJsonArray graphs = file["Graphs"].toArray();
        QJsonObject line = graphs[graph].toObject();
        line["P"] = port;
        graphs[graph] = line;
        file["Graphs"] = graphs;
        return file;
    };
    QJsonObject noCanvas = good;
    noCanvas.remove("Canvas");
    // Scale 2 and a border of 3 make 6 · 2 + 2 · 3 = 18 for these nodes, so a width of 19
    // contradicts them.
    QJsonObject badBorder{{"GlobalScale", 2}, {"GlobalMinX", 0}, {"GlobalMaxX", 19},
                          {"GlobalMinY", 0},  {"GlobalMaxY", 30}, {"cir_size", 3}};
    ProjectDocument longer = document;
    longer.editableGraph(1).points.push_back(lamp(3, 2, 5));
    longer.editableGraph(1).points.editable(2).lampId = 203;
    // Two lines of one port numbering their lamps alike, stacked on one another: their lamps would
    // both take the same nodes, and the file's other nodes would stay unused.
    const ProjectDocument stacked =
        test::documentWith({lineOf(1, 0, 1, {{0, 0}, {1, 0}}), lineOf(2, 0, 11, {{0, 0}, {1, 0}})});
    QJsonObject stackedFile = legacyFile(stacked, plainCanvas());
    editNode(stackedFile, 1, 0, "NID", 3);
    editNode(stackedFile, 1, 1, "NID", 4);

    struct Case {
        const char* what;
        const ProjectDocument& document;
        QJsonObject file;
        const char* error;
    };
    const char* noBounds = "配置缺少有效的底图边框，请重新导出底图。";
    const char* badNodes = "配置中的灯点标记或坐标无效，请检查配置文件。";
    const char* portMismatch = "配置与当前端口或灯序不匹配。";
    // The moved node stood at X 12 (2 · 1 + 10) and goes to 13. The large picture keeps its width
    // at the permitted 8192, but 8192 · 2049 is 16,785,408 pixels. With a right edge of 12 the
    // nodes at X 14 fall outside.
    const Case cases[] = {
        {"no canvas", document, noCanvas, noBounds},
        {"scale 0", document, withCanvas("GlobalScale", 0), noBounds},
        {"wider than 8192", document, withCanvas("GlobalMaxX", 8193), noBounds},
        {"lamp number 0", document, withNode(0, 1, "NID", 0), badNodes},
        {"a fractional lamp number", document, withNode(0, 1, "NID", 1.5), badNodes},
        {"no radius", document, withNode(0, 1, "Radius", QJsonValue()), badNodes},
        {"two nodes of one lamp number, port and controller", document, withPort(1, 0), badNodes},
        {"one lamp more in the layout", longer, good, "配置与当前灯点数量不匹配。"},
        {"another port", document, withPort(1, 2), portMismatch},
        {"two lines of one port numbered alike", stacked, stackedFile, portMismatch},
        {"a node moved", document, withNode(1, 1, "X", 13), "配置中的灯点布局与当前图形不一致。"},
        {"a border that does not fit the nodes", document, legacyFile(document, badBorder),
         "配置中的边框与灯点范围不一致，请重新导出底图。"},
        {"more than 16,777,216 pixels", document,
         legacyFile(document, QJsonObject{{"GlobalScale", 1}, {"GlobalMinX", 0}, {"GlobalMaxX", 8192},
                                          {"GlobalMinY", 0}, {"GlobalMaxY", 2049}, {"GlobalOffsetX", 0},
                                          {"GlobalOffsetY", 0}}),
         "底图总像素不能超过 16,777,216。"},
        {"a node past the picture", document, withCanvas("GlobalMaxX", 12),
         "配置中的灯点超出底图，无法准确取色；请重新导出底图。"},
    };
    for (const Case& c : cases) {
        const Loaded loaded = loadFile(c.document, c.file);
        EXPECT_FALSE(loaded.profile.has_value()) << c.what;
        EXPECT_EQ(loaded.error.toStdString(), c.error) << c.what;
    }
    EXPECT_EQ(loadFile(document, withNode(1, 1, "X", 13), true).error.toStdString(),
              "The mapping geometry does not match the light layout.");
}

} // namespace
} // namespace orvane
