/*
 * Turns an image file into a design layer and relates canvas points to the image's pixels. Loading
 * runs from cheap checks to costly ones: layer count, suffix, byte size, header dimensions, the
 * project's pixel total, and last a full decode. Calibration builds on documentToPixel: it finds
 * the pixel under the first point, then solves for the scale and offset that keep it there.
 * Loading reports a refusal as text in its result, while calibration throws.
 */
#include "model/ReferenceImage.h"

#include "model/LampIdentity.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"
#include "model/UserFiles.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QUuid>

#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// Why the image reader failed, by its error code; Qt's own text for it goes to the log.
QString imageReaderFailure(const QImageReader& reader)
{
    qWarning("Reference image not decoded: %s", qUtf8Printable(reader.errorString()));
    switch (reader.error()) {
    case QImageReader::InvalidDataError:
        return QStringLiteral("图片数据已损坏或不完整");
    case QImageReader::UnsupportedFormatError:
        return QStringLiteral("不支持这种图片格式");
    case QImageReader::DeviceError:
    case QImageReader::FileNotFoundError:
        return QStringLiteral("读取图片数据时出错");
    case QImageReader::UnknownError:
        break;
    }
    return QStringLiteral("图片无法解码");
}


constexpr double kPi = 3.141592653589793;

ReferenceImageLoadResult failed(const QString& error)
{
    return ReferenceImageLoadResult{std::nullopt, error};
}

} // namespace

// Undoes the layer's placement: the image is scaled, turned by `rotation` degrees about its
// centre, and that centre lies at (w * scale / 2 + x, h * scale / 2 + y). For a 200 by 100 image
// with scale 2, x 10, y 20 and rotation 90 the centre is (210, 120); the point (210, 140) has dx 0
// and dy 20, which gives u = 20 / 2 + 100 = 110 and v = 50.
std::optional<DesignLayer::PixelPoint> DesignLayer::documentToPixel(double px, double py) const
{
    if (kind != ReferenceImage || pixelWidth <= 0 || pixelHeight <= 0 || !std::isfinite(px) || !std::isfinite(py)
        || !std::isfinite(scale) || !(scale > 0.0) || !std::isfinite(rotation) || !std::isfinite(x)
        || !std::isfinite(y))
        return std::nullopt;
    const double a = rotation * kPi / 180.0;
    const double s = std::sin(a);
    const double c = std::cos(a);
    const double w = pixelWidth;
    const double h = pixelHeight;
    const double dx = px - (w * scale * 0.5 + x);
    const double dy = py - (h * scale * 0.5 + y);
    const double u = (s * dy + c * dx) / scale + w * 0.5;
    const double v = (c * dy - s * dx) / scale + h * 0.5;
    // The margin of 0.001 pixel keeps points on the border from being lost to rounding. The result
    // can therefore lie slightly outside 0..w or 0..h, so clamp it before using it as an index.
    if (!std::isfinite(u) || !std::isfinite(v) || u < -0.001 || u > w + 0.001 || v < -0.001 || v > h + 0.001)
        return std::nullopt;
    return PixelPoint{u, v};
}

ReferenceImageLoadResult loadReferenceImageLayer(const QString& path, const std::vector<DesignLayer>& layers)
{
    if (layers.size() >= kMaxDesignLayers)
        return failed(QStringLiteral("设计图层数量已达 256 层上限。"));
    const QFileInfo info(path);
    // section() returns the whole name when there is no dot, so a file called just "png" would
    // pass as a PNG without the reset below.
    QString suffix = info.fileName().section(QLatin1Char('.'), -1).toLower();
    if (!info.fileName().contains(QLatin1Char('.')))
        suffix.clear();
    if (suffix == QLatin1String("jpeg"))
        suffix = QStringLiteral("jpg");
    if (suffix != QLatin1String("png") && suffix != QLatin1String("jpg") && suffix != QLatin1String("bmp"))
        return failed(QStringLiteral("底图仅支持 PNG、JPG 和 BMP。"));

    QFile file;
    QString reason;
    if (!openUserFile(file, path, &reason))
        return failed(QStringLiteral("无法读取底图：%1").arg(reason));
    const qint64 size = file.size();
    // Bounding the size first also bounds the memory that the read below takes.
    if (size < 1 || size > static_cast<qint64>(kMaxReferenceImageBytes))
        return failed(QStringLiteral("底图文件须介于 1 字节与 32 MiB 之间。"));
    const QByteArray bytes = file.read(size);
    if (bytes.size() != size)
        return failed(QStringLiteral("底图读取不完整。"));

    // The check runs on the bytes in memory, the same ones the layer keeps, so a later change of
    // the file on disk cannot make the two differ.
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return failed(QStringLiteral("无法检查底图数据。"));
    QImageReader reader(&buffer, suffix.toLatin1());
    // With detection off the suffix decides the decoder, so contents of another format are refused
    // and the stored imageFormat agrees with the data.
    reader.setAutoDetectImageFormat(false);
    // An unreadable header gives an invalid size of -1 by -1, which the lower bounds below refuse.
    // The 64-bit sides keep their product from overflowing int.
    const QSize pixels = reader.size();
    const qint64 width = pixels.width();
    const qint64 height = pixels.height();
    if (width < 1 || height < 1 || width > kMaxReferenceImageSide || height > kMaxReferenceImageSide
        || width * height > kMaxReferenceImagePixels)
        return failed(QStringLiteral("底图像素尺寸超过支持范围。"));
    // The new image counts together with the reference layers already present, hidden ones too.
    qint64 projectPixels = width * height;
    for (const DesignLayer& layer : layers)
        if (layer.kind == DesignLayer::ReferenceImage)
            projectPixels += qint64{layer.pixelWidth} * layer.pixelHeight;
    if (projectPixels > kMaxProjectReferencePixels)
        return failed(QStringLiteral("工程底图总像素数超过 6400 万。"));
    // The decoded picture is thrown away; this proves that the data decodes, and the layer stores
    // the encoded file.
    if (reader.read().isNull())
        return failed(QStringLiteral("底图解码失败：%1").arg(imageReaderFailure(reader)));

    // Fields not assigned below keep the values of the default lamp layer.
    DesignLayer layer = DesignLayer::defaultLampLayer();
    layer.id = "image-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    QString name = info.fileName();
    // Cuts at the last dot: "plan.v2.png" becomes "plan.v2", while ".png" leaves nothing and takes
    // the fallback name.
    if (name.contains(QLatin1Char('.')))
        name = name.left(name.lastIndexOf(QLatin1Char('.')));
    name = name.left(256).trimmed();
    layer.name = name.isEmpty() ? std::string("底图") : name.toStdString();
    layer.kind = DesignLayer::ReferenceImage;
    layer.visible = true;
    layer.locked = true;
    layer.imageFormat = "." + suffix.toStdString();
    layer.image = std::make_shared<const std::vector<unsigned char>>(bytes.begin(), bytes.end());
    layer.pixelWidth = static_cast<std::int32_t>(width);
    layer.pixelHeight = static_cast<std::int32_t>(height);
    layer.x = 0.0;
    layer.y = 0.0;
    layer.scale = 1.0;
    layer.rotation = 0.0;
    layer.opacity = 0.5;
    return ReferenceImageLoadResult{std::move(layer), QString()};
}

// Every check comes before the first assignment, so a throw leaves the layer as it was.
void calibrateReferenceImage(DesignLayer& layer, QPointF p1, QPointF p2, double distance)
{
    if (!std::isfinite(distance) || !(distance > 0.0) || distance > kMaxPlacement)
        throw std::invalid_argument("两点实际距离必须是有效正数。");
    // This also refuses a layer that is no reference image or has an unusable scale or rotation,
    // so those need no test here.
    const auto q1 = layer.documentToPixel(p1.x(), p1.y());
    const auto q2 = layer.documentToPixel(p2.x(), p2.y());
    if (!q1 || !q2)
        throw std::invalid_argument("两个标定点必须在底图范围内。");
    const double d = std::hypot(p2.x() - p1.x(), p2.y() - p1.y());
    if (d < kMinGridSpacing)
        throw std::invalid_argument("两个标定点必须不同。");
    // Points 50 apart at scale 2 that should be 100 apart give 100 * 2 / 50 = 4.
    const double k = distance * layer.scale / d;
    if (!std::isfinite(k) || k < kMinReferenceImageScale || k > kMaxReferenceImageScale)
        throw std::invalid_argument("标定后的底图比例超出允许范围。");
    const double a = layer.rotation * kPi / 180.0;
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double w = layer.pixelWidth;
    const double h = layer.pixelHeight;
    // The pixel's offset from the image centre at the new scale, turned forward below and
    // subtracted from p1 to get the new centre. Taking off half the scaled size leaves x and y.
    // With width 200, k 4, no rotation, p1.x 210 and u 100, fx is 0 and x = 210 - 400 = -190.
    const double fx = (q1->u - w * 0.5) * k;
    const double fy = (q1->v - h * 0.5) * k;
    const double x = p1.x() - (fx * c - fy * s) - w * k * 0.5;
    const double y = p1.y() - (fx * s + fy * c) - h * k * 0.5;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kMaxPlacement || std::fabs(y) > kMaxPlacement)
        throw std::invalid_argument("标定后的底图位置超出允许范围。");
    layer.scale = k;
    layer.x = x;
    layer.y = y;
}

std::optional<std::string> tryCalibrateReferenceImage(ProjectDocument& document, const std::string& layerId,
                                                      QPointF p1, QPointF p2, double distance)
{
    // A missing layer is reported by throwing, so it reaches editErrorOf the same way as a refusal
    // from the calibration.
    return editErrorOf([&] {
        for (DesignLayer& layer : document.editableLayerSettings().layers) {
            if (layer.id == layerId) {
                calibrateReferenceImage(layer, p1, p2, distance);
                return;
            }
        }
        throw std::invalid_argument("底图图层不存在。");
    });
}

} // namespace orvane
