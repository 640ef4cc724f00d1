/*
 * Renders composition frames on a thread of its own and reports them by signal on the controller's
 * thread. requestFrame leaves one pending request under the lock, replacing an earlier one not yet
 * taken, and drain renders until none is left. Each result is posted back to deliver, which uses
 * generation numbers to drop those no longer wanted. The renderer belongs to the preview thread
 * alone, so even releasing it is posted there.
 */
#include "animation/AnimationPreviewController.h"

#include "animation/CompositionRenderer.h"
#include "generation/GeneratedFrames.h"
#include "model/ProjectLimits.h"

#include <QThread>

#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane {

namespace {

struct PreviewRequest {
    ProjectDocument document;
    std::string compositionId;
    std::int64_t timeUs = 0;
    std::uint64_t revisionKey = 0;
    std::uint64_t generation = 0;
    bool deliverSuperseded = false;
};

constexpr std::uint64_t kNoRevision = std::numeric_limits<std::uint64_t>::max();

} // namespace

struct AnimationPreviewController::Result {
    std::uint64_t generation = 0;
    std::string compositionId;
    std::uint64_t revisionKey = 0;
    bool deliverSuperseded = false;
    QImage image;
    QString error;
};

struct AnimationPreviewController::Worker {
    QThread thread;
    QObject* context = nullptr; // lives on the preview thread; deleted when it finishes

    std::mutex lock; // guards pending, scheduled and stopping
    std::optional<PreviewRequest> pending;
    // True from the posting of drain until drain finds nothing to do, so at most one drain is
    // queued or running.
    bool scheduled = false;
    bool stopping = false;

    GenerationControl control; // its cancel flag stops a render in progress

    // Touched only on the preview thread.
    std::unique_ptr<CompositionRenderer> renderer;
    std::string rendererCompositionId;
    std::uint64_t rendererRevision = kNoRevision;
    AnimationVideoOpener openVideo;

    void dropRenderer()
    {
        renderer.reset();
        rendererCompositionId.clear();
        rendererRevision = kNoRevision;
    }
};

AnimationPreviewController::AnimationPreviewController(QObject* parent, AnimationVideoOpener openVideo)
    : QObject(parent), worker_(std::make_unique<Worker>())
{
    worker_->openVideo = std::move(openVideo);
    worker_->thread.setObjectName(QStringLiteral("AnimationPreview"));
    // Created without a parent, because Qt does not move an object that has one to another thread.
    worker_->context = new QObject;
    worker_->context->moveToThread(&worker_->thread);
    connect(&worker_->thread, &QThread::finished, worker_->context, &QObject::deleteLater);
    worker_->thread.start();
}

AnimationPreviewController::~AnimationPreviewController()
{
    Worker& worker = *worker_;
    {
        const std::lock_guard guard(worker.lock);
        // Set before the cancel flag, so that drain takes no further request once the current
        // render stops.
        worker.stopping = true;
        worker.pending.reset();
    }
    worker.control.cancelled.store(true);
    // Waits for a running drain to return and destroys the renderer on its own thread. It would
    // deadlock if the controller were destroyed on the preview thread.
    QMetaObject::invokeMethod(worker.context, [&worker] { worker.dropRenderer(); }, Qt::BlockingQueuedConnection);
    worker.thread.quit();
    worker.thread.wait();
}

void AnimationPreviewController::requestFrame(ProjectDocument document, std::string compositionId, std::int64_t timeUs,
                                              std::uint64_t revisionKey, bool deliverSuperseded)
{
    // Copied before the argument is moved into the request below.
    requestedCompositionId_ = compositionId;
    requestedRevision_ = revisionKey;
    ++generation_;
    Worker& worker = *worker_;
    bool post = false;
    {
        const std::lock_guard guard(worker.lock);
        worker.pending = PreviewRequest{std::move(document), std::move(compositionId), timeUs, revisionKey, generation_,
                                        deliverSuperseded};
        // Read and set under the same lock in which drain clears it, so a new request is either
        // seen by the running drain or posts another.
        post = !worker.scheduled;
        worker.scheduled = true;
    }
    if (post)
        QMetaObject::invokeMethod(worker.context, [&worker, this] { drain(worker, this); }, Qt::QueuedConnection);
}

void AnimationPreviewController::clearCache()
{
    // A raised generation alone would still let through results asked for with deliverSuperseded;
    // the emptied identity stops those as well. The renderer is kept.
    requestedCompositionId_.clear();
    ++generation_;
    const std::lock_guard guard(worker_->lock);
    worker_->pending.reset();
}

void AnimationPreviewController::releaseRenderer()
{
    Worker& worker = *worker_;
    QMetaObject::invokeMethod(
        worker.context,
        [&worker, this] {
            worker.dropRenderer();
            QMetaObject::invokeMethod(this, [this] { Q_EMIT cacheCleared(); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void AnimationPreviewController::drain(Worker& worker, AnimationPreviewController* owner)
{
    for (;;) {
        std::optional<PreviewRequest> taken;
        {
            const std::lock_guard guard(worker.lock);
            if (worker.stopping || !worker.pending) {
                worker.scheduled = false;
                return;
            }
            // Empties the pending slot, so new requests can arrive while this one renders outside
            // the lock.
            taken.swap(worker.pending);
        }
        PreviewRequest& request = *taken;
        Result result{request.generation, request.compositionId, request.revisionKey, request.deliverSuperseded, {}, {}};
        try {
            if (worker.renderer && worker.rendererCompositionId == request.compositionId) {
                // With the same composition and revision only the time differs, and the open
                // renderer is used as it is.
                if (worker.rendererRevision != request.revisionKey) {
                    updateCompositionRenderer(*worker.renderer, std::move(request.document));
                    worker.rendererRevision = request.revisionKey;
                }
            } else {
                worker.dropRenderer(); // its pictures and videos go before the new one fills up
                worker.renderer = openCompositionRenderer(std::move(request.document), request.compositionId,
                                                          kAnimationPreviewSize, worker.openVideo);
                worker.rendererCompositionId = request.compositionId;
                worker.rendererRevision = request.revisionKey;
            }
            result.image = renderCompositionFrame(*worker.renderer, request.timeUs, worker.control);
        } catch (const std::exception& failure) {
            result.image = QImage();
            result.error = QString::fromUtf8(failure.what());
            // A failed update or render may leave the renderer half changed, so the next request
            // opens a new one.
            worker.dropRenderer();
        } catch (...) {
            result.image = QImage();
            result.error = QStringLiteral("Unknown animation preview failure.");
            worker.dropRenderer();
        }
        QMetaObject::invokeMethod(owner, [owner, delivered = std::move(result)] { owner->deliver(delivered); },
                                  Qt::QueuedConnection);
    }
}

void AnimationPreviewController::deliver(const Result& result)
{
    // With 5 delivered and 7 the latest, result 6 passes only if it was asked for with
    // deliverSuperseded and its composition and revision are still the requested ones. Once 7 is
    // delivered, 6 is too old in any case.
    if (result.generation <= deliveredGeneration_ || result.compositionId != requestedCompositionId_
        || result.revisionKey != requestedRevision_ || (result.generation != generation_ && !result.deliverSuperseded))
        return;
    deliveredGeneration_ = result.generation;
    Q_EMIT frameReady(result.image, result.error);
}

} // namespace orvane
