#pragma once

#include <QListWidget>
#include <QStringList>

#include <functional>

class QMimeData;

namespace orvane {

// The editor's media library. Items carry the asset identity under Qt::UserRole and its local
// file under Qt::UserRole + 1; an item dragged out carries that file as a plain URL, so the canvas
// and the timeline take it like a file from the desktop.
class AssetList : public QListWidget {
    Q_OBJECT

public:
    static constexpr int kAssetIdRole = Qt::UserRole;
    static constexpr int kAssetPathRole = Qt::UserRole + 1;

    explicit AssetList(QWidget* parent = nullptr);

    // Called with the local files of every drop on the list (possibly none).
    void setFilesDroppedHandler(std::function<void(const QStringList&)> handler);
    // What dragging the current item carries: its file as the one URL; null without a current item.
    QMimeData* makeDragData() const;

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    std::function<void(const QStringList&)> filesDropped_;
};

} // namespace orvane
