#pragma once

#include "storage/BusyDialog.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QToolButton>

#include <functional>

namespace orvane {

// The one-line ticker of the workbench: scrolls the unread announcement titles one after the
// other at 48 pixels per second; a click opens the one shown. Hidden while nothing is unread.
class AnnouncementTicker : public QToolButton {
    Q_OBJECT

public:
    explicit AnnouncementTicker(QWidget* parent = nullptr);

    std::function<void(const QJsonObject& record)> clickedHandler;

    // New unread records: back to the first, entering from the right edge.
    void setItems(const QJsonArray& items);
    const QJsonArray& items() const { return items_; }
    int index() const { return index_; }
    double offset() const { return offset_; }
    // One step of the scroll after `elapsedMs`; a stall counts as at most 200 ms.
    void advance(qint64 elapsedMs);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();
    void showRecord();
    QString title() const;

    QJsonArray items_;
    int index_ = 0;
    double offset_ = 0.0;
    QTimer timer_;
    QElapsedTimer clock_;
};

// The information centre. While `busy` (a request of its notifications view runs) it cannot be
// closed, so the answer finds it alive.
class InformationDialog : public BusyDialog {
    Q_OBJECT

public:
    explicit InformationDialog(QWidget* parent = nullptr) : BusyDialog(parent) {}
};

} // namespace orvane
