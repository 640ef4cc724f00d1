#pragma once

// Documents, layers and a scriptable video for the rendering, preview and capture tests.

#include "animation/AnimationVideoSource.h"
#include "model/AnimationModel.h"
#include "model/ProjectDocument.h"
#include "support/TestDocuments.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::test {

// Two lamps whose bounds (with their radius) span 1000 x 500 design units: a 2048 x 1024 canvas.
inline ProjectDocument wideCanvasDocument()
{
    LightGraph graph = line(1, 1, 0);
    graph.points.push_back(lamp(1, 0.5, 0.5));
    graph.points.push_back(lamp(2, 999.5, 499.5));
    return documentWith({graph});
}

// A layer of `kind` covering a canvas of `width` x `height` for the whole composition.
inline AnimationLayer fullLayer(std::string id, AnimationLayerKind kind, std::uint32_t rgba, double width = 2048,
                                double height = 1024)
{
    AnimationLayer layer;
    layer.id = id;
    layer.name = id;
    layer.kind = kind;
    layer.rgba = rgba;
    layer.x.value = width / 2;
    layer.y.value = height / 2;
    layer.width.value = width;
    layer.height.value = height;
    layer.durationUs = 10'000'000;
    return layer;
}

inline AnimationComposition compositionOf(std::string id, std::vector<AnimationLayer> layers,
                                          std::int64_t durationUs = 10'000'000, std::int32_t fps = 25)
{
    AnimationComposition composition;
    composition.id = id;
    composition.name = id;
    composition.durationUs = durationUs;
    composition.fps = fps;
    composition.layers = std::move(layers);
    return composition;
}

inline AnimationMediaAsset mediaAsset(std::string id, AnimationLayerKind kind, const QString& path, std::int32_t width,
                                      std::int32_t height, std::int64_t durationUs = 60'000'000)
{
    AnimationMediaAsset asset;
    asset.id = id;
    asset.name = id + " file";
    asset.path = path.toStdString();
    asset.kind = kind;
    asset.width = width;
    asset.height = height;
    asset.durationUs = durationUs;
    if (kind == AnimationLayerKind::Audio)
        asset.hasAudio = true;
    return asset;
}

inline AnimationLayer mediaLayer(std::string id, AnimationLayerKind kind, std::string assetId)
{
    AnimationLayer layer = fullLayer(std::move(id), kind, 0xFFFFFFFFu);
    layer.assetId = std::move(assetId);
    return layer;
}

// Red, green, blue and alpha of one pixel.
inline std::vector<int> rgbaAt(const QImage& image, int x, int y)
{
    const QColor color = image.pixelColor(x, y);
    return {color.red(), color.green(), color.blue(), color.alpha()};
}

// Videos whose frames are one colour; every open and read is recorded, and a read can be made to
// wait for a gate, to fail, or to cancel the render, so tests steer a render from outside.
class ScriptedVideos {
public:
    struct Read {
        std::string path;
        std::int64_t mediaUs;
    };

    AnimationVideoOpener opener()
    {
        return [this](const QString& path, GenerationControl&, int maxSide) -> std::unique_ptr<AnimationVideoSource> {
            const std::lock_guard guard(lock_);
            opens_.push_back({path.toStdString(), maxSide});
            return std::make_unique<Source>(*this, path.toStdString());
        };
    }

    // Reads wait (until opened or the render is cancelled) from now on.
    void closeGate()
    {
        const std::lock_guard guard(lock_);
        gateOpen_ = false;
    }
    void openGate()
    {
        {
            const std::lock_guard guard(lock_);
            gateOpen_ = true;
        }
        changed_.notify_all();
    }
    std::size_t waitingReads() const { return waiting_.load(); }

    std::vector<Read> reads() const
    {
        const std::lock_guard guard(lock_);
        return reads_;
    }
    struct Open {
        std::string path;
        int maxSide;
    };
    std::vector<Open> opens() const
    {
        const std::lock_guard guard(lock_);
        return opens_;
    }
    // Sources opened and not yet destroyed.
    int liveSources() const { return live_.load(); }

    QColor frameColor = Qt::green;
    // Runs after each read's gate, on the reading thread; may throw. Set before rendering starts.
    std::function<void(std::int64_t mediaUs, GenerationControl& control)> onRead;

private:
    class Source final : public AnimationVideoSource {
    public:
        Source(ScriptedVideos& owner, std::string path) : owner_(owner), path_(std::move(path)) { ++owner_.live_; }
        ~Source() override { --owner_.live_; }

        QImage frameAt(std::int64_t mediaUs, GenerationControl& control) override
        {
            {
                std::unique_lock guard(owner_.lock_);
                owner_.reads_.push_back({path_, mediaUs});
                ++owner_.waiting_;
                // Polls the cancel flag the way a decoder does between its reads.
                while (!owner_.gateOpen_ && !control.isCancelled())
                    owner_.changed_.wait_for(guard, std::chrono::milliseconds(5));
                --owner_.waiting_;
            }
            if (owner_.onRead)
                owner_.onRead(mediaUs, control);
            QImage frame(4, 4, QImage::Format_RGBA8888);
            frame.fill(owner_.frameColor);
            return frame;
        }

    private:
        ScriptedVideos& owner_;
        std::string path_;
    };

    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool gateOpen_ = true;
    std::atomic<std::size_t> waiting_{0};
    std::atomic<int> live_{0};
    std::vector<Read> reads_;
    std::vector<Open> opens_;
};

} // namespace orvane::test
