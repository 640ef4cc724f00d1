/*
 * Runs a project save on a pool thread while the calling thread keeps a modal window alive. The
 * caller first waits for background edits, then copies document, metadata and revision into one
 * snapshot, and the worker reads nothing but that copy. Progress and the result come back as Qt
 * signals, so widgets and session are touched on the calling thread alone. The revision taken with
 * the snapshot is handed back to the session at the end, which then accepts or declines the save.
 */
#include "storage/LocalSave.h"

#include "cloud/CloudText.h"
#include "model/ProjectSession.h"
#include "storage/BusyDialog.h"
#include "storage/SaveProgress.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLabel>
#include <QProgressBar>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace orvane {

namespace {

// Cannot be closed while the save runs: a local save always runs to its end.
class LocalSaveProgressDialog final : public BusyDialog {
public:
    explicit LocalSaveProgressDialog(const QString& path, QWidget* parent) : BusyDialog(parent, true)
    {
        setObjectName(QStringLiteral("OrvaneLocalSaveProgressDialog"));
        setWindowTitle(translateCloudText(QStringLiteral("保存到本机")));
        setMinimumWidth(440);
        auto* layout = new QVBoxLayout(this);
        auto* target = new QLabel(QFileInfo(path).absoluteFilePath(), this);
        target->setTextFormat(Qt::PlainText);
        target->setWordWrap(true);
        layout->addWidget(target);
        message = new QLabel(translateCloudText(QStringLiteral("正在准备工程快照…")), this);
        message->setObjectName(QStringLiteral("localSaveMessage"));
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        layout->addWidget(message);
        progress = new QProgressBar(this);
        progress->setObjectName(QStringLiteral("localSaveProgress"));
        // A range of 0 to 0 puts the bar in Qt's busy state; showSaveProgress gives it a real
        // range once a report carries a total.
        progress->setRange(0, 0);
        layout->addWidget(progress);
    }

    // Both widgets are children of the dialog and die with it, so no progress report may reach
    // these pointers after the dialog is gone.
    QLabel* message = nullptr;
    QProgressBar* progress = nullptr;
};

// What the worker needs, held by value: it gets a copy of this struct and no reference to the
// session. The emitter is shared, so it lives as long as either side still holds the snapshot.
struct SaveSnapshot {
    ProjectDocument document;
    QJsonObject metadata;
    std::uint64_t revision = 0;
    QString path;
    std::shared_ptr<SaveProgressEmitter> emitter;
};

// Runs on the pool thread. An exception that escaped would be thrown again by the future's
// result(), possibly inside a slot, so both handlers turn it into an ordinary failed result.
ProjectSaveResult runSave(const SaveSnapshot& snapshot)
{
    try {
        const auto emitter = snapshot.emitter;
        return saveProjectFile(snapshot.path, snapshot.document, snapshot.metadata,
                               [emitter](ProjectSaveStage stage, std::int64_t done, std::int64_t total) {
                                   Q_EMIT emitter->projectProgress(stage, done, total);
                               });
    } catch (const std::exception& failure) {
        return ProjectSaveResult::failure(QString::fromUtf8(failure.what()));
    } catch (...) {
        return ProjectSaveResult::failure(QStringLiteral("工程保存失败。"));
    }
}

// What a window shows while it waits for the edit before it.
class PendingEditDialog final : public BusyDialog {
public:
    explicit PendingEditDialog(QWidget* parent) : BusyDialog(parent, true)
    {
        setObjectName(QStringLiteral("OrvanePendingEditDialog"));
        setWindowTitle(QStringLiteral("Orvane"));
        setMinimumWidth(360);
        auto* layout = new QVBoxLayout(this);
        message = new QLabel(this);
        message->setObjectName(QStringLiteral("pendingEditMessage"));
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        layout->addWidget(message);
        progress = new QProgressBar(this);
        progress->setRange(0, 0);
        layout->addWidget(progress);
    }

    QLabel* message = nullptr;
    QProgressBar* progress = nullptr;
};

// Both callers ask for this text after the save was not adopted, so an ok result here means the
// file was written but the session has moved on.
QString failureText(const ProjectSaveResult& result)
{
    return result.ok ? translateCloudText(QStringLiteral("工程快照已保存，但当前工程有新修改，请再次保存。"))
                     : translateCloudText(result.error);
}

} // namespace

void showSaveProgress(QProgressBar* bar, QLabel* label, const QString& stageText, std::int64_t done,
                      std::int64_t total)
{
    // A total below 1 means the size is unknown; returning here also keeps the division below away
    // from zero.
    if (total < 1) {
        bar->setRange(0, 0);
        label->setText(stageText);
        return;
    }
    bar->setRange(0, 100);
    // 150 of 200 gives 75, and 200 of 200 gives 100, which is held at 99. The cast cuts off the
    // fraction, so 2 of 3 shows 66.
    const double percent = std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 99.0);
    bar->setValue(static_cast<int>(percent));
    label->setText(QCoreApplication::translate("orvane::LocalSave", "%1 · %2 / %3 MiB")
                       .arg(stageText)
                       .arg(static_cast<double>(done) / 1048576.0, 0, 'f', 1)
                       .arg(static_cast<double>(total) / 1048576.0, 0, 'f', 1));
}

void showUploadStageProgress(QProgressBar* bar, QLabel* label, CloudUploadStage stage, std::int64_t done,
                             std::int64_t total)
{
    showSaveProgress(bar, label, translateCloudText(uploadStageText(stage)), done, total);
}

void awaitPendingEdits(ProjectSession& session, QWidget* parent, QLabel* label, QProgressBar* bar)
{
    if (!session.backgroundEditPending())
        return;
    std::unique_ptr<PendingEditDialog> own;
    // Without a label the passed bar is replaced too, so both always belong to the same window.
    if (!label) {
        own = std::make_unique<PendingEditDialog>(parent);
        own->setModal(true);
        label = own->message;
        bar = own->progress;
    }
    label->setText(translateCloudText(QStringLiteral("正在应用上一步编辑…")));
    if (bar)
        bar->setRange(0, 0);
    if (own)
        own->show();
    QEventLoop loop;
    // One finished edit need not be the last, so the signal alone does not end the loop; the
    // session must also report that nothing is pending.
    QObject::connect(&session, &ProjectSession::backgroundEditFinished, &loop, [&session, &loop] {
        if (!session.backgroundEditPending())
            loop.quit();
    });
    // Its end reaches this thread through the event loop, so it cannot have come before the loop.
    if (session.backgroundEditPending())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The loop also ends when the program is asked to end: what is left of the edit is waited for
    // here, so that what is written still holds it.
    session.finishBackgroundEdit();
}

bool saveLocalProjectWithProgress(ProjectSession& session, const QString& path, QWidget* parent, QString* error)
{
    if (error)
        error->clear();
    // Checked before the window opens. The comparison ignores case, so "a.VDX" passes, while
    // "a.vdx.bak" has the suffix "bak" and is refused.
    if (QFileInfo(path).suffix().compare(QLatin1String("vdx"), Qt::CaseInsensitive) != 0) {
        if (error)
            *error = translateCloudText(QStringLiteral("Orvane 工程必须保存为 .vdx 文件。"));
        return false;
    }

    LocalSaveProgressDialog dialog(path, parent);
    dialog.setModal(true);
    dialog.show();
    // Gives the window a chance to paint before the copying below occupies this thread.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Every edit asked for before the save is in what it writes.
    awaitPendingEdits(session, &dialog, dialog.message, dialog.progress);
    dialog.message->setText(translateCloudText(QStringLiteral("正在准备工程快照…")));

    // Document, metadata and revision are read in one go, with no event loop running in between,
    // so the revision describes exactly the copied state.
    SaveSnapshot snapshot{session.document(), session.metadata(), session.revision(), path,
                          SaveProgressEmitter::create()};
    // Context object of both connections. It is declared after the dialog and so destroyed before
    // it, which drops queued progress reports instead of letting them reach a dead window.
    QObject receiver;
    QObject::connect(snapshot.emitter.get(), &SaveProgressEmitter::projectProgress, &receiver,
                     [&dialog](ProjectSaveStage stage, qint64 done, qint64 total) {
                         showSaveProgress(dialog.progress, dialog.message,
                                          translateCloudText(projectSaveStageText(stage)), done, total);
                     },
                     Qt::QueuedConnection);

    bool adopted = false;
    QFutureWatcher<ProjectSaveResult> watcher;
    QObject::connect(&watcher, &QFutureWatcher<ProjectSaveResult>::finished, &receiver, [&] {
        const ProjectSaveResult result = watcher.result();
        adopted = session.markSaved(path, result, snapshot.revision);
        // Cleared before accept or reject, since a busy window refuses to close. The check after
        // exec() also reads this flag: still busy means that this slot has not run.
        dialog.setBusy(false);
        if (adopted) {
            dialog.progress->setRange(0, 100);
            dialog.progress->setValue(100);
            dialog.message->setText(translateCloudText(QStringLiteral("保存完成")));
            dialog.accept();
        } else {
            if (error)
                *error = failureText(result);
            dialog.reject();
        }
    });
    QFuture<ProjectSaveResult> future =
        QtConcurrent::run(QThreadPool::globalInstance(), [snapshot] { return runSave(snapshot); });
    // Set after the finished signal is connected, so even a save that ends at once is noticed.
    watcher.setFuture(future);
    const int outcome = dialog.exec();
    if (dialog.isBusy()) {
        // The modal loop ended early: finish without the window.
        watcher.disconnect();
        // With the watcher disconnected, the slot cannot call markSaved a second time. Blocking
        // here keeps the function from returning while the worker is still writing.
        future.waitForFinished();
        const ProjectSaveResult result = future.result();
        adopted = session.markSaved(path, result, snapshot.revision);
        if (!adopted && error)
            *error = failureText(result);
        return adopted;
    }
    return outcome == QDialog::Accepted && adopted;
}

} // namespace orvane
