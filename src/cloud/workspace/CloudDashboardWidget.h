#pragma once

#include <QColor>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <functional>

class QBoxLayout;
class QFrame;
class QLabel;
class QVBoxLayout;

namespace orvane {

// The overview page: a scroll area holding exactly one content widget, replaced whole whenever
// the page shows something else: a message, or the statistics of the signed-in user's scope.
class CloudDashboardWidget : public QScrollArea {
public:
    explicit CloudDashboardWidget(QWidget* parent = nullptr);
    ~CloudDashboardWidget() override;

    // A card link asks for a page by its key; a recent work hands over its record.
    std::function<void(const QString& key)> openSection;
    std::function<void(const QJsonObject& record)> openItem;

    // Chart colours, set by the workspace's theme; charts copy them when they are built.
    QColor accentColor{0x42, 0x6b, 0x96};
    QColor trackColor{0xd5, 0xde, 0xea};
    QColor textColor{0x23, 0x33, 0x44};

    // Takes the shown content away and answers the layout of a fresh, empty one.
    QVBoxLayout* resetContent();
    // A title and a message in place of whatever was shown; the texts are already translated.
    void showMessage(const QString& title, const QString& text);
    // The statistics of a dashboard reply. An incomplete reply changes nothing and answers false,
    // with the reason in `error` when given.
    bool showStatistics(const QJsonObject& reply, QString* error = nullptr);
    // The online card from a presence summary; hidden when the summary allows no count. Nothing
    // while no statistics are shown.
    void updateOnlineCard(const QJsonObject& presence);

private:
    // Runs a card's or a recent work's callback. Content replaced meanwhile (a recent work's menu
    // runs a nested event loop, in which a session change resets the page) is deleted only after
    // the outermost click has returned, never under its own click.
    void runClick(const std::function<void()>& call);

    int clicksRunning_ = 0;
    QList<QPointer<QWidget>> retiredContent_;
};

// A plain-text, word-wrapped label.
QLabel* makeDashboardLabel(const QString& text, QWidget* parent, const char* objectName = nullptr);
// A titled card; `layout` receives the card's layout, below the title.
QFrame* makeDashboardCard(QWidget* parent, const QString& title, QVBoxLayout*& layout);
// A caption row and a thin bar of value / total at the end of `layout`.
void addUsageMeter(QBoxLayout* layout, const QString& caption, qint64 value, qint64 total, const QString& valueText);
// A JSON number that is a whole number from 0 to 2^53 - 1.
bool isSafeJsonInteger(const QJsonValue& value);
// prefix + the value of `key` when it is a safe integer.
void appendPresenceCount(const QJsonObject& presence, QStringList& parts, const QString& key, const QString& prefix);

} // namespace orvane
