#include "cloud/workspace/CloudDashboardWidget.h"

#include "cloud/CloudText.h"

#include <QLabel>
#include <QVBoxLayout>

namespace orvane {

namespace {

QLabel* addPlainLabel(QWidget* parent, QVBoxLayout* layout, const QString& text, const char* objectName)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(QLatin1String(objectName));
    layout->addWidget(label);
    return label;
}

} // namespace

CloudDashboardWidget::CloudDashboardWidget(QWidget* parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("cloudDashboard"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    showMessage(translateCloudTextUtf8("工作台概览"), translateCloudTextUtf8("正在读取云端统计…"));
}

CloudDashboardWidget::~CloudDashboardWidget() = default;

QVBoxLayout* CloudDashboardWidget::resetContent()
{
    delete takeWidget();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("CloudDashboardContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(4, 0, 12, 8);
    layout->setSpacing(16);
    setWidget(content);
    return layout;
}

void CloudDashboardWidget::showMessage(const QString& title, const QString& text)
{
    QVBoxLayout* layout = resetContent();
    addPlainLabel(widget(), layout, title, "CloudPageTitle");
    addPlainLabel(widget(), layout, text, "cloudDashboardMessage");
    layout->addStretch(1);
}

} // namespace orvane
