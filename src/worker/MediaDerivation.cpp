// Derived files of pictures, videos, avatars and controller files.

#include "worker/Derivation.h"
#include "worker/ZipWriter.h"

#include "output/ControllerProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace orvane {

namespace {

using namespace std::chrono_literals;

constexpr int kPreviewImageWidth = 1920;
constexpr int kPreviewImageHeight = 1080;
constexpr int kAvatarSide = 256;
constexpr qint64 kThumbnailBytes = 16 << 20;
constexpr std::uint64_t kPackageLimit = 2ull << 30;
constexpr qint64 kProtocolHeaderBytes = 512;
// A crop the client computed in fixed notation may pass the edge by its rounding.
constexpr double kCropSlack = 0.001;

// The stored file as ffmpeg's file protocol names it: nothing in it reads as an option or a URL.
QString fileUrl(const QString& path) { return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath(); }

// ffmpeg reads the upload as one of the video containers only: a playlist or a concatenation
// list could make it read other files of this machine.
QStringList videoInput(const QString& path, const QStringList& before = {})
{
    return QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                       QStringLiteral("-nostdin"), QStringLiteral("-protocol_whitelist"), QStringLiteral("file"),
                       QStringLiteral("-format_whitelist"),
                       QStringLiteral("mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi"), QStringLiteral("-threads"),
                       QStringLiteral("2")}
           + before + QStringList{QStringLiteral("-i"), fileUrl(path)};
}

void logTool(const char* what, const ToolRun& run)
{
    std::fprintf(stderr, "%s: %s\n", what, run.errorTail.trimmed().constData());
}

QImage videoThumbnail(const DerivationRequestFile& request)
{
    const std::chrono::milliseconds limit = toolTimeLimit(request.options, 120s);
    const QString fit = QStringLiteral("scale=w='min(%1,iw)':h='min(%2,ih)':force_original_aspect_ratio=decrease")
                            .arg(kThumbnailWidth)
                            .arg(kThumbnailHeight);
    // A second in, past a fade from black; a shorter video gives its first frame.
    for (const QStringList& seek : {QStringList{QStringLiteral("-ss"), QStringLiteral("1")}, QStringList{}}) {
        const ToolRun run = runFfmpeg(videoInput(request.inputPath, seek)
                                          + QStringList{QStringLiteral("-map"), QStringLiteral("0:V:0"),
                                                        QStringLiteral("-frames:v"), QStringLiteral("1"),
                                                        QStringLiteral("-vf"), fit, QStringLiteral("-f"),
                                                        QStringLiteral("image2pipe"), QStringLiteral("-c:v"),
                                                        QStringLiteral("png"), QStringLiteral("pipe:1")},
                                      limit, kThumbnailBytes);
        const QImage image = run.ok ? QImage::fromData(run.output, "PNG") : QImage();
        if (!image.isNull())
            return image;
        logTool("video thumbnail", run);
    }
    return {};
}

// The preview the system player opens: an MP4 upload as it is, any other container rewrapped
// when its streams fit an MP4, else encoded anew at 720p at most.
bool writeVideoPreview(const DerivationRequestFile& request, const QString& target)
{
    if (originalSuffix(request) == QLatin1String("mp4"))
        return QFile::copy(request.inputPath, target);
    const QStringList streams{QStringLiteral("-map"), QStringLiteral("0:V:0"), QStringLiteral("-map"),
                              QStringLiteral("0:a:0?"), QStringLiteral("-sn"), QStringLiteral("-dn")};
    const QStringList output{QStringLiteral("-movflags"), QStringLiteral("+faststart"), QStringLiteral("-f"),
                             QStringLiteral("mp4"), QStringLiteral("-y"), fileUrl(target)};
    ToolRun run = runFfmpeg(videoInput(request.inputPath) + streams + QStringList{QStringLiteral("-c"), QStringLiteral("copy")}
                                + output,
                            toolTimeLimit(request.options, 120s));
    if (run.ok)
        return true;
    logTool("video rewrap", run);
    run = runFfmpeg(videoInput(request.inputPath) + streams
                        + QStringList{QStringLiteral("-vf"),
                                      QStringLiteral("scale=w='min(1280,iw)':h='min(720,ih)':force_original_aspect_"
                                                     "ratio=decrease:force_divisible_by=2"),
                                      QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                                      QStringLiteral("veryfast"), QStringLiteral("-crf"), QStringLiteral("26"),
                                      QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
                                      QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k")}
                        + output,
                    toolTimeLimit(request.options, 180s));
    if (!run.ok)
        logTool("video encode", run);
    return run.ok;
}

QImage readPicture(const QString& path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true); // as the client shows it, and as its crop was chosen
    return reader.read();
}

struct PresetLook {
    const char* code;
    QRgb inner;
    QRgb outer;
};

constexpr PresetLook kPresets[] = {
    {"spectrum", 0xffff5f6d, 0xff3f51b5}, {"orbit", 0xff9fa8da, 0xff283593}, {"ocean", 0xff4dd0e1, 0xff01579b},
    {"forest", 0xffa5d6a7, 0xff1b5e20},   {"sunset", 0xffffcc80, 0xffd84315}, {"violet", 0xffce93d8, 0xff4a148c},
};

QImage presetPicture(const QString& code)
{
    for (const PresetLook& look : kPresets) {
        if (code != QLatin1String(look.code))
            continue;
        QImage picture(kAvatarSide, kAvatarSide, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        QRadialGradient gradient(QPointF(kAvatarSide * 0.35, kAvatarSide * 0.35), kAvatarSide * 0.75);
        gradient.setColorAt(0.0, QColor::fromRgba(look.inner));
        gradient.setColorAt(1.0, QColor::fromRgba(look.outer));
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(QRectF(0, 0, kAvatarSide, kAvatarSide));
        return picture;
    }
    return {};
}

std::uint32_t bigEndian(const QByteArray& bytes, qsizetype at, int width)
{
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A controller protocol file: its header's frame count and frame size account for its length.
// The frame size, or nothing for anything else.
std::optional<std::uint32_t> protocolFrameBytes(const QString& path, std::uint32_t* frames)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray header = file.read(kProtocolHeaderBytes);
    const auto size = static_cast<std::uint64_t>(file.size());
    if (header.size() != kProtocolHeaderBytes)
        return std::nullopt;
    const auto matches = [&](std::uint32_t count, std::uint32_t length) {
        if (count < 1 || length < 1 || size != kProtocolHeaderBytes + std::uint64_t{count} * length)
            return false;
        *frames = count;
        return true;
    };
    const auto offset = static_cast<unsigned char>(header[0]);
    if (offset == 0 && matches(bigEndian(header, 1, 3), bigEndian(header, 4, 2)))
        return bigEndian(header, 4, 2);
    if (offset >= 1 && offset <= 63 && header[offset] == 'Z' && header[offset + 1] == 'B') {
        const std::uint32_t count = bigEndian(header, offset + 6, 2) | (bigEndian(header, offset + 23, 1) << 16);
        if (matches(count, bigEndian(header, offset + 9, 2)))
            return bigEndian(header, offset + 9, 2);
    }
    return std::nullopt;
}

// A zip whose directory reads through to its last entry, with at least one entry and no name
// that leaves the folder it is unpacked into.
bool isPlainZip(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    const qint64 tail = std::min<qint64>(size, 65'557);
    if (tail < 22 || !file.seek(size - tail))
        return false;
    const QByteArray end = file.read(tail);
    const qsizetype at = end.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (at < 0 || end.size() - at < 22)
        return false;
    const auto little = [](const QByteArray& bytes, qsizetype from, int width) {
        std::uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(bytes[from + i]);
        return value;
    };
    const std::uint32_t entries = little(end, at + 10, 2);
    const std::uint32_t directorySize = little(end, at + 12, 4);
    const std::uint32_t directoryStart = little(end, at + 16, 4);
    if (entries == 0xffff || directoryStart == 0xffffffffu) // the 64-bit form: trusted as it is
        return true;
    if (entries == 0 || std::uint64_t{directoryStart} + directorySize > static_cast<std::uint64_t>(size)
        || !file.seek(directoryStart))
        return false;
    const QByteArray directory = file.read(directorySize);
    qsizetype position = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (directory.size() - position < 46 || directory.mid(position, 4) != QByteArray("PK\x01\x02", 4))
            return false;
        const std::uint32_t nameLength = little(directory, position + 28, 2);
        const std::uint32_t extra = little(directory, position + 30, 2) + little(directory, position + 32, 2);
        if (directory.size() - position < 46 + nameLength + extra)
            return false;
        const QString name = QString::fromUtf8(directory.mid(position + 46, nameLength)).replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            return false;
        position += 46 + nameLength + extra;
    }
    return true;
}

} // namespace

DerivationOutcome deriveVideo(const DerivationRequestFile& request)
{
    const QImage thumbnail = videoThumbnail(request);
    if (thumbnail.isNull())
        return DerivationOutcome::failed(QStringLiteral("视频无法解码，未生成封面。"));
    DerivationOutcome outcome;
    addOutputPng(outcome, request, QStringLiteral("thumbnail"), QStringLiteral("thumbnail.png"), thumbnail);
    const QString preview = QDir(request.outputFolder).filePath(QStringLiteral("preview.mp4"));
    if (writeVideoPreview(request, preview) && QFileInfo(preview).size() > 0) {
        outcome.files.push_back(
            DerivedOutputFile{QStringLiteral("preview"), QStringLiteral("preview.mp4"), QStringLiteral("video/mp4")});
    } else {
        QFile::remove(preview);
        outcome.metadata.insert(QStringLiteral("preview_detail"), QStringLiteral("视频无法转为 MP4 预览，可下载原件。"));
    }
    return outcome;
}

DerivationOutcome deriveImage(const DerivationRequestFile& request)
{
    const QImage image = readPicture(request.inputPath);
    if (image.isNull())
        return DerivationOutcome::failed(QStringLiteral("图片无法解码，未生成封面。"));
    DerivationOutcome outcome;
    outcome.metadata.insert(QStringLiteral("width"), image.width());
    outcome.metadata.insert(QStringLiteral("height"), image.height());
    addOutputPng(outcome, request, QStringLiteral("thumbnail"), QStringLiteral("thumbnail.png"),
                 fittedWithin(image, kThumbnailWidth, kThumbnailHeight));
    addOutputPng(outcome, request, QStringLiteral("preview"), QStringLiteral("preview.png"),
                 fittedWithin(image, kPreviewImageWidth, kPreviewImageHeight));
    return outcome;
}

DerivationOutcome deriveAvatar(const DerivationRequestFile& request)
{
    DerivationOutcome outcome;
    if (request.options.contains(QLatin1String("preset"))) {
        const QImage preset = presetPicture(request.options.value(QLatin1String("preset")).toString());
        if (preset.isNull())
            return DerivationOutcome::failed(QStringLiteral("未知的预设头像。"));
        addOutputPng(outcome, request, QStringLiteral("avatar"), QStringLiteral("avatar.png"), preset);
        return outcome;
    }
    const QImage picture = readPicture(request.inputPath);
    if (picture.isNull())
        return DerivationOutcome::failed(QStringLiteral("头像图片无法解码。"));
    const std::optional<double> x = numberOption(request.options, "x");
    const std::optional<double> y = numberOption(request.options, "y");
    const std::optional<double> size = numberOption(request.options, "size");
    QRectF crop;
    if (x && y && size) {
        crop = QRectF(*x, *y, *size, *size);
        if (*x < 0 || *y < 0 || *size < 1 || *x + *size > picture.width() + kCropSlack
            || *y + *size > picture.height() + kCropSlack)
            return DerivationOutcome::failed(QStringLiteral("头像裁剪范围超出原图。"));
    } else {
        // No crop given: the largest centred square.
        const int side = std::min(picture.width(), picture.height());
        crop = QRectF((picture.width() - side) / 2, (picture.height() - side) / 2, side, side);
    }
    const QRect pixels = crop.toAlignedRect().intersected(picture.rect());
    const QImage square = picture.copy(pixels).scaled(kAvatarSide, kAvatarSide, Qt::IgnoreAspectRatio,
                                                      Qt::SmoothTransformation);
    addOutputPng(outcome, request, QStringLiteral("avatar"), QStringLiteral("avatar.png"), square);
    return outcome;
}

DerivationOutcome deriveController(const DerivationRequestFile& request)
{
    const QString suffix = originalSuffix(request);
    const QString target = QDir(request.outputFolder).filePath(QStringLiteral("package.zip"));
    DerivationOutcome outcome;
    if (suffix == QLatin1String("zip")) {
        if (!isPlainZip(request.inputPath))
            return DerivationOutcome::failed(QStringLiteral("控制器压缩包格式无效。"));
        if (!QFile::copy(request.inputPath, target))
            throw std::runtime_error("派生文件写入失败。");
        addPackageFile(outcome, target);
        return outcome;
    }
    if (suffix != QLatin1String("bin"))
        return DerivationOutcome::unsupported(QStringLiteral("此类控制器文件不生成控制器包，可下载原件。"));
    std::uint32_t frames = 0;
    const std::optional<std::uint32_t> frameBytes = protocolFrameBytes(request.inputPath, &frames);
    if (!frameBytes)
        return DerivationOutcome::failed(QStringLiteral("控制器文件不是可识别的协议文件。"));
    // Packed as the controller export lays out one controller's first pattern.
    QString folder = request.options.value(QLatin1String("controller_model")).toString().trimmed();
    if (folder.size() > 120 || !isValidFolderName(folder))
        folder = QStringLiteral("controller");
    try {
        ZipWriter zip(target, kPackageLimit);
        zip.addFile(folder + QStringLiteral("/0.bin"), request.inputPath);
        zip.finish();
    } catch (const std::runtime_error& error) {
        QFile::remove(target);
        return DerivationOutcome::failed(QString::fromUtf8(error.what()));
    }
    outcome.metadata.insert(QStringLiteral("frame_count"), static_cast<qint64>(frames));
    outcome.metadata.insert(QStringLiteral("frame_bytes"), static_cast<qint64>(*frameBytes));
    addPackageFile(outcome, target);
    return outcome;
}

} // namespace orvane
