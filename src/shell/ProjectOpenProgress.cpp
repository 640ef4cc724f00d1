/*
 * Loads a project on a thread-pool worker while the calling thread runs an event loop: first a
 * quiet one without user input, then, if the read is still going, that of a modal dialog. Both
 * threads share one ProjectLoadControl: a timer polls its stage and counts for the display, and
 * the cancel button sets its cancelled flag. The watcher's finished signal ends whichever loop is
 * running, and the worker is waited for before the result is returned.
 */
#include "shell/ProjectOpenProgress.h"

#include "model/PerformanceTrace.h"
#include "storage/BusyDialog.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <memory>

namespace orvane {

namespace {

constexpr int kPollMs = 50;

class ProjectOpenDialog final : public BusyDialog {
public:
    ProjectOpenDialog(const QString& path, QWidget* parent, const std::function<QString(const QString&)>& translate)
        : BusyDialog(parent, true)
    {
        setObjectName(QStringLiteral("OrvaneProjectOpenDialog"));
        setWindowTitle(translate(QStringLiteral("打开工程")));
        setMinimumWidth(440);
        setModal(true);
        auto* layout = new QVBoxLayout(this);
        auto* target = new QLabel(QFileInfo(path).absoluteFilePath(), this);
        // Plain text shows a path literally even when it looks like markup.
        target->setTextFormat(Qt::PlainText);
        target->setWordWrap(true);
        layout->addWidget(target);
        message = new QLabel(this);
        message->setObjectName(QStringLiteral("projectOpenMessage"));
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        layout->addWidget(message);
        progress = new QProgressBar(this);
        progress->setObjectName(QStringLiteral("projectOpenProgress"));
        progress->setRange(0, 0);
        layout->addWidget(progress);
        cancel = new QPushButton(translate(QStringLiteral("取消")), this);
        cancel->setObjectName(QStringLiteral("projectOpenCancel"));
        layout->addWidget(cancel, 0, Qt::AlignRight);
    }

    // Escape asks to cancel, as the button does; the window stays until the read has stopped.
    void reject() override
    {
        // A cancel request disables the button, so further Escapes do nothing until the read has
        // ended.
        if (!isBusy())
            BusyDialog::reject();
        else if (cancel->isEnabled())
            cancel->click();
    }

    QLabel* message = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* cancel = nullptr;
};

QString stageText(ProjectLoadStage stage)
{
    switch (stage) {
    case ProjectLoadStage::Reading:
        return QStringLiteral("正在读取工程…");
    case ProjectLoadStage::Building:
        return QStringLiteral("正在载入灯点…");
    case ProjectLoadStage::Checking:
        return QStringLiteral("正在检查工程…");
    }
    return {};
}

void showProgress(ProjectOpenDialog& dialog, const ProjectLoadControl& control,
                  const std::function<QString(const QString&)>& translate)
{
    // Tested first, so that a poll after the cancel request does not put the stage and counts back
    // over the cancelling text.
    if (control.cancelled.load()) {
        dialog.message->setText(translate(QStringLiteral("正在取消…")));
        dialog.progress->setRange(0, 0);
        return;
    }
    const auto stage = static_cast<ProjectLoadStage>(control.stage.load());
    const std::int64_t total = control.total.load();
    // The counters are loaded one after another while the worker may change them, so `done` can be
    // ahead of `total`. The clamp keeps the bar within its range: 500 of 400 shows 100, and 250 of
    // 400 gives 25000 / 400, cut to 62.
    const std::int64_t done = std::min(control.done.load(), total);
    // Without a total the bar only shows activity, as range 0 to 0 means in Qt; this also keeps
    // zero out of the division below.
    if (total < 1) {
        dialog.progress->setRange(0, 0);
        dialog.message->setText(translate(stageText(stage)));
        return;
    }
    dialog.progress->setRange(0, 100);
    dialog.progress->setValue(static_cast<int>(done * 100 / total));
    const QLocale locale;
    dialog.message->setText(QStringLiteral("%1 %2 / %3")
                                .arg(translate(stageText(stage)), locale.toString(static_cast<qlonglong>(done)),
                                     locale.toString(static_cast<qlonglong>(total))));
}

} // namespace

ProjectLoadResult loadProjectWithProgress(const QString& path, QWidget* parent,
                                          const std::function<QString(const QString&)>& translate, int quietMs)
{
    // The worker's lambda holds a share of the control, so the raw pointer given to the loader
    // stays valid for the whole read.
    const auto control = std::make_shared<ProjectLoadControl>();
    QElapsedTimer clock;
    clock.start();
    QFutureWatcher<ProjectLoadResult> watcher;
    // What the loader throws becomes a failure result inside the worker, so callers handle one
    // kind of error.
    QFuture<ProjectLoadResult> future = QtConcurrent::run(QThreadPool::globalInstance(), [path, control] {
        try {
            return loadProjectFile(path, control.get());
        } catch (const std::exception& failure) {
            return ProjectLoadResult::failure(QString::fromUtf8(failure.what()));
        } catch (...) {
            return ProjectLoadResult::failure(QStringLiteral("工程打开失败。"));
        }
    });
    watcher.setFuture(future);

    // A short read ends before anyone sees a window; input waits for it.
    {
        QEventLoop quiet;
        // The loop is the timer's context object: when a short read ends the block early, the
        // pending timeout goes with it.
        QTimer::singleShot(quietMs, &quiet, &QEventLoop::quit);
        QObject::connect(&watcher, &QFutureWatcher<ProjectLoadResult>::finished, &quiet, &QEventLoop::quit);
        // With `quietMs` at 0 or below there is no quiet wait, and the dialog opens at once unless
        // the read has already finished.
        if (!watcher.isFinished() && quietMs > 0)
            quiet.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!watcher.isFinished()) {
        ProjectOpenDialog dialog(path, parent, translate);
        // The click only raises the flag; the dialog stays open until the worker returns.
        QObject::connect(dialog.cancel, &QPushButton::clicked, &dialog, [&] {
            control->cancelled.store(true);
            dialog.cancel->setEnabled(false);
            showProgress(dialog, *control, translate);
        });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &dialog, [&] { showProgress(dialog, *control, translate); });
        poll.start(kPollMs);
        QObject::connect(&watcher, &QFutureWatcher<ProjectLoadResult>::finished, &dialog, [&dialog] {
            dialog.setBusy(false);
            dialog.accept();
        });
        // Fills the window before it is shown; the first poll comes only after kPollMs.
        showProgress(dialog, *control, translate);
        if (!watcher.isFinished())
            dialog.exec();
        if (!watcher.isFinished())
            control->cancelled.store(true); // the modal loop ended early (the program is ending)
    }
    // Blocks until the worker is done, also when the dialog's loop ended early, so no read
    // outlives this call.
    future.waitForFinished();
    if (performanceTraceEnabled())
        logPerformanceRecord(QJsonObject{{QStringLiteral("stage"), QStringLiteral("project_read")},
                                         {QStringLiteral("total_ms"), clock.elapsed()}});
    return future.result();
}

} // namespace orvane
