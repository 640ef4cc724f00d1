/*
 * Draws gallery cards from the JSON record and cover image that a model index carries, and reports
 * clicks on each card's "more" button. Painting goes from the cover or gradient placeholder,
 * clipped to the rounded outline, to the border, the three text lines and finally the pinned
 * badge. Sizes come from two sets of constants chosen by `compact`, and sizeHint, paint and
 * moreButtonRect must agree on them. Painting and hit testing share moreButtonRect, so the dots
 * and the clickable area move together. The placeholder functions also work without the delegate.
 */
#include "cloud/workspace/CloudAssetCardDelegate.h"

#include "cloud/CloudText.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "model/IsolatedText.h"

#include <QFontMetrics>
#include <QJsonObject>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace orvane {

namespace {

// The margin is taken off all four sides of the item rectangle, so a compact item of 244 x 224
// shows a card of 232 x 212. The text block ends 82 pixels below the thumbnail's last row: 116 +
// 82 = 198 of 212 when compact, 172 + 82 = 254 of 268 when large. Changing a thumbnail or card
// height has to keep that room.
constexpr int kCardMargin = 6;
constexpr int kCompactThumbnail = 116;
constexpr int kLargeThumbnail = 172;
const QSize kCompactCard(244, 224);
const QSize kLargeCard(320, 280);

struct Word {
    const char* key;
    const char* text;
};

constexpr Word kKindWords[] = {
    {"project", "Orvane 工程"}, {"image", "图片"}, {"video", "视频"}, {"controller", "控制器文件"}};
constexpr Word kStatusWords[] = {{"ready", "可用"},
                                 {"queued", "等待处理"},
                                 {"processing", "正在处理"},
                                 {"failed", "处理失败"},
                                 {"unsupported", "原件可下载"}};

// N is deduced from the table, so new rows need no count or end marker. Matching is exact and
// case-sensitive, and an empty or unknown key gives `otherwise`. Words are translated on each
// call, not stored translated.
template <std::size_t N>
QString lookUp(const Word (&words)[N], const QString& key, const char* otherwise)
{
    for (const Word& word : words) {
        if (key == QLatin1String(word.key))
            return translateCloudTextUtf8(word.text);
    }
    return translateCloudTextUtf8(otherwise);
}

// Like the other symbols, it is drawn around the origin, so the caller must first move the painter
// to the centre. The control points lie close to the middle, 5 units off each axis, which pulls
// the sides inwards and leaves four points 25 units out.
void drawProjectSymbol(QPainter& painter, const QColor& colour)
{
    QPainterPath star(QPointF(0, -25));
    star.quadTo(QPointF(5, -5), QPointF(25, 0));
    star.quadTo(QPointF(5, 5), QPointF(0, 25));
    star.quadTo(QPointF(-5, 5), QPointF(-25, 0));
    star.quadTo(QPointF(-5, -5), QPointF(0, -25));
    star.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(star);
}

void drawVideoSymbol(QPainter& painter, const QColor& colour)
{
    // The frame relies on the caller's empty brush; the brush is set only afterwards, so that the
    // triangle alone is filled.
    painter.drawRoundedRect(QRectF(-32, -22, 64, 44), 8, 8);
    painter.setBrush(colour);
    // The triangle reaches further right than left to look centred: its corners average (-7 + 15 -
    // 7) / 3, about 0.3.
    painter.drawPolygon(QPolygonF{QPointF(-7, -12), QPointF(15, 0), QPointF(-7, 12)});
}

void drawImageSymbol(QPainter& painter)
{
    painter.drawRoundedRect(QRectF(-32, -25, 64, 50), 5, 5);
    painter.drawEllipse(QPointF(15, -12), 4, 4);
    painter.drawPolyline(
        QPolygonF{QPointF(-29, 18), QPointF(-10, -5), QPointF(2, 9), QPointF(12, 0), QPointF(29, 18)});
}

void drawChipSymbol(QPainter& painter)
{
    painter.drawRoundedRect(QRectF(-20, -20, 40, 40), 5, 5);
    painter.drawRect(QRectF(-10, -10, 20, 20));
    // Each offset gives one pin per side, running from the body's edge at 20 out to 29.
    for (const double o : {-12.0, 0.0, 12.0}) {
        painter.drawLine(QPointF(o, -20), QPointF(o, -29));
        painter.drawLine(QPointF(o, 20), QPointF(o, 29));
        painter.drawLine(QPointF(-20, o), QPointF(-29, o));
        painter.drawLine(QPointF(20, o), QPointF(29, o));
    }
}

void drawElided(QPainter& painter, const QRect& rect, const QString& text, int width)
{
    // The text is measured with the painter's current font, so the font has to be set before this
    // call.
    const QString elided = QFontMetrics(painter.font()).elidedText(text, Qt::ElideRight, width);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, elided);
}

} // namespace

QString cloudAssetCardKindLabel(const QString& kind)
{
    return lookUp(kKindWords, kind, "文件");
}

QString cloudAssetCardStatusLabel(const QString& status)
{
    return lookUp(kStatusWords, status, "未生成预览");
}

// The symbol keeps its fixed size of about 64 units whatever the rectangle, and only the gradient
// stretches. Antialiasing is left to the caller.
void paintCloudAssetPlaceholder(QPainter& painter, const QRect& rect, const QString& kind)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0.0, QColor(0x23, 0x30, 0x44));
    gradient.setColorAt(1.0, QColor(0x4e, 0x61, 0x77));
    painter.fillRect(rect, gradient);

    // The moved origin, pen and brush must not leak into the card painting that follows, hence the
    // save and restore around the symbol.
    painter.save();
    painter.translate(QRectF(rect).center());
    const QColor symbol(0xc1, 0xd2, 0xe2);
    painter.setPen(QPen(symbol, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    if (kind == QLatin1String("project"))
        drawProjectSymbol(painter, symbol);
    else if (kind == QLatin1String("video"))
        drawVideoSymbol(painter, symbol);
    else if (kind == QLatin1String("image"))
        drawImageSymbol(painter);
    else
        drawChipSymbol(painter);
    painter.restore();
}

QImage renderCloudAssetPlaceholder(const QString& kind, const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before anything is blended onto it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paintCloudAssetPlaceholder(painter, QRect(QPoint(0, 0), size), kind);
    return image;
}

CloudAssetCardDelegate::CloudAssetCardDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

CloudAssetCardDelegate::~CloudAssetCardDelegate() = default;

// The size depends on `compact` alone, so all items are equal. Setting that field notifies nobody;
// the view has to be made to lay out again.
QSize CloudAssetCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return compact ? kCompactCard : kLargeCard;
}

// Takes the full item rectangle and removes the margin itself, so callers must not pass the
// shrunken card. For a compact item at (0, 0) of 244 x 224 the card's right() is 237, giving x =
// 237 - 36 = 201 and y = 6 + 116 + 7 = 129.
QRect CloudAssetCardDelegate::moreButtonRect(const QRect& itemRect) const
{
    const QRect r = itemRect.adjusted(kCardMargin, kCardMargin, -kCardMargin, -kCardMargin);
    const int thumbnail = compact ? kCompactThumbnail : kLargeThumbnail;
    return QRect(r.right() - 36, r.top() + thumbnail + 7, 28, 28);
}

void CloudAssetCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const
{
    const QJsonObject record = index.data(Qt::UserRole).toJsonObject();
    const QJsonObject version = jsonFieldObject(record, u"current_version");
    const QString kind = jsonFieldText(version, u"kind");
    const QRect r = option.rect.adjusted(kCardMargin, kCardMargin, -kCardMargin, -kCardMargin);
    const int thumbnailHeight = compact ? kCompactThumbnail : kLargeThumbnail;
    const QRect thumbnail(r.left(), r.top(), r.width(), thumbnailHeight);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(r), 10, 10);
    // The clip rounds the cover's upper corners, since the thumbnail itself is a plain rectangle.
    painter->setClipPath(outline);
    painter->fillPath(outline, cardColor);

    const QImage image = index.data(Qt::UserRole + 1).value<QImage>();
    if (image.isNull()) {
        paintCloudAssetPlaceholder(*painter, thumbnail, kind);
    } else {
        painter->fillRect(thumbnail, QColor(0x18, 0x21, 0x2d));
        // The whole cover stays visible and the dark fill shows beside it: 1600 x 900 in a compact
        // thumbnail of 232 x 116 is bound by height and becomes 206 x 116.
        const QSize fitted = image.size().scaled(thumbnail.size(), Qt::KeepAspectRatio);
        const QPoint centre = thumbnail.center();
        const QRect target(centre.x() - fitted.width() / 2, centre.y() - fitted.height() / 2, fitted.width(),
                           fitted.height());
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(target, image);
    }
    // The border is stroked along the clip path, so with the clip still on its outer half would be
    // cut away.
    painter->setClipping(false);

    // Selection and hovering share the accent colour; only selection also widens the line to 2.
    painter->setPen(QPen(selected || hovered ? accentColor : borderColor, selected ? 2 : 1, Qt::SolidLine,
                         Qt::SquareCap, Qt::BevelJoin));
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(outline);

    const int below = thumbnail.bottom();
    QFont font = option.font;
    font.setBold(true);
    font.setPixelSize(compact ? 14 : 15);
    painter->setFont(font);
    painter->setPen(titleColor);
    // The 58 pixels cover the 14 on the left and the room for the "more" button: on a compact card
    // the title ends 188 pixels from the left edge and the button starts at 195.
    drawElided(*painter, QRect(r.left() + 14, below + 12, r.width() - 58, 22),
               isolatedText(jsonFieldText(record, u"title")), r.width() - 58);

    const QRectF more(moreButtonRect(option.rect));
    painter->setPen(Qt::NoPen);
    painter->setBrush(secondaryColor);
    for (const double dx : {-5.0, 0.0, 5.0})
        painter->drawEllipse(more.center() + QPointF(dx, 0), 1.4, 1.4);

    font.setBold(false);
    font.setPixelSize(12);
    painter->setFont(font);
    painter->setPen(secondaryColor);
    const QJsonObject owner = jsonFieldObject(record, u"owner");
    QString ownerName = jsonFieldText(owner, u"display_name");
    if (ownerName.isEmpty())
        ownerName = jsonFieldText(owner, u"username");
    const int lineWidth = r.width() - 28;
    drawElided(*painter, QRect(r.left() + 14, below + 38, lineWidth, 20), isolatedText(ownerName), lineWidth);
    // A missing byte_size reads as 0, and a missing kind or status falls back to the default
    // words.
    const QString facts = cloudAssetCardKindLabel(kind) + QStringLiteral(" · ")
                          + cloudAssetCardStatusLabel(jsonFieldText(version, u"status")) + QStringLiteral(" · ")
                          + formatByteSize(version.value(u"byte_size").toInteger());
    drawElided(*painter, QRect(r.left() + 14, below + 62, lineWidth, 20), facts, lineWidth);

    // Drawn last so that it lies on top of the cover; its text uses the 12 pixel font set for the
    // lines above.
    if (jsonFieldBool(record, u"is_pinned")) {
        const QRect badge(r.right() - 51, r.top() + 10, 41, 22);
        painter->setPen(Qt::NoPen);
        painter->setBrush(accentColor);
        painter->drawRoundedRect(badge, 4, 4);
        painter->setPen(QColor(0xff, 0xff, 0xff));
        painter->drawText(badge, Qt::AlignCenter, translateCloudTextUtf8("置顶"));
    }
    painter->restore();
}

bool CloudAssetCardDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                         const QModelIndex& index)
{
    // The type is tested before the cast because other events reach this method too. Without a
    // `moreClicked` handler the release goes on to the base class like any other event.
    if (event->type() == QEvent::MouseButtonRelease && moreClicked) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && moreButtonRect(option.rect).contains(mouse->position().toPoint())) {
            moreClicked(index);
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace orvane
