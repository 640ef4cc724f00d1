// What the window says when a file cannot be opened as a project, read from the box the user
// sees, in both interface languages: every failure of the project readers (the JSON form, its
// frame payloads and its check, the legacy form, the container) and of the system on the open
// path, each in one language and true.

#include "model/InterfaceLanguage.h"
#include "model/Prompter.h"
#include "model/ProjectDocument.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/WidgetPrompter.h"
#include "storage/ProjectFile.h"
#include "support/OneLanguage.h"
#include "support/PrivateSettings.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"
#include "workbench/Workbench.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace orvane {
namespace {

// The program's own prompter, which shows every box as the user sees it; only the file the user
// picks in the open dialog is given.
class PickingPrompter final : public Prompter {
public:
    // The file that the next open action gets. A test sets it before it triggers the action; when
    // several files are opened one after another, it must be set again each time.
    QString picked;

    // Passed on to the real prompter so that an actual QMessageBox comes up. boxesShownBy() looks
    // for that widget among the modal windows, so an answer made up here would leave it nothing to
    // read.
    PromptButton message(QWidget* parent, const MessageRequest& request) override
    {
        return real_.message(parent, request);
    }
    std::optional<QString> inputText(QWidget* p, const QString& t, const QString& l, const QString& i) override
    {
        return real_.inputText(p, t, l, i);
    }
    std::optional<QString> inputMultiLineText(QWidget* p, const QString& t, const QString& l,
                                              const QString& i) override
    {
        return real_.inputMultiLineText(p, t, l, i);
    }
    std::optional<int> inputInteger(QWidget* p, const QString& t, const QString& l, int v, int mn, int mx,
                                    int s) override
    {
        return real_.inputInteger(p, t, l, v, mn, mx, s);
    }
    std::optional<QString> inputItem(QWidget* p, const ItemRequest& r) override { return real_.inputItem(p, r); }
    // Ignores the caption, folder and filter it is asked with and returns at once. No file dialog
    // opens, which matters because boxesShownBy() closes nothing but message boxes and a dialog
    // would hold the test up.
    QString openFileName(QWidget*, const QString&, const QString&, const QString&) override { return picked; }
    QStringList openFileNames(QWidget* p, const QString& c, const QString& d, const QString& f) override
    {
        return real_.openFileNames(p, c, d, f);
    }
    QString saveFileName(QWidget* p, const QString& c, const QString& d, const QString& f) override
    {
        return real_.saveFileName(p, c, d, f);
    }
    QString existingDirectory(QWidget* p, const QString& c, const QString& d) override
    {
        return real_.existingDirectory(p, c, d);
    }
    std::optional<QColor> chooseColor(QWidget* p, const QColor& i, const QString& t, bool a) override
    {
        return real_.chooseColor(p, i, t, a);
    }
    std::optional<QFont> chooseFont(QWidget* p, const QFont& i) override { return real_.chooseFont(p, i); }
    int runDialog(QDialog& dialog) override { return real_.runDialog(dialog); }

private:
    WidgetPrompter real_;
};

// "title: text" of every message box shown while `action` runs, each closed once read.
QStringList boxesShownBy(const std::function<void()>& action)
{
    QStringList shown;
    // A modal box runs its own event loop inside `action`, so code after the call can't reach the
    // box while it is up. The timer fires within that nested loop and does the reading and closing
    // from there.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A tick can find no modal widget, one that is no message box, or a box that an earlier
        // tick has already handled. The "read" property keeps that last one from being listed
        // twice; on a fresh box it is unset and converts to false.
        if (box == nullptr || !box->isVisible() || box->property("read").toBool())
            return;
        box->setProperty("read", true);
        shown << box->windowTitle() + QStringLiteral(": ") + box->text();
        // Ends the box's event loop, so that `action` can go on and, if it has more to say, show
        // the next box.
        box->accept();
    });
    // Has to start before `action`, which doesn't return while a box is open.
    watch.start(5);
    action();
    watch.stop();
    return shown;
}

// Text that is no JSON, or JSON whose top level is no object, comes back as an empty object rather
// than as an error. Callers that need real content have to check for that.
QJsonObject parsed(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// A project of one line of three lamps and one effect of one frame, as the JSON form writes it.
QJsonObject nativeProject(const QString& folder)
{
    ProjectDocument document = test::documentWith({test::line(1, 1, 3)});
    document.effects.push_back(test::heldEffect(1, 1, 1, 3));
    const QString path = folder + QStringLiteral("/base.json");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns one. After a failed save the result is likely empty, which the
    // caller checks.
    EXPECT_TRUE(saveProjectFile(path, document, {}, {}).ok);
    return parsed(test::readAll(path));
}

QJsonObject withFrame(QJsonObject project, const std::function<void(QJsonObject&)>& change)
{
    // Qt's JSON classes hand out copies, so each level from the timeline down to the frame is
    // taken out, and after the change each is put back, innermost first. Leaving out one of the
    // write-backs would drop the change silently. The project needs at least one effect with one
    // frame.
    QJsonObject timeline = project.value(QLatin1String("timeline")).toObject();
    QJsonArray effects = timeline.value(QLatin1String("effects")).toArray();
    QJsonObject effect = effects.at(0).toObject();
    QJsonArray frames = effect.value(QLatin1String("frames")).toArray();
    QJsonObject frame = frames.at(0).toObject();
    // Works on the local copy of the first frame; the project passed by the caller stays as it
    // was, since it was taken by value too.
    change(frame);
    frames.replace(0, frame);
    effect.insert(QStringLiteral("frames"), frames);
    effects.replace(0, effect);
    timeline.insert(QStringLiteral("effects"), effects);
    project.insert(QStringLiteral("timeline"), timeline);
    return project;
}

QJsonObject with(QJsonObject project, const char* key, const QJsonValue& value)
{
    // An existing value under the key is replaced, so the rest of a valid project stays intact and
    // the one changed part is what gets refused.
    project.insert(QLatin1String(key), value);
    return project;
}

QJsonObject without(QJsonObject project, const char* key)
{
    project.remove(QLatin1String(key));
    return project;
}

// The container of the native project above, with its index changed by `change`.
QByteArray containerWith(const QByteArray& container, const std::function<void(QJsonObject&)>& change)
{
    // Just the index is taken apart and written anew; the frame data goes back as it was. The
    // container is rebuilt around the new index, so the reader gets past its damage checks and
    // refuses what the index says, as the texts expected below show.
    QJsonObject index = parsed(test::containerIndex(container));
    change(index);
    return test::containerAround(test::containerFrames(container), compact(index));
}

struct Case {
    // Shown in the trace of a failing assertion, to tell which row of the table it belongs to.
    const char* what;
    QString file;       // its name in the folder
    QByteArray content; // written to it (unless `prepare` makes it)
    // Both texts are compared in full, without the box's title, which the test adds itself.
    QString chinese;    // the box's text; %1 is the file's path
    QString english;
    // When set, it replaces the writing of `content` altogether. A function that does nothing is
    // therefore not the same as none: it leaves the file missing, which is what the cases of
    // missing files need.
    std::function<void(const QString& path)> prepare = {};
};

class ProjectOpenTexts : public ::testing::Test {
protected:
    // The loops in the tests end with the English pass, so without this the language would carry
    // over into whatever test runs next in the same process.
    void TearDown() override { setEnglishUi(false); }

    test::PrivateSettings settings_;
    // Made anew for each test and deleted with its files when the fixture goes, the file of over
    // 512 MiB included.
    QTemporaryDir folder_;
};

TEST_F(ProjectOpenTexts, EveryFailureOfTheReadersAndTheSystemIsSaidInTheInterfacesLanguage)
{
    const QString dir = folder_.path();
    // The one valid project from which the JSON cases are derived. The helpers change copies, so
    // no case sees the fault of another.
    const QJsonObject project = nativeProject(dir);
    ASSERT_FALSE(project.isEmpty());
    // The same document as in nativeProject(), saved under the container's extension this time, to
    // give the container cases a valid file to damage.
    ProjectDocument small = test::documentWith({test::line(1, 1, 3)});
    small.effects.push_back(test::heldEffect(1, 1, 1, 3));
    ASSERT_TRUE(saveProjectFile(dir + QStringLiteral("/base.vdx"), small, {}, {}).ok);
    const QByteArray container = test::readAll(dir + QStringLiteral("/base.vdx"));

    // Nine faults of the check: nine effects without an identity.
    QJsonArray nineEffects;
    // Each of the nine effects has the id 0 and so adds one fault with the same text. The box
    // lists eight of them and counts the ninth as "1 more".
    for (int i = 0; i < 9; ++i)
        nineEffects.append(QJsonObject{{"id", 0}, {"name", "e"}, {"frames", QJsonArray()}});
    // Eight lines in spite of the name, each ending in a line break, so that the count of the rest
    // starts on a line of its own.
    QString nine = QStringLiteral("Timeline contains a zero or duplicate effect id.\n").repeated(8);
    QString nineChinese = QStringLiteral("时间轴中有为 0 或重复的效果编号。\n").repeated(8);

    // An array left open, as the parser finds it.
    const QByteArray unclosed = R"({"graphs": [1, 2 )";
    // The offset is asked of Qt's parser instead of being written into the expected text. The
    // assertion on the kind of error makes sure that the wording about the missing bracket is the
    // right one to expect.
    QJsonParseError parseError;
    QJsonDocument::fromJson(unclosed, &parseError);
    ASSERT_EQ(parseError.error, QJsonParseError::UnterminatedArray);
    const QString offset = QString::number(parseError.offset);

    // The node's NID of 0 is the fault, reported for graph 1. The legacy2.vd case below places
    // this fragment inside an otherwise empty project.
    const QByteArray legacyLine = R"("Graphs": [{"grophid": 1, "Nodes": [{"NID": 0, "X": 1, "Y": 1}]}])";
    // Each case needs a file name of its own: the files stay in the folder through both language
    // passes, and a name used elsewhere in the table could make a file that is meant to be missing
    // exist.
    std::vector<Case> cases{
        // The JSON form.
        {"an unknown schema", "future.json", R"({"format": "orvane-project", "schemaVersion": 10})",
         "不支持的 Orvane 工程版本：10", "Unsupported Orvane schema version: 10"},
        {"no authoring data", "authoring.json", compact(without(project, "animationAuthoring")), "动画作者工程数据缺失。",
         "The project's animation authoring data is missing."},
        {"no design layers", "layers.json", compact(without(project, "designLayers")), "Orvane schema 4 缺少设计图层数据。",
         "Orvane schema 4 is missing the design layer data."},
        {"invalid authoring data", "authoring2.json", compact(with(project, "animationAuthoring", QJsonObject())),
         "Orvane 动画作者数据无效。", "Invalid Orvane animation authoring data."},
        {"an invalid sampling profile", "sampling.json",
         compact(with(project, "samplingProfile", QJsonObject{{"enabled", true}, {"width", 0}})), "采样配置无效。",
         "Invalid sampling profile."},
        {"a design layer entry", "layer.json",
         compact(with(project, "designLayers", QJsonObject{{"Version", 1}, {"Layers", QJsonArray{5}}})),
         "设计图层条目无效。", "Invalid design layer entry."},
        {"a controller record", "controllers.json", compact(with(project, "controllers", QJsonArray{5})),
         "控制器记录无效。", "Invalid controller record."},
        // Frame payloads.
        {"a frame of 15 bytes for 3 lamps", "frame.json",
         compact(withFrame(project,
                           [](QJsonObject& frame) {
                               // The encoding is set along with the colors so that the frame is
                               // refused for its length alone. Three lamps at 4 bytes each make 12
                               // bytes, against the 15 given here.
                               frame.insert(QStringLiteral("colorEncoding"), QStringLiteral("rgba8-base64"));
                               frame.insert(QStringLiteral("colors"), QString::fromLatin1(QByteArray(15, 'x').toBase64()));
                           })),
         "时间轴帧数据无效：时间轴帧解码后为 15 字节颜色数据，应为 12 字节。",
         "Invalid native timeline frame: Timeline frame has 15 decoded color bytes; expected 12."},
        {"a frame without its encoding", "encoding.json",
         compact(withFrame(project, [](QJsonObject& frame) { frame.remove(QStringLiteral("colorEncoding")); })),
         "时间轴帧数据无效：不支持的时间轴颜色编码：",
         "Invalid native timeline frame: Unsupported timeline color encoding: "},
        // The project check, with its count of what it leaves out.
        {"a frame of no duration", "duration.json",
         compact(withFrame(project, [](QJsonObject& frame) { frame.insert(QStringLiteral("durationMs"), 0); })),
         "工程校验失败：\n时间轴中有时长无效的帧。",
         "Project validation failed:\nTimeline contains a frame with an invalid duration."},
        {"nine faults", "nine.json",
         compact(with(project, "timeline", QJsonObject{{"effects", nineEffects}})),
         "工程校验失败：\n" + nineChinese + "…另有 1 个错误",
         "Project validation failed:\n" + nine + "... and 1 more error(s)"},
        // The file as a whole.
        {"text that is no JSON", "broken.json", unclosed, "JSON 格式无效（偏移 " + offset + "）：数组缺少结尾的右方括号",
         "Invalid JSON at offset " + offset + ": an array is missing its closing bracket"},
        {"valid JSON that is an array", "array.json", R"([{"x": 1}])",
         "该文件既不是 Orvane 工程，也不是受支持的旧版工程。",
         "The file is neither an Orvane project nor a supported legacy project."},
        {"an object of another program", "settings.json", R"({"format": "other"})",
         "该文件既不是 Orvane 工程，也不是受支持的旧版工程。",
         "The file is neither an Orvane project nor a supported legacy project."},
        {"a file over the size limit", "huge.json", {}, "工程文件大小为 536870913 字节，超过 536870912 字节的安全上限。",
         "Project file size 536870913 bytes exceeds the 536870912-byte safety limit.",
         [](const QString& path) {
             // One byte over the limit: 512 * 1024 * 1024 = 536870912, plus 1. Resizing sets the
             // length without the test having to write the content. A failed assertion leaves just
             // this lambda, not the test, which then goes on to open whatever is there.
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(536'870'913));
         }},
        // The legacy form.
        {"a legacy sampling profile", "legacy.vd",
         R"({"Canvas": {"SamplingProfile": {"Version": 2}}, "BgPoints": [], "Graphs": []})",
         "旧版采样配置无效或版本不支持。", "The legacy sampling profile is invalid or its version is not supported."},
        {"a legacy project that fails the check", "legacy2.vd", "{\"Canvas\": {}, \"BgPoints\": [], " + legacyLine + "}",
         "旧版工程校验失败：\n线路 1 中有编号为 0 的灯点。",
         "Legacy project validation failed:\nGraph 1 contains point id 0."},
        {"a legacy controller record", "legacy3.vd", R"({"Canvas": {}, "BgPoints": [], "Graphs": [], "Contros": [5]})",
         "控制器记录无效。", "Invalid controller record."},
        // The container.
        {"a container too short", "short.vdx", container.first(39), "无效的 VDX 工程头或文件长度。",
         "Invalid VDX project header or file length."},
        {"a container's trailer", "trailer.vdx", container.first(container.size() - 24) + QByteArray(24, 'x'),
         "工程索引尾部损坏。", "The project index trailer is damaged."},
        {"a container's index CRC", "crc.vdx",
         [&] {
             // Works on a copy, as the cases that follow need the intact container.
             QByteArray bad = container;
             // XOR with a value other than zero changes the byte whatever it was: 0x00 becomes
             // 0x5a, and 0x5a becomes 0x00. Unlike the trailer case, which overwrites the last 24
             // bytes, this one alters a single byte, so the failure comes from the later check.
             bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 0x5a);
             return bad;
         }(),
         "工程索引损坏或读取不完整。", "The project index is damaged or was read incompletely."},
        {"a container's design of an unknown schema", "schema.vdx",
         containerWith(container,
                       [](QJsonObject& index) {
                           // The design is an object inside the index, so it is copied out,
                           // changed and put back. Version 10 gives the same text here as in the
                           // JSON form.
                           QJsonObject design = index.value(QLatin1String("design")).toObject();
                           design.insert(QStringLiteral("schemaVersion"), 10);
                           index.insert(QStringLiteral("design"), design);
                       }),
         "不支持的 Orvane 工程版本：10", "Unsupported Orvane schema version: 10"},
        {"a container's lamp order", "order.vdx",
         containerWith(container, [](QJsonObject& index) { index.insert(QStringLiteral("lampIds"), QJsonArray()); }),
         "工程灯序与设计不匹配。", "The project's lamp order does not match the design."},
        {"a container's frame reference", "reference.vdx",
         containerWith(container,
                       [](QJsonObject& index) {
                           QJsonArray effects = index.value(QLatin1String("effects")).toArray();
                           QJsonObject effect = effects.at(0).toObject();
                           // Three elements, where the two cases below give four; the reference is
                           // refused for its form before its values count.
                           effect.insert(QStringLiteral("frames"), QJsonArray{QJsonArray{"1", 40, 0}});
                           effects.replace(0, effect);
                           index.insert(QStringLiteral("effects"), effects);
                       }),
         "帧引用格式无效。", "Invalid frame reference format."},
        {"a container's stored frame", "slot.vdx",
         containerWith(container,
                       [](QJsonObject& index) {
                           QJsonArray effects = index.value(QLatin1String("effects")).toArray();
                           QJsonObject effect = effects.at(0).toObject();
                           // Four elements, so the form is accepted, and the last one, 1, is what
                           // gets it refused: the next case has 0 there and gets as far as the
                           // project check.
                           effect.insert(QStringLiteral("frames"), QJsonArray{QJsonArray{"1", 40, 0, 1}});
                           effects.replace(0, effect);
                           index.insert(QStringLiteral("effects"), effects);
                       }),
         "存储的帧引用无效", "Invalid stored frame reference"},
        {"a container's frame of no duration", "check.vdx",
         containerWith(container,
                       [](QJsonObject& index) {
                           QJsonArray effects = index.value(QLatin1String("effects")).toArray();
                           QJsonObject effect = effects.at(0).toObject();
                           // The second element is the duration. With 0 there the reference itself
                           // can be read, and it is the check of the finished project that refuses
                           // it, in the words of the JSON case but without their heading.
                           effect.insert(QStringLiteral("frames"), QJsonArray{QJsonArray{"1", 0, 0, 0}});
                           effects.replace(0, effect);
                           index.insert(QStringLiteral("effects"), effects);
                       }),
         "时间轴中有时长无效的帧。", "Timeline contains a frame with an invalid duration."},
        // The system.
        {"a missing file", "missing.json", {}, "无法打开 %1：文件或文件夹不存在", "Cannot open %1: No such file or folder",
         [](const QString&) {}},
        {"a missing container", "missing.vdx", {}, "无法打开工程：文件或文件夹不存在",
         "Cannot open the project: No such file or folder", [](const QString&) {}},
        {"a path through a file", "plain/show.json", {}, "无法打开 %1：路径中的一部分不是文件夹",
         "Cannot open %1: A part of the path is not a folder",
         [dir](const QString&) { test::writeAll(dir + QStringLiteral("/plain"), "not a folder"); }},
    };

    // Each language gets a new window, which then opens all the cases in turn, so a failure must
    // also leave the window fit for the next file.
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        MainWindow window;
        window.workbench()->setEnglish(english);
        auto picking = std::make_unique<PickingPrompter>();
        // Taken before the move below, after which `picking` is null. Moving the pointer doesn't
        // move the object, so the reference holds for as long as the window keeps the prompter.
        PickingPrompter& prompter = *picking;
        window.setPrompter(std::move(picking));
        window.show();
        const QString title = english ? QStringLiteral("Open failed") : QStringLiteral("打开失败");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const QString path = dir + QLatin1Char('/') + c.file;
            if (c.prepare)
                c.prepare(path);
            else
                test::writeAll(path, c.content);
            prompter.picked = path;
            // trigger() runs the open action before it returns, so its boxes appear while the
            // timer is watching.
            const QStringList boxes = boxesShownBy([&] { window.form().actionOpen->trigger(); });
            // Guards the boxes[0] below. It also fails when one refusal is told in two boxes, and
            // prints the text of each.
            ASSERT_EQ(boxes.size(), 1) << boxes.join(QLatin1Char('\n')).toStdString();
            // replace() rather than arg(), because few of the texts have a %1 and arg() warns when
            // there is no place to fill. It changes a string in place, hence the copy of the
            // case's text.
            const QString expected = QString(english ? c.english : c.chinese).replace(QStringLiteral("%1"), path);
            EXPECT_EQ(boxes[0], title + QStringLiteral(": ") + expected);
            // The path is handed over because it reads the same in both languages and says nothing
            // about the language of the message.
            EXPECT_TRUE(test::speaksOneLanguage(boxes[0], english, {path})) << boxes[0].toStdString();
            EXPECT_FALSE(test::contradictsItself(boxes[0])) << boxes[0].toStdString();
            // The window is shared by the cases of a pass, so lamps let in by an earlier file
            // would show up here as well.
            EXPECT_EQ(window.session().document().pointCount(), 0u) << "nothing of a refused file is opened";
        }
    }
}

// A legacy project that opens with notes: the notes box says each one in the interface's
// language, a reader's reason inside a note included.
TEST_F(ProjectOpenTexts, TheNotesOfALegacyImportAreSaidInTheInterfacesLanguage)
{
    const QString path = folder_.filePath(QStringLiteral("notes.vd"));
    // One lamp, so a frame needs 4 bytes. The first frame has them and is imported; the second has
    // 2 and is skipped, reported as frame 2 because the notes count from 1. The layer "gone" is
    // defined nowhere in the file, which brings the note about layer references.
    test::writeAll(path, R"({"Canvas": {}, "BgPoints": [],
        "Graphs": [{"grophid": 1, "LayerId": "gone", "Nodes": [{"NID": 1, "X": 1, "Y": 1}]}],
        "IndexMap": [{"Frames": [{"FrameBuffer": "AAAAAA=="}, {"FrameBuffer": "AAA="}]}]})");
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        MainWindow window;
        window.workbench()->setEnglish(english);
        auto picking = std::make_unique<PickingPrompter>();
        // There is a single file to open, so the pick can be set before the prompter is handed to
        // the window and no reference to it is kept.
        picking->picked = path;
        window.setPrompter(std::move(picking));
        window.show();
        const QStringList boxes = boxesShownBy([&] { window.form().actionOpen->trigger(); });
        ASSERT_EQ(boxes.size(), 1) << boxes.join(QLatin1Char('\n')).toStdString();
        // The lamp is there although a box came up: notes accompany a file that was opened, unlike
        // the failures above.
        EXPECT_EQ(window.session().document().pointCount(), 1u);
        // The box's title and its first note share the first line, which is why the first expected
        // entry begins with the title.
        const QStringList lines = boxes[0].split(QLatin1Char('\n'));
        // Whole lists are compared, so the order and the number of the notes count too. Some
        // English notes are split over two literals that the compiler joins; a comma lost between
        // two notes would join those in the same way.
        const QStringList expected =
            english ? QStringList{"Project import notes: Invalid legacy layer references were moved to the default lamp "
                                  "layer.",
                                  "Skipped legacy effect 1 frame 2: Legacy frame has 2 decoded bytes; expected 4.",
                                  "Imported 1 legacy effect track(s) and 1 frame(s).",
                                  "Legacy frame durations are not stored; imported frames use 40 ms (25 FPS) until "
                                  "edited.",
                                  "Skipped 1 invalid or incompatible legacy timeline frame(s).",
                                  "Legacy project imported; save it as a new .vd file, the original file is not "
                                  "overwritten."}
                    : QStringList{"工程导入提示: 已将无效的旧版图层引用改为默认布灯层。",
                                  "已跳过旧版效果 1 的第 2 帧：旧版帧解码后为 2 字节，应为 4 字节。",
                                  "已导入 1 个旧版效果轨道和 1 帧。",
                                  "旧版工程不保存帧时长；导入的帧在编辑前使用 40 毫秒（25 帧/秒）。",
                                  "已跳过 1 个无效或不兼容的旧版时间轴帧。",
                                  "已导入旧版工程；请另存为新的 .vd 文件，原文件不会自动覆盖。"};
        EXPECT_EQ(lines, expected);
        // The Chinese text names the extension ".vd" as it stands, so that is passed along with
        // the path.
        EXPECT_TRUE(test::speaksOneLanguage(boxes[0], english, {path, QStringLiteral(".vd")})) << boxes[0].toStdString();
    }
}

} // namespace
} // namespace orvane
