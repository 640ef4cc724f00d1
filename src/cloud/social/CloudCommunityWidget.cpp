#include "cloud/social/CloudCommunityWidget.h"

#include "cloud/CloudText.h"

#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace orvane {

const QStringList& CloudCommunityWidget::sections()
{
    static const QStringList names{QStringLiteral("growth"), QStringLiteral("ledger"), QStringLiteral("shop"),
                                   QStringLiteral("orders"), QStringLiteral("notifications")};
    return names;
}

CloudCommunityWidget::CloudCommunityWidget(std::shared_ptr<CloudClient> client, QWidget* parent)
    : QWidget(parent), client_(std::move(client))
{
    setObjectName(QStringLiteral("CloudCommunity"));
    auto* layout = new QVBoxLayout(this);
    pages_ = new QStackedWidget(this);
    for (const QString& section : sections()) {
        auto* page = new QWidget(pages_);
        page->setObjectName(QStringLiteral("CloudCommunitySection_") + section);
        pages_->addWidget(page);
    }
    layout->addWidget(pages_, 1);
    status_ = new QLabel(translateCloudTextUtf8("此功能尚未完成迁移。"), this);
    status_->setObjectName(QStringLiteral("CloudCommunityStatus"));
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    layout->addWidget(status_);
}

void CloudCommunityWidget::reset()
{
    pages_->setCurrentIndex(0);
}

void CloudCommunityWidget::showSection(const QString& section)
{
    const qsizetype index = sections().indexOf(section);
    if (busy_ || index < 0)
        return;
    pages_->setCurrentIndex(static_cast<int>(index));
}

QString CloudCommunityWidget::currentSection() const
{
    return sections().value(pages_->currentIndex());
}

} // namespace orvane
