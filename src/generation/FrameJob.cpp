/*
 * Runs a generation job on a pool thread while a nested event loop on the calling thread keeps a
 * modal window responsive. The two sides share one GenerationControl: the window reads its
 * counters on a timer and sets its cancel flag. The watcher's finished signal closes the window,
 * after which the record is taken from the future, and a null record is replaced by a failure.
 */
#include "generation/FrameJob.h"

#include <QCloseEvent>
#include <QDialog>
#include <QFutureWatcher>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <utility>

namespace orvane {

namespace {

using FrameResult = std::shared_ptr<GeneratedFrames>;

// Stays open until the job returns: every way of dismissing it only asks the job to stop.
class JobProgressDialog final : public QDialog {
public:
    JobProgressDialog(GenerationControl& control, const QString& title, int total, QWidget* parent)
        : QDialog(parent), control_(control), total_(total)
    {
        setObjectName(QStringLiteral("FrameJobProgress"));
        setWindowModality(Qt::ApplicationModal);
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        label_ = new QLabel(QStringLiteral("正在处理；完成前不会更改工程或目标文件。"), this);
        label_->setObjectName(QStringLiteral("FrameJobMessage"));
        label_->setTextFormat(Qt::PlainText);
        layout->addWidget(label_);
        bar_ = new QProgressBar(this);
        bar_->setObjectName(QStringLiteral("FrameJobBar"));
        bar_->setRange(0, total);
        layout->addWidget(bar_);
        cancel_ = new QPushButton(QStringLiteral("取消"), this);
        cancel_->setObjectName(QStringLiteral("FrameJobCancel"));
        layout->addWidget(cancel_);
        connect(cancel_, &QPushButton::clicked, this, [this] { requestCancel(); });
    }

    void reject() override { requestCancel(); }

    // Runs every 80 ms: one look at the job's atomics instead of a signal per frame.
    void showProgress()
    {
        // Once cancelling has been asked for, a later tick must not overwrite the "正在取消" text.
        if (control_.cancelled.load())
            return;
        const std::int32_t progress = control_.progress.load();
        if (control_.scanning.load()) {
            // A range of 0 to 0 turns the bar into a busy indicator, since a listing phase has no
            // known end.
            bar_->setRange(0, 0);
            label_->setText(QStringLiteral("正在读取原视频帧清单，已扫描%1帧；可随时取消。").arg(control_.scanned.load()));
        } else {
            const std::int32_t reported = control_.total.load();
            // The job's own count wins over the caller's estimate; while both are 0 the bar stays
            // a busy indicator.
            const int frames = reported >= 1 ? reported : total_;
            bar_->setRange(0, frames);
            label_->setText(QStringLiteral("正在处理第%1／%2帧；完成前不会更改工程。").arg(progress).arg(frames));
        }
        // Set after the range, because QProgressBar ignores a value outside its current range.
        bar_->setValue(progress);
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        requestCancel();
        event->ignore();
    }

private:
    // Esc and the window's close button say the same as "取消", so the window always tells
    // the user that it is waiting for the job to clean up.
    void requestCancel()
    {
        control_.cancelled.exchange(true);
        cancel_->setEnabled(false);
        label_->setText(QStringLiteral("正在取消并清理，请稍候…"));
    }

    // Held by reference: runFrameJob declares the control before the dialog, so the dialog is
    // destroyed first.
    GenerationControl& control_;
    int total_ = 0;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace

std::shared_ptr<GeneratedFrames> runFrameJob(QWidget* parent, const QString& title, int total, const FrameJob& job)
{
    const auto control = std::make_shared<GenerationControl>();
    JobProgressDialog dialog(*control, title, total, parent);

    QFutureWatcher<FrameResult> watcher;
    // Closes through accept, because reject is overridden to ask for cancelling and would leave
    // the window open.
    QObject::connect(&watcher, &QFutureWatcher<FrameResult>::finished, &dialog, &QDialog::accept);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &dialog, [&dialog] { dialog.showProgress(); });

    // The task holds its own copy of the job and a share of the control, so neither depends on
    // this stack frame.
    QFuture<FrameResult> future = QtConcurrent::run(QThreadPool::globalInstance(), [job, control]() -> FrameResult {
        try {
            return std::make_shared<GeneratedFrames>(runFrameJobGuarded(job, *control));
        } catch (...) { // the record itself could not be made; answered below
            return nullptr;
        }
    });
    // Set after finished is connected, so that a job which ends at once still closes the window;
    // the signal arrives through the event loop that exec starts.
    watcher.setFuture(future);
    ticker.start(80);
    dialog.exec();
    ticker.stop();
    // exec can return before the job does, for instance when the application quits; the job is
    // then asked to stop before the wait below blocks this thread.
    if (!watcher.isFinished())
        control->cancelled.exchange(true);
    future.waitForFinished();
    FrameResult result = future.result();
    if (!result)
        result = std::make_shared<GeneratedFrames>(GeneratedFrames::failure(unknownJobFailureText()));
    return result;
}

} // namespace orvane
