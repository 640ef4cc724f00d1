#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>

class QPainter;
class QRect;
class QRectF;

namespace orvane {

// Paints an asset of the workspace gallery as a card: the cover (or the placeholder of its kind),
// title, owner, a line of kind, status and size, a "more" button and the pinned badge. It keeps no
// per-item state; the item carries the record in Qt::UserRole and the cover in Qt::UserRole + 1.
class CloudAssetCardDelegate : public QStyledItemDelegate {
public:
    explicit CloudAssetCardDelegate(QObject* parent = nullptr);
    ~CloudAssetCardDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A left-button release on the "more" button calls `moreClicked` and is consumed.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // The "more" button of the card in an item rectangle.
    QRect moreButtonRect(const QRect& itemRect) const;

    std::function<void(const QModelIndex& index)> moreClicked;
    bool compact = true; // the small cards
    QColor cardColor{0xff, 0xff, 0xff};
    QColor borderColor{0xd5, 0xde, 0xea};
    QColor titleColor{0x23, 0x33, 0x44};
    QColor secondaryColor{0x78, 0x8b, 0xa1};
    QColor accentColor{0x42, 0x6b, 0x96};
};

// The card's words for an asset kind and a processing status.
QString cloudAssetCardKindLabel(const QString& kind);
QString cloudAssetCardStatusLabel(const QString& status);

// The gradient placeholder with the symbol of `kind` (a chip for kinds it does not know).
void paintCloudAssetPlaceholder(QPainter& painter, const QRect& rect, const QString& kind);
// The placeholder alone, on a transparent picture of `size`.
QImage renderCloudAssetPlaceholder(const QString& kind, const QSize& size);

} // namespace orvane
