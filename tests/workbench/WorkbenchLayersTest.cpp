// Design layers, two-point calibration of base images, the sampling panel and reference templates.

#include "WorkbenchWindow.h"

#include "model/LayerSettings.h"
#include "shell/LightCanvasWidget.h"
#include "support/TestDocuments.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

namespace orvane {
namespace {

// Drives the layer panel, two-point calibration and the template commands through named widgets,
// canvas gestures and numbered commands, then checks the session's document, its undo stack and
// the status line. Answers to file and text questions are queued in the prompter before the step
// that asks for them, because that step runs to its end before the test goes on.
// importUnlockedImage puts an editable picture in row 0 for the tests of image properties and
// calibration. Files are written to a temporary folder that lives as long as the fixture.
class Layers : public test::WorkbenchWindow {
protected:
    QListWidget* list() const { return find<QListWidget>(QStringLiteral("WorkbenchLayerList")); }
    QLineEdit* edit(const char* name) const { return find<QLineEdit>(QString::fromLatin1(name)); }
    void click(const char* name) { find<QPushButton>(QString::fromLatin1(name))->click(); }
    // Goes through the session on each call, so a check made after an edit or an undo reads the
    // document as it is then.
    const LayerSettings& settings() { return *session().document().layers; }

    // Imports a w × h picture as a base image and unlocks it; it becomes the current row.
    void importUnlockedImage(int width, int height)
    {
        const QString path = dir.filePath(QStringLiteral("base.png"));
        QImage picture(width, height, QImage::Format_RGB32);
        picture.fill(Qt::darkGray);
        ASSERT_TRUE(picture.save(path));
        // The click below runs the import at once, so the path must already be waiting in the
        // prompter.
        prompter->files.push_back(path);
        click("LayerImportImage");
        // The picture goes in front of the default lamp layer, which moves to row 1;
        // TwoPointCalibration counts on that order.
        ASSERT_EQ(settings().layers.front().kind, DesignLayer::ReferenceImage);
        ASSERT_EQ(list()->currentRow(), 0);
        find<QCheckBox>(QStringLiteral("LayerLocked"))->setChecked(false);
        // This apply is the newest undo step when the helper returns, the one
        // AppliedImagePropertiesAreNormalised reads first.
        click("LayerApply");
        QCoreApplication::processEvents();
        ASSERT_FALSE(settings().layers.front().locked);
    }

    // Removed with its contents when the fixture goes, and a new fixture is made for each test, so
    // base.png and the templates of one test are not seen by another.
    QTemporaryDir dir;
};

TEST_F(Layers, ANewProjectListsItsDefaultLayer)
{
    ASSERT_EQ(list()->count(), 1);
    EXPECT_EQ(list()->item(0)->text(), QStringLiteral("● [灯] 布灯层 1"));
    // The project's one layer is a lamp layer: there is no row to move it past and no picture to
    // calibrate.
    for (const char* name : {"LayerDelete", "LayerMoveUp", "LayerMoveDown", "LayerCalibrate"})
        EXPECT_FALSE(find<QPushButton>(QString::fromLatin1(name))->isEnabled()) << name;
    // Position, width, rotation and opacity describe a picture, so a lamp layer leaves them
    // disabled and keeps just its name editable.
    for (const char* name : {"LayerX", "LayerY", "LayerWidth", "LayerRotation", "LayerOpacity"})
        EXPECT_FALSE(edit(name)->isEnabled()) << name;
    EXPECT_TRUE(edit("LayerName")->isEnabled());
}

TEST_F(Layers, NamesAreCheckedBeforeAnyEdit)
{
    const std::size_t steps = session().undoStack().size();
    // Three spaces have a length inside 1 to 256, so this refusal shows that blanks alone do not
    // count as a name.
    prompter->texts.push_back(QStringLiteral("   "));
    click("LayerAddLamp");
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("图层名称须为 1 至 256 个字符。"));
    EXPECT_EQ(session().undoStack().size(), steps);

    // 256 characters is the upper limit itself and must still be accepted.
    prompter->texts.push_back(QString(256, QLatin1Char('n')));
    click("LayerAddLamp");
    ASSERT_EQ(settings().layers.size(), 2u);
    // A new lamp layer goes to the end of the list, becomes the active one and takes the current
    // row, so the delete below acts on it.
    EXPECT_EQ(settings().activeLampLayerId, settings().layers.back().id);
    EXPECT_EQ(list()->currentRow(), 1);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("新建布灯层"));

    // Deleting the active layer makes the default layer active again.
    click("LayerDelete");
    ASSERT_EQ(settings().layers.size(), 1u);
    EXPECT_EQ(settings().activeLampLayerId, kDefaultLampLayerId);
}

TEST_F(Layers, AppliedImagePropertiesAreNormalised)
{
    importUnlockedImage(1600, 100);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("修改图层属性"));
    edit("LayerWidth")->setText(QStringLiteral("800"));
    // Angles are brought into one turn: 370 - 360 = 10 and -30 + 360 = 330.
    const struct {
        const char* rotation;
        double stored;
    } rotations[] = {{"370", 10.0}, {"-30", 330.0}};
    for (const auto& entry : rotations) {
        edit("LayerRotation")->setText(QString::fromLatin1(entry.rotation));
        // Opacity is typed in percent and stored as a fraction: 100 becomes 1.0 and, further down,
        // 50 becomes 0.5.
        edit("LayerOpacity")->setText(QStringLiteral("100"));
        click("LayerApply");
        QCoreApplication::processEvents();
        EXPECT_DOUBLE_EQ(settings().layers.front().rotation, entry.stored) << entry.rotation;
        EXPECT_DOUBLE_EQ(settings().layers.front().opacity, 1.0);
    }
    // The width is kept as a scale of the picture's own width: 800 / 1600 = 0.5. Shown again, 0.5
    // × 1600 gives back the 800 typed.
    EXPECT_DOUBLE_EQ(settings().layers.front().scale, 0.5);
    EXPECT_EQ(edit("LayerWidth")->text(), QStringLiteral("800"));

    // One above the limit of 100; the refusal appears both as a message and on the status line.
    edit("LayerOpacity")->setText(QStringLiteral("101"));
    click("LayerApply");
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("底图位置、宽度、旋转或不透明度无效。"));
    EXPECT_EQ(status(), QStringLiteral("底图位置、宽度、旋转或不透明度无效。"));
    // Corrected and applied, the error leaves the status line.
    edit("LayerOpacity")->setText(QStringLiteral("50"));
    click("LayerApply");
    EXPECT_DOUBLE_EQ(settings().layers.front().opacity, 0.5);
    EXPECT_EQ(status(), QString());
}

TEST_F(Layers, TwoPointCalibration)
{
    importUnlockedImage(1000, 500);
    ASSERT_DOUBLE_EQ(settings().layers.front().scale, 1.0);
    // Runs one whole calibration: the command, then two presses on the canvas. The distance is
    // queued before the second press, which completes the pair and leads to the question.
    const auto calibrate = [&](QPointF first, QPointF second, const char* distance) {
        click("LayerCalibrate");
        prompter->texts.push_back(QString::fromLatin1(distance));
        workbench().canvasGesture(first, 0, Qt::NoModifier);
        workbench().canvasGesture(second, 0, Qt::NoModifier);
    };
    for (const char* bad : {"0", "-5", "abc"}) {
        calibrate({100, 100}, {300, 100}, bad);
        EXPECT_EQ(prompter->messages.back().text, QStringLiteral("距离必须大于 0。")) << bad;
    }
    calibrate({100, 100}, {100, 100}, "400");
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("两个标定点必须不同。"));
    // None of the four refused tries may have touched the picture.
    EXPECT_DOUBLE_EQ(settings().layers.front().scale, 1.0);

    // The points are 200 apart and stand for 400, so the scale doubles. The first point stays
    // where it is: the picture's corner, 100 to its left and above it at 0, ends 200 away, at 100
    // - 200 = -100 on both axes.
    calibrate({100, 100}, {300, 100}, "400");
    EXPECT_EQ(status(), QStringLiteral("底图尺寸已标定。"));
    EXPECT_DOUBLE_EQ(settings().layers.front().scale, 2.0);
    EXPECT_DOUBLE_EQ(settings().layers.front().x, -100.0);
    EXPECT_DOUBLE_EQ(settings().layers.front().y, -100.0);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("两点尺寸标定"));

    // A press outside the picture keeps waiting for the point.
    click("LayerCalibrate");
    // At scale 2 the picture spans -100 to 1900 across and -100 to 900 down, so this press misses
    // it.
    workbench().canvasGesture({-500, -500}, 0, Qt::NoModifier);
    EXPECT_EQ(status(), QStringLiteral("请在底图内选择标定点。"));
    // Ends the calibration that is still waiting for its first point, before another layer is
    // chosen.
    workbench().cancelDrawing();
    // A lamp layer cannot be calibrated (its button is disabled; the command refuses too).
    list()->setCurrentRow(1);
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("LayerCalibrate"))->isEnabled());
    workbench().startCalibration();
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("请先选择并解锁可见底图。"));
}

TEST_F(Layers, TemplateExportLoadsBack)
{
    load(test::documentWith({test::line(1, 1, 4)}));
    // The export opens a modal dialog that holds up execute until it is closed. The timer is
    // queued first and fires inside the dialog's own event loop, where it can check the fields and
    // accept.
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->findChild<QSpinBox*>(QStringLiteral("TemplatePixelWidth"))->value(), 2048);
        EXPECT_FALSE(dialog->findChild<QSpinBox*>(QStringLiteral("TemplatePixelHeight"))->isEnabled());
        dialog->accept();
    });
    // The name has no extension: the picture becomes site.bmp, and its mapping the same base name
    // followed by bmpconfig.json.
    prompter->files.push_back(dir.filePath(QStringLiteral("site")));
    workbench().execute(180);
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("site.bmp"))));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("sitebmpconfig.json"))));
    EXPECT_EQ(status(), QStringLiteral("底图与映射配置已保存，采集将使用此映射。"));
    ASSERT_TRUE(session().document().samplingProfile.templateMapping);

    // Undo takes the mapping out of the document but leaves the files on disk, so the load below
    // has to bring it back from the JSON file.
    ASSERT_TRUE(session().undo());
    EXPECT_FALSE(session().document().samplingProfile.templateMapping);
    prompter->files.push_back(dir.filePath(QStringLiteral("sitebmpconfig.json")));
    workbench().execute(181);
    EXPECT_EQ(status(), QStringLiteral("映射配置已载入，采集将按底图对应灯点取色。"));
    EXPECT_TRUE(session().document().samplingProfile.templateMapping);

    // The sampling panel shows the saved rectangle.
    QCoreApplication::processEvents();
    EXPECT_NE(edit("ViewSamplingEdits2")->text(), QStringLiteral("640"));
}

TEST_F(Layers, TemplateExportCompletesTheChosenName)
{
    load(test::documentWith({test::line(1, 1, 4)}));
    // The writer takes only BMP names; the file dialog's answer is completed here.
    const struct {
        const char* chosen;
        const char* written;
    } cases[] = {{"plan.png", "plan.png.bmp"}, {"SITE.BMP", "SITE.BMP"}, {"stage.Bmp", "stage.Bmp"}};
    // A name that does not end in .bmp gets it appended, not exchanged: plan.png becomes
    // plan.png.bmp. The ending is matched without regard to case, so SITE.BMP and stage.Bmp stay
    // as chosen.
    for (const auto& c : cases) {
        QTimer::singleShot(0, [] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dialog->accept();
        });
        prompter->files.push_back(dir.filePath(QString::fromUtf8(c.chosen)));
        workbench().execute(180);
        EXPECT_TRUE(QFile::exists(dir.filePath(QString::fromUtf8(c.written)))) << c.chosen;
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("plan.png"))));
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(u'\n').toStdString();
}

} // namespace
} // namespace orvane
