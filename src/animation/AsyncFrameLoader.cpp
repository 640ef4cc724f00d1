/*
 * Keeps one read running at a time and decides on the owner's thread what runs next: the newest
 * request first, then its prefetch reads. Each request carries a generation number, and a finished
 * read is announced only if its number is still the current one. The worker gets its own copy of
 * the request, so the pending slot, the queue and the generation counter need no lock.
 */
#include "animation/AsyncFrameLoader.h"

#include "model/FrameReadCache.h"

#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <stdexcept>
#include <utility>

namespace orvane {

AsyncFrameLoader::AsyncFrameLoader(QObject* parent) : QObject(parent)
{
    pool_.setMaxThreadCount(1);
    connect(&watcher_, &QFutureWatcher<Result>::finished, this, &AsyncFrameLoader::onReadFinished);
}

AsyncFrameLoader::~AsyncFrameLoader()
{
    cancelPending();
    watcher_.disconnect(this);
    pool_.waitForDone();
    running_ = false;
    runningBusy_.reset();
}

void AsyncFrameLoader::requestFrame(int frame, FramePayload payload, std::vector<FramePayload> prefetch,
                                    std::shared_ptr<FrameReadCache> cache)
{
    if (!cache)
        throw std::invalid_argument("Missing playback cache");

    ++generation_;
    // The new guard is built before the old one is destroyed, so a repeated request for the same
    // cache leaves no gap between them.
    pendingBusy_ = std::make_unique<BusyReaderGuard>(cache); // the superseded request's goes
    pending_ = Request{generation_, frame, std::move(payload), cache, true};

    queue_.clear();
    for (FramePayload& ahead : prefetch) {
        if (queue_.size() >= kMaxPrefetch)
            break;
        queue_.push_back(Request{generation_, -1, std::move(ahead), cache, false});
    }
    startNext();
}

void AsyncFrameLoader::cancelPending()
{
    ++generation_;
    pendingBusy_.reset();
    pending_.reset();
    queue_.clear();
}

AsyncFrameLoader::Result AsyncFrameLoader::read(Request request)
{
    Result result;
    static_cast<Request&>(result) = std::move(request);
    try {
        // Held colours are shared as they are; a source is read (through the project's frame cache)
        // and checked against the lamp count; an empty payload gives the one shared empty list.
        result.colors = result.payload.colors();
    } catch (const std::exception& failure) {
        result.colors.reset();
        result.error = QString::fromUtf8(failure.what());
    } catch (...) {
        result.colors.reset();
        result.error = QStringLiteral("Unknown frame read failure.");
    }
    return result;
}

void AsyncFrameLoader::startNext()
{
    if (running_)
        return;
    if (pending_) {
        Request next = std::move(*pending_);
        // A moved-from optional still holds a value, so it has to be emptied.
        pending_.reset();
        runningBusy_ = std::move(pendingBusy_);
        start(std::move(next));
    } else if (!queue_.empty()) {
        Request next = std::move(queue_.front());
        queue_.pop_front();
        start(std::move(next));
    }
}

void AsyncFrameLoader::start(Request request)
{
    try {
        // The request is passed as a copy because the failure branch below still reads it.
        watcher_.setFuture(QtConcurrent::run(&pool_, &AsyncFrameLoader::read, request));
    } catch (const std::exception& failure) {
        // Nothing runs, so nothing would ever give the busy count back or answer the request.
        runningBusy_.reset();
        if (request.deliver && request.generation == generation_)
            Q_EMIT frameFailed(QString::fromUtf8(failure.what()));
        return;
    }
    running_ = true;
}

void AsyncFrameLoader::onReadFinished()
{
    const QFuture<Result> future = watcher_.future();
    if (!running_ || future.resultCount() == 0)
        return;
    const Result result = future.result();
    // Cleared before the signals, so a slot that requests another frame starts it at once, and the
    // call at the end then finds a read running and returns.
    running_ = false;
    runningBusy_.reset();

    // With read 4 in flight and a new request numbered 5, the result of 4 is dropped here and 5
    // starts below.
    if (result.deliver && result.generation == generation_) {
        if (result.error.isEmpty())
            Q_EMIT frameReady(result.frame, result.colors);
        else
            Q_EMIT frameFailed(result.error);
    }
    startNext();
}

} // namespace orvane
