#include "output/ControllerExportDialog.h"

#include "animation/CaptureStatus.h"
#include "generation/FrameJob.h"
#include "model/Prompter.h"
#include "output/ControllerPublishing.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

namespace orvane {

namespace {

const QString kDirectoryKey = QStringLiteral("controllerOutput/directory");
const QString kGammaKey = QStringLiteral("controllerOutput/gamma");
const QString kOrderKey = QStringLiteral("controllerOutput/order%1");
const QString kMaximumKey = QStringLiteral("controllerOutput/maximum%1");
const QString kInvertKey = QStringLiteral("controllerOutput/invert");
const QString kParentKey = QStringLiteral("controllerOutput/parent");

// What the dialog starts with: the options of the last successful run, or the defaults.
ControllerOutputOptions storedOptions(const QSettings& settings)
{
    ControllerOutputOptions options;
    options.name = settings.value(kDirectoryKey, options.name).toString();
    bool ok = false;
    const double gamma = settings.value(kGammaKey, options.gamma).toDouble(&ok);
    if (ok && std::isfinite(gamma))
        options.gamma = gamma;
    for (std::size_t k = 0; k < 4; ++k) {
        const int channel = static_cast<int>(k);
        const int order = settings.value(kOrderKey.arg(channel), channel).toInt(&ok);
        options.order[k] = ok ? std::clamp(order, 0, 3) : channel;
        const int maximum = settings.value(kMaximumKey.arg(channel), 255).toInt(&ok);
        options.maximum[k] = ok ? std::clamp(maximum, 0, 255) : 255;
    }
    options.invert = settings.value(kInvertKey, false).toBool();
    return options;
}

void storeOptions(QSettings& settings, const QString& parentFolder, const ControllerOutputOptions& options)
{
    settings.setValue(kParentKey, parentFolder);
    settings.setValue(kDirectoryKey, options.name);
    settings.setValue(kGammaKey, options.gamma);
    settings.setValue(kInvertKey, options.invert);
    for (std::size_t k = 0; k < 4; ++k) {
        settings.setValue(kOrderKey.arg(k), options.order[k]);
        settings.setValue(kMaximumKey.arg(k), options.maximum[k]);
    }
    settings.sync();
}

class ControllerExportDialog final : public QDialog {
public:
    ControllerExportDialog(QWidget* parent, const ProjectDocument& document,
                           const std::vector<ControllerPayload>& payloads, const ControllerOutputOptions& stored)
        : QDialog(parent)
    {
        setObjectName(QStringLiteral("controllerExportDialog"));
        setWindowTitle(QStringLiteral("生成控制器协议文件"));
        resize(650, 620);
        auto* layout = new QVBoxLayout(this);

        auto* intro = new QLabel(
            QStringLiteral("一次生成所有已接线控制器的全部效果。每台控制器一个文件夹，效果按顺序保存为 0.bin、1.bin……"),
            this);
        intro->setWordWrap(true);
        layout->addWidget(intro);

        layout->addWidget(buildTree(document, payloads), 1);

        auto* form = new QFormLayout;
        folder_ = new QComboBox(this);
        folder_->setObjectName(QStringLiteral("controllerExportFolder"));
        folder_->setEditable(true);
        folder_->addItems({QStringLiteral("VDQM"), QStringLiteral("VDQM-备份"), QStringLiteral("VDQM-测试"),
                           QStringLiteral("VDQM-现场")});
        folder_->setCurrentText(stored.name);
        form->addRow(QStringLiteral("交付文件夹"), folder_);

        gamma_ = new QDoubleSpinBox(this);
        gamma_->setObjectName(QStringLiteral("controllerExportGamma"));
        gamma_->setRange(0.1, 3.0);
        gamma_->setDecimals(1);
        gamma_->setSingleStep(0.1);
        gamma_->setValue(stored.gamma);
        form->addRow(QStringLiteral("Gamma"), gamma_);

        for (std::size_t k = 0; k < 4; ++k) {
            auto* row = new QWidget(this);
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            order_[k] = new QComboBox(row);
            order_[k]->setObjectName(QStringLiteral("controllerExportOrder%1").arg(k));
            order_[k]->addItems({QStringLiteral("R"), QStringLiteral("G"), QStringLiteral("B"), QStringLiteral("W")});
            order_[k]->setCurrentIndex(stored.order[k]);
            rowLayout->addWidget(order_[k], 1);
            rowLayout->addWidget(new QLabel(QStringLiteral("上限"), row));
            maximum_[k] = new QSpinBox(row);
            maximum_[k]->setObjectName(QStringLiteral("controllerExportMaximum%1").arg(k));
            maximum_[k]->setRange(0, 255);
            maximum_[k]->setValue(stored.maximum[k]);
            rowLayout->addWidget(maximum_[k], 1);
            form->addRow(QStringLiteral("通道 %1").arg(k + 1), row);
        }

        invert_ = new QCheckBox(QStringLiteral("极性反相"), this);
        invert_->setObjectName(QStringLiteral("controllerExportInvert"));
        invert_->setChecked(stored.invert);
        form->addRow(invert_);
        layout->addLayout(form);

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
        QPushButton* start = buttons->addButton(QStringLiteral("选择目录并生成…"), QDialogButtonBox::AcceptRole);
        start->setObjectName(QStringLiteral("exportControllerButton"));
        start->setDefault(true);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }

    // The options as the widgets show them; the folder name without surrounding white space.
    ControllerOutputOptions options() const
    {
        ControllerOutputOptions chosen;
        chosen.name = folder_->currentText().trimmed();
        for (std::size_t k = 0; k < 4; ++k) {
            chosen.order[k] = order_[k]->currentIndex();
            chosen.maximum[k] = maximum_[k]->value();
        }
        chosen.gamma = gamma_->value();
        chosen.invert = invert_->isChecked();
        return chosen;
    }

private:
    QTreeWidget* buildTree(const ProjectDocument& document, const std::vector<ControllerPayload>& payloads)
    {
        auto* tree = new QTreeWidget(this);
        tree->setObjectName(QStringLiteral("controllerExportTree"));
        tree->setColumnCount(2);
        tree->setHeaderLabels({QStringLiteral("控制器 / 效果文件"), QStringLiteral("输出内容")});
        const std::vector<ControllerRecord>& controllers = *document.controllers;
        for (const ControllerPayload& payload : payloads) {
            const ControllerRecord& controller = controllers[payload.controllerIndex];
            const bool wired = payload.slotsPerPort > 0;
            auto* item = new QTreeWidgetItem(
                tree, {payload.folderName, wired ? QStringLiteral("%1 个端口，每端口补齐至 %2 点")
                                                       .arg(controller.portCount)
                                                       .arg(payload.slotsPerPort)
                                                 : QStringLiteral("未接线，保留台号并跳过")});
            if (!wired)
                continue;
            for (std::size_t k = 0; k < document.effects.size(); ++k) {
                const TimelineEffect& effect = document.effects[k];
                new QTreeWidgetItem(item, {QString::number(k) + QStringLiteral(".bin"),
                                           QString::fromStdString(effect.name)
                                               + QStringLiteral(" · %1 帧").arg(effect.frames.size())});
            }
        }
        tree->expandAll();
        tree->resizeColumnToContents(0);
        return tree;
    }

    QComboBox* folder_ = nullptr;
    QDoubleSpinBox* gamma_ = nullptr;
    std::array<QComboBox*, 4> order_{};
    std::array<QSpinBox*, 4> maximum_{};
    QCheckBox* invert_ = nullptr;
};

} // namespace

void showControllerExportDialog(QWidget* parent, const ProjectDocument& document, int, Prompter& prompter,
                                const ControllerExportEnvironment& environment)
{
    // Everything below works on this copy: boxes and the job's progress window run event loops
    // in which the open project may change.
    const auto snapshot = std::make_shared<const ProjectDocument>(document);

    const StaleCapturePrompts staleBoxes{
        [&](const QString& title, const QString& text) { prompter.warning(parent, title, text); },
        [&](const QString& title, const QString& text) { return prompter.confirmOrCancel(parent, title, text); }};
    if (!confirmExportWithStaleCaptures(*snapshot, -1, environment.english, staleBoxes))
        return;

    std::vector<ControllerPayload> payloads;
    try {
        payloads = buildControllerPayloads(*snapshot);
    } catch (const std::exception& refusal) {
        prompter.warning(parent, QStringLiteral("暂时无法输出"), QString::fromUtf8(refusal.what()));
        return;
    }

    QSettings applicationSettings;
    QSettings& settings = environment.settings ? *environment.settings : applicationSettings;
    ControllerExportDialog dialog(parent, *snapshot, payloads, storedOptions(settings));
    const auto outputControllers = static_cast<std::uint64_t>(
        std::count_if(payloads.begin(), payloads.end(), [](const ControllerPayload& p) { return p.slotsPerPort > 0; }));
    std::uint64_t totalFrames = 0;
    for (const TimelineEffect& effect : snapshot->effects)
        totalFrames += effect.frames.size();
    if (dialog.exec() != QDialog::Accepted)
        return;

    const QString parentFolder =
        prompter.existingDirectory(parent, QStringLiteral("选择协议交付目录"), settings.value(kParentKey).toString());
    if (parentFolder.isEmpty())
        return;
    const ControllerOutputOptions options = dialog.options();
    // A name that is not one folder is refused by the export itself; only a real one is asked about.
    const QFileInfo existing(QDir(parentFolder).filePath(options.name));
    if (isValidFolderName(options.name) && (existing.exists() || existing.isSymLink())
        && !prompter.confirm(parent, QStringLiteral("生成新版本"),
                             QStringLiteral("已有交付目录将保留为上一版备份，是否生成新版本？")))
        return;

    const auto result = std::make_shared<ControllerOutputResult>();
    const std::uint64_t total = totalFrames * outputControllers;
    const int shownTotal = static_cast<int>(std::min<std::uint64_t>(total, std::numeric_limits<int>::max()));
    const std::shared_ptr<GeneratedFrames> outcome = runFrameJob(
        parent, QStringLiteral("正在生成全部控制器和效果"), shownTotal,
        [snapshot, result, parentFolder, options](GenerationControl& control) {
            *result = publishProtocolFiles(parentFolder, *snapshot, options, control);
            GeneratedFrames done;
            done.error = result->error;
            done.cancelled = result->cancelled;
            return done;
        });

    if (outcome->cancelled)
        return;
    if (!result->error.isEmpty() || result->cancelled || result->fileCount < 1) {
        QString text = result->error.isEmpty() ? outcome->error : result->error;
        if (text.isEmpty())
            text = unknownJobFailureText();
        prompter.warning(parent, QStringLiteral("输出失败"), text);
        return;
    }
    storeOptions(settings, parentFolder, options);
    QString report = QStringLiteral("已生成 %1 个协议文件：\n%2").arg(result->fileCount).arg(result->outputPath);
    if (!result->previousPath.isEmpty())
        report += QStringLiteral("\n\n上一版保留于：\n%1").arg(result->previousPath);
    prompter.information(parent, QStringLiteral("输出完成"), report);
}

} // namespace orvane
