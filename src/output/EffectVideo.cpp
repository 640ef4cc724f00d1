/*
 * Turns the frames of one timeline effect into pictures, singly for a preview or in sequence for
 * encodeMp4. Building a renderer checks the effect, lamps, reference images and logo and works out
 * how the design fits the frame. The first frame drawn then makes the black base, lamp coverage
 * and logo that later frames reuse; each frame copies the base and adds its own colours. For an
 * export the options are checked first, then FramesAhead calls the renderer from several threads
 * and hands over the results in order. The validation, preview and export functions catch
 * exceptions and turn them into text for the caller.
 */
#include "output/EffectVideo.h"

#include "animation/AnimationCanvasMapping.h"
#include "generation/FfmpegTools.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"
#include "model/UserFiles.h"
#include "output/DiscCoverage.h"
#include "storage/DurableFile.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane {

namespace {

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

bool finite(double value)
{
    return std::isfinite(value);
}

// Effect frames keep a margin of 3 % of the shorter side, at least 8 pixels.
double effectMargin(int width, int height)
{
    // At 1280 × 720 this is 21.6, rounded to 22; at 1920 × 1080 it is 32.4, rounded to 32. The fit
    // in the renderer's constructor and the logo's place in prepared() must use the same value.
    return std::max(8.0, std::round(0.03 * std::min(width, height)));
}

void paintLogo(QImage& frame, const QImage& logo, double margin, const VideoExportOptions& options, bool smooth)
{
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    // The painter multiplies this into the logo's own alpha, so transparent parts of the logo stay
    // transparent.
    painter.setOpacity(options.logoOpacity);
    painter.drawImage(videoLogoRect(frame.size(), logo.size(), margin, options), logo);
}

// Null for an index past the end, which callers must check. The pointer leads into
// document.effects and holds only while the document is unchanged.
const TimelineEffect* effectAt(const ProjectDocument& document, quint64 effectIndex)
{
    return effectIndex < document.effects.size() ? &document.effects[effectIndex] : nullptr;
}

// Draws the frames an encoder takes in order on threads of its own, a few ahead of the one taken:
// a frame of a large project costs more to read and draw than to encode, and the encoder should
// never wait for one. Stops its threads when it goes.
class FramesAhead {
public:
    // Starts between one and four threads: half the reported processors, so 8 gives 4, 2 gives 1,
    // and an unknown count, reported as 0, still gives 1. They start in the constructor's body,
    // when the members they use are already initialised.
    FramesAhead(quint64 count, std::function<QImage(quint64)> render) : count_(count), render_(std::move(render))
    {
        const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxThreads);
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                // A failure to start must not leave the constructor: the destructor would not run,
                // and destroying threads that are running but not joined ends the program.
                threads_.emplace_back([this] { work(); });
            } catch (const std::exception&) {
                break; // no thread to spare: take() draws what nobody has
            }
        }
    }
    // Waits for frames being drawn to finish, since a drawing is not interrupted. Whatever the
    // render function refers to must therefore live until this returns.
    ~FramesAhead()
    {
        {
            // Set under the mutex so that a worker which has just tested its condition, but does
            // not sleep yet, cannot miss the wake-up.
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    FramesAhead(const FramesAhead&) = delete;
    FramesAhead& operator=(const FramesAhead&) = delete;

    // Frame `index`, the one after the last taken; rethrows what its drawing threw.
    QImage take(quint64 index)
    {
        // The lock is held throughout, except while waiting or while drawNext() draws.
        std::unique_lock lock(mutex_);
        if (index != taken_)
            throw std::logic_error("Frames are taken in order");
        // This happens when the workers are behind or none could be started, so the sequence goes
        // on even without threads.
        if (next_ == index) // nobody has begun it: draw it here
            drawNext(lock);
        Slot& slot = slotOf(index);
        // The frame may still be in the hands of a worker; done turns true only when its image or
        // failure is stored.
        changed_.wait(lock, [&] { return slot.done; });
        Slot done = std::move(slot);
        // The slot must be empty before taken_ moves on: frame index + 6 uses it next, and a done
        // flag left over would pass this frame off as that one.
        slot = Slot{};
        ++taken_;
        // The window has moved by one frame, so a worker waiting for room may begin another.
        changed_.notify_all();
        lock.unlock();
        // Rethrown on the caller's thread, after the frame has been counted as taken; asking for
        // the same index again is an order error.
        if (done.failure)
            std::rethrow_exception(done.failure);
        return done.image;
    }

private:
    static constexpr std::size_t kMaxThreads = 4;
    static constexpr std::size_t kAhead = 6; // frames drawn and not yet taken, at most

    // The result of one drawing: an image or the exception that replaced it. done tells a finished
    // result from an empty slot, since a failed drawing has a null image too.
    struct Slot {
        QImage image;
        std::exception_ptr failure;
        bool done = false;
    };
    // Frames begun and not yet taken lie within kAhead of taken_, so no two of them share a slot.
    // Frames 1 and 7 both use slot 1, but 7 cannot be begun before 1 is taken.
    Slot& slotOf(quint64 index) { return slots_[index % kAhead]; }

    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            // With taken_ at 10, workers may begin frames up to 15; frame 16 waits until 10 is
            // taken. Once next_ reaches count_, they sleep until the destructor stops them.
            changed_.wait(lock, [this] { return stopped_ || (next_ < count_ && next_ < taken_ + kAhead); });
            if (stopped_)
                return;
            drawNext(lock);
        }
    }

    // Draws frame next_ with the lock released.
    void drawNext(std::unique_lock<std::mutex>& lock)
    {
        // Claimed before the lock is released, so no two threads draw the same frame. The caller
        // must hold the lock and gets it back held.
        const quint64 index = next_++;
        lock.unlock();
        Slot drawn;
        // An exception leaving a worker thread would end the program, so it is kept in the slot
        // for take() to rethrow.
        try {
            drawn.image = render_(index);
        } catch (...) {
            drawn.failure = std::current_exception();
        }
        drawn.done = true;
        lock.lock();
        // Frames may finish out of order; each goes to the slot of its own index, and take()
        // restores the order.
        slotOf(index) = std::move(drawn);
        changed_.notify_all();
    }

    const quint64 count_;
    // Called without the mutex and by several threads at once, so it must allow concurrent calls.
    const std::function<QImage(quint64)> render_;
    // Guards slots_, next_, taken_ and stopped_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Slot, kAhead> slots_{};
    quint64 next_ = 0;  // the first frame nobody has begun to draw
    quint64 taken_ = 0; // the next frame to be taken
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

} // namespace

[[noreturn]] void throwRuntimeError(const QString& message)
{
    raiseRuntimeError(message);
}

// Corners count 0 top left, 1 top right, 2 bottom left, 3 bottom right. The logo must not be
// empty, as both its sides are divisors.
QRectF videoLogoRect(QSize frameSize, QSize logoSize, double margin, const VideoExportOptions& options)
{
    const double frameWidth = frameSize.width();
    const double frameHeight = frameSize.height();
    const double logoWidth = logoSize.width();
    const double logoHeight = logoSize.height();
    // The smaller of two widths: the one that fills the height between the margins and the one the
    // options ask for. A 400 × 200 logo at 10 % on 1280 × 720 with margin 22 gets min(1352, 128) =
    // 128, so it is 64 high and, in corner 3, starts at (1130, 634).
    const double width = std::min(logoWidth * (frameHeight - 2 * margin) / logoHeight,
                                  frameWidth * options.logoWidthPercent / 100.0);
    const double height = logoHeight * width / logoWidth;
    const bool right = options.logoCorner == 1 || options.logoCorner == 3;
    const bool bottom = options.logoCorner == 2 || options.logoCorner == 3;
    return QRectF(right ? frameWidth - width - margin : margin, bottom ? frameHeight - height - margin : margin, width,
                  height);
}

void drawVideoLogo(QImage& frame, const QImage& logo, const VideoExportOptions& options)
{
    // A null logo has no size, and videoLogoRect would divide by zero.
    if (logo.isNull() || options.logoOpacity <= 0.0)
        return;
    // This margin is neither rounded nor given a minimum: 14.4 pixels at 1280 × 720.
    paintLogo(frame, logo, 0.02 * std::min(frame.width(), frame.height()), options, true);
}

QImage loadVideoImage(const QString& path)
{
    QFile file;
    QByteArray bytes;
    // The length is tested again after the read, so data over the limit is refused even if the
    // read itself reports success.
    if (!openUserFile(file, path) || !readAtMost(file, kMaxVideoImageFileBytes, bytes)
        || bytes.size() > kMaxVideoImageFileBytes)
        throwRuntimeError(text("图片文件不存在、不可读或超过50 MB：%1").arg(path));
    // The buffer reads from bytes without copying it, so bytes must outlive the reader.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size is asked for before decoding, so an oversized image is refused before its pixels
    // are allocated. A format that cannot tell its size in advance is refused as well. The pixel
    // count is multiplied in 64 bits because the product of two int sides may not fit an int.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || size.width() > kMaxVideoImageSide || size.height() > kMaxVideoImageSide
        || std::int64_t{size.width()} * size.height() > kMaxVideoImagePixels)
        throwRuntimeError(text("图片尺寸无效或过大：%1").arg(path));
    const QImage image = reader.read();
    if (image.isNull())
        throwRuntimeError(text("无法解码图片：%1；%2").arg(path, reader.errorString()));
    return image;
}

// The bounds start inverted, at plus and minus infinity, so the first shape passed to grow sets
// all four. Checks come before any drawing, and an exception here leaves no renderer behind.
VideoFrameRenderer::VideoFrameRenderer(const ProjectDocument& document, quint64 effectIndex,
                                       const VideoExportOptions& options)
    : frames_(nullptr), options_(options), minX_(std::numeric_limits<double>::infinity()),
      minY_(std::numeric_limits<double>::infinity()), maxX_(-std::numeric_limits<double>::infinity()),
      maxY_(-std::numeric_limits<double>::infinity())
{
    const TimelineEffect* effect = effectAt(document, effectIndex);
    if (!effect || effect->frames.empty())
        throwRuntimeError(text("当前花样没有动画帧，请先生成或采集动画。"));
    frames_ = &effect->frames;
    const std::uint64_t lampCount = document.graphPointCount();
    if (lampCount == 0)
        throwRuntimeError(text("工程没有灯点。"));
    // Each frame needs one colour per lamp, since renderFrame looks colours up by lamp slot.
    for (const AnimationFrame& frame : effect->frames)
        if (frame.payload.count() != lampCount || frame.durationMs < 1)
            throwRuntimeError(text("花样帧的灯点数量或时长无效。"));

    const auto grow = [this](double x, double y) {
        minX_ = std::min(minX_, x);
        minY_ = std::min(minY_, y);
        maxX_ = std::max(maxX_, x);
        maxY_ = std::max(maxY_, y);
    };
    lampCount_ = lampCount;
    lamps_.reserve(lampCount);
    std::uint32_t slot = 0;
    if (document.graphs)
        for (const LightGraph& line : *document.graphs)
            for (const LightPoint& point : line.points) {
                if (!finite(point.x) || !finite(point.y) || !finite(point.radius) || point.radius <= 0.0)
                    throwRuntimeError(text("灯点的位置或半径无效。"));
                // Slots run on across the graphs without restarting: after a first graph of 10
                // points, the second begins at slot 10. This is the index into a frame's colours,
                // so the order of these loops must match the order of the payload.
                lamps_.push_back(CoverageDisc{point.x, point.y, point.radius, slot++});
                // The bounds take in the whole disc, not just its centre, so lamps at the rim are
                // not cut off.
                grow(point.x - point.radius, point.y - point.radius);
                grow(point.x + point.radius, point.y + point.radius);
            }

    if (options_.includeBaseImages && document.layers)
        for (const DesignLayer& layer : document.layers->layers) {
            // Written as a negated comparison so that a NaN opacity is skipped too.
            if (layer.kind != DesignLayer::ReferenceImage || !layer.visible || !(layer.opacity > 0.0))
                continue;
            if (layer.pixelWidth < 1 || layer.pixelHeight < 1 || !finite(layer.x) || !finite(layer.y)
                || !finite(layer.rotation) || !finite(layer.scale) || layer.scale <= 0.0 || !finite(layer.opacity)
                || layer.opacity > 1.0)
                throwRuntimeError(text("视频底图几何或不透明度无效。"));
            if (!layer.image || layer.image->empty())
                throwRuntimeError(text("视频底图数据缺失。"));
            // QImage::fromData is given the length as an int, so a longer one must be refused
            // before the cast.
            if (layer.image->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                throwRuntimeError(text("视频底图过大。"));
            const QImage image = QImage::fromData(layer.image->data(), static_cast<int>(layer.image->size()));
            // The bounds below use the recorded size while prepared() draws with the image's own
            // size; they must agree or the picture would not fit the computed layout.
            if (image.isNull() || image.width() != layer.pixelWidth || image.height() != layer.pixelHeight)
                throwRuntimeError(text("视频底图解码失败：%1").arg(QString::fromStdString(layer.name)));
            backgrounds_.push_back(Background{image, layer.x, layer.y, layer.scale, layer.rotation, layer.opacity});
            // The rectangle turns about its centre; all four turned corners count.
            const double width = layer.pixelWidth * layer.scale;
            const double height = layer.pixelHeight * layer.scale;
            QTransform turn;
            // Points are turned about the origin first and then moved to the centre. A 200 × 100
            // layer at (0, 0) turned by 90 degrees has its centre at (100, 50); its first corner
            // (-100, -50) lands on (150, -50), and the bounds become 50 to 150 across and -50 to
            // 150 down.
            turn.translate(layer.x + width / 2, layer.y + height / 2);
            turn.rotate(layer.rotation);
            for (const QPointF corner : {QPointF(-width / 2, -height / 2), QPointF(width / 2, -height / 2),
                                         QPointF(width / 2, height / 2), QPointF(-width / 2, height / 2)}) {
                const QPointF turned = turn.map(corner);
                grow(turned.x(), turned.y());
            }
        }

    if (!options_.logoFile.isEmpty())
        logo_ = loadVideoImage(options_.logoFile);
    // Fails when nothing has set the bounds, and when coordinates are so large that adding the
    // radius is lost in rounding. The scale below divides by both extents, so neither may be zero.
    if (!finite(minX_) || !finite(minY_) || !finite(maxX_) || !finite(maxY_) || !(minX_ < maxX_) || !(minY_ < maxY_))
        throwRuntimeError(text("视频布局边界无效。"));

    // The design fitted to the frame; from here on the lamps are discs on the frame.
    const double margin = effectMargin(options_.width, options_.height);
    // The tighter direction decides, and the offsets centre the rest. A design of 1000 × 500 on
    // 1920 × 1080 with margin 32 gets min(2.032, 1.856) = 1.856, offsetX_ 32 and offsetY_ 76.
    scale_ = std::min((options_.height - 2 * margin) / (maxY_ - minY_), (options_.width - 2 * margin) / (maxX_ - minX_));
    offsetX_ = (options_.width - (maxX_ - minX_) * scale_) / 2;
    offsetY_ = (options_.height - (maxY_ - minY_) * scale_) / 2;
    for (CoverageDisc& lamp : lamps_) {
        lamp.x = (lamp.x - minX_) * scale_ + offsetX_;
        lamp.y = (lamp.y - minY_) * scale_ + offsetY_;
        // Tiny lamps keep a diameter of at least one pixel, so a large design does not shrink them
        // to nothing.
        lamp.radius = std::max(0.5, lamp.radius * scale_);
    }
}

// What every frame of one renderer shares, drawn once.
struct VideoFrameRenderer::Prepared {
    QImage base;                // black with the reference images, 24-bit RGB
    std::unique_ptr<const DiscCoverage> coverage; // null: too many disc pixels to keep, lamps are painted per frame
    QImage logo;                // premultiplied, opacity applied, at its place on the frame
    QPoint logoAt;
};

VideoFrameRenderer::~VideoFrameRenderer() = default;

// The first caller draws the shared parts under the lock, and threads arriving meanwhile wait for
// them. Later calls return the same object, which is not changed again.
const VideoFrameRenderer::Prepared& VideoFrameRenderer::prepared() const
{
    const std::lock_guard lock(prepareMutex_);
    if (prepared_)
        return *prepared_;
    auto made = std::make_unique<Prepared>();
    const int width = options_.width;
    const int height = options_.height;
    const double margin = effectMargin(width, height);
    const double scale = scale_;
    // The same mapping the constructor applied to the lamps, so the backgrounds stay aligned with
    // them.
    const auto map = [&](double x, double y) {
        return QPointF((x - minX_) * scale + offsetX_, (y - minY_) * scale + offsetY_);
    };

    // Three bytes per pixel in the order red, green, blue; the logo loop in renderFrame relies on
    // this layout.
    made->base = QImage(width, height, QImage::Format_RGB888);
    if (made->base.isNull())
        throwRuntimeError(text("无法分配视频帧内存。"));
    made->base.fill(Qt::black);
    if (!backgrounds_.empty()) {
        QPainter painter(&made->base);
        painter.setRenderHint(QPainter::Antialiasing);
        for (const Background& background : backgrounds_) {
            const double halfWidth = background.image.width() * background.scale / 2;
            const double halfHeight = background.image.height() * background.scale / 2;
            painter.save();
            // The origin moves to the image's centre and the image is drawn around it, which
            // matches the turned corners counted in the bounds. Restoring afterwards keeps one
            // image's transform and opacity from reaching the next.
            painter.translate(map(background.x + halfWidth, background.y + halfHeight));
            painter.rotate(background.rotation);
            painter.setOpacity(background.opacity);
            painter.drawImage(QRectF(-halfWidth * scale, -halfHeight * scale, 2 * halfWidth * scale,
                                     2 * halfHeight * scale),
                              background.image);
            painter.restore();
        }
    }

    // The coverage kept for all frames: at most 48 million disc pixels and 24 million pixel-disc
    // pairs (about 120 MB).
    constexpr std::uint64_t kMaxCoveragePixels = 48'000'000;
    constexpr std::uint64_t kMaxCoverageEntries = 24'000'000;
    made->coverage = DiscCoverage::build(lamps_, QSize(width, height), kMaxCoveragePixels, kMaxCoverageEntries);

    if (!logo_.isNull()) {
        const QRectF place = videoLogoRect(QSize(width, height), logo_.size(), margin, options_);
        // Rounded outwards to whole pixels. QRect includes its bottom right corner, so a logo from
        // 1130 to 1258 gets 129 columns; what it does not cover stays transparent.
        const QRect pixels(QPoint(static_cast<int>(std::floor(place.left())), static_cast<int>(std::floor(place.top()))),
                           QPoint(static_cast<int>(std::ceil(place.right())), static_cast<int>(std::ceil(place.bottom()))));
        made->logo = QImage(pixels.size(), QImage::Format_ARGB32_Premultiplied);
        if (made->logo.isNull())
            throwRuntimeError(text("无法分配视频帧内存。"));
        // A new QImage has undefined content, and the logo need not cover it all.
        made->logo.fill(Qt::transparent);
        QPainter painter(&made->logo);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.setOpacity(options_.logoOpacity);
        painter.drawImage(place.translated(-pixels.left(), -pixels.top()), logo_);
        made->logoAt = pixels.topLeft();
    }
    // Stored last: if a step above throws, prepared_ stays null and the next call starts afresh.
    prepared_ = std::move(made);
    if (prepared_->coverage)
        lamps_ = {}; // the coverage stands for them from now on
    return *prepared_;
}

QImage VideoFrameRenderer::renderFrame(quint64 frameIndex) const
{
    if (frameIndex >= frames_->size())
        throwRuntimeError(text("视频帧索引无效。"));
    const Prepared& shared = prepared();
    // A deep copy, so each thread draws on its own pixels and the shared base stays unchanged.
    QImage frame = shared.base.copy();
    if (frame.isNull())
        throwRuntimeError(text("无法分配视频帧内存。"));

    // As a screen shows them (white added): a stored frame of four channels is read in place.
    const DisplayColors colors = (*frames_)[frameIndex].payload.displayColors();
    if (colors.count() < lampCount_)
        throwRuntimeError(text("花样帧的灯点数量或时长无效。"));
    // Without kept coverage the lamps are painted in slot order, and where discs overlap the later
    // one lies on top.
    if (!shared.coverage) {
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        for (const CoverageDisc& disc : lamps_) {
            const Color color = colors.at(disc.slot);
            painter.setBrush(QColor(color.r, color.g, color.b));
            painter.drawEllipse(QPointF(disc.x, disc.y), disc.radius, disc.radius);
        }
    } else {
        shared.coverage->blend(frame, colors);
    }

    if (!shared.logo.isNull()) {
        // Clipped to the frame, since rounding outwards or a logo larger than the room left may
        // reach past its edges.
        const QRect onFrame = QRect(shared.logoAt, shared.logo.size()).intersected(frame.rect());
        for (int y = onFrame.top(); y <= onFrame.bottom(); ++y) {
            const auto* source = reinterpret_cast<const QRgb*>(shared.logo.constScanLine(y - shared.logoAt.y()));
            uchar* pixel = frame.scanLine(y) + 3 * onFrame.left();
            for (int x = onFrame.left(); x <= onFrame.right(); ++x, pixel += 3) {
                const QRgb over = source[x - shared.logoAt.x()];
                const int keep = 255 - qAlpha(over);
                // The logo is premultiplied, so its colour is added as it is and the frame keeps
                // the rest; adding 127 rounds to nearest. Half-transparent white (128, alpha 128)
                // over 50 gives 128 + (50 × 127 + 127) / 255 = 153. As no channel exceeds its
                // alpha, the sum stays within 255.
                pixel[0] = static_cast<uchar>(qRed(over) + (pixel[0] * keep + 127) / 255);
                pixel[1] = static_cast<uchar>(qGreen(over) + (pixel[1] * keep + 127) / 255);
                pixel[2] = static_cast<uchar>(qBlue(over) + (pixel[2] * keep + 127) / 255);
            }
        }
    }
    return frame;
}

namespace {

// Every check of validateVideoExport but the renderer's own, which needs the lamps.
QString checkVideoExportOptions(const ProjectDocument& document, quint64 effectIndex, const VideoExportOptions& options)
{
    {
        // A missing effect passes here; the renderer's constructor reports it.
        const TimelineEffect* effect = effectAt(document, effectIndex);
        // An effect captured from an animation records the signature of the canvas mapping it was
        // made with. A different signature now means its colours belong to another lamp layout.
        if (effect && effect->animationSource
            && effect->animationSource->mappingSignature != buildAnimationCanvasMapping(document).signature)
            return text("灯位或边界已修改，请重新采集对应动画效果后输出。");
        const bool sizeValid = (options.width == 1280 && options.height == 720)
                               || (options.width == 1920 && options.height == 1080);
        // The finite test is needed because NaN compares false with both limits and would pass
        // them; the checks below do the same.
        if (!sizeValid || !finite(options.fps) || options.fps < kMinVideoFps || options.fps > kMaxVideoFps)
            return text("视频尺寸或 FPS 无效。请选择 720p/1080p 与 1–120 FPS。");
        if (!finite(options.musicVolume) || options.musicVolume < 0.0 || options.musicVolume > kMaxMusicVolume
            || !finite(options.musicDelaySeconds) || options.musicDelaySeconds < 0.0
            || options.musicDelaySeconds > kMaxMusicDelaySeconds)
            return text("音乐音量或开始时间无效。");
        if (!finite(options.logoWidthPercent) || options.logoWidthPercent < kMinVideoLogoWidthPercent
            || options.logoWidthPercent > kMaxVideoLogoWidthPercent || !finite(options.logoOpacity)
            || options.logoOpacity < 0.0 || options.logoOpacity > 1.0)
            return text("Logo 宽度或透明度无效。");
        if (options.audioSampleRate != 44100 && options.audioSampleRate != 48000)
            return text("音频采样率必须为44.1 kHz或48 kHz。");
        const QFileInfo target(options.outputPath);
        // The suffix may be in either case, so clip.MP4 passes. The folder must exist already,
        // while an existing ordinary file is accepted.
        if (options.outputPath.isEmpty() || target.suffix().compare(QStringLiteral("mp4"), Qt::CaseInsensitive) != 0
            || !target.absoluteDir().exists() || target.isDir() || target.isSymLink())
            return text("请选择有效的 MP4 保存路径。");
        if (!options.musicFile.isEmpty()) {
            const QFileInfo music(options.musicFile);
            if (!music.exists() || !music.isFile() || !music.isReadable())
                return text("音乐文件不存在或不可读。");
        }
        return QString();
    }
}

} // namespace

QString validateVideoExport(const ProjectDocument& document, quint64 effectIndex, const VideoExportOptions& options)
{
    try {
        if (const QString problem = checkVideoExportOptions(document, effectIndex, options); !problem.isEmpty())
            return problem;
        // Builds a renderer just for its checks, which loads and decodes the images but draws no
        // frame.
        VideoFrameRenderer(document, effectIndex, options);
        return QString();
    } catch (const std::exception& exception) {
        return QString::fromUtf8(exception.what());
    }
}

QImage renderVideoPreviewFrame(const ProjectDocument& document, quint64 effectIndex, quint64 frameIndex,
                               const VideoExportOptions& options, QString* error)
{
    // The temporary renderer keeps nothing, so each call prepares the shared parts anew.
    return VideoPreviewRenderer().frame(document, effectIndex, frameIndex, options, error);
}

VideoPreviewRenderer::VideoPreviewRenderer() = default;
VideoPreviewRenderer::~VideoPreviewRenderer() = default;

QImage VideoPreviewRenderer::frame(const ProjectDocument& document, quint64 effectIndex, quint64 frameIndex,
                                   const VideoExportOptions& options, QString* error)
{
    try {
        if (!((options.width == 1280 && options.height == 720) || (options.width == 1920 && options.height == 1080)))
            throwRuntimeError(text("视频尺寸无效。"));
        // Frame rate, music and output path do not alter the picture and are left out. The
        // document is compared by address, so edits to it go unnoticed until forget() is called.
        const bool samePicture = renderer_ && document_ == &document && effectIndex_ == effectIndex
                                 && options_.width == options.width && options_.height == options.height
                                 && options_.includeBaseImages == options.includeBaseImages
                                 && options_.logoFile == options.logoFile
                                 && options_.logoWidthPercent == options.logoWidthPercent
                                 && options_.logoOpacity == options.logoOpacity && options_.logoCorner == options.logoCorner;
        if (!samePicture) {
            // Dropped before the new one is built: if the constructor throws, no renderer remains
            // that could be taken for the new picture.
            forget();
            renderer_ = std::make_unique<VideoFrameRenderer>(document, effectIndex, options);
            document_ = &document;
            effectIndex_ = effectIndex;
            options_ = options;
        }
        return renderer_->renderFrame(frameIndex);
    } catch (const std::exception& exception) {
        if (error)
            *error = QString::fromUtf8(exception.what());
        return QImage();
    }
}

void VideoPreviewRenderer::forget()
{
    renderer_.reset();
    document_ = nullptr;
}

bool VideoExporter::exportMp4(const ProjectDocument& document, quint64 effectIndex, const VideoExportOptions& options,
                              std::atomic<bool>* cancel, const VideoProgress& progress, QString* error)
{
    try {
        if (const QString problem = checkVideoExportOptions(document, effectIndex, options); !problem.isEmpty()) {
            if (error)
                *error = problem;
            return false;
        }
        // Declared before frames, and so destroyed after it, because the drawing threads use it.
        const VideoFrameRenderer renderer(document, effectIndex, options);
        // Frames are drawn from now on, while the encoder is looked for and started; the drawing
        // threads end before the renderer goes.
        FramesAhead frames(renderer.frameCount(), [&renderer](quint64 index) { return renderer.renderFrame(index); });
        // The encoder must ask for frames from 0 upwards, each once; take() throws otherwise.
        const VideoFrameSource source = [&frames](quint64 index) { return frames.take(index); };
        return encodeMp4(renderer.frameCount(), options, source, cancel, progress, error);
    } catch (const std::exception& exception) {
        if (error)
            *error = QString::fromUtf8(exception.what());
        return false;
    }
}

} // namespace orvane
