#pragma once

// The two charts of the overview page. Only the dashboard builds them; the header exists so that
// they can be painted on their own.

#include <QColor>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QWidget>

namespace orvane {

// A ring of arcs from 12 o'clock clockwise, one per value (a fraction of the full circle), over a
// full track, with a large centre text and a caption below it.
class Ring : public QWidget {
public:
    Ring(QList<double> values, QList<QColor> colours, QString centreText, QString caption, QColor trackColour,
         QColor textColour, QWidget* parent = nullptr);
    ~Ring() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<double> values_;
    QList<QColor> colours_;
    QString centreText_;
    QString caption_;
    QColor trackColour_;
    QColor textColour_;
};

// Seven days as bars over empty tracks, the count above and the date ("MM/dd") below each.
class WeekBars : public QWidget {
public:
    WeekBars(QWidget* parent, QJsonArray days, QColor barColour, QColor trackColour, QColor textColour);
    ~WeekBars() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QJsonArray days_;
    QColor barColour_;
    QColor trackColour_;
    QColor textColour_;
};

} // namespace orvane
