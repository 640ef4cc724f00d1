#pragma once

#include <QColor>
#include <QJsonObject>
#include <QScrollArea>
#include <QString>

#include <functional>

class QVBoxLayout;

namespace orvane {

// The overview page: a scroll area holding exactly one content widget, replaced whole whenever
// the page shows something else.
class CloudDashboardWidget : public QScrollArea {
public:
    explicit CloudDashboardWidget(QWidget* parent = nullptr);
    ~CloudDashboardWidget() override;

    // A card link asks for a page by its key; a recent work hands over its record.
    std::function<void(const QString& key)> openSection;
    std::function<void(const QJsonObject& record)> openItem;

    // Chart colours, set by the workspace's theme.
    QColor accentColor{0x42, 0x6b, 0x96};
    QColor trackColor{0xd5, 0xde, 0xea};
    QColor textColor{0x23, 0x33, 0x44};

    // Deletes the shown content and answers the layout of a fresh, empty one.
    QVBoxLayout* resetContent();
    // A title and a message in place of whatever was shown; the texts are already translated.
    void showMessage(const QString& title, const QString& text);
};

} // namespace orvane
