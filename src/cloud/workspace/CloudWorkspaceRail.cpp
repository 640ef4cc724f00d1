// The navigation rail and the communications pages it leads to.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"

#include <QIcon>
#include <QListWidget>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>

namespace orvane {

namespace {

// One icon per page on a rounded plate when selected or hovered, with a count badge; titles are
// tool tips and accessible texts only.
class CloudNavigationDelegate final : public QStyledItemDelegate {
public:
    explicit CloudNavigationDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

    // Draws the whole entry itself and does not call the base class, so anything the style would
    // normally add, such as the item text or a focus frame, appears only if it is painted here.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The view paints its entries with one painter; save and restore keep the pen, brush, font
        // and antialiasing set here from leaking into the next entry.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
        if (selected || hovered) {
            QColor plate = option.palette.color(QPalette::AlternateBase);
            // Selection wins over hover. Alpha 32 of 255 leaves about an eighth of the highlight
            // colour, so the icon drawn in the full colour stands out on it.
            if (selected) {
                plate = option.palette.color(QPalette::Highlight);
                plate.setAlpha(32);
            }
            painter->setPen(Qt::NoPen);
            painter->setBrush(plate);
            painter->drawRoundedRect(option.rect.adjusted(5, 2, -5, -2), 7, 7);
        }

        QIcon icon;
        if (!selected) {
            icon = index.data(Qt::DecorationRole).value<QIcon>();
        } else if (const auto& paintIcon = cloudWorkspaceHooks().paintNamedIcon) {
            // The selected entry's line icon takes the highlight colour.
            icon = paintIcon(index.data(Qt::UserRole).toString(), option.palette.color(QPalette::Highlight));
        }
        const QPoint centre = option.rect.center();
        icon.paint(painter, QRect(centre.x() - 12, centre.y() - 12, 24, 24), Qt::AlignCenter, QIcon::Normal,
                   QIcon::Off);

        // An entry that never got a count yields an invalid QVariant, which converts to 0 and so
        // gives no badge.
        const QString badge = cloudNavigationBadgeText(index.data(Qt::UserRole + 1).toLongLong());
        if (!badge.isEmpty()) {
            // The radius of 8 is half the height of 16, which makes the ends of the badge full
            // half circles.
            const QRect area(option.rect.right() - 22, option.rect.top() + 2, 18, 16);
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(0xde, 0x55, 0x4d));
            painter->drawRoundedRect(area, 8, 8);
            painter->setPen(Qt::white);
            QFont font = option.font;
            // A size in pixels keeps the digits in step with the fixed 18 by 16 badge, whatever
            // the view's font size is.
            font.setPixelSize(10);
            painter->setFont(font);
            painter->drawText(area, Qt::AlignCenter, badge);
        }
        painter->restore();
    }
};

} // namespace

QString cloudNavigationBadgeText(qint64 count)
{
    if (count <= 0)
        return QString();
    // 99 is shown as "99" and 100 already as "99+", so the text never exceeds three characters;
    // zero and negative counts were answered above with an empty text.
    return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

// The parent owns the delegate; an item view does not take ownership of the one it is given.
QAbstractItemDelegate* makeCloudNavigationDelegate(QObject* parent)
{
    return new CloudNavigationDelegate(parent);
}

void CloudWorkspaceDialog::attachCommunications(const CloudCommunicationsMaker& makePage)
{
    // Attaches at most one page; later calls return here and leave the first page and its
    // callbacks in place.
    if (communicationsWidget_ || videoPickedCallback_ || !makePage)
        return;
    CloudCommunicationsPage* page = makePage(pageStack_);
    if (!page)
        return;
    communicationsWidget_ = page;
    pageStack_->addWidget(page);

    page->sectionRequested = [this](const QString& scope) {
        if (busy_ || !client_->isLoggedIn())
            return;
        currentPage_ = scope;
        showPage(QString());
    };
    page->peerRequested = [this](const QString& endpointId, int tabIndex) { showPeer(endpointId, tabIndex); };
    // The count is written to the role the delegate reads for its badge, and changing item data
    // makes the list repaint that entry.
    page->notificationCountChanged = [this](qint64 count) {
        unreadChatCount_ = count;
        for (int i = 0; i < navigationList_->count(); ++i) {
            QListWidgetItem* item = navigationList_->item(i);
            if (item->data(Qt::UserRole).toString() == QLatin1String("chat"))
                item->setData(Qt::UserRole + 1, count);
        }
    };
    showPage(client_->isLoggedIn() ? QStringLiteral("contacts") : QStringLiteral("public"));
}

void CloudWorkspaceDialog::showCommunications(const QString& section)
{
    if (!communicationsWidget_)
        return;
    runWhenIdle([this, section] {
        // Checked inside the action because it may have waited for a running request, and the
        // session can end in that time.
        if (!client_->isLoggedIn())
            return;
        showPage(isCommunicationsPage(section) ? section : QStringLiteral("contacts"));
        // Takes currentPage_ after showPage, not the section asked for, so the fallback to
        // contacts reaches the page as well.
        communicationsWidget_->openSection(currentPage_);
        communicationsWidget_->refresh();
        show();
        raise();
        activateWindow();
    });
}

void CloudWorkspaceDialog::showPeer(const QString& endpointId, int tabIndex)
{
    if (!communicationsWidget_)
        return;
    // Copies its arguments, since a waiting action runs after this call has returned and the
    // references would be gone. A later action replaces one still waiting.
    runWhenIdle([this, endpointId, tabIndex] {
        if (!client_->isLoggedIn())
            return;
        showPage(QStringLiteral("contacts"));
        communicationsWidget_->openConversation(endpointId, tabIndex);
        show();
        raise();
        activateWindow();
    });
}

} // namespace orvane
