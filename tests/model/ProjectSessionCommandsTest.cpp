/*
 * Drives a ProjectSession through the operations that touch disk: opening a project, marking it
 * saved, saving a copy and importing DXF text. The fixture gives each test a fresh temporary
 * directory and session; a test writes its input there, calls the session, then checks the paths,
 * the modified and converted flags and the error text. Refused calls are followed by checks that
 * the session kept what it had. The last test needs no session and checks the table that turns
 * importer messages into user text in two languages.
 */
#include "model/DxfImportMessages.h"
#include "model/ProjectSession.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectFile.h"
#include "support/TestDocuments.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The connections capture this and have no context object that would end them, so a counter has to
// stay where it was built, and the session must emit nothing once the counter is gone.
struct SignalCount {
    explicit SignalCount(ProjectSession& session)
    {
        QObject::connect(&session, &ProjectSession::projectReplaced, [this] { ++replaced; });
        QObject::connect(&session, &ProjectSession::timelineChanged, [this] { ++timeline; });
    }
    int replaced = 0;
    int timeline = 0;
};

class SessionCommands : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // ASSERT_TRUE returns from this helper alone, which is why it returns void. A file that can't
    // be opened is recorded as a failure, but the calling test goes on.
    void writeText(const char* name, const QByteArray& text) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Declared before the session, so it is destroyed after it and the files outlast the session
    // that uses them.
    QTemporaryDir dir;
    ProjectSession session;
};

TEST_F(SessionCommands, OpenSetsPathsAndFlagsByForm)
{
    const ProjectDocument project = test::richProject();
    // The upper-case extension is deliberate: saving and opening must both accept .VDX as well as
    // .vdx.
    ASSERT_TRUE(saveProjectFile(path("show.VDX"), project, QJsonObject()).ok);
    writeText("old.json", QJsonDocument(writeProjectJson(project, true)).toJson());

    SignalCount signals(session);
    const std::uint64_t revision = session.revision();
    QString error;
    ASSERT_TRUE(session.openProject(path("show.VDX"), &error)) << error.toStdString();
    // One open is one revision step and one projectReplaced. No timelineChanged follows, so a
    // listener has to refresh its timeline on projectReplaced too.
    EXPECT_EQ(session.revision(), revision + 1);
    EXPECT_EQ(signals.replaced, 1);
    EXPECT_EQ(signals.timeline, 0);
    EXPECT_EQ(session.projectPath(), path("show.VDX"));
    EXPECT_FALSE(session.isModified());
    EXPECT_FALSE(session.isConverted());

    ASSERT_TRUE(session.openProject(path("old.json"), &error)) << error.toStdString();
    EXPECT_TRUE(session.isConverted());
    EXPECT_TRUE(session.isModified());
    // A converted project has no save path, so a plain save can't overwrite the old file. Where it
    // came from is kept in sourcePath instead, and it counts as modified until it is saved.
    EXPECT_TRUE(session.projectPath().isEmpty());
    EXPECT_EQ(session.sourcePath(), path("old.json"));

    ASSERT_TRUE(session.openProject(path("show.VDX"), &error, nullptr, true));
    EXPECT_TRUE(session.projectPath().isEmpty()) << "a cloud copy needs a save target";
    EXPECT_TRUE(session.isModified());

    // A failed open changes nothing.
    const auto graphs = session.document().graphs;
    EXPECT_FALSE(session.openProject(path("missing.vdx"), &error));
    EXPECT_FALSE(error.isEmpty());
    // graphs is a shared handle, so this compares addresses: even an equal copy of the lines would
    // fail.
    EXPECT_EQ(session.document().graphs, graphs);
}

TEST_F(SessionCommands, MarkSavedAndSaveCopy)
{
    ASSERT_TRUE(session.editDocument("line", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraphs().push_back(test::line(1, 1, 2));
        return std::nullopt;
    }));
    // Saving takes two steps: the file is written from the document, then markSaved tells the
    // session about it. The revision passed along ties the file to the state it was written from.
    const ProjectSaveResult written = saveProjectFile(path("a.vdx"), session.document(), QJsonObject());
    ASSERT_TRUE(written.ok);
    // A revision one behind stands for an edit made while the file was being written. Clearing the
    // modified flag then would hide that edit, so the call is refused.
    EXPECT_FALSE(session.markSaved(path("a.vdx"), written, session.revision() - 1)) << "changed meanwhile";
    EXPECT_TRUE(session.isModified());
    // The revision is current here, so the .vd extension alone causes the refusal.
    EXPECT_FALSE(session.markSaved(path("a.vd"), written, session.revision()));
    EXPECT_TRUE(session.markSaved(path("a.vdx"), written, session.revision()));
    EXPECT_FALSE(session.isModified());
    EXPECT_EQ(session.projectPath(), path("a.vdx"));

    QString error;
    EXPECT_FALSE(session.saveCopyTo(path("copy.vd"), &error));
    EXPECT_EQ(error, "Orvane 工程必须保存为 .vdx 文件。");
    // The extension is checked before anything is written, so a refused copy leaves no file
    // behind.
    EXPECT_FALSE(QFile::exists(path("copy.vd")));
    EXPECT_TRUE(session.saveCopyTo(path("copy.vdx"), &error));
    // Saving a copy doesn't move the project: later saves still go to a.vdx.
    EXPECT_EQ(session.projectPath(), path("a.vdx"));

    // An edit still being applied is in the copy.
    session.editDocumentInBackground(
        "second line",
        [](ProjectDocument& doc) -> std::optional<std::string> {
            doc.editableGraphs().push_back(test::line(2, 10, 3));
            return std::nullopt;
        },
        {});
    EXPECT_TRUE(session.saveCopyTo(path("later.vdx"), &error)) << error.toStdString();
    // saveCopyTo had to finish the waiting edit first. The count below shows it: 2 lamps from the
    // first line plus 3 from the second make 5.
    EXPECT_FALSE(session.backgroundEditPending());
    const ProjectLoadResult later = loadProjectFile(path("later.vdx"));
    ASSERT_TRUE(later.document) << later.error.toStdString();
    EXPECT_EQ(later.document->graphPointCount(), 5u);
}

TEST_F(SessionCommands, ImportDxfMakesANewUnsavedProject)
{
    // Two LINE entities spanning 2 x 3 units, sampled every 5 units.
    writeText("shape.dxf", "0\nSECTION\n2\nENTITIES\n"
                           "0\nLINE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n2\n21\n0\n31\n0\n"
                           "0\nLINE\n8\n0\n10\n2\n20\n0\n30\n0\n11\n2\n21\n3\n31\n0\n"
                           "0\nENDSEC\n0\nEOF\n");
    QString error;
    QList<QString> report;
    ASSERT_TRUE(session.importDxf(path("shape.dxf"), 5.0, 0.5, &error, &report, DxfImportMode::GeometrySampling,
                                  false, nullptr))
        << error.toStdString();
    // The drawing spans 2 by 3, yet both canvas sides come out at the 5-unit spacing.
    EXPECT_EQ(session.document().width, 5.0);
    EXPECT_EQ(session.document().height, 5.0);
    EXPECT_EQ(session.document().spacing, 5.0);
    EXPECT_TRUE(session.isModified());
    EXPECT_FALSE(session.isConverted());
    EXPECT_TRUE(session.projectPath().isEmpty());
    ASSERT_FALSE(report.isEmpty());
    // The language flag passed above is false, which selects the Chinese report. Only the start is
    // compared, so more text may follow the shape count.
    EXPECT_TRUE(report.front().startsWith("DXF 导入完成：2 个图形")) << report.front().toStdString();
    EXPECT_EQ(session.document().graphs->size(), 2u);

    // Lamp mode reports its ports, counted from the lines the session adopted.
    writeText("ports.dxf", "0\nSECTION\n2\nENTITIES\n"
                           "0\nTEXT\n10\n0\n20\n0\n1\nC1-P1\n"
                           "0\nLINE\n10\n0\n20\n0\n11\n10\n21\n0\n"
                           "0\nCIRCLE\n10\n10\n20\n0\n40\n1\n"
                           "0\nENDSEC\n0\nEOF\n");
    ASSERT_TRUE(session.importDxf(path("ports.dxf"), 5.0, 0.5, &error, &report, DxfImportMode::Lamps, true, nullptr))
        << error.toStdString();
    // The label C1-P1 sits at (0, 0), where the LINE starts, and the LINE ends at the centre of
    // the circle at (10, 0). That makes one port with one lamp, hence one line holding one point.
    ASSERT_EQ(session.document().graphs->size(), 1u);
    EXPECT_EQ((*session.document().graphs)[0].points.size(), 1u);
    ASSERT_FALSE(report.isEmpty());
    // The same list was filled by the first import, so finding the new summary in front shows that
    // the report is not just appended to.
    EXPECT_EQ(report.front(), "DXF imported: 1 ports, 1 lights.");

    // A null report is accepted, and an unreadable file is told through the error text.
    EXPECT_FALSE(session.importDxf(path("missing.dxf"), 5.0, 0.5, &error, nullptr, DxfImportMode::GeometrySampling,
                                   true, nullptr));
    EXPECT_TRUE(error.startsWith("Cannot read ")) << error.toStdString();
}

TEST_F(SessionCommands, ImportDxfAsksForAnAsciiExportOfACutOffOrBinaryDrawing)
{
    // The text holds zero bytes, so its length must come from sizeof; reading it as a C string
    // would stop at the first of them. sizeof also counts the closing zero.
    const char binary[] = "AutoCAD Binary DXF\r\n\x1a\0\0SECTION\0\x02\0HEADER\0\0\0ENDSEC\0\0\0EOF";
    writeText("binary.dxf", QByteArray(binary, sizeof binary));
    // The text stops inside the circle's radius value, without ENDSEC or EOF. The entities before
    // it are whole, so an importer that kept what it had read so far would wrongly succeed.
    writeText("cut.dxf", "0\nSECTION\n2\nENTITIES\n"
                         "0\nTEXT\n10\n0\n20\n0\n1\nC1-P1\n"
                         "0\nLINE\n10\n0\n20\n0\n11\n10\n21\n0\n"
                         "0\nCIRCLE\n10\n10\n20\n0\n40\n1.2");
    const auto graphs = session.document().graphs;
    // Two files, two modes and two languages give eight imports. Both modes must give the same
    // message, so it depends on the language alone.
    for (const char* file : {"binary.dxf", "cut.dxf"}) {
        for (const DxfImportMode mode : {DxfImportMode::Lamps, DxfImportMode::GeometrySampling}) {
            for (const bool english : {false, true}) {
                SCOPED_TRACE(std::string(file) + (mode == DxfImportMode::Lamps ? ", lamps" : ", geometry")
                             + (english ? ", English" : ", Chinese"));
                QString error;
                EXPECT_FALSE(session.importDxf(path(file), 5.0, 0.5, &error, nullptr, mode, english, nullptr));
                EXPECT_EQ(error, english ? QStringLiteral("DXF is incomplete or invalid. Export it again as ASCII DXF.")
                                         : QStringLiteral("DXF 文件结构不完整或无效，请重新导出为 ASCII DXF。"));
            }
        }
    }
    EXPECT_EQ(session.document().graphs, graphs);
}

TEST(DxfImportMessages, RuleTable)
{
    // english picks the language. note tells a remark about skipped content from a failure of the
    // whole import, and so picks the fallback for a text that no rule knows.
    struct Case {
        const char* text;
        bool english;
        bool note;
        QString expected;
    };
    // The port name C1-P%2 contains what looks like a QString placeholder. It has to come out
    // unchanged, which would fail if the name were inserted first and a second value were then
    // substituted into the result. "Something new." matches no rule: as an error it gives the
    // failure text, as a note it says that some content was left out.
    const Case cases[] = {
        {"Skipped SPLINE (3).", false, true, "已跳过 3 个不支持的 SPLINE 图形。"},
        {"Skipped unsupported DXF entity SPLINE (3).", true, true, "Skipped 3 unsupported SPLINE entities."},
        {"Invalid DXF integer at line 42.", true, false, "Invalid value at DXF line 42. Check the file."},
        {"Port C1-P%2 has no reachable unused circles; check.", false, true,
         "端口 C1-P%2 没有可连接的灯点，请检查断线或重复接线。"},
        {"Something new.", false, false, "DXF 文件无效或不支持，请检查文件后重试。"},
        {"Something new.", false, true, "部分图形内容未能导入，请检查 DXF 文件。"},
        {"Something new.", true, true, "Some drawing content could not be imported. Check the DXF file."},
        {"Insufficient memory for lamp DXF import.", false, false, "内存不足，无法导入。请关闭其他程序或拆分文件后重试。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translateDxfImportError(c.text, c.english, c.note), c.expected) << c.text;
}

} // namespace
} // namespace orvane
