#pragma once

#include "animation/AnimationVideoSource.h"
#include "model/ProjectDocument.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

namespace orvane {

// Renders the editor's preview picture on a thread of its own. Requests never queue up: only the
// newest one waits while a frame renders, and answers that no longer match what was last asked
// for are dropped. The renderer stays alive between requests for the same composition.
class AnimationPreviewController : public QObject {
    Q_OBJECT

public:
    // An empty opener uses the program's video decoder.
    explicit AnimationPreviewController(QObject* parent = nullptr, AnimationVideoOpener openVideo = {});
    // Stops a render in progress at its next layer and waits for the preview thread to end.
    ~AnimationPreviewController() override;

    // Returns at once. Equal revision keys promise equal documents, so the renderer is kept as it
    // is; deliverSuperseded hands out a finished frame even when newer requests came meanwhile
    // (playback), as long as its composition and key are still the requested ones.
    void requestFrame(ProjectDocument document, std::string compositionId, std::int64_t timeUs,
                      std::uint64_t revisionKey, bool deliverSuperseded);
    // Forgets the newest request and discards the waiting one; results under way are dropped.
    void clearCache();
    // Destroys the renderer on the preview thread, then emits cacheCleared().
    void releaseRenderer();

Q_SIGNALS:
    // A picture of kAnimationPreviewSize pixels on its longer side and an empty text, or an empty
    // picture and the failure's text.
    void frameReady(const QImage& image, const QString& error);
    void cacheCleared();

private:
    struct Worker;
    struct Result;

    static void drain(Worker& worker, AnimationPreviewController* owner);
    void deliver(const Result& result);

    std::unique_ptr<Worker> worker_;
    std::uint64_t generation_ = 0;
    std::uint64_t deliveredGeneration_ = 0;
    std::uint64_t requestedRevision_ = 0;
    std::string requestedCompositionId_;
};

} // namespace orvane
