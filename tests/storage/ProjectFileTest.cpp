/*
 * Saves projects to real files in a temporary folder, loads them again, and checks the result, the
 * error texts and the bytes on disk. The file name's suffix picks one of three forms: the VDX
 * container, legacy VD JSON with an embedded native block, or native JSON. Round trips are
 * compared as native JSON text or as a digest, so a difference in any written field shows. Other
 * tests cover refusals, progress reports, cancelling, and the size limits just at and just past
 * their edge. Some cases change process-wide state, such as the interface language or resource
 * limits, and put it back before the test ends.
 */
#include "storage/ProjectFile.h"

#include "model/InterfaceLanguage.h"
#include "model/ProjectLimits.h"
#include "model/ShownText.h"
#include "storage/LegacyProjectJson.h"
#include "storage/NativeProjectJson.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

using test::readAll;
using test::writeAll;

using test::richProject;

// 512 x 1,048,576 bytes. A JSON file of exactly this size still loads; one byte more is refused.
constexpr qint64 kLimit = 536'870'912;
// The warning expected when a legacy file has a native block that could not be used. The tests
// compare it whole, so it must match the loader's text exactly.
const QString kStaleNote =
    QStringLiteral("Qt 元数据已过期或无效，已按旧版 VD 字段导入。");

// Text that does not parse gives an empty object here, so a broken file shows up as missing keys
// and not as a parse error.
QJsonObject jsonFile(const QString& path) { return QJsonDocument::fromJson(readAll(path)).object(); }

// The native text of the whole project, frames included: what "the same project" means here.
QByteArray nativeText(const ProjectDocument& doc) { return QJsonDocument(writeProjectJson(doc, true)).toJson(); }

// One line of `lamps` lamps and `frames` frames that all share one colour list.
ProjectDocument sharedFrameProject(int lamps, int frames)
{
    ProjectDocument doc = test::documentWith({test::line(1, 1, lamps)});
    // Built once, outside the loop: the limit test asks for 50,000 frames of 1,000 lamps, and a
    // separate list for each would cost far more memory and time.
    const FramePayload shared = FramePayload::fromColors(test::rampColors(static_cast<std::size_t>(lamps)));
    TimelineEffect effect;
    effect.id = 1;
    effect.name = "shared";
    effect.frames.reserve(static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f)
        effect.frames.push_back(AnimationFrame{static_cast<std::uint64_t>(f) + 1, 40, shared});
    doc.effects.push_back(std::move(effect));
    return doc;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder of its own,
// which is removed with its files when the fixture is destroyed.
class ProjectFileTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    // ASSERT macros need a function returning void, so a missing document is reported by throwing,
    // which ends the calling test as failed. The EXPECT before it has already recorded the
    // loader's error text.
    ProjectDocument loaded(const QString& name)
    {
        const ProjectLoadResult result = loadProjectFile(path(name));
        EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
        if (!result.document)
            throw std::runtime_error("load failed");
        return *result.document;
    }

    // A failed ASSERT here leaves only this helper, not the test that called it; the test carries
    // on and its later checks run against a missing or older file.
    void save(const QString& name, const ProjectDocument& doc, const QJsonObject& metadata = {})
    {
        const ProjectSaveResult result = saveProjectFile(path(name), doc, metadata);
        ASSERT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_TRUE(result.error.isEmpty());
    }

    QTemporaryDir dir;
};

TEST_F(ProjectFileTest, SuffixChoosesTheForm)
{
    ProjectDocument original = richProject();
    // Sets up a lamp without an id. Saving takes the document as const, so the id given to this
    // lamp must appear in the file while `original` keeps its 0.
    original.editableGraph(1).points.editable(1).lampId = 0; // assigned in the file only

    // The upper-case suffix is deliberate: VDX and VD have to be recognised whatever their case.
    // The first eight bytes prove that the container form was written.
    save("p.VDX", original);
    EXPECT_TRUE(readAll(path("p.VDX")).startsWith("OVFVDX2\n"));
    const ProjectDocument fromContainer = loaded("p.VDX");

    // Called directly instead of through the helper because `info` is examined: for the legacy
    // form it holds the same object that went into the file.
    const ProjectSaveResult legacy = saveProjectFile(path("p.VD"), original, {});
    ASSERT_TRUE(legacy.ok) << legacy.error.toStdString();
    EXPECT_TRUE(legacy.info.contains("Graphs"));
    EXPECT_TRUE(legacy.info["QtNative"].isObject());
    EXPECT_EQ(legacy.info, jsonFile(path("p.VD")));

    // Suffixes other than VD and VDX, and a name with no suffix at all, give native JSON, and
    // `info` then stays empty.
    for (const char* name : {"p.json", "p.orvane", "p.zki", "no-suffix"}) {
        const ProjectSaveResult native = saveProjectFile(path(name), original, {});
        ASSERT_TRUE(native.ok) << name;
        EXPECT_TRUE(native.info.isEmpty());
        EXPECT_EQ(jsonFile(path(name))["format"].toString(), "orvane-project") << name;
    }

    ASSERT_GT(original.graphs->size(), 1u);
    EXPECT_EQ((*original.graphs)[1].points[1].lampId, 0u);
    // The loaded documents carry assigned lamp ids and `original` does not, so the same assignment
    // is made on a copy before the texts are compared.
    ProjectDocument expected = original;
    expected.assignMissingLampIds();
    ASSERT_GT(fromContainer.graphs->size(), 1u);
    EXPECT_NE((*fromContainer.graphs)[1].points[1].lampId, 0u);
    for (const ProjectDocument& doc : {fromContainer, loaded("p.VD"), loaded("p.json"), loaded("no-suffix")})
        EXPECT_EQ(nativeText(doc), nativeText(expected));
}

TEST_F(ProjectFileTest, AFileWhoseReadingCanWaitIsRefusedAtOnce)
{
    // A FIFO waits for a writer, a kernel file (/proc/kmsg) for what the kernel has to say, a
    // leased file for its holder: each is refused at once. The load runs in a child so that a
    // hang shows as a failure rather than stopping the suite.
    const QString fifoVdx = path("waiting.vdx");
    // Both suffixes are tried because the two readers word the refusal differently: the JSON error
    // names the path, the container error does not.
    const QString fifoJson = path("waiting.json");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoVdx).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoJson).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.vdx"));
    // The link gives a kernel file the container suffix, so the VDX reader meets one too; the last
    // case below reaches the JSON reader with the same file.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/status"), path("kernel.vdx")));
    writeAll(path("leased.json"), "{}");
    // The lease must outlive the loop below, since the load is expected to find the file still
    // held.
    const test::FileLease lease(path("leased.json"));
    struct Case {
        QString path;
        QString error;
    };
    std::vector<Case> cases{{fifoVdx, QStringLiteral("无法打开工程：不是普通文件")},
                            {fifoJson, QStringLiteral("无法打开 %1：不是普通文件").arg(fifoJson)},
                            {path("folder.vdx"), QStringLiteral("无法打开工程：这是一个文件夹")},
                            {path("kernel.vdx"), QStringLiteral("无法打开工程：不是普通文件")},
                            {QStringLiteral("/proc/self/status"),
                             QStringLiteral("无法打开 /proc/self/status：不是普通文件")}};
    // Without a lease the test is marked as failed, but the remaining cases still run.
    if (lease.held())
        cases.push_back({path("leased.json"), QStringLiteral("无法打开 %1：文件正被其他程序占用，请稍后再试")
                                                  .arg(path("leased.json"))});
    else
        ADD_FAILURE() << "no lease on this file system";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Carries the child's error text back to the parent, as memory written after the fork is
        // not shared.
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit so that no destructors run in it. A normal exit path
        // would destroy its copy of the fixture and delete the folder that the parent is still
        // using.
        if (child == 0) {
            const QByteArray error = loadProjectFile(c.path).error.toUtf8();
            [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], error.constData(), static_cast<std::size_t>(error.size()));
            ::_exit(0);
        }
        ::close(pipeEnds[1]);
        int status = 0;
        pid_t ended = 0;
        // Far beyond any load on a busy machine; a load that waits never returns.
        for (int waited = 0; waited < 3000 && ended == 0; ++waited) {
            ended = ::waitpid(child, &status, WNOHANG);
            if (ended == 0)
                ::usleep(10'000);
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the load did not return within 30 s";
        }
        char buffer[512] = {};
        // The parent has closed its own write end, so a child that was killed or wrote nothing
        // gives end of file here instead of a read that blocks.
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        ::close(pipeEnds[0]);
        // A failed read returns -1, which is raised to 0 so that it compares as an empty text. A
        // message longer than the 512-byte buffer would be cut and not match.
        EXPECT_EQ(QString::fromUtf8(buffer, static_cast<qsizetype>(std::max<ssize_t>(got, 0))), c.error);
    }
}

TEST_F(ProjectFileTest, ContentThatDoesNotMatchItsSuffix)
{
    save("real.vdx", richProject());
    save("native.json", richProject());

    // The container suffix always goes to the container reader.
    QFile::copy(path("native.json"), path("json-inside.vdx"));
    EXPECT_EQ(loadProjectFile(path("json-inside.vdx")).error, "无效的 VDX 工程头或文件长度。");
    // Every other suffix is read as JSON, whatever it holds.
    QFile::copy(path("real.vdx"), path("container-inside.json"));
    EXPECT_TRUE(loadProjectFile(path("container-inside.json")).error.startsWith("JSON 格式无效（偏移 "));
    QFile::copy(path("native.json"), path("native-inside.vd"));
    // Native JSON under the legacy suffix is recognised by its content: it loads as a native
    // project, with no legacy flag and no metadata to carry into a later save.
    const ProjectLoadResult native = loadProjectFile(path("native-inside.vd"));
    ASSERT_TRUE(native.document) << native.error.toStdString();
    EXPECT_FALSE(native.fromLegacyForm);
    EXPECT_TRUE(native.metadata.isEmpty());

    // One text for the JSON reader and the error it must give.
    struct Case {
        QByteArray content;
        QString error; // a prefix when it ends with ": "
    };
    const Case cases[] = {
        // Valid JSON, but no object: no project, and never "invalid" beside "no error".
        {"[1, 2]", "该文件既不是 Orvane 工程，也不是受支持的旧版工程。"},
        {"[1, 2 ", "JSON 格式无效（偏移 6）：数组缺少结尾的右方括号"},
        {"{\"a\": ", "JSON 格式无效（偏移 "},
        {"", "JSON 格式无效（偏移 "},
        {"{\"format\": \"other\"}", "该文件既不是 Orvane 工程，也不是受支持的旧版工程。"},
        {"{\"format\": \"orvane-project\", \"schemaVersion\": 10}", "不支持的 Orvane 工程版本：10"},
        {"{\"Canvas\": {}, \"DesignLayers\": 3}", "设计图层数据无效。"},
    };
    for (const Case& c : cases) {
        writeAll(path("case.json"), c.content);
        const ProjectLoadResult result = loadProjectFile(path("case.json"));
        EXPECT_FALSE(result.document);
        // A trailing space marks an expected text that stops just before the offset, so only the
        // beginning is compared. The row for "[1, 2 " spells its offset out: the text is six bytes
        // long and the missing bracket is noticed at its end, offset 6.
        if (c.error.endsWith(' '))
            EXPECT_TRUE(result.error.startsWith(c.error)) << result.error.toStdString();
        else
            EXPECT_EQ(result.error, c.error) << c.content.toStdString();
        // A refused file must leave the other parts of the result empty, so that a caller cannot
        // pick up warnings or metadata from a load that failed.
        EXPECT_TRUE(result.warnings.isEmpty());
        EXPECT_FALSE(result.fromLegacyForm);
        EXPECT_TRUE(result.metadata.isEmpty());
    }

    // The reader's texts are the same whatever the interface's language; the English one reads
    // them through the text table where they are shown.
    setEnglishUi(true);
    writeAll(path("case.json"), "{\"format\": \"other\"}");
    const QString other = loadProjectFile(path("case.json")).error;
    writeAll(path("case.json"), "{\"format\": \"orvane-project\", \"schemaVersion\": 10}");
    const QString schema = loadProjectFile(path("case.json")).error;
    // The language setting outlasts the load calls, so it is put back before the checks that could
    // end the test.
    setEnglishUi(false);
    EXPECT_EQ(other, "该文件既不是 Orvane 工程，也不是受支持的旧版工程。");
    EXPECT_EQ(shownText(other, true), "The file is neither an Orvane project nor a supported legacy project.");
    EXPECT_EQ(shownText(schema, true), "Unsupported Orvane schema version: 10");

    EXPECT_EQ(loadProjectFile(path("missing.json")).error, "无法打开 " + path("missing.json") + "：文件或文件夹不存在");
    QDir(dir.path()).mkdir("folder.json");
    EXPECT_EQ(loadProjectFile(path("folder.json")).error, "无法打开 " + path("folder.json") + "：这是一个文件夹");
}

TEST_F(ProjectFileTest, LegacyFileUsesItsNativeBlockWhileCurrent)
{
    const ProjectDocument original = richProject();
    save("show.vd", original);

    const ProjectLoadResult current = loadProjectFile(path("show.vd"));
    ASSERT_TRUE(current.document) << current.error.toStdString();
    EXPECT_TRUE(current.warnings.isEmpty());
    // The metadata is the whole file as read, native block included, even when the document itself
    // came from that block.
    EXPECT_EQ(current.metadata, jsonFile(path("show.vd")));
    // Effect names, durations, white and animation data come back whole.
    EXPECT_EQ(nativeText(*current.document), nativeText(original));

    // Editing a legacy field makes the block stale: the legacy fields win.
    QJsonObject edited = jsonFile(path("show.vd"));
    QJsonObject canvas = edited["Canvas"].toObject();
    canvas["can_w"] = 1000;
    // `canvas` is a copy of the nested object, so the change reaches `edited` only when it is
    // inserted again. The native block is left as it was and no longer matches the fields around
    // it.
    edited["Canvas"] = canvas;
    writeAll(path("edited.vd"), QJsonDocument(edited).toJson());
    const ProjectLoadResult stale = loadProjectFile(path("edited.vd"));
    ASSERT_TRUE(stale.document) << stale.error.toStdString();
    EXPECT_TRUE(stale.fromLegacyForm);
    EXPECT_EQ(stale.document->width, 1000.0);
    // The name kept in the native block is not used; a document built from the legacy fields gets
    // a numbered name instead.
    EXPECT_EQ(stale.document->effects[0].name, "Effect 1");
    ASSERT_FALSE(stale.warnings.isEmpty());
    // The legacy import may add warnings of its own, so only the last one is compared.
    EXPECT_EQ(stale.warnings.back(), kStaleNote);
    EXPECT_EQ(stale.metadata, edited);

    // With no native block there is nothing to be out of date: the file still loads as legacy, but
    // without the note.
    edited.remove("QtNative");
    writeAll(path("plain.vd"), QJsonDocument(edited).toJson());
    const ProjectLoadResult plain = loadProjectFile(path("plain.vd"));
    ASSERT_TRUE(plain.document) << plain.error.toStdString();
    EXPECT_TRUE(plain.fromLegacyForm);
    EXPECT_FALSE(plain.warnings.contains(kStaleNote));

    // Keys the model does not hold survive a save back through the metadata.
    edited.insert("Unknown", "kept");
    writeAll(path("plain.vd"), QJsonDocument(edited).toJson());
    const ProjectLoadResult reopened = loadProjectFile(path("plain.vd"));
    save("again.vd", *reopened.document, reopened.metadata);
    EXPECT_EQ(jsonFile(path("again.vd"))["Unknown"].toString(), "kept");
}

// Separates two ways in which a native block can be unusable: an exception from its reader fails
// the whole load, while an ordinary refusal falls back to the legacy fields.
TEST_F(ProjectFileTest, CurrentBlockWhoseDocumentThrowsFailsTheLoad)
{
    const ProjectDocument doc = richProject();
    QJsonObject native = writeProjectJson(doc, true);
    native.insert("animationAuthoring", QJsonObject{{"version", 7}});
    // The exception text is captured from the reader itself, so the check below follows its
    // wording instead of repeating it.
    const std::string thrown = test::errorOf([&] { readProjectJson(native); });
    ASSERT_FALSE(thrown.empty());

    QJsonObject legacy = writeLegacyProjectJson(doc, path("bad.vd"), {});
    // The block is made from the very fields it is stored beside, so it counts as current and the
    // loader goes on to read its document.
    legacy.insert("QtNative", makeQtNativeBlock(native, legacy));
    writeAll(path("bad.vd"), QJsonDocument(legacy).toJson());
    const ProjectLoadResult result = loadProjectFile(path("bad.vd"));
    EXPECT_FALSE(result.document);
    EXPECT_EQ(result.error.toStdString(), thrown);
    EXPECT_TRUE(result.warnings.isEmpty());
    EXPECT_TRUE(result.metadata.isEmpty());

    // A block whose document merely fails falls back to the legacy fields.
    native.insert("animationAuthoring", writeProjectJson(doc, false)["animationAuthoring"]);
    native.insert("schemaVersion", 99);
    // The block's hash covers the legacy fields without the block. `legacy` already holds the
    // former block by now, so it is taken out of a copy first; otherwise the hash would not match
    // and the schema number would never be reached.
    QJsonObject fields = legacy;
    fields.remove("QtNative");
    legacy.insert("QtNative", makeQtNativeBlock(native, fields));
    writeAll(path("bad.vd"), QJsonDocument(legacy).toJson());
    const ProjectLoadResult fallback = loadProjectFile(path("bad.vd"));
    ASSERT_TRUE(fallback.document) << fallback.error.toStdString();
    EXPECT_TRUE(fallback.fromLegacyForm);
    EXPECT_EQ(fallback.warnings.back(), kStaleNote);
}

TEST_F(ProjectFileTest, SaveRefusals)
{
    int calls = 0;
    const SaveProgressCallback count = [&](ProjectSaveStage, std::int64_t, std::int64_t) { ++calls; };
    // A path of white space counts as empty and is refused before the first progress report, so
    // the counter stays at 0.
    EXPECT_EQ(saveProjectFile(" \t ", richProject(), {}, count).error, "Project path is empty.");
    EXPECT_EQ(calls, 0);

    // Nine faults: eight lines and a count of the rest.
    std::vector<LightGraph> lines;
    // Each of the nine lines has a single point, and its id is set to 0, giving one fault per
    // line: graphs 0 to 7 are listed and the ninth becomes "1 more".
    for (int i = 0; i < 9; ++i) {
        lines.push_back(test::line(i, 100 + static_cast<std::uint64_t>(i), 1));
        lines.back().points.editable(0).id = 0;
    }
    const ProjectSaveResult invalid = saveProjectFile(path("bad.json"), test::documentWith(lines), {});
    QString expected = "Project validation failed:";
    for (int i = 0; i < 8; ++i)
        expected += QStringLiteral("\nGraph %1 contains point id 0.").arg(i);
    expected += "\n... and 1 more error(s)";
    EXPECT_EQ(invalid.error, expected);
    EXPECT_FALSE(invalid.ok);
    EXPECT_TRUE(invalid.info.isEmpty());

    ProjectDocument wide = test::documentWith({test::line(0, 1, 2)});
    // This is 2^31, one more than a signed 32-bit integer can hold. The native save below accepts
    // the same document, so the refusal belongs to the legacy form and not to validation.
    wide.editableGraph(0).points.editable(1).id = 2'147'483'648u;
    wide.editableGraph(0).rebuildChainEdges();
    const ProjectSaveResult legacy = saveProjectFile(path("wide.vd"), wide, {});
    EXPECT_EQ(legacy.error, "Cannot prepare legacy VD: Legacy VD cannot store this lamp identity.");
    EXPECT_TRUE(saveProjectFile(path("wide.json"), wide, {}).ok);

    EXPECT_TRUE(saveProjectFile(path("no-folder/p.json"), wide, {}).error.startsWith("无法创建 " +
                                                                                     path("no-folder/p.json") + "："));
    // Only the save that succeeded has left a file; the refused ones created nothing under their
    // own names.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"wide.json"});
}

// The native text is written without a JSON object now; it must stay what Qt wrote from one.
TEST_F(ProjectFileTest, NativeTextIsWhatQtWritesForTheObject)
{
    for (bool largeIds : {false, true}) {
        ProjectDocument doc = richProject(largeIds);
        // Picks characters on which a hand-written JSON writer could differ from Qt: a tab,
        // quotes, a multi-byte character, a control character, and a UTF-8 sequence cut off after
        // two of its three bytes.
        doc.editableGraph(0).points.editable(0).label = "tab\t \"quoted\" 灯 \x01 \xE7\x81";
        ProjectDocument expected = doc;
        // Saving assigns missing lamp ids in what it writes, so the object used for comparison
        // needs the same step.
        expected.assignMissingLampIds();
        const QJsonObject native = writeProjectJson(expected, true);

        save("native.json", doc);
        EXPECT_EQ(readAll(path("native.json")), QJsonDocument(native).toJson(QJsonDocument::Indented))
            << "large ids: " << largeIds;

        if (largeIds)
            continue; // the legacy form cannot hold such identities
        // The legacy file carries the native document as compressed compact text.
        const ProjectSaveResult legacy = saveProjectFile(path("legacy.vd"), doc, {});
        ASSERT_TRUE(legacy.ok) << legacy.error.toStdString();
        EXPECT_EQ(readAll(path("legacy.vd")), QJsonDocument(legacy.info).toJson(QJsonDocument::Indented));
        // Undoes the two layers of the stored document: Base64 on the outside, Qt's compression
        // beneath. What remains must equal the compact text byte for byte.
        const QByteArray block = legacy.info["QtNative"]["Document"].toString().toLatin1();
        EXPECT_EQ(qUncompress(QByteArray::fromBase64(block)), QJsonDocument(native).toJson(QJsonDocument::Compact));
        QJsonObject legacyFields = legacy.info;
        legacyFields.remove("QtNative");
        EXPECT_EQ(legacy.info["QtNative"]["LegacySha256"].toString(), legacyJsonSha256(legacyFields));
    }
}

TEST_F(ProjectFileTest, ProgressRunsThroughTheStagesInMegabytePieces)
{
    ProjectDocument doc = test::documentWith({test::line(1, 1, 2000)});
    doc.effects.push_back(test::heldEffect(1, 1, 100, 2000));
    std::vector<std::array<std::int64_t, 3>> reports;
    const ProjectSaveResult result =
        saveProjectFile(path("p.json"), doc, {}, [&](ProjectSaveStage stage, std::int64_t done, std::int64_t total) {
            reports.push_back({static_cast<std::int64_t>(stage), done, total});
        });
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    const std::int64_t n = QFileInfo(path("p.json")).size();
    // Makes sure that at least one report falls between the start and the end of the write; a
    // smaller file would leave the loop below untested.
    ASSERT_GT(n, 1'048'576);
    using R = std::array<std::int64_t, 3>;
    // Rows are stage, done and total. For a file of 2,500,000 bytes, stage 1 would report 0,
    // 1,048,576, 2,097,152 and 2,500,000. The loop stops short of n, so a size that is an exact
    // multiple does not get its last row twice.
    std::vector<R> expected{{0, 0, 0}, {1, 0, n}};
    for (std::int64_t written = 1'048'576; written < n; written += 1'048'576)
        expected.push_back({1, written, n});
    expected.insert(expected.end(), {{1, n, n}, {2, 0, 0}, {3, n, n}});
    EXPECT_EQ(reports, expected);

    // An empty callback is allowed and simply gives no reports.
    EXPECT_TRUE(saveProjectFile(path("q.json"), doc, {}, {}).ok);
}

TEST_F(ProjectFileTest, FailedWriteLeavesTheFormerFile)
{
    writeAll(path("keep.json"), "former");
    ProjectDocument doc = test::documentWith({test::line(1, 1, 2000)});
    doc.effects.push_back(test::heldEffect(1, 1, 100, 2000));

    // A file size limit makes the write fail part way.
    rlimit former{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &former), 0);
    // SIGXFSZ ends the process by default. When it is ignored, the write that passes the limit
    // returns an error, which the save can then report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = former;
    // Only the soft limit is lowered, so it can be raised again afterwards without special rights.
    small.rlim_cur = 65'536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ProjectSaveResult result = saveProjectFile(path("keep.json"), doc, {});
    // Limit and handler are put back before anything is checked, so that a failing check cannot
    // leave later tests under the small limit.
    setrlimit(RLIMIT_FSIZE, &former);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(result.ok);
    // Buffered data may hit the limit during a write or only when the save is completed, so the
    // message of either step is accepted.
    EXPECT_TRUE(result.error == "无法写入 " + path("keep.json") + "：文件过大"
                || result.error == "无法完成保存 " + path("keep.json") + "：文件过大")
        << result.error.toStdString();
    EXPECT_EQ(readAll(path("keep.json")), "former");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.json"});
}

TEST_F(ProjectFileTest, JsonFilesUpToFiveHundredTwelveMebibytesAreRead)
{
    // A valid project padded with white space to exactly the limit.
    const QByteArray head = QJsonDocument(writeProjectJson(ProjectDocument{}, false)).toJson(QJsonDocument::Compact);
    {
        // The inner scope closes the file, which flushes it, before its size is measured.
        QFile file(path("big.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(head);
        const QByteArray spaces(1'048'576, ' ');
        // The last piece is shortened to what is left, because the head is not a whole number of
        // mebibytes and the total must be exact.
        for (qint64 left = kLimit - head.size(); left > 0; left -= spaces.size())
            file.write(spaces.constData(), std::min<qint64>(left, spaces.size()));
    }
    ASSERT_EQ(QFileInfo(path("big.json")).size(), kLimit);
    EXPECT_TRUE(loadProjectFile(path("big.json")).document);

    {
        QFile file(path("big.json"));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(" ");
    }
    EXPECT_EQ(loadProjectFile(path("big.json")).error,
              "工程文件大小为 536870913 字节，超过 536870912 字节的安全上限。");
}

TEST_F(ProjectFileTest, JsonSavesHoldAtMostFiftyMillionColourSamples)
{
    // 1,000 lamps x 50,000 frames is exactly the limit; frames share one colour list.
    const ProjectSaveResult exact = saveProjectFile(path("exact.json"), sharedFrameProject(1000, 50'000), {});
    ASSERT_TRUE(exact.ok) << exact.error.toStdString();
    // More than six bytes per sample: the list shared in memory is written out again for each
    // frame, which is why JSON needs a limit on samples.
    EXPECT_GT(QFileInfo(path("exact.json")).size(), 300'000'000);
    QFile::remove(path("exact.json"));

    // 739 x 67,659 is one sample more.
    const ProjectDocument over = sharedFrameProject(739, 67'659);
    ASSERT_EQ(over.totalColorSamples(), 50'000'001u);
    EXPECT_EQ(saveProjectFile(path("over.json"), over, {}).error,
              "兼容工程导出超过 5,000 万颜色样本限制，请保存为 .vdx 或减少导出的帧。");
    EXPECT_EQ(saveProjectFile(path("over.vd"), over, {}).error,
              "兼容工程导出超过 5,000 万颜色样本限制，请保存为 .vdx 或减少导出的帧。");
    EXPECT_FALSE(QFile::exists(path("over.json")));
    // The sample limit applies to the two JSON forms only; the container takes the same document,
    // as the error text advises.
    EXPECT_TRUE(saveProjectFile(path("over.vdx"), over, {}).ok);
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

// A read with a control: every form reports its stages, comes back whole, and a cancel leaves no
// document and no error to show.
TEST(ProjectFileLoadControl, EveryFormReportsProgressAndCanBeCancelled)
{
    QTemporaryDir folder;
    const ProjectDocument doc = test::wiredLines(60'000, 500);
    // Comparing digests avoids writing out the native text of a 60,000-lamp document for each
    // form.
    const QByteArray digest = test::documentDigest(doc);
    for (const char* name : {"p.vdx", "p.json", "p.orvane"}) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        ASSERT_TRUE(saveProjectFile(path, doc, {}).ok) << name;

        ProjectLoadControl control;
        ProjectLoadResult loaded = loadProjectFile(path, &control);
        ASSERT_TRUE(loaded.document) << name << ": " << loaded.error.toStdString();
        EXPECT_FALSE(loaded.cancelled);
        EXPECT_EQ(test::documentDigest(*loaded.document), digest) << name;
        // The control keeps the last stage reported, so it can still be read after the load has
        // returned.
        EXPECT_GE(control.stage.load(), static_cast<int>(ProjectLoadStage::Building)) << name;

        ProjectLoadControl cancelled;
        // Set before the load starts, so the outcome does not depend on how quickly the file is
        // read.
        cancelled.cancelled = true;
        loaded = loadProjectFile(path, &cancelled);
        EXPECT_FALSE(loaded.document) << name;
        EXPECT_TRUE(loaded.cancelled) << name;
        // The flag alone tells a cancelled load from a failed one; an error text here would be
        // shown to a user who had asked for the stop.
        EXPECT_TRUE(loaded.error.isEmpty()) << name << ": " << loaded.error.toStdString();
    }
}

// The lamps of a design kept beside the frames are counted as they come in.
TEST(ProjectFileLoadControl, LampsOfAStoredDesignAreCountedAsTheyAreRead)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("large.vdx"));
    // Uses the largest lamp count a project may have, so it also shows that the limit itself is
    // still accepted by both saving and loading.
    ASSERT_TRUE(saveProjectFile(path, test::wiredLines(kMaxProjectLamps, 1000), {}).ok);
    ProjectLoadControl control;
    const ProjectLoadResult loaded = loadProjectFile(path, &control);
    ASSERT_TRUE(loaded.document) << loaded.error.toStdString();
    EXPECT_EQ(control.stage.load(), static_cast<int>(ProjectLoadStage::Checking));
    EXPECT_EQ(loaded.document->pointCount(), kMaxProjectLamps);
}

} // namespace
} // namespace orvane
