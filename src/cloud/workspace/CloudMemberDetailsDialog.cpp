/*
 * Builds a window about one member from a record the caller already holds, and keeps its presence
 * part current. The constructor appends sections to one scrolled column in the order account,
 * presence, registration; a timer then has the presence read again through the caller's lookup.
 * Two client signals act on the finished window: changed permissions clear the presence and set
 * the registration and device boxes by the "geo" flag, a changed session clears the presence and
 * hides those boxes.
 */
#include "cloud/workspace/CloudMemberDetailsDialog.h"

#include "cloud/CloudAccount.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudMemberDialogs.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "cloud/workspace/CloudPresenceView.h"
#include "cloud/workspace/WorkspacePresence.h"
#include "model/IsolatedText.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace orvane {

namespace {

constexpr int kPresenceIntervalMs = 30000;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

} // namespace

// The view belongs to `parent`, and the callback holds a bare pointer to it, so no copy of the
// callback may be called once the parent has been destroyed.
MemberPresencePanel makeMemberPresencePanel(QWidget* parent)
{
    auto* view = new CloudPresenceView(parent);
    return {view, [view](const QJsonObject& presence) { view->setPresence(presence); }};
}

// An id that is no positive whole number leaves memberId_ at 0, and the lookup is then asked for
// member 0. `client` and `presenceOf` are moved from here, so the body has to use client_ and
// presenceOf_ instead.
CloudMemberDetailsDialog::CloudMemberDetailsDialog(const QJsonObject& member, std::shared_ptr<CloudClient> client,
                                                   PresenceLookup presenceOf, QWidget* parent)
    : QDialog(parent),
      client_(std::move(client)),
      presenceOf_(std::move(presenceOf)),
      memberId_(parseCloudRecordId(jsonFieldText(member, u"id")).value_or(0))
{
    setObjectName(QStringLiteral("CloudMemberDetails"));
    setWindowTitle(tr8("会员详情 · ") + isolatedText(jsonFieldText(member, u"username")));
    resize(620, 650);
    setMinimumSize(520, 450);

    auto* layout = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content_ = new QVBoxLayout(content);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    addAccountSection(member);

    presenceBox_ = new QGroupBox(tr8("当前活动与软件状态"), content);
    presenceBox_->setObjectName(QStringLiteral("CloudMemberPresence"));
    auto* presenceLayout = new QVBoxLayout(presenceBox_);
    presence_ = makeMemberPresencePanel(presenceBox_);
    presenceLayout->addWidget(presence_.widget);
    content_->addWidget(presenceBox_);
    // Fills the panel at once, since the timer first fires a full interval later. It needs
    // presenceBox_ and presence_, both set above.
    showPresence();
    presenceTimer_ = new QTimer(this);
    presenceTimer_->setObjectName(QStringLiteral("CloudMemberDetailsPresenceTimer"));
    presenceTimer_->setInterval(kPresenceIntervalMs);
    connect(presenceTimer_, &QTimer::timeout, this, &CloudMemberDetailsDialog::showPresence);
    presenceTimer_->start();

    addRegistrationSections(member);
    content_->addStretch();

    // A worker's request can emit these, so they arrive queued.
    connect(client_.get(), &CloudClient::onlinePermissionsChanged, this,
            [this] {
                // What is on show was read under the former permissions, so it goes at once; the
                // next timer tick asks the lookup again.
                clearPresence();
                applyGeoPermission();
            },
            Qt::QueuedConnection);
    connect(client_.get(), &CloudClient::sessionChanged, this,
            [this] {
                clearPresence();
                hideRegistration();
            },
            Qt::QueuedConnection);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Appends a titled box to the scrolled column and returns the form inside it. Callers that need
// the box take it from form->parentWidget(), which works because the form is installed on the box.
// content_ must already be set.
QFormLayout* CloudMemberDetailsDialog::addDetailsSection(const QString& title)
{
    auto* box = new QGroupBox(title, content_->parentWidget());
    box->setStyleSheet(QStringLiteral(
        "QGroupBox{border:1px solid #687b90;border-radius:8px;margin-top:12px;padding:14px 10px 8px;} "
        "QGroupBox::title{subcontrol-origin:margin;left:12px;}"));
    auto* form = new QFormLayout(box);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    content_->addWidget(box);
    return form;
}

void CloudMemberDetailsDialog::addDetailsRow(QFormLayout* form, const QString& title, const QString& value,
                                             const QString& objectName)
{
    // An empty value gets a "not recorded" text, so a missing field still has its row.
    auto* label = new QLabel(value.isEmpty() ? tr8("未记录") : value);
    // Without this, QLabel's automatic format could take a record value that looks like HTML for
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (!objectName.isEmpty())
        label->setObjectName(objectName);
    form->addRow(title, label);
}

void CloudMemberDetailsDialog::addAccountSection(const QJsonObject& member)
{
    QFormLayout* form = addDetailsSection(tr8("账号资料"));
    form->parentWidget()->setObjectName(QStringLiteral("CloudMemberAccount"));
    const auto text = [&](QStringView key) { return jsonFieldText(member, key); };
    addDetailsRow(form, tr8("账号"), text(u"username"));
    addDetailsRow(form, tr8("昵称"), text(u"display_name"));
    addDetailsRow(form, tr8("身份"), cloudRoleLabel(text(u"forum_role"), localizeCloudLabel(text(u"role_label"))));
    addDetailsRow(form, tr8("邮箱"), text(u"email"));
    // The default given here makes a missing manager read "not assigned" rather than the "not
    // recorded" of addDetailsRow().
    addDetailsRow(form, tr8("负责人"), jsonFieldText(member, u"manager_username", tr8("未指定")));
    addDetailsRow(form, tr8("邮箱验证"), yesNoText(jsonFieldBool(member, u"email_verified")));
    addDetailsRow(form, tr8("审核状态"), cloudKindStatusLabel(text(u"approval")));
    addDetailsRow(form, tr8("启用状态"), yesNoText(jsonFieldBool(member, u"is_active")));
}

// Tells three cases apart. A record without the `registration` key is shown as a lack of
// permission; a value that is no object, or an empty object, as an account without a registration
// record; a filled object as rows here plus a second box for the device.
void CloudMemberDetailsDialog::addRegistrationSections(const QJsonObject& member)
{
    QFormLayout* form = addDetailsSection(tr8("注册来源"));
    registrationBox_ = qobject_cast<QGroupBox*>(form->parentWidget());
    registrationBox_->setObjectName(QStringLiteral("CloudMemberRegistration"));
    const QJsonValue registration = member.value(QLatin1String("registration"));
    if (registration.isUndefined()) {
        addDetailsRow(form, tr8("查看权限"), tr8("注册来源和设备记录仅管理员可查看。"));
    } else if (!registration.isObject() || registration.toObject().isEmpty()) {
        addDetailsRow(form, tr8("记录状态"), tr8("该账号没有注册来源记录。"));
    } else {
        const QJsonObject record = registration.toObject();
        const QJsonObject location = jsonFieldObject(record, u"location");
        addDetailsRow(form, tr8("注册时间"), cloudLocalTimeText(jsonFieldText(record, u"created_at")));
        addDetailsRow(form, tr8("注册IP"), jsonFieldText(record, u"ip_address"), QStringLiteral("MemberRegistrationIP"));
        addDetailsRow(form, tr8("国家"), jsonFieldText(location, u"country"), QStringLiteral("MemberRegistrationCountry"));
        addDetailsRow(form, tr8("国家代码"), jsonFieldText(location, u"country_code"));
        addDetailsRow(form, tr8("地区"), jsonFieldText(location, u"region"), QStringLiteral("MemberRegistrationRegion"));
        addDetailsRow(form, tr8("城市"), jsonFieldText(location, u"city"));
        addDetailsRow(form, tr8("语言"), jsonFieldText(record, u"language"));

        const QJsonObject device = jsonFieldObject(record, u"device");
        const QJsonObject reported = jsonFieldObject(device, u"client_reported");
        QFormLayout* deviceForm = addDetailsSection(tr8("电脑／设备特征"));
        deviceBox_ = qobject_cast<QGroupBox*>(deviceForm->parentWidget());
        deviceBox_->setObjectName(QStringLiteral("CloudMemberDevice"));
        addDetailsRow(deviceForm, tr8("系统平台"),
                      jsonFieldText(reported, u"platform", jsonFieldText(device, u"platform")),
                      QStringLiteral("MemberDevicePlatform"));
        addDetailsRow(deviceForm, tr8("系统版本"), jsonFieldText(reported, u"system_version"));
        addDetailsRow(deviceForm, tr8("设备型号"), jsonFieldText(reported, u"model"));
        addDetailsRow(deviceForm, tr8("设备类型"), jsonFieldText(device, u"type"));
        addDetailsRow(deviceForm, tr8("浏览器"), jsonFieldText(device, u"browser"));
        addDetailsRow(deviceForm, tr8("客户端"), jsonFieldText(reported, u"client_name"));
        addDetailsRow(deviceForm, tr8("软件版本"), jsonFieldText(reported, u"app_version"));
        addDetailsRow(deviceForm, QStringLiteral("User-Agent"), jsonFieldText(record, u"user_agent"),
                      QStringLiteral("MemberUserAgent"));
    }
    // Comes after both boxes could have been made. It covers the two notices above as well: they
    // sit in registrationBox_, so without "geo" they are hidden too.
    applyGeoPermission();
}

// Called by the constructor and by the timer. An empty record, or no lookup function, hides the
// box, and a later record with content brings it back.
void CloudMemberDetailsDialog::showPresence()
{
    const QJsonObject presence = presenceOf_ ? presenceOf_(memberId_) : QJsonObject();
    presence_.setPresence(presence);
    presenceBox_->setVisible(!presence.isEmpty());
}

void CloudMemberDetailsDialog::clearPresence()
{
    presence_.setPresence(QJsonObject());
    presenceBox_->setVisible(false);
}

void CloudMemberDetailsDialog::applyGeoPermission()
{
    const bool geo = jsonFieldBool(client_->account().onlinePermissions, u"geo");
    // deviceBox_ stays null when the record held no registration details, hence the check.
    for (QGroupBox* box : {registrationBox_, deviceBox_}) {
        if (box)
            box->setVisible(geo);
    }
}

// Does not ask for "geo", unlike applyGeoPermission(): after a session change the record on show
// dates from the former session, whatever the new one may see.
void CloudMemberDetailsDialog::hideRegistration()
{
    for (QGroupBox* box : {registrationBox_, deviceBox_}) {
        if (box)
            box->setVisible(false);
    }
}

} // namespace orvane
