#include "output/ControllerPublishing.h"

#include "ExportProjects.h"
#include "animation/AnimationCanvasMapping.h"
#include "support/ErrorText.h"
#include "support/TestFiles.h"
#include "storage/FrameFileStore.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {
namespace {

using test::errorOf;
using test::wiredProject;
using Change = std::function<void(ProjectDocument&)>;

ControllerRecord& controllerAt(ProjectDocument& document, std::size_t index)
{
    return document.editableControllers()[index];
}

TEST(ControllerPayloads, ControllersKeepTheirPlacesAndLampsTheirOrder)
{
    // The first controller has no lamps; the second has 513 on port 1 and 2 on port 3; the
    // third has one.
    ProjectDocument document = wiredProject({{}, {513, 0, 2}, {1}}, {2});
    // Port 3 of the second controller takes its lamps in reverse.
    std::vector<std::uint64_t>& reversed = controllerAt(document, 1).portRoutes[2];
    std::reverse(reversed.begin(), reversed.end());

    const std::vector<ControllerPayload> payloads = buildControllerPayloads(document);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0].controllerIndex, 0u);
    EXPECT_EQ(payloads[0].folderName, QStringLiteral("NX-C8-1"));
    EXPECT_EQ(payloads[0].slotsPerPort, 0);
    EXPECT_EQ(payloads[0].encoderFamily, 0);
    EXPECT_EQ(payloads[0].portLamps, std::vector<std::vector<std::uint64_t>>(8));

    EXPECT_EQ(payloads[1].controllerIndex, 1u);
    EXPECT_EQ(payloads[1].folderName, QStringLiteral("NX-C8-2"));
    EXPECT_EQ(payloads[1].slotsPerPort, 1024); // 513 lamps round up to two blocks of 512
    EXPECT_EQ(payloads[1].encoderFamily, 2);
    ASSERT_EQ(payloads[1].portLamps.size(), 8u);
    EXPECT_EQ(payloads[1].portLamps[0].size(), 513u);
    EXPECT_EQ(payloads[1].portLamps[0].front(), 0u);
    EXPECT_EQ(payloads[1].portLamps[0].back(), 512u);
    EXPECT_TRUE(payloads[1].portLamps[1].empty());
    EXPECT_EQ(payloads[1].portLamps[2], (std::vector<std::uint64_t>{514, 513}));

    EXPECT_EQ(payloads[2].folderName, QStringLiteral("NX-C8-3"));
    EXPECT_EQ(payloads[2].slotsPerPort, 512); // a single lamp still fills a block
    EXPECT_EQ(payloads[2].portLamps[0], (std::vector<std::uint64_t>{515}));
}

TEST(ControllerPayloads, RefusalsInCheckOrder)
{
    const auto capture = [](ProjectDocument& d, std::string signature) {
        AnimationCaptureSource source;
        source.compositionId = "c";
        source.mappingSignature = std::move(signature);
        d.effects[0].animationSource = source;
    };
    const struct {
        const char* what;
        Change change;
        std::string message;
    } cases[] = {
        {"exportable", [](ProjectDocument&) {}, ""},
        {"no controller", [](ProjectDocument& d) { d.editableControllers().clear(); d.effects.clear(); }, "工程没有控制器。"},
        {"no effect", [](ProjectDocument& d) { d.effects.clear(); d.editableBackgroundPoints().push_back(test::lamp(90, 0, 9)); },
         "请先采集或生成灯光效果。"},
        {"a background lamp", [](ProjectDocument& d) { d.editableBackgroundPoints().push_back(test::lamp(90, 0, 9)); },
         "有灯点尚未接线，请完成接线后输出。"},
        {"a current capture", [&](ProjectDocument& d) { capture(d, buildAnimationCanvasMapping(d).signature); }, ""},
        {"a stale capture", [&](ProjectDocument& d) { capture(d, std::string(64, '0')); },
         "灯位或边界已修改，请重新采集动画效果后输出。"},
        {"a lamp moved since the capture",
         [&](ProjectDocument& d) {
             capture(d, buildAnimationCanvasMapping(d).signature);
             d.editableGraph(0).points.editable(2).x += 0.5;
         },
         "灯位或边界已修改，请重新采集动画效果后输出。"},
        {"a lamp without LampId", [](ProjectDocument& d) { d.editableGraph(0).points.editable(1).lampId = 0; },
         "灯点身份缺失或重复，请重新检查工程。"},
        {"a LampId twice", [](ProjectDocument& d) { d.editableGraph(0).points.editable(1).lampId = 1; },
         "灯点身份缺失或重复，请重新检查工程。"},
        {"an effect without frames", [](ProjectDocument& d) { d.effects[1].frames.clear(); },
         "效果 2 没有颜色帧或超过协议帧数上限。"},
        {"a frame of other lamps", [](ProjectDocument& d) { d.effects[0].frames[1].payload = FramePayload::fromColors(ColorList(3)); },
         "效果 1 的帧颜色与灯点布局不匹配。"},
        {"no model name", [](ProjectDocument& d) { controllerAt(d, 1).modelName.clear(); }, "控制器型号不能用作文件夹名称。"},
        {"a model name no folder may have", [](ProjectDocument& d) { controllerAt(d, 0).modelName = "NX:C8"; },
         "控制器型号不能用作文件夹名称。"},
        {"a route too few", [](ProjectDocument& d) { controllerAt(d, 0).portRoutes.pop_back(); }, "控制器端口数量无效。"},
        {"17 ports", [](ProjectDocument& d) { controllerAt(d, 0).portCount = 17; controllerAt(d, 0).portRoutes.resize(17); },
         "控制器端口数量无效。"},
        {"port limits for 7 ports", [](ProjectDocument& d) { controllerAt(d, 0).portLampLimits.assign(7, 0); },
         "控制器端口数量无效。"},
        {"a port limit of 65536", [](ProjectDocument& d) { controllerAt(d, 0).portLampLimits.assign(8, 65536); },
         "控制器端口数量无效。"},
        {"a port limit of 0 means the model's", [](ProjectDocument& d) { controllerAt(d, 1).portLampLimits.assign(8, 0); }, ""},
        {"a route past its port limit", [](ProjectDocument& d) { controllerAt(d, 1).portLampLimits = {0, 1, 0, 0, 0, 0, 0, 0}; },
         "C2-P2 超出端口容量。"},
        {"a route past the lamps per port", [](ProjectDocument& d) { controllerAt(d, 1).maxPixelsPerPort = 2; },
         "C2-P1 超出端口容量。"},
        {"no lamps per port", [](ProjectDocument& d) { controllerAt(d, 0).maxPixelsPerPort = 0; }, "C1-P1 超出端口容量。"},
        {"an unknown lamp", [](ProjectDocument& d) { controllerAt(d, 1).portRoutes[0].push_back(77); },
         "C2-P1 引用了不存在的灯点。"},
        {"a lamp on two ports", [](ProjectDocument& d) { controllerAt(d, 1).portRoutes[0].push_back(5); },
         "同一个灯点被重复接线。"},
        {"a lamp twice on one port", [](ProjectDocument& d) { controllerAt(d, 0).portRoutes[0].push_back(1); },
         "同一个灯点被重复接线。"},
        {"a lamp on two controllers", [](ProjectDocument& d) { controllerAt(d, 1).portRoutes[1].push_back(1); },
         "同一个灯点被重复接线。"},
        {"a model not in the catalogue", [](ProjectDocument& d) { controllerAt(d, 1).modelName = "NX-B4"; },
         "控制器型号不在当前目录中。"},
        {"the model in other letter case", [](ProjectDocument& d) { controllerAt(d, 1).modelName = "nx-c8"; }, ""},
        {"an unknown profile", [](ProjectDocument& d) { controllerAt(d, 1).profileId = "nx-c8/none/legacy"; },
         "控制器快照与型号目录不一致，请重新选择型号和芯片。"},
        {"a chip code the catalogue does not give", [](ProjectDocument& d) { controllerAt(d, 1).chipCode = 9; },
         "控制器快照与型号目录不一致，请重新选择型号和芯片。"},
        {"another port count", [](ProjectDocument& d) { controllerAt(d, 1).portCount = 4; controllerAt(d, 1).portRoutes.resize(4); },
         "控制器快照与型号目录不一致，请重新选择型号和芯片。"},
        {"the chip by name when there is no profile",
         [](ProjectDocument& d) { controllerAt(d, 1).profileId.clear(); controllerAt(d, 1).chipName = "ws2811"; }, ""},
        {"the codes when there is neither",
         [](ProjectDocument& d) { controllerAt(d, 1).profileId.clear(); controllerAt(d, 1).chipName.clear(); }, ""},
        {"a combination without an encoder",
         [](ProjectDocument& d) {
             ControllerRecord record = test::catalogController("nx-c8/tm1913/legacy");
             record.portRoutes = controllerAt(d, 1).portRoutes;
             controllerAt(d, 1) = record;
         },
         "NX-C8 / TM1913：尚未实现此组合的输出编码。"},
        {"frames longer than the length field",
         [](ProjectDocument& d) {
             // Port 1 grows to 1103 lamps under a port limit of 2048: 16 ports of 1536 slots are
             // 3 x 16 x 1536 bytes a frame.
             ControllerRecord record = test::catalogController("nx-d16/ws2811/legacy");
             record.portLampLimits.assign(16, 2048);
             record.portRoutes[0] = controllerAt(d, 1).portRoutes[0];
             record.portRoutes[1] = controllerAt(d, 1).portRoutes[1];
             for (std::uint64_t id = 7; id < 7 + 1100; ++id) {
                 d.editableGraph(0).points.push_back(test::lamp(id, 0, 5));
                 record.portRoutes[0].push_back(id);
             }
             controllerAt(d, 1) = record;
             for (TimelineEffect& effect : d.effects)
                 for (AnimationFrame& frame : effect.frames)
                     frame.payload = FramePayload::fromColors(ColorList(d.graphPointCount()));
         },
         "控制器帧长度超出协议字段范围。"},
        {"every controller empty",
         [](ProjectDocument& d) {
             for (ControllerRecord& record : d.editableControllers())
                 record.portRoutes.assign(8, {});
         },
         "全部控制器均为空，没有可输出的端口。"},
        {"a lamp on no port", [](ProjectDocument& d) { controllerAt(d, 1).portRoutes[1].pop_back(); }, "存在尚未接线的灯点。"},
    };
    for (const auto& c : cases) {
        // Controller 1 wires lamp 1; controller 2 wires lamps 2..4 on port 1 and 5..6 on port 2.
        ProjectDocument document = wiredProject({{1}, {3, 2}}, {2, 3});
        c.change(document);
        EXPECT_EQ(errorOf([&] { buildControllerPayloads(document); }), c.message) << c.what;
    }
}

TEST(ControllerPayloads, FrameCountsTheProtocolCarries)
{
    const struct {
        std::size_t effect;
        std::uint64_t frames;
        std::string message;
    } cases[] = {
        {1, 1, ""},
        {1, 16'777'215, ""},
        {3, 0, "效果 3 没有颜色帧或超过协议帧数上限。"},
        {2, 16'777'216, "效果 2 没有颜色帧或超过协议帧数上限。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { requireProtocolFrameCount(c.effect, c.frames); }), c.message) << c.frames;
}

// A folder to publish into and what ends up in it.
class Publishing : public ::testing::Test {
protected:
    ControllerOutputResult publish(const ProjectDocument& document, const QString& name = QStringLiteral("VDQM"))
    {
        ControllerOutputOptions options;
        options.name = name;
        return publishProtocolFiles(dir.path(), document, options, control);
    }
    QString at(const QString& relative) const { return dir.filePath(relative); }
    // Nothing named ".building-" is left in the parent.
    bool noBuildingFolder() const
    {
        return test::entriesOf(dir.path()).filter(QStringLiteral(".building-")).isEmpty();
    }

    QTemporaryDir dir;
    GenerationControl control;
};

TEST_F(Publishing, EveryWiredControllerGetsOneFilePerEffect)
{
    // Controller 1 has no lamps; controller 2 wires 600 lamps on port 1 and 3 on port 5.
    const ProjectDocument document = wiredProject({{}, {600, 0, 0, 0, 3}}, {3, 1});
    const ControllerOutputResult result = publish(document);
    ASSERT_EQ(result.error, QString());
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.outputPath, at(QStringLiteral("VDQM")));
    EXPECT_EQ(result.previousPath, QString());
    EXPECT_EQ(test::entriesOf(dir.path()), QStringList{QStringLiteral("VDQM")});
    // No folder for the empty controller; the wired one keeps its number.
    EXPECT_EQ(test::entriesOf(at(QStringLiteral("VDQM"))), QStringList{QStringLiteral("NX-C8-2")});
    EXPECT_EQ(test::entriesOf(at(QStringLiteral("VDQM/NX-C8-2"))), (QStringList{"0.bin", "1.bin"}));

    const qint64 block = 3 * 8 * 1024;
    const QByteArray first = test::readAll(at(QStringLiteral("VDQM/NX-C8-2/0.bin")));
    const QByteArray second = test::readAll(at(QStringLiteral("VDQM/NX-C8-2/1.bin")));
    EXPECT_EQ(first.size(), 512 + block * 3);
    EXPECT_EQ(second.size(), 512 + block * 1);
    EXPECT_EQ(result.fileCount, 2);
    EXPECT_EQ(result.byteCount, first.size() + second.size());
    EXPECT_EQ(control.progress.load(), 4);

    // The blocks are the encoder's, frame after frame; the header is for this controller, which
    // is not the project's first, though the first has no files.
    const std::vector<ControllerPayload> payloads = buildControllerPayloads(document);
    const ControllerRecord& controller = (*document.controllers)[1];
    const ControllerOutputOptions options;
    const ChannelTables tables = buildChannelTables(controller, options);
    for (qsizetype f = 0; f < 3; ++f)
        EXPECT_EQ(first.mid(512 + f * block, block),
                  encodeProtocolFrame(controller, payloads[1], document.effects[0].frames[static_cast<std::size_t>(f)],
                                      options, tables))
            << "frame " << f;
    for (const QByteArray& file : {first, second}) {
        const auto o = static_cast<unsigned char>(file[0]);
        ASSERT_TRUE(o >= 1 && o <= 63);
        EXPECT_EQ(file[o], 0x5A);
        EXPECT_EQ(file[o + 4], 3);
    }
    EXPECT_EQ(static_cast<unsigned char>(first[static_cast<unsigned char>(first[0]) + 7]), 3); // frames
}

TEST_F(Publishing, TheFirstControllerIsMarkedInItsFiles)
{
    const ControllerOutputResult result = publish(wiredProject({{2}, {1}}, {1}));
    ASSERT_EQ(result.error, QString());
    const QByteArray first = test::readAll(at(QStringLiteral("VDQM/NX-C8-1/0.bin")));
    const QByteArray second = test::readAll(at(QStringLiteral("VDQM/NX-C8-2/0.bin")));
    EXPECT_EQ(first[static_cast<unsigned char>(first[0]) + 4], 2);
    EXPECT_EQ(second[static_cast<unsigned char>(second[0]) + 4], 3);
}

TEST_F(Publishing, ASecondExportKeepsTheFirstBesideIt)
{
    const ProjectDocument document = wiredProject({{5}}, {2});
    ASSERT_EQ(publish(document).error, QString());
    const QMap<QString, QByteArray> firstOutput = test::folderContents(at(QStringLiteral("VDQM")));
    ASSERT_EQ(firstOutput.size(), 1);

    const ControllerOutputResult second = publish(wiredProject({{5}}, {2, 1}));
    ASSERT_EQ(second.error, QString());
    EXPECT_EQ(second.outputPath, at(QStringLiteral("VDQM")));
    const QRegularExpression stamped(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(at(QStringLiteral("VDQM"))) + QStringLiteral(R"(\.previous-\d{8}-\d{6}-\d{3})")));
    EXPECT_TRUE(stamped.match(second.previousPath).hasMatch()) << second.previousPath.toStdString();
    EXPECT_EQ(test::folderContents(second.previousPath), firstOutput);
    EXPECT_EQ(test::folderContents(at(QStringLiteral("VDQM"))).keys(), (QStringList{"NX-C8-1/0.bin", "NX-C8-1/1.bin"}));
    EXPECT_EQ(test::entriesOf(dir.path()).size(), 2);
}

TEST_F(Publishing, APreviousNameInUseGetsAUuid)
{
    const QDateTime now(QDate(2024, 5, 6), QTime(7, 8, 9, 12));
    const QString target = at(QStringLiteral("VDQM"));
    const QString plain = target + QStringLiteral(".previous-20240506-070809-012");
    EXPECT_EQ(previousOutputPath(target, now), plain);
    ASSERT_TRUE(QDir().mkdir(plain));
    const QString other = previousOutputPath(target, now);
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                                       QRegularExpression::escape(plain) + QStringLiteral("-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
                    .match(other)
                    .hasMatch())
        << other.toStdString();
    // A dangling link holds the name as well.
    ASSERT_TRUE(QDir().rmdir(plain));
    ASSERT_TRUE(QFile::link(at(QStringLiteral("nowhere")), plain));
    EXPECT_NE(previousOutputPath(target, now), plain);
}

// Serves a frame's colours and, on its read, sets the cancel flag or fails, as a user or a disk
// might while the export writes.
class InterruptingSource final : public FrameSource {
public:
    InterruptingSource(ColorList colors, std::function<void()> onRead)
        : colors_(std::make_shared<const ColorList>(std::move(colors))), onRead_(std::move(onRead))
    {
    }
    SharedColors read(std::uint64_t) const override
    {
        onRead_();
        return colors_;
    }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}

private:
    SharedColors colors_;
    std::function<void()> onRead_;
};

TEST_F(Publishing, CancelOrFailureLeavesTheFormerOutputAsItWas)
{
    ASSERT_EQ(publish(wiredProject({{4}, {4}}, {2})).error, QString());
    const QMap<QString, QByteArray> former = test::folderContents(at(QStringLiteral("VDQM")));

    const struct {
        const char* what;
        std::function<void()> onRead; // while the second effect is written
        bool cancelledBefore;
        bool cancelled;
        QString error;
    } cases[] = {
        {"cancelled before the run", [] {}, true, true, QString()},
        {"cancelled while writing", [this] { control.cancelled = true; }, false, true, QString()},
        {"a frame that cannot be read", [] { throw std::runtime_error("帧块读取失败"); }, false, false,
         QStringLiteral("帧块读取失败")},
    };
    for (const auto& c : cases) {
        ProjectDocument document = wiredProject({{4}, {4}}, {2, 3});
        document.effects[1].frames[1].payload =
            FramePayload::fromSource(std::make_shared<InterruptingSource>(test::rampColors(8), c.onRead), 0, 8);
        control.cancelled = c.cancelledBefore;
        const ControllerOutputResult result = publish(document);
        EXPECT_EQ(result.cancelled, c.cancelled) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.fileCount, 0) << c.what;
        EXPECT_EQ(result.byteCount, 0) << c.what;
        EXPECT_EQ(result.outputPath, QString()) << c.what;
        EXPECT_EQ(test::folderContents(at(QStringLiteral("VDQM"))), former) << c.what;
        EXPECT_EQ(test::entriesOf(dir.path()), QStringList{QStringLiteral("VDQM")}) << c.what;
        control.cancelled = false;
    }
}

TEST_F(Publishing, RefusalsWriteNothing)
{
    ASSERT_TRUE(QDir().mkdir(at(QStringLiteral("elsewhere"))));
    test::writeAll(at(QStringLiteral("elsewhere/keep.txt")), "kept");
    const ProjectDocument exportable = wiredProject({{3}}, {1});
    const struct {
        const char* what;
        std::function<void()> prepare;
        QString parent; // empty: the temporary folder
        QString name;
        ProjectDocument document;
        QString error;
    } cases[] = {
        {"a file in the way", [this] { test::writeAll(at(QStringLiteral("VDQM")), "file"); }, {}, QStringLiteral("VDQM"),
         exportable, QStringLiteral("目标不是普通文件夹。")},
        {"a link to a folder",
         [this] { ASSERT_TRUE(QFile::link(at(QStringLiteral("elsewhere")), at(QStringLiteral("VDQM")))); }, {},
         QStringLiteral("VDQM"), exportable, QStringLiteral("目标不是普通文件夹。")},
        {"a dangling link",
         [this] { ASSERT_TRUE(QFile::link(at(QStringLiteral("gone")), at(QStringLiteral("VDQM")))); }, {},
         QStringLiteral("VDQM"), exportable, QStringLiteral("目标不是普通文件夹。")},
        {"a missing parent", [] {}, QStringLiteral("missing"), QStringLiteral("VDQM"), exportable,
         QStringLiteral("请选择已存在的输出目录。")},
        {"a file as the parent", [this] { test::writeAll(at(QStringLiteral("plain")), "file"); }, QStringLiteral("plain"),
         QStringLiteral("VDQM"), exportable, QStringLiteral("请选择已存在的输出目录。")},
        {"a name that climbs out", [] {}, {}, QStringLiteral(".."), exportable,
         QStringLiteral("输出类型必须是有效的文件夹名。")},
        {"a project that cannot be exported", [] {}, {}, QStringLiteral("VDQM"), wiredProject({{3}}, {1}, "nx-c8/ws2811/legacy", 1),
         QStringLiteral("存在尚未接线的灯点。")},
    };
    for (const auto& c : cases) {
        c.prepare();
        const QStringList before = test::entriesOf(dir.path());
        const QMap<QString, QByteArray> contents = test::folderContents(dir.path());
        ControllerOutputOptions options;
        options.name = c.name;
        const QString parent = c.parent.isEmpty() ? dir.path() : at(c.parent);
        const ControllerOutputResult result = publishProtocolFiles(parent, c.document, options, control);
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.fileCount, 0) << c.what;
        EXPECT_EQ(test::entriesOf(dir.path()), before) << c.what;
        EXPECT_EQ(test::folderContents(dir.path()), contents) << c.what;
        QFile::remove(at(QStringLiteral("VDQM")));
        QFile::remove(at(QStringLiteral("plain")));
    }
    EXPECT_EQ(test::entriesOf(at(QStringLiteral("elsewhere"))), QStringList{QStringLiteral("keep.txt")});
}

// Controllers of every encoder family, one without lamps, ports of many lengths, routes that
// visit the lamps out of order; one effect read from a frame store, one held with white.
ProjectDocument mixedOutputProject()
{
    const struct {
        const char* profile;
        std::vector<int> ports;
    } wiring[] = {
        {"nx-c8/ws2811/legacy", {600, 0, 5, 1, 0, 0, 0, 77}}, // family 2
        {"nx-b2/ws2811/legacy", {}},                           // keeps its place, writes nothing
        {"nx-b2/ws2811/legacy", {700}},                        // family 0, bits reversed
        {"nx-c8s/mt1836e/legacy", {3, 40, 0, 0, 0, 0, 0, 9}},  // family 3, code 156
        {"nx-d16/ws2811/legacy", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}, // family 3
        {"nx-w1/ws2811/legacy", {300}},                        // family 4
        {"nx-c8s/kxrsl9837b/legacy", {20, 513}},               // family 3, code 157
        {"nx-c8/tm1914/legacy", {50}},                         // family 2, code 158
    };
    int lamps = 0;
    for (const auto& w : wiring)
        for (int count : w.ports)
            lamps += count;
    // Lamp k of the wiring order is lamp (k * 7919 + 13) mod lamps of the line.
    const auto lampCount = static_cast<std::uint64_t>(lamps);
    std::uint64_t k = 0;
    std::vector<ControllerRecord> controllers;
    for (const auto& w : wiring) {
        ControllerRecord record = test::catalogController(w.profile);
        for (std::size_t p = 0; p < w.ports.size(); ++p)
            for (int i = 0; i < w.ports[p]; ++i, ++k)
                record.portRoutes[p].push_back((k * 7919 + 13) % lampCount + 1);
        controllers.push_back(std::move(record));
    }
    ProjectDocument document = test::documentWith({test::line(1, 1, lamps)}, std::move(controllers));

    // Colours from a fixed linear congruential sequence, so the bytes never depend on a library.
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint8_t>(state >> 56);
    };
    const auto colorsOf = [&](bool white) {
        ColorList colors(lampCount);
        for (Color& color : colors)
            color = Color{next(), next(), next(), 255, white ? next() : std::uint8_t{0}};
        return colors;
    };
    const auto store = FrameFileStore::createTemporary(document.frameCache, FrameBlockSettings{});
    TimelineEffect stored;
    stored.id = 1;
    stored.name = "stored";
    for (int f = 0; f < 5; ++f)
        stored.frames.push_back(
            store->append(AnimationFrame{static_cast<std::uint64_t>(f + 1), 40, FramePayload::fromColors(colorsOf(false))}));
    store->finish();
    TimelineEffect held;
    held.id = 2;
    held.name = "held";
    for (int f = 0; f < 3; ++f)
        held.frames.push_back(AnimationFrame{static_cast<std::uint64_t>(f + 10), 40, FramePayload::fromColors(colorsOf(true))});
    document.effects = {std::move(stored), std::move(held)};
    return document;
}

// A protocol file with what is random in its header left out: the filler, and the offset at which
// the fields start (they are kept in order from there), with a flag for the check byte.
QByteArray withoutFiller(const QByteArray& file)
{
    const auto o = static_cast<unsigned char>(file[0]);
    QByteArray kept = o == 0 ? file.left(6) : QByteArray(); // family 4: a count and a length only
    if (o != 0) {
        for (int field : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 19, 21, 22, 23, 24, 31, 32, 33, 34, 35, 48})
            kept += file[o + field];
        kept += file[511] == static_cast<char>(file[509] ^ file[510]) ? '\1' : '\0';
    }
    return kept + file.mid(static_cast<qsizetype>(kProtocolHeaderBytes));
}

// Lowers the soft limit of open files for its lifetime, so that a run of a few controllers writes
// them in groups as a large installation's run does.
class FewDescriptors {
public:
    explicit FewDescriptors(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &former_);
        rlimit lowered = former_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &former_); }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;

private:
    rlimit former_{};
};
constexpr rlim_t kFourFilesAtOnce = 264; // 256 kept for the rest of the process, half of the others

// SHA-256 of every file of an output in name order, filler zeroed.
QByteArray outputDigest(const QString& folder)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QMap<QString, QByteArray> contents = test::folderContents(folder);
    for (auto it = contents.begin(); it != contents.end(); ++it) {
        hash.addData(it.key().toUtf8());
        hash.addData(QByteArray::number(it.value().size()));
        hash.addData(withoutFiller(it.value()));
    }
    return hash.result().toHex();
}

TEST_F(Publishing, FilesAreTheBytesTheHardwareReads)
{
    // Digests of the files as this program has always written them; any change here is a change
    // of what the controllers read.
    const ProjectDocument document = mixedOutputProject();
    ControllerOutputOptions plain;
    ControllerOutputOptions shaped;
    shaped.order = {2, 3, 0, 1};
    shaped.maximum = {200, 255, 17, 90};
    shaped.gamma = 2.2;
    shaped.invert = true;
    ControllerOutputOptions white;
    white.order = {3, 1, 2, 0};
    white.gamma = 1.0;
    const struct {
        const char* what;
        ControllerOutputOptions options;
        const char* digest;
    } cases[] = {
        {"default options", plain, "cf93b60beacffb450f542fb59b38f5a1ed5e0d227b03eaa94523686666bdc3cb"},
        {"order, maxima, gamma and inversion", shaped,
         "c835e101e0d614a1b67e8de73872a0bcf96bb700e41d8c7a7cd6d482d740414b"},
        {"white first", white, "1faca338f25e2c05d40c219a69dca804d449b79089ffb4a3b6cd3447ff46d1b7"},
    };
    for (const auto& c : cases) {
        for (const bool grouped : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (grouped ? ", four files at once" : ", all files at once"));
            std::optional<FewDescriptors> few;
            if (grouped)
                few.emplace(kFourFilesAtOnce);
            ControllerOutputOptions options = c.options;
            options.name = QString::fromLatin1(c.what) + (grouped ? QStringLiteral(" grouped") : QString());
            const ControllerOutputResult result = publishProtocolFiles(dir.path(), document, options, control);
            ASSERT_EQ(result.error, QString());
            EXPECT_EQ(result.fileCount, 14);
            EXPECT_EQ(test::folderContents(result.outputPath).size(), 14);
            EXPECT_EQ(outputDigest(result.outputPath).toStdString(), c.digest);
        }
    }
}

// Serves held colours and counts the reads of each frame.
class CountingSource final : public FrameSource {
public:
    CountingSource(std::size_t frames, std::size_t lamps) : reads_(frames)
    {
        for (std::size_t f = 0; f < frames; ++f)
            colors_.push_back(std::make_shared<const ColorList>(test::rampColors(lamps, static_cast<std::uint8_t>(f))));
    }
    SharedColors read(std::uint64_t index) const override
    {
        ++reads_[index];
        return colors_[index];
    }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}
    std::vector<int> reads() const { return {reads_.begin(), reads_.end()}; }

private:
    std::vector<SharedColors> colors_;
    mutable std::vector<std::atomic<int>> reads_;
};

TEST_F(Publishing, EachFrameIsReadOnceForAllTheControllersWrittenTogether)
{
    // Reading a frame of a large project costs far more than encoding it for one controller.
    constexpr std::size_t kFrames = 12;
    const struct {
        const char* what;
        bool grouped;
        int reads; // of every frame
    } cases[] = {{"all files at once", false, 1}, {"four files at once", true, 2}};
    for (const auto& c : cases) {
        ProjectDocument document = wiredProject({{3, 2}, {}, {1}, {4}, {2, 2}, {5}, {1}}, {1});
        const auto source = std::make_shared<CountingSource>(kFrames, 20);
        std::vector<AnimationFrame>& frames = document.effects[0].frames;
        frames.clear();
        for (std::size_t f = 0; f < kFrames; ++f)
            frames.push_back(AnimationFrame{f + 1, 40, FramePayload::fromSource(source, f, 20)});
        std::optional<FewDescriptors> few;
        if (c.grouped)
            few.emplace(kFourFilesAtOnce);
        const ControllerOutputResult result = publish(document, QString::fromLatin1(c.what));
        ASSERT_EQ(result.error, QString()) << c.what;
        EXPECT_EQ(result.fileCount, 6) << c.what;
        EXPECT_EQ(source->reads(), std::vector<int>(kFrames, c.reads)) << c.what;
    }
}

// Takes at most `room` bytes, as a full disk would.
class ShortDevice final : public QBuffer {
public:
    explicit ShortDevice(qint64 room) : room_(room) {}

protected:
    qint64 writeData(const char* data, qint64 length) override
    {
        const qint64 taken = std::min(length, room_);
        room_ -= taken;
        if (taken < length)
            setErrorString(QStringLiteral("No space left on device"));
        return taken > 0 ? QBuffer::writeData(data, taken) : -1;
    }

private:
    qint64 room_;
};

TEST(ControllerProtocolBytes, AShortWriteIsAFailure)
{
    ShortDevice device(10);
    ASSERT_TRUE(device.open(QIODevice::WriteOnly));
    EXPECT_EQ(errorOf([&] { writeProtocolBytes(device, QByteArray(8, 'a')); }), "");
    EXPECT_EQ(errorOf([&] { writeProtocolBytes(device, QByteArray(8, 'b')); }),
              "协议文件写入不完整：No space left on device");
}

} // namespace
} // namespace orvane
