/*
 * Lets files be dragged out of the list and dropped onto it: an outgoing drag is built from the
 * current item, an incoming drop goes to the installed handler.
 */
#include "animation/AssetList.h"

#include "animation/DroppedFiles.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace orvane {

AssetList::AssetList(QWidget* parent) : QListWidget(parent) {}

void AssetList::setFilesDroppedHandler(std::function<void(const QStringList&)> handler)
{
    filesDropped_ = std::move(handler);
}

QMimeData* AssetList::makeDragData() const
{
    const QListWidgetItem* item = currentItem();
    if (!item)
        return nullptr;
    auto* payload = new QMimeData;
    payload->setUrls({QUrl::fromLocalFile(item->data(kAssetPathRole).toString())});
    return payload;
}

void AssetList::startDrag(Qt::DropActions)
{
    QMimeData* payload = makeDragData();
    if (!payload)
        return;
    // The drag takes ownership of the payload, and offering only a copy leaves the list's own
    // items in place.
    auto* drag = new QDrag(this);
    drag->setMimeData(payload);
    drag->exec(Qt::CopyAction);
}

void AssetList::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

// No check of the data here: Qt sends moves only after the enter event was accepted.
void AssetList::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void AssetList::dropEvent(QDropEvent* event)
{
    if (filesDropped_)
        filesDropped_(droppedLocalFiles(*event->mimeData()));
    event->acceptProposedAction();
}

} // namespace orvane
