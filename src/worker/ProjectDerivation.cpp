// A project's derived files: its thumbnail, the preview document the cloud preview plays, that
// preview's frame pages, and the controller package (the protocol files the controller export
// writes, zipped).

#include "worker/Derivation.h"
#include "worker/MemoryBound.h"
#include "worker/PackedPreview.h"
#include "worker/ZipWriter.h"

#include "generation/GeneratedFrames.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"
#include "output/ControllerPublishing.h"
#include "output/EffectVideo.h"
#include "storage/ProjectFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvane {

namespace {

// What the cloud preview reads at most (its own limits).
constexpr qint64 kPreviewFileLimit = kMaxPreviewDocumentBytes;
constexpr std::uint64_t kPreviewLampLimit = kMaxProjectLamps;
constexpr std::size_t kPreviewPatternLimit = 128;
constexpr std::uint64_t kPreviewFrameLimit = 100'000;
constexpr int kMostFramesPerPage = 256;
constexpr double kLowestFps = 1.0;
constexpr double kHighestFps = 120.0;
// A frame page stays a few MiB of text, whatever the lamp count (a page holds one frame at least).
constexpr std::uint64_t kPageTextBudget = 4u << 20;
// All frame pages of one preview together; longer patterns are cut to their share of it.
constexpr std::uint64_t kFrameTextBudget = 256u << 20;
// Frames carried inside a document that is not paged.
constexpr std::uint64_t kInlineTextBudget = 64u << 20;
// The client's download limit: a larger package could never be fetched.
constexpr std::uint64_t kPackageLimit = 2ull << 30;
constexpr std::size_t kMostPackageEntries = 65'535; // the classic zip format's
// Frame pages made at once: each holds a few pages' worth of text while it is made.
constexpr unsigned kPageThreads = 4;
// Package entries deflated at once: each deflater holds about 320 KiB.
constexpr std::size_t kMostEntriesDeflating = 384;

std::uint8_t withWhite(std::uint8_t channel, std::uint8_t white)
{
    return static_cast<std::uint8_t>(std::min(255, int(channel) + int(white)));
}

// A lamp's colour as the canvas shows it: its white part brightens every channel.
void putShownRgb(char* out, const Color& color)
{
    out[0] = static_cast<char>(withWhite(color.r, color.w));
    out[1] = static_cast<char>(withWhite(color.g, color.w));
    out[2] = static_cast<char>(withWhite(color.b, color.w));
}

QColor shownColor(const Color& color)
{
    char rgb[3];
    putShownRgb(rgb, color);
    return QColor(static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
                  static_cast<unsigned char>(rgb[2]));
}

// Coordinates to a thousandth of a unit: a preview needs no more, and the document stays small.
// Writes at `at` (room for 32 characters); the end.
char* putDecimal(char* at, double value)
{
    double rounded = std::round(value * 1000.0) / 1000.0;
    if (rounded == 0.0 && value != 0.0)
        rounded = value;
    const auto [end, error] = std::to_chars(at, at + 32, rounded);
    if (error == std::errc())
        return end;
    *at = '0';
    return at + 1;
}

QByteArray decimalText(double value)
{
    char text[32];
    return QByteArray(text, static_cast<qsizetype>(putDecimal(text, value) - text));
}

char* putLiteral(char* at, std::string_view text)
{
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* putNumber(char* at, std::uint64_t value)
{
    return std::to_chars(at, at + 20, value).ptr;
}

QByteArray jsonString(const QString& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// The preview document, written as it is made in pieces of 1 MiB: it may hold two million lamps.
// Past `limit` bytes it only counts what it is given, so a refusal can say how large it would be.
class JsonTextFile {
public:
    JsonTextFile(const QString& path, qint64 limit) : file_(path), limit_(limit)
    {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error("派生文件写入失败。");
    }
    void put(QByteArrayView text)
    {
        if (written_ + buffer_.size() + text.size() > limit_) {
            over_ += text.size();
            return;
        }
        buffer_.append(text);
        if (buffer_.size() >= (1 << 20))
            flush();
    }
    qint64 size() const { return written_ + buffer_.size() + over_; }
    bool fits() const { return over_ == 0; }
    void close()
    {
        flush();
        if (!file_.flush())
            throw std::runtime_error("派生文件写入失败。");
        file_.close();
    }

private:
    void flush()
    {
        if (file_.write(buffer_) != buffer_.size())
            throw std::runtime_error("派生文件写入失败。");
        written_ += buffer_.size();
        buffer_.clear();
    }
    QFile file_;
    const qint64 limit_;
    QByteArray buffer_;
    qint64 written_ = 0;
    qint64 over_ = 0;
};

struct PreviewPattern {
    const TimelineEffect* effect = nullptr;
    QString name;
    double fps = 30.0;
    std::uint64_t frames = 0; // frames the preview carries (a long pattern may be cut)
    int perPage = 1;
};

struct PreviewPlan {
    bool paged = false;
    QString versionId;
    QString framesUrl;
    std::uint64_t slots = 0; // line lamps: the colours of every frame
    std::optional<std::int32_t> fixedDurationMs; // frames whose durations the file does not keep
    std::vector<PreviewPattern> patterns;
};

std::int32_t frameDuration(const PreviewPlan& plan, const AnimationFrame& frame)
{
    return std::clamp(plan.fixedDurationMs.value_or(frame.durationMs), 1, kMaxFrameDurationMs);
}

// One frame as the preview carries it: red, green, blue of every slot (black where it has none).
QByteArray frameRgb(const AnimationFrame& frame, std::uint64_t slots)
{
    QByteArray bytes(static_cast<qsizetype>(3 * slots), '\0');
    const SharedColors colors = frame.payload.colors();
    const std::uint64_t count = colors ? std::min<std::uint64_t>(slots, colors->size()) : 0;
    for (std::uint64_t i = 0; i < count; ++i)
        putShownRgb(bytes.data() + 3 * i, (*colors)[static_cast<std::size_t>(i)]);
    return bytes;
}

PreviewPlan planPreview(const ProjectDocument& document, const DerivationRequestFile& request, bool legacyForm)
{
    PreviewPlan plan;
    plan.versionId = request.options.value(QLatin1String("version_id")).toString();
    plan.framesUrl = request.options.value(QLatin1String("frames_url")).toString();
    static const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    plan.paged = uuid.match(plan.versionId).hasMatch() && plan.framesUrl.startsWith(QLatin1String("/api/v1/assets/"))
                 && plan.framesUrl.endsWith(QLatin1String("/frames/"));
    plan.slots = document.graphPointCount();

    // The rate given at upload; 0 when none was given (or none a preview can play).
    double fps = numberOption(request.options, "fps").value_or(0.0);
    if (fps < kLowestFps || fps > kHighestFps)
        fps = 0.0;
    // The older project forms keep no frame durations: the rate given at upload times them.
    if (legacyForm && fps > 0.0)
        plan.fixedDurationMs = static_cast<std::int32_t>(std::lround(1000.0 / fps));

    const std::size_t count = std::min(document.effects.size(), kPreviewPatternLimit);
    const std::uint64_t frameText = std::max<std::uint64_t>(4 * plan.slots, 4);
    const std::uint64_t share = std::max<std::uint64_t>(kFrameTextBudget / std::max<std::size_t>(count, 1) / frameText, 1);
    for (std::size_t e = 0; e < count; ++e) {
        const TimelineEffect& effect = document.effects[e];
        PreviewPattern pattern;
        pattern.effect = &effect;
        pattern.name = QString::fromStdString(effect.name);
        pattern.frames = std::min<std::uint64_t>({effect.frames.size(), kPreviewFrameLimit, plan.paged ? share : std::numeric_limits<std::uint64_t>::max()});
        pattern.perPage = static_cast<int>(std::clamp<std::uint64_t>(kPageTextBudget / frameText, 1, kMostFramesPerPage));
        if (fps > 0.0) {
            pattern.fps = fps;
        } else if (!effect.frames.empty()) {
            double total = 0.0;
            for (const AnimationFrame& frame : effect.frames)
                total += frameDuration(plan, frame);
            pattern.fps = std::clamp(1000.0 * static_cast<double>(effect.frames.size()) / total, kLowestFps, kHighestFps);
        }
        plan.patterns.push_back(pattern);
    }
    return plan;
}

void putSlotIds(JsonTextFile& out, std::uint64_t slots)
{
    out.put("[");
    char text[32];
    for (std::uint64_t i = 0; i < slots; ++i) {
        char* at = putLiteral(text, i == 0 ? "\"" : ",\"");
        at = putNumber(at, i);
        *at++ = '"';
        out.put(QByteArrayView(text, at - text));
    }
    out.put("]");
}

// One lamp's record, written in one piece: two million of them make the document. `prefix` comes
// before its number in its id ("b" for a background lamp).
void putLamp(JsonTextFile& out, bool& first, std::string_view prefix, std::uint64_t number, const LightPoint& point)
{
    if (!std::isfinite(point.x) || !std::isfinite(point.y))
        return;
    const double radius = std::isfinite(point.radius) && point.radius > 0.0 ? point.radius : 0.5;
    char rgb[3];
    putShownRgb(rgb, point.color);
    char text[256];
    char* at = putLiteral(text, first ? "{\"id\":\"" : ",{\"id\":\"");
    first = false;
    at = putNumber(putLiteral(at, prefix), number);
    at = putDecimal(putLiteral(at, "\",\"x\":"), point.x);
    at = putDecimal(putLiteral(at, ",\"y\":"), point.y);
    at = putDecimal(putLiteral(at, ",\"radius\":"), radius);
    at = putNumber(putLiteral(at, ",\"rgb\":["), static_cast<unsigned char>(rgb[0]));
    at = putNumber(putLiteral(at, ","), static_cast<unsigned char>(rgb[1]));
    at = putNumber(putLiteral(at, ","), static_cast<unsigned char>(rgb[2]));
    at = putLiteral(at, "]}");
    out.put(QByteArrayView(text, at - text));
}

// Lamps in drawing order: the background lamps first, then the line lamps, whose ids are their
// slots.
void putLamps(JsonTextFile& out, const ProjectDocument& document)
{
    out.put("[");
    bool first = true;
    if (document.backgroundPoints) {
        std::uint64_t index = 0;
        for (const LightPoint& point : *document.backgroundPoints)
            putLamp(out, first, "b", index++, point);
    }
    std::uint64_t slot = 0;
    if (document.graphs)
        for (const LightGraph& line : *document.graphs)
            for (const LightPoint& point : line.points)
                putLamp(out, first, {}, slot++, point);
    out.put("]");
}

void putInlineFrames(JsonTextFile& out, const PreviewPlan& plan, const PreviewPattern& pattern, bool carried)
{
    out.put(",\"lamp_ids_by_slot\":");
    if (carried)
        putSlotIds(out, plan.slots);
    else
        out.put("[]");
    out.put(",\"frames_rgb_base64\":[");
    for (std::uint64_t f = 0; carried && f < pattern.frames; ++f) {
        out.put(f == 0 ? "\"" : ",\"");
        out.put(frameRgb(pattern.effect->frames[static_cast<std::size_t>(f)], plan.slots).toBase64());
        out.put("\"");
    }
    out.put("]");
}

// Writes preview.json; its size in bytes. A document that would pass what the client reads is
// removed again; its size is still counted.
qint64 writePreviewDocument(const QString& path, const ProjectDocument& document, const PreviewPlan& plan)
{
    JsonTextFile out(path, kPreviewFileLimit);
    out.put(plan.paged ? "{\"preview_schema\":2" : "{\"preview_schema\":1");
    if (plan.paged) {
        out.put(",\"version_id\":");
        out.put(jsonString(plan.versionId));
        out.put(",\"frames_url\":");
        out.put(jsonString(plan.framesUrl));
        out.put(",\"lamp_ids_by_slot\":");
        putSlotIds(out, plan.slots);
    }
    out.put(",\"lamps\":");
    putLamps(out, document);
    out.put(",\"patterns\":[");
    std::uint64_t inlineText = 0;
    for (std::size_t p = 0; p < plan.patterns.size(); ++p) {
        const PreviewPattern& pattern = plan.patterns[p];
        out.put(p == 0 ? "{\"name\":" : ",{\"name\":");
        out.put(jsonString(pattern.name));
        out.put(",\"fps\":");
        out.put(decimalText(pattern.fps));
        if (plan.paged) {
            out.put(",\"frame_count\":");
            out.put(QByteArray::number(static_cast<qulonglong>(pattern.frames)));
            out.put(",\"frames_per_page\":");
            out.put(QByteArray::number(pattern.perPage));
        } else {
            const std::uint64_t text = (4 * plan.slots + 3) * pattern.frames + 12 * plan.slots;
            const bool carried = inlineText + text <= kInlineTextBudget;
            if (carried)
                inlineText += text;
            putInlineFrames(out, plan, pattern, carried);
        }
        out.put("}");
    }
    out.put("]}");
    out.close();
    if (!out.fits())
        QFile::remove(path);
    return out.size();
}

struct PageCopies {
    bool json = false;   // the JSON form's gzipped copy was kept
    bool packed = false; // the packed form's
};

// One frame page of a pattern: its JSON form and its packed form, both written, each with its
// gzipped copy where that pays.
PageCopies writeFramePage(const DerivationRequestFile& request, const PreviewPlan& plan, std::size_t p, std::uint64_t page)
{
    const PreviewPattern& pattern = plan.patterns[p];
    const auto perPage = static_cast<std::uint64_t>(pattern.perPage);
    const std::uint64_t first = page * perPage;
    const std::uint64_t end = std::min(first + perPage, pattern.frames);
    QByteArray text = "{\"first_frame\":" + QByteArray::number(static_cast<qulonglong>(first))
                      + ",\"frames_rgb_base64\":[";
    QByteArray durations = "],\"durations_ms\":[";
    QByteArray colours;
    std::vector<std::uint32_t> packedDurations;
    for (std::uint64_t f = first; f < end; ++f) {
        const AnimationFrame& frame = pattern.effect->frames[static_cast<std::size_t>(f)];
        const QByteArray rgb = frameRgb(frame, plan.slots);
        text += (f == first ? "\"" : ",\"") + rgb.toBase64() + '"';
        durations += (f == first ? "" : ",") + QByteArray::number(frameDuration(plan, frame));
        colours += rgb;
        packedDurations.push_back(static_cast<std::uint32_t>(frameDuration(plan, frame)));
    }
    // The version it belongs to is written in: the service sends the page as it is stored.
    text += durations + "],\"version_id\":" + jsonString(plan.versionId) + '}';
    PageCopies copies;
    copies.json = writeServedJson(request, QStringLiteral("frames-%1-%2.json").arg(p).arg(page), text);
    const std::string header = packed::pageHeader(plan.versionId.toStdString(), static_cast<std::uint32_t>(first),
                                                  static_cast<std::uint32_t>(plan.slots), packedDurations);
    copies.packed = writeServedPacked(request, QStringLiteral("packed-%1-%2.bin").arg(p).arg(page),
                                      QByteArray(header.data(), static_cast<qsizetype>(header.size())) + colours);
    return copies;
}

// Every frame page, made side by side: each reads and encodes its own frames. They are listed in
// order once all are written.
void addFramePages(DerivationOutcome& outcome, const DerivationRequestFile& request, const PreviewPlan& plan)
{
    struct Page {
        std::size_t pattern = 0;
        std::uint64_t number = 0;
        PageCopies copies;
    };
    std::vector<Page> pages;
    for (std::size_t p = 0; p < plan.patterns.size(); ++p) {
        const PreviewPattern& pattern = plan.patterns[p];
        const auto perPage = static_cast<std::uint64_t>(pattern.perPage);
        for (std::uint64_t page = 0; page * perPage < pattern.frames; ++page)
            pages.push_back(Page{p, page, {}});
    }
    runSideBySide(pages.size(), kPageThreads, [&](std::size_t i) {
        pages[i].copies = writeFramePage(request, plan, pages[i].pattern, pages[i].number);
    });
    for (const Page& page : pages) {
        const QString suffix = QStringLiteral("%1/%2").arg(page.pattern).arg(page.number);
        const QString json = QStringLiteral("frames-%1-%2.json").arg(page.pattern).arg(page.number);
        outcome.files.push_back(
            DerivedOutputFile{QStringLiteral("frames/") + suffix, json, QStringLiteral("application/json")});
        outcome.gzipWeighed.insert(json);
        if (page.copies.json)
            outcome.gzipFiles[json] = json + QStringLiteral(".gz");
        const QString bin = QStringLiteral("packed-%1-%2.bin").arg(page.pattern).arg(page.number);
        outcome.files.push_back(DerivedOutputFile{QStringLiteral("packed/frames/") + suffix, bin,
                                                  QStringLiteral("application/octet-stream")});
        if (page.copies.packed)
            outcome.gzipFiles[bin] = bin + QStringLiteral(".gz");
    }
}

// The public page's form of the layout and the patterns' timing (see PackedPreview.h).
void addPackedLayout(DerivationOutcome& outcome, const DerivationRequestFile& request, const ProjectDocument& document,
                     const PreviewPlan& plan)
{
    packed::Layout layout;
    const std::size_t lamps = static_cast<std::size_t>(document.pointCount());
    layout.x.reserve(lamps);
    layout.y.reserve(lamps);
    layout.radius.reserve(lamps);
    layout.rgb.reserve(3 * lamps);
    const auto put = [&](const LightPoint& point) {
        const bool drawn = std::isfinite(point.x) && std::isfinite(point.y);
        const double radius = std::isfinite(point.radius) && point.radius > 0.0 ? point.radius : 0.5;
        layout.x.push_back(drawn ? static_cast<float>(point.x) : 0.0f);
        layout.y.push_back(drawn ? static_cast<float>(point.y) : 0.0f);
        layout.radius.push_back(drawn ? static_cast<float>(radius) : 0.0f);
        char rgb[3];
        putShownRgb(rgb, point.color);
        for (const char channel : rgb)
            layout.rgb.push_back(static_cast<std::uint8_t>(channel));
    };
    if (document.backgroundPoints)
        for (const LightPoint& point : *document.backgroundPoints)
            put(point);
    layout.background = static_cast<std::uint32_t>(layout.x.size());
    if (document.graphs)
        for (const LightGraph& line : *document.graphs)
            for (const LightPoint& point : line.points)
                put(point);
    layout.slots = static_cast<std::uint32_t>(layout.x.size()) - layout.background;
    QJsonArray patterns;
    for (const PreviewPattern& pattern : plan.patterns)
        patterns.append(QJsonObject{{QStringLiteral("name"), pattern.name},
                                    {QStringLiteral("fps"), std::round(pattern.fps * 1000.0) / 1000.0},
                                    {QStringLiteral("frame_count"), static_cast<qint64>(pattern.frames)},
                                    // the work's own count: a preview cut to fit its budget says so
                                    {QStringLiteral("work_frame_count"),
                                     static_cast<qint64>(pattern.effect->frames.size())},
                                    {QStringLiteral("frames_per_page"), pattern.perPage}});
    layout.headerJson = QJsonDocument(QJsonObject{{QStringLiteral("version_id"), plan.versionId},
                                                  {QStringLiteral("patterns"), patterns}})
                            .toJson(QJsonDocument::Compact)
                            .toStdString();
    const std::string bytes = packed::layoutBytes(layout);
    const QString name = QStringLiteral("packed-layout.bin");
    if (writeServedPacked(request, name, QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))))
        outcome.gzipFiles[name] = name + QStringLiteral(".gz");
    outcome.files.push_back(
        DerivedOutputFile{QStringLiteral("packed/layout"), name, QStringLiteral("application/octet-stream")});
}

// The design without an animation: every lamp in its own colour, fitted with a margin.
QImage staticDesignPicture(const ProjectDocument& document)
{
    QImage picture(kThumbnailWidth, kThumbnailHeight, QImage::Format_RGB888);
    picture.fill(Qt::black);
    const std::optional<LampBounds> bounds = document.lampBounds();
    if (!bounds)
        return picture;
    const double width = std::max(bounds->maxX - bounds->minX, 0.001);
    const double height = std::max(bounds->maxY - bounds->minY, 0.001);
    const double scale = std::min((kThumbnailWidth - 40) / width, (kThumbnailHeight - 40) / height);
    const double centreX = (bounds->minX + bounds->maxX) / 2;
    const double centreY = (bounds->minY + bounds->maxY) / 2;
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const auto draw = [&](const LightPoint& point) {
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.radius))
            return;
        painter.setBrush(shownColor(point.color));
        const double radius = std::max(point.radius * scale, 0.75);
        painter.drawEllipse(QPointF((point.x - centreX) * scale + kThumbnailWidth / 2.0,
                                    (point.y - centreY) * scale + kThumbnailHeight / 2.0),
                            radius, radius);
    };
    if (document.backgroundPoints)
        for (const LightPoint& point : *document.backgroundPoints)
            draw(point);
    if (document.graphs)
        for (const LightGraph& line : *document.graphs)
            for (const LightPoint& point : line.points)
                draw(point);
    return picture;
}

// The first frame of the first animated pattern, as the video export draws it (reference
// pictures included); the plain design when nothing is animated.
QImage projectThumbnail(const ProjectDocument& document)
{
    VideoExportOptions options;
    options.width = kThumbnailWidth;
    options.height = kThumbnailHeight;
    options.includeBaseImages = true;
    for (std::size_t e = 0; e < document.effects.size(); ++e) {
        if (document.effects[e].frames.empty())
            continue;
        try {
            return VideoFrameRenderer(document, e, options).renderFrame(0);
        } catch (const std::runtime_error&) {
            break; // a design the renderer refuses still has its lamps to show
        }
    }
    return staticDesignPicture(document);
}

// The package's entries, each deflated as the controller export's writers make its file, into a
// staging file of its own; the archive takes them in name order once all are made.
class PackageStaging {
public:
    PackageStaging()
    {
        if (!folder_.isValid())
            throw std::runtime_error("临时目录不可用。");
    }

    ProtocolFileOpener opener()
    {
        return [this](const QString& folderName, const QString& fileName) -> std::unique_ptr<ProtocolFileWriter> {
            const QString name = ControllerOutputOptions{}.name + QLatin1Char('/') + folderName + QLatin1Char('/') + fileName;
            const std::lock_guard lock(mutex_);
            if (entries_.size() >= kMostPackageEntries)
                throw std::runtime_error("控制器包文件过多，未生成。");
            const QString staged = folder_.filePath(QString::number(entries_.size()));
            auto writer = std::make_unique<EntryWriter>(*this, entries_.size(), staged);
            entries_.push_back(Entry{name, staged, {}});
            return writer;
        };
    }

    // Every entry made, into the archive at `target` in name order.
    void writeArchive(const QString& target)
    {
        std::vector<Entry> entries = std::move(entries_);
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        ZipWriter zip(target, kPackageLimit);
        for (const Entry& entry : entries) {
            zip.addDeflated(entry.name, entry.deflated, entry.staged);
            QFile::remove(entry.staged);
        }
        zip.finish();
    }

private:
    struct Entry {
        QString name;
        QString staged;
        DeflatedEntry deflated;
    };

    class EntryWriter final : public ProtocolFileWriter {
    public:
        EntryWriter(PackageStaging& staging, std::size_t index, const QString& staged)
            : staging_(staging), index_(index), file_(staged), deflater_([this](const char* data, qint64 size) {
                  if (file_.write(data, size) != size)
                      throw std::runtime_error("控制器包写入失败。");
                  // The whole package's compressed bytes: past its bound nothing more is worth making.
                  if (staging_.compressed_.fetch_add(static_cast<std::uint64_t>(size)) + static_cast<std::uint64_t>(size)
                      > kPackageLimit)
                      throw std::runtime_error("控制器包超过 2 GiB，未生成。");
              })
        {
            if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw std::runtime_error("控制器包写入失败。");
        }
        void write(const QByteArray& bytes) override { deflater_.add(bytes.constData(), bytes.size()); }
        void commit(std::int64_t size) override
        {
            const DeflatedEntry done = deflater_.finish();
            if (done.size != static_cast<std::uint64_t>(size))
                throw std::runtime_error("协议文件长度不正确或无法保存。");
            if (!file_.flush())
                throw std::runtime_error("控制器包写入失败。");
            file_.close();
            const std::lock_guard lock(staging_.mutex_);
            staging_.entries_[index_].deflated = done;
        }

    private:
        PackageStaging& staging_;
        const std::size_t index_;
        QFile file_;
        ZipEntryDeflater deflater_;
    };

    QTemporaryDir folder_;
    std::mutex mutex_;
    std::vector<Entry> entries_; // in the order opened, under mutex_
    std::atomic<std::uint64_t> compressed_{0};
};

// The protocol files of every wired controller and pattern, as the controller export writes them
// with its default settings, in one zip. A project that cannot be exported has no package; the
// reason goes into the metadata.
void addPackage(DerivationOutcome& outcome, const DerivationRequestFile& request, const ProjectDocument& document)
{
    const auto refuse = [&](const QString& reason) { outcome.metadata.insert(QStringLiteral("package_detail"), reason); };
    // The files go straight from the export's writers into their deflaters, on those threads: no
    // protocol file is written out, saved and read back.
    PackageStaging staging;
    GenerationControl control;
    const ControllerOutputResult result =
        writeProtocolFiles(document, ControllerOutputOptions{}, control, staging.opener(), kMostEntriesDeflating);
    if (!result.error.isEmpty()) {
        refuse(result.error);
        return;
    }
    const QString target = QDir(request.outputFolder).filePath(QStringLiteral("package.zip"));
    try {
        staging.writeArchive(target);
        outcome.metadata.insert(QStringLiteral("package_files"), static_cast<qint64>(result.fileCount));
    } catch (const std::runtime_error& error) {
        QFile::remove(target);
        refuse(QString::fromUtf8(error.what()));
        return;
    }
    addPackageFile(outcome, target);
}

} // namespace

DerivationOutcome deriveProject(const DerivationRequestFile& request)
{
    // The reader chooses the project form by the file's suffix: the stored file gets one through a
    // link of its own.
    QTemporaryDir work;
    if (!work.isValid())
        throw std::runtime_error("临时目录不可用。");
    static const QRegularExpression plainSuffix(QStringLiteral("^[a-z0-9]{1,8}$"));
    QString suffix = originalSuffix(request);
    if (!plainSuffix.match(suffix).hasMatch())
        suffix = QStringLiteral("json");
    const QString readable = work.filePath(QStringLiteral("project.") + suffix);
    if (!QFile::link(QFileInfo(request.inputPath).absoluteFilePath(), readable))
        throw std::runtime_error("临时目录不可用。");

    ProjectLoadResult loaded = loadProjectFile(readable);
    if (!loaded.document && memoryBoundMet(loaded.error))
        return DerivationOutcome::failed(memoryBoundDetail());
    if (!loaded.document) {
        // The reader names the file it read; the user knows it by its own name.
        const QString shownName = QFileInfo(request.originalName).fileName();
        QString reason = loaded.error;
        reason.replace(readable, shownName).replace(work.path(), QString()).replace(request.inputPath, shownName);
        return DerivationOutcome::failed(QStringLiteral("工程文件无法读取：") + reason);
    }
    const ProjectDocument& document = *loaded.document;

    // The package needs nothing of the preview: it is made on threads of its own meanwhile.
    DerivationOutcome packaged;
    std::future<void> packaging;
    try {
        packaging = std::async(std::launch::async, [&] { addPackage(packaged, request, document); });
    } catch (const std::system_error&) {
        // made here once the preview is
    }

    DerivationOutcome outcome;
    addOutputPng(outcome, request, QStringLiteral("thumbnail"), QStringLiteral("thumbnail.png"), projectThumbnail(document));

    const std::uint64_t lamps = document.pointCount();
    outcome.metadata.insert(QStringLiteral("lamp_count"), static_cast<qint64>(lamps));
    outcome.metadata.insert(QStringLiteral("pattern_count"), static_cast<qint64>(document.effects.size()));
    const PreviewPlan plan = planPreview(document, request, loaded.fromLegacyForm);
    const QString previewPath = QDir(request.outputFolder).filePath(QStringLiteral("preview.json"));
    std::future<bool> previewGzipped;
    if (lamps == 0) {
        outcome.metadata.insert(QStringLiteral("preview_detail"), QStringLiteral("工程没有灯点，未生成预览。"));
    } else if (lamps > kPreviewLampLimit) {
        outcome.metadata.insert(QStringLiteral("preview_detail"),
                                QStringLiteral("工程有 %1 个灯点，超过预览上限 %2 个，未生成预览。")
                                    .arg(QString::number(lamps), QString::number(kPreviewLampLimit)));
    } else if (const qint64 size = writePreviewDocument(previewPath, document, plan); size > kPreviewFileLimit) {
        outcome.metadata.insert(QStringLiteral("preview_detail"),
                                QStringLiteral("工程预览为 %1 MiB，超过 %2 MiB 上限，未生成。")
                                    .arg(QString::number((size + (1 << 20) - 1) >> 20),
                                         QString::number(kPreviewFileLimit >> 20)));
    } else {
        outcome.files.push_back(DerivedOutputFile{QStringLiteral("preview"), QStringLiteral("preview.json"),
                                                  QStringLiteral("application/json")});
        // The document is gzipped while the pages and the package are made on other threads.
        try {
            previewGzipped = std::async(std::launch::async, [&request] {
                return writeGzippedCopy(request.outputFolder, QStringLiteral("preview.json"));
            });
        } catch (const std::system_error&) {
            // gzipped with the other served files at the end
        }
        outcome.metadata.insert(QStringLiteral("preview_schema"), plan.paged ? 2 : 1);
        // A pattern cut short says by which bound, and how many frames the preview carries of all.
        std::uint64_t carried = 0;
        std::uint64_t total = 0;
        bool cutByPages = false;
        for (const PreviewPattern& pattern : plan.patterns) {
            carried += pattern.frames;
            total += pattern.effect->frames.size();
            cutByPages = cutByPages || pattern.frames < std::min<std::uint64_t>(pattern.effect->frames.size(), kPreviewFrameLimit);
        }
        if (carried < total)
            outcome.metadata.insert(
                QStringLiteral("preview_detail"),
                (cutByPages ? QStringLiteral("预览只含各花样的前一部分帧（帧页共 %1 MiB 上限，含 %2 / %3 帧）。")
                                  .arg(QString::number(kFrameTextBudget >> 20))
                            : QStringLiteral("预览只含各花样的前一部分帧（每个花样最多 %1 帧，含 %2 / %3 帧）。")
                                  .arg(QString::number(kPreviewFrameLimit)))
                    .arg(QString::number(carried), QString::number(total)));
        if (plan.paged) {
            addFramePages(outcome, request, plan);
            addPackedLayout(outcome, request, document, plan);
        }
    }
    if (packaging.valid())
        packaging.get();
    else
        addPackage(packaged, request, document);
    outcome.files.insert(outcome.files.end(), packaged.files.begin(), packaged.files.end());
    for (auto it = packaged.metadata.begin(); it != packaged.metadata.end(); ++it)
        outcome.metadata.insert(it.key(), it.value());
    if (previewGzipped.valid()) {
        outcome.gzipWeighed.insert(QStringLiteral("preview.json"));
        if (previewGzipped.get())
            outcome.gzipFiles[QStringLiteral("preview.json")] = QStringLiteral("preview.json.gz");
    }
    return outcome;
}

} // namespace orvane
