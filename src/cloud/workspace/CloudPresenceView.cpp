/*
 * Turns one presence record into a form of labelled rows, two of which carry a connect button.
 * setPresence drives it all: it filters the record by its own permissions, fills or hides each row
 * through showRow, stores the two program states and passes them to updateButton. The click
 * handlers read those stored states again before they run a callback. Callbacks must be assigned
 * before the setPresence call that is to enable their buttons.
 */
#include "cloud/workspace/CloudPresenceView.h"

#include "cloud/CloudText.h"
#include "cloud/OnlinePermissions.h"
#include "cloud/workspace/WorkspacePresence.h"
#include "model/ToolTipText.h"

#include <QFormLayout>
#include <QLabel>
#include <QStringList>
#include <QToolButton>

namespace orvane {

namespace {

constexpr int kButtonSize = 26;

QToolButton* makeConnectButton(QLabel* label, const char* objectName, const char* accessibleName)
{
    // The button sits inside the label as its child, so hiding the row hides it too. The left
    // margin of 30 keeps the text clear of the 26 pixel button, with 4 pixels between them.
    label->setContentsMargins(30, 0, 0, 0);
    label->setMinimumHeight(kButtonSize);
    auto* button = new QToolButton(label);
    button->setObjectName(QLatin1String(objectName));
    button->setFixedSize(kButtonSize, kButtonSize);
    button->setIconSize(QSize(24, 24));
    button->setAutoRaise(true);
    button->setAccessibleName(translateCloudTextUtf8(accessibleName));
    button->setStyleSheet(QStringLiteral("QToolButton {border:0;background:transparent;padding:1px;} "
                                         "QToolButton:hover:enabled {background:#465565;border-radius:4px;}"));
    button->move(0, 0);
    return button;
}

} // namespace

CloudPresenceView::CloudPresenceView(QWidget* parent) : QWidget(parent)
{
    form_ = new QFormLayout(this);
    form_->setContentsMargins(0, 0, 0, 0);
    onlineLabel_ = addRow("账号活动", "PresenceOnline");
    pcLabel_ = addRow("PC 软件", "PresencePc");
    mobileLabel_ = addRow("手机软件", "PresenceMobile");
    locationLabel_ = addRow("IP 位置推测", "PresenceLocation");
    ipLabel_ = addRow("最近活动 IP", "PresenceIp");
    pcConnect_ = makeConnectButton(pcLabel_, "PresencePcConnect", "电脑互连");
    mobileConnect_ = makeConnectButton(mobileLabel_, "PresenceMobileConnect", "手机互连");
    connect(pcConnect_, &QToolButton::clicked, this, [this] {
        // The state and the callback are looked up at the click, so a callback replaced since the
        // last setPresence is the one that runs.
        if (pcState_ == QLatin1String("open") && onPcConnect)
            onPcConnect();
    });
    connect(mobileConnect_, &QToolButton::clicked, this, [this] {
        if (mobileState_ == QLatin1String("open") && onMobileConnect)
            onMobileConnect();
    });
    // Starts from the empty record to give rows and buttons a defined state; no callback can be
    // set yet, so both buttons start disabled.
    setPresence(QJsonObject());
}

CloudPresenceView::~CloudPresenceView() = default;

QLabel* CloudPresenceView::addRow(const char* title, const char* objectName)
{
    auto* label = new QLabel(QStringLiteral("—"), this);
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form_->addRow(translateCloudTextUtf8(title), label);
    return label;
}

// Clears the tooltip on each call, so a row that wants one must set it after this. A hidden row
// also loses its text, leaving no stale value behind.
void CloudPresenceView::showRow(QLabel* label, bool shown, const QString& text)
{
    label->setText(shown ? text : QString());
    label->setToolTip(QString());
    form_->setRowVisible(label, shown);
}

void CloudPresenceView::updateButton(QToolButton* button, const QString& state, const QString& label, bool phone,
                                     const std::function<void()>& handler)
{
    button->setIcon(presenceDeviceIcon(phone, state));
    button->setProperty("softwareState", state);
    button->setVisible(!state.isEmpty());
    // Being open is not enough: without a callback the button stays visible as a state icon but
    // cannot be clicked.
    const bool enabled = state == QLatin1String("open") && handler;
    button->setEnabled(enabled);
    button->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    button->setToolTip(plainToolTip(label));
}

void CloudPresenceView::setPresence(const QJsonObject& record)
{
    const QJsonObject filtered =
        parsePresenceReply(record, record.value(QLatin1String("permissions")).toObject());

    const QJsonValue online = filtered.value(QLatin1String("online"));
    // Only a real boolean shows the row; a missing value would otherwise read as false and claim
    // the account is offline.
    showRow(onlineLabel_, online.isBool(), translateCloudTextUtf8(online.toBool() ? "在线" : "离线"));

    const QString pcLabel = presenceSoftwareLabel(filtered, QLatin1String(kDesktopClient));
    const QString mobileLabel = presenceSoftwareLabel(filtered, QLatin1String(kMobileClient));
    showRow(pcLabel_, pcLabel != QStringLiteral("—"), pcLabel);
    showRow(mobileLabel_, mobileLabel != QStringLiteral("—"), mobileLabel);
    pcState_ = presenceSoftwareState(filtered, QLatin1String(kDesktopClient));
    mobileState_ = presenceSoftwareState(filtered, QLatin1String(kMobileClient));
    updateButton(pcConnect_, pcState_, pcLabel, false, onPcConnect);
    updateButton(mobileConnect_, mobileState_, mobileLabel, true, onMobileConnect);

    const QJsonObject geo = filtered.value(QLatin1String("geo")).toObject();
    // Empty parts and dashes are skipped, so a country and city without a region join as "country
    // / city", and no usable part hides the row.
    QStringList place;
    for (const char* key : {"country", "region", "city"}) {
        const QString value = geo.value(QLatin1String(key)).toString();
        if (!value.isEmpty() && value != QStringLiteral("—"))
            place.push_back(value);
    }
    showRow(locationLabel_, !place.isEmpty(), place.join(QStringLiteral(" / ")));

    const QJsonValue ip = geo.value(QLatin1String("ip_address"));
    showRow(ipLabel_, ip.isString(), ip.toString());
    // isVisibleTo asks whether the row would show if this widget were shown; isVisible would be
    // false while the widget or a parent is still hidden.
    if (ipLabel_->isVisibleTo(this))
        ipLabel_->setToolTip(plainToolTip(translateCloudText(geo.value(QLatin1String("source_label")).toString())));

    setVisible(!filtered.isEmpty());
}

} // namespace orvane
