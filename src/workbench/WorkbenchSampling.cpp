// The view sampling panel and the reference templates: export of a template picture with its
// mapping, and loading a mapping back into the project.

#include "workbench/Workbench.h"

#include "model/ProjectSession.h"
#include "model/SamplingProfile.h"
#include "model/Prompter.h"
#include "storage/TemplateBitmap.h"
#include "storage/TemplateMappingFile.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

namespace orvane {

namespace {

// Makes the change that both the export and the load hand to edit(). The closure owns its own
// profile, so it stays valid after the caller's optional is gone. It replaces the document's whole
// sampling profile, so any setting that must survive has to be in the profile passed in already.
std::function<std::optional<std::string>(ProjectDocument&)> replaceProfile(SamplingProfile profile)
{
    return [profile = std::move(profile)](ProjectDocument& document) -> std::optional<std::string> {
        // Copies instead of moving: the lambda is not mutable, so its capture is const, and the
        // function gives the same result if it runs again.
        document.samplingProfile = profile;
        return std::nullopt;
    };
}

// The chosen name with ".bmp" appended unless it already ends in it (in any letter case); the
// file dialog's filter does not add it on every platform.
QString withBitmapSuffix(const QString& chosen)
{
    // "a.BMP" is returned as it is, "a" becomes "a.bmp", and "a.png" becomes "a.png.bmp", since
    // other extensions are kept.
    if (chosen.endsWith(QStringLiteral(".bmp"), Qt::CaseInsensitive))
        return chosen;
    return chosen + QStringLiteral(".bmp");
}

} // namespace

// The panel is created without a parent, so the caller must place it in a layout or parent it. No
// pointers to the inputs are kept here; the object names are what identifies them later.
QWidget* Workbench::buildSamplingPanel()
{
    auto* panel = new QWidget;
    auto* form = new QFormLayout(panel);
    form->setContentsMargins(12, 16, 12, 16);
    form->setVerticalSpacing(18);
    auto* mode = new QComboBox(panel);
    mode->setObjectName(QStringLiteral("ViewSamplingMode"));
    mode->addItem(translateText(QStringLiteral("灯心取色")));
    mode->addItem(translateText(QStringLiteral("采样格心取色")));
    form->addRow(translateText(QStringLiteral("采样方式")), mode);
    // Row order matters: the index becomes part of the object name, so ViewSamplingEdits0 is the
    // left edge, ViewSamplingEdits4 the grid spacing and ViewSamplingEdits6 the Y origin.
    // Inserting a row renumbers those after it.
    const struct {
        const char* label;
        const char* initial;
    } fields[] = {{"映射左边", "0"},  {"映射上边", "0"},      {"映射宽度", "640"},     {"映射高度", "480"},
                  {"采样格间距", "20"}, {"采样格原点 X", "0"}, {"采样格原点 Y", "0"}};
    // The bound must match the number of table rows.
    for (int i = 0; i < 7; ++i) {
        auto* edit = new QLineEdit(QString::fromLatin1(fields[i].initial), panel);
        edit->setObjectName(QStringLiteral("ViewSamplingEdits%1").arg(i));
        form->addRow(translateText(QString::fromUtf8(fields[i].label)), edit);
    }
    form->addRow(makeActionButton(panel, QStringLiteral("标定全部灯"), 51, false));
    form->addRow(makeActionButton(panel, QStringLiteral("保存映射"), 50, false));
    form->addRow(makeActionButton(panel, QStringLiteral("导出底图"), 180, false));
    form->addRow(makeActionButton(panel, QStringLiteral("载入映射配置"), 181, false));
    return panel;
}

// Asks for a size, then a path, writes the picture, and only then stores the resulting profile in
// the project. Cancelling at either prompt leaves both disk and project untouched.
void Workbench::exportTemplate(const QString& title)
{
    // A local copy, so the bounds, the preview height and the exported picture all come from one
    // state of the project while the modal dialogs run.
    const ProjectDocument document = session_->document();
    const std::optional<LampBounds> bounds = computeLampBounds(document);
    // Past this check the bounds can be dereferenced, as fit does below.
    if (!bounds || document.graphPointCount() == 0) {
        warning(translateText(QStringLiteral("请先布灯或导入有效的灯点图。")));
        return;
    }
    QDialog dialog(window_);
    dialog.setObjectName(QStringLiteral("TemplateExportDialog"));
    dialog.setWindowTitle(translateText(title));
    auto* form = new QFormLayout(&dialog);
    const auto spin = [&](const char* name, int minimum, int maximum) {
        auto* box = new QSpinBox(&dialog);
        box->setObjectName(QString::fromLatin1(name));
        box->setRange(minimum, maximum);
        return box;
    };
    QSpinBox* width = spin("TemplatePixelWidth", 1, kMaxTemplateMappingSide);
    QSpinBox* height = spin("TemplatePixelHeight", 1, kMaxTemplateMappingSide);
    QSpinBox* margin = spin("TemplateMargin", 0, 1024);
    // Height is derived from width and margin, never typed, so the picture keeps the proportions
    // of the lamp layout.
    height->setEnabled(false);
    const auto& mapping = document.samplingProfile.templateMapping;
    // Starts from the width of the mapping already in the project, if there is one; the spin box
    // clamps it to its range.
    width->setValue(mapping ? mapping->columns : 2048);
    margin->setValue(0);
    form->addRow(translateText(QStringLiteral("像素宽度")), width);
    form->addRow(translateText(QStringLiteral("像素高度")), height);
    form->addRow(translateText(QStringLiteral("边距（像素）")), margin);
    auto* note = new QLabel(translateText(QStringLiteral("底图与映射配置一起保存；制作动画时请保持底图比例。")), &dialog);
    note->setWordWrap(true);
    form->addRow(note);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(translateText(QStringLiteral("确定")));
    buttons->button(QDialogButtonBox::Cancel)->setText(translateText(QStringLiteral("取消")));
    form->addRow(buttons);
    const auto fit = [&] { height->setValue(fitTemplateHeight(*bounds, width->value(), margin->value())); };
    // The signals are not connected yet, so the first height must be computed by hand; otherwise
    // it would stay at the minimum of 1 until a value changed.
    fit();
    connect(width, &QSpinBox::valueChanged, &dialog, fit);
    connect(margin, &QSpinBox::valueChanged, &dialog, fit);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return;

    const QString chosen =
        prompter().saveFileName(window_, translateText(title), QString(), translateText(QStringLiteral("底图 (*.bmp)")));
    if (chosen.isEmpty())
        return;
    QString error;
    // The dialog lives on the stack until this method returns, so its spin boxes can still be read
    // after it closes.
    const std::optional<SamplingProfile> profile =
        exportTemplateBitmap(document, withBitmapSuffix(chosen), QSize(width->value(), height->value()),
                             margin->value(), &error, english_);
    if (!profile) {
        warning(error);
        return;
    }
    // The picture is already on disk here; if edit() returns false, the file remains but no
    // success message appears.
    if (edit(QStringLiteral("导出底图"), replaceProfile(*profile)))
        showStatus(translateText(QStringLiteral("底图与映射配置已保存，采集将使用此映射。")));
}

void Workbench::loadTemplateMapping()
{
    const QString path =
        prompter().openFileName(window_, translateText(QStringLiteral("载入映射配置")), QString(),
                                translateText(QStringLiteral("映射配置 (*.json)")));
    if (path.isEmpty())
        return;
    QString error;
    // The result is built from the current document as well as the file. On failure the message is
    // shown and the project keeps its old profile.
    const std::optional<SamplingProfile> profile =
        loadTemplateMappingFile(session_->document(), path, &error, english_);
    if (!profile) {
        warning(error);
        return;
    }
    if (edit(QStringLiteral("载入映射配置"), replaceProfile(*profile)))
        showStatus(translateText(QStringLiteral("映射配置已载入，采集将按底图对应灯点取色。")));
}

} // namespace orvane
