#pragma once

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

    // Deletes the shown content and answers the layout of a fresh, empty one.
    QVBoxLayout* resetContent();
    // A title and a message in place of whatever was shown; the texts are already translated.
    void showMessage(const QString& title, const QString& text);
};

} // namespace orvane
