#pragma once

#include "model/FramePayload.h"

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace orvane {

class BusyReaderGuard;
class FrameReadCache;

// Reads frame colours for display on one private worker thread. Only the newest requested frame is
// delivered; older unstarted requests vanish, and up to two prefetch reads warm the frame cache.
class AsyncFrameLoader : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxPrefetch = 2;

    struct Request {
        std::uint64_t generation = 0;
        int frame = -1; // -1 for prefetch reads
        FramePayload payload;
        std::shared_ptr<FrameReadCache> cache;
        bool deliver = false; // the requested frame, as opposed to a prefetch read
    };

    struct Result : Request {
        SharedColors colors;
        QString error; // empty on success
    };

    explicit AsyncFrameLoader(QObject* parent = nullptr);
    // Cancels pending work and waits for a running read; emits nothing.
    ~AsyncFrameLoader() override;

    // Supersedes every earlier request. Throws std::invalid_argument when the cache is missing.
    void requestFrame(int frame, FramePayload payload, std::vector<FramePayload> prefetch,
                      std::shared_ptr<FrameReadCache> cache);
    // Forgets every request not yet delivered; a read in flight finishes but is not delivered.
    void cancelPending();

Q_SIGNALS:
    void frameReady(int frame, orvane::SharedColors colors);
    void frameFailed(const QString& error);

private:
    static Result read(Request request);
    void startNext();
    void start(Request request);
    void onReadFinished();

    QThreadPool pool_;
    QFutureWatcher<Result> watcher_;
    std::optional<Request> pending_;
    std::deque<Request> queue_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    // The requested frame keeps its cache busy from the request until its result is handled, so
    // a save waits for it; prefetch reads do not.
    std::unique_ptr<BusyReaderGuard> pendingBusy_;
    std::unique_ptr<BusyReaderGuard> runningBusy_;
};

} // namespace orvane
