// What the community page does with its rows and buttons: redeeming, orders, notifications,
// conversion, and the one mutation whose outcome may still be unknown.

#include "cloud/social/CloudCommunityWidget.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "model/Prompter.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

namespace orvane {

namespace {

// Looks the key up as Latin-1, so keys must be plain literals. A missing key hands
// communityValueText an undefined JSON value, not an empty string.
QString text(const QJsonObject& object, const char* key)
{
    return communityValueText(object.value(QLatin1String(key)));
}

// Goes through text() so that the id shown to the user and the id put into a path have the same
// spelling.
QString idText(const QJsonObject& object)
{
    return text(object, "id");
}

// Ids come from the service; encoded as one path segment so that an id holding "/" or "?"
// cannot turn the request into one for another address of the service.
QString idSegment(const QJsonObject& object)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(idText(object)));
}

// Fixes the format to plain text because QLabel by default guesses whether a string is rich text,
// and names or descriptions from the service could then be rendered as markup. The parent owns the
// label.
QLabel* wrappedLabel(const QString& value, QWidget* parent)
{
    auto* label = new QLabel(value, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Runs on the worker. A refusal (4xx) is a final answer, so it comes back as a success carrying
// the refusal; anything else that failed leaves the outcome unknown.
CloudResponse sendMutation(const std::shared_ptr<CloudClient>& client, const QString& path, const QJsonObject& body)
{
    // A 409 leaves here as status 200 with "rejected" set, while a 503 is returned unchanged and
    // still counts as a failure.
    CloudResponse response = client->request("POST", path, body);
    if (response.isSuccess() || response.status < 400 || response.status >= 500)
        return response;
    // Built from scratch so that nothing of the failed response is carried along except its
    // translated error text. applyMutationResult tells a refusal from a real success by the
    // "rejected" flag, since both now have a success status.
    CloudResponse refusal;
    refusal.status = 200;
    refusal.data = QJsonObject{{QStringLiteral("rejected"), true},
                               {QStringLiteral("message"), translateCloudText(response.error)}};
    return refusal;
}

} // namespace

// Anything other than an explicit Yes counts as no, including the lack of a prompter. No is also
// the default button, so pressing Enter by reflex does not confirm.
bool CloudCommunityWidget::ask(QWidget* parent, const QString& title, const QString& question)
{
    if (!prompter)
        return false;
    MessageRequest request;
    request.icon = PromptIcon::Question;
    request.title = title;
    request.text = question;
    request.buttons = PromptButton::Yes | PromptButton::No;
    request.defaultButton = PromptButton::No;
    return prompter().message(parent, request) == PromptButton::Yes;
}

// Without a prompter the message goes to the status label, where the difference between warning
// and information is lost.
void CloudCommunityWidget::tell(QWidget* parent, bool warning, const QString& title, const QString& message)
{
    if (!prompter) {
        statusLabel_->setText(title + QStringLiteral(": ") + message);
        return;
    }
    if (warning)
        prompter().warning(parent, title, message);
    else
        prompter().information(parent, title, message);
}

// With no prompter the dialog counts as dismissed, so callers take their cancel path and send
// nothing.
int CloudCommunityWidget::run(QDialog& dialog)
{
    return prompter ? prompter().runDialog(dialog) : int(QDialog::Rejected);
}

void CloudCommunityWidget::activate()
{
    // The row number of the table is used directly as an index into rows_, so both must keep the
    // same order; sorting the table alone would open the wrong entry. With no current row Qt
    // reports -1, which the check below turns away.
    const int index = table_->currentRow();
    if (busy_ || index < 0 || index >= rows_.size())
        return;
    const QJsonObject row = rows_.at(index).toObject();
    if (section_ == QLatin1String("shop")) {
        showRedeemDialog(row);
    } else if (section_ == QLatin1String("orders")) {
        const QString path = QStringLiteral("/api/v1/shop/orders/") + idSegment(row) + QLatin1Char('/');
        // The request lambda holds its own copies of the client and the path, so it does not touch
        // the widget's members while it runs. The reply handler does use the widget.
        runRequest([client = client_, path] { return client->request("GET", path); },
                   [this](const CloudResponse& response) { showOrderDetails(response.data); });
    } else if (section_ == QLatin1String("notifications")) {
        showNotification(row);
    }
}

// Shows the product, collects the shipping details if it is physical, and submits after the dialog
// has been accepted. The input fields belong to the dialog, which lives until the function
// returns, so they can still be read after run().
void CloudCommunityWidget::showRedeemDialog(const QJsonObject& product)
{
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("CommunityRedeemDialog"));
    dialog.setWindowTitle(translateCloudTextUtf8("确认兑换"));
    dialog.setMinimumWidth(450);
    auto* form = new QFormLayout(&dialog);
    form->addRow(wrappedLabel(text(product, "name"), &dialog));
    form->addRow(wrappedLabel(translateCloudTextUtf8("本次价格：%1 积分；库存：%2")
                                  .arg(text(product, "points"), text(product, "stock")),
                              &dialog));
    form->addRow(wrappedLabel(text(product, "description"), &dialog));
    form->addRow(wrappedLabel(text(product, "shipping_note"), &dialog));

    const bool physical = product.value(QLatin1String("kind")).toString() == QLatin1String("physical");
    // These stay null for a product that is not physical, so each later use must be guarded by the
    // same flag.
    QComboBox* region = nullptr;
    QLineEdit* name = nullptr;
    QLineEdit* contact = nullptr;
    QPlainTextEdit* address = nullptr;
    if (physical) {
        region = new QComboBox(&dialog);
        region->setObjectName(QStringLiteral("ShippingRegion"));
        // Regions must be separated by bare commas: "CN,US," gives two entries, but a space after
        // a comma would stay in the entry and make it three characters long, which the check on
        // confirmation refuses. With an empty list the form cannot be confirmed.
        region->addItems(text(product, "shipping_regions").split(QLatin1Char(','), Qt::SkipEmptyParts));
        name = new QLineEdit(&dialog);
        name->setObjectName(QStringLiteral("ShippingName"));
        name->setMaxLength(100);
        contact = new QLineEdit(&dialog);
        contact->setObjectName(QStringLiteral("ShippingContact"));
        contact->setMaxLength(100);
        address = new QPlainTextEdit(&dialog);
        address->setObjectName(QStringLiteral("ShippingAddress"));
        address->setMaximumHeight(90);
        form->addRow(translateCloudTextUtf8("国家 / 地区"), region);
        form->addRow(translateCloudTextUtf8("收件人"), name);
        form->addRow(translateCloudTextUtf8("电话 / 联系方式"), contact);
        form->addRow(translateCloudTextUtf8("完整地址"), address);
    }
    QLabel* error = wrappedLabel(QString(), &dialog);
    error->setObjectName(QStringLiteral("RedeemError"));
    form->addRow(error);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(translateCloudTextUtf8("确认兑换 %1 积分").arg(text(product, "points")));
    buttons->button(QDialogButtonBox::Cancel)->setText(translateCloudTextUtf8("取消"));
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        if (physical) {
            const QString addressText = address->toPlainText();
            // The address length is counted before trimming, so the trimmed text that is sent
            // never exceeds 500 either. Name and contact are already capped at 100 by their
            // fields.
            const bool complete = region->currentText().size() == 2 && !name->text().trimmed().isEmpty()
                && !contact->text().trimmed().isEmpty() && !addressText.trimmed().isEmpty()
                && addressText.size() <= 500;
            if (!complete) {
                // Returning without accept() keeps the dialog open with everything the user has
                // typed.
                error->setText(translateCloudTextUtf8("请填写完整收货信息，地址最多 500 字。"));
                return;
            }
        }
        dialog.accept();
    });
    if (run(dialog) != QDialog::Accepted)
        return;
    // Sends the price from the same product data the dialog displayed, as the original JSON value
    // and not as the formatted text.
    QJsonObject body{{QStringLiteral("expected_points"), product.value(QLatin1String("points"))}};
    if (physical) {
        body.insert(QStringLiteral("shipping"),
                    QJsonObject{{QStringLiteral("region"), region->currentText()},
                                {QStringLiteral("name"), name->text().trimmed()},
                                {QStringLiteral("contact"), contact->text().trimmed()},
                                {QStringLiteral("address"), address->toPlainText().trimmed()}});
    }
    // applyMutationResult recognises a redemption by "/redeem/" in this path, so changing the
    // address here means changing that test too.
    submitMutation(QStringLiteral("/api/v1/shop/products/") + idSegment(product) + QStringLiteral("/redeem/?")
                       + cloudClientQuery(),
                   body, true);
}

// Lists the order as plain paragraphs and offers the actions the service allows for it. The button
// handlers just record the choice and close the dialog; the request goes out after run() has
// returned.
void CloudCommunityWidget::showOrderDetails(const QJsonObject& order)
{
    QStringList paragraphs{text(order, "product_name"),
                           translateCloudTextUtf8("状态：%1 · %2 积分")
                               .arg(translateCloudText(text(order, "state_label")), text(order, "points")),
                           translateCloudTextUtf8("订单：%1").arg(idText(order)),
                           translateCloudTextUtf8("物流：%1").arg(text(order, "tracking"))};
    const QJsonObject shipping = order.value(QLatin1String("shipping")).toObject();
    if (!shipping.isEmpty()) {
        // The + operators bind tighter than <<, so the address becomes a second line of this
        // paragraph and not a paragraph of its own. The event and after-sales entries below rely
        // on the same rule.
        paragraphs << translateCloudTextUtf8("收货信息：%1 / %2 / %3")
                              .arg(text(shipping, "region"), text(shipping, "name"), text(shipping, "contact"))
                + QLatin1Char('\n') + text(shipping, "address");
    }
    paragraphs << text(order, "shipping_note") << text(order, "note");
    // A missing or malformed "events" value converts to an empty array, so the loop adds nothing.
    for (const QJsonValue& value : order.value(QLatin1String("events")).toArray()) {
        const QJsonObject event = value.toObject();
        paragraphs << text(event, "created_at") + QStringLiteral(" · ") + translateCloudText(text(event, "label"))
                + QLatin1Char(' ') + text(event, "note");
    }
    for (const QJsonValue& value : order.value(QLatin1String("after_sales")).toArray()) {
        const QJsonObject request = value.toObject();
        paragraphs << translateCloudTextUtf8("售后：%1 · %2").arg(text(request, "kind"), text(request, "state"))
                + QLatin1Char('\n') + text(request, "reason");
    }

    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("CommunityOrderDetails"));
    dialog.setWindowTitle(translateCloudTextUtf8("订单详情"));
    dialog.resize(540, 540);
    auto* layout = new QVBoxLayout(&dialog);
    auto* details = new QPlainTextEdit(&dialog);
    details->setObjectName(QStringLiteral("OrderDetailsText"));
    details->setReadOnly(true);
    // Service texts: shown as they are, never as markup.
    details->setPlainText(paragraphs.join(QStringLiteral("\n\n")));
    layout->addWidget(details);
    auto* row = new QHBoxLayout;
    // Filled by the handlers below through references. It stays empty unless an action was
    // confirmed.
    QString action;
    QJsonObject afterSalesBody;
    if (order.value(QLatin1String("can_cancel")).toBool()) {
        auto* cancel = new QPushButton(translateCloudTextUtf8("取消订单"), &dialog);
        cancel->setObjectName(QStringLiteral("OrderCancel"));
        // Answering No leaves the order dialog open and the action empty, so the user can go on
        // reading or choose something else.
        connect(cancel, &QPushButton::clicked, &dialog, [&] {
            if (ask(&dialog, translateCloudTextUtf8("取消订单"), translateCloudTextUtf8("取消待审核订单并释放冻结积分？"))) {
                action = QStringLiteral("cancel");
                dialog.accept();
            }
        });
        row->addWidget(cancel);
    }
    if (order.value(QLatin1String("can_request_after_sales")).toBool()) {
        auto* afterSales = new QPushButton(translateCloudTextUtf8("申请售后"), &dialog);
        afterSales->setObjectName(QStringLiteral("OrderAfterSales"));
        connect(afterSales, &QPushButton::clicked, &dialog, [&] {
            // False means the user backed out or gave an invalid reason; the order dialog then
            // stays open and the request can be started again.
            if (requestAfterSales(dialog, afterSalesBody)) {
                action = QStringLiteral("after-sales");
                dialog.accept();
            }
        });
        row->addWidget(afterSales);
    }
    row->addStretch();
    auto* close = new QPushButton(translateCloudTextUtf8("关闭"), &dialog);
    close->setObjectName(QStringLiteral("OrderClose"));
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    row->addWidget(close);
    layout->addLayout(row);

    if (run(dialog) != QDialog::Accepted || action.isEmpty())
        return;
    // The action doubles as the last path segment: order 42 with "after-sales" gives
    // /api/v1/shop/orders/42/after-sales/.
    const QString path = QStringLiteral("/api/v1/shop/orders/") + idSegment(order) + QLatin1Char('/') + action
        + QLatin1Char('/');
    if (action == QLatin1String("cancel"))
        submitMutation(path, QJsonObject(), false);
    else
        submitMutation(path, afterSalesBody, true);
}

// Asks for the kind and then for the reason. The body is written only once both have passed, so a
// false result leaves the caller's object untouched.
bool CloudCommunityWidget::requestAfterSales(QDialog& orderDialog, QJsonObject& body)
{
    if (!prompter)
        return false;
    const QString title = translateCloudTextUtf8("申请售后");
    ItemRequest choice;
    choice.objectName = QStringLiteral("AfterSalesKind");
    choice.title = title;
    choice.label = translateCloudTextUtf8("类型");
    choice.items = {translateCloudTextUtf8("退款"), translateCloudTextUtf8("换货")};
    const std::optional<QString> kind = prompter().inputItem(&orderDialog, choice);
    if (!kind)
        return false;
    const std::optional<QString> answer =
        prompter().inputMultiLineText(&orderDialog, title, translateCloudTextUtf8("说明原因（5–500 字）"), QString());
    if (!answer)
        return false;
    const QString reason = answer->trimmed();
    // Measured after trimming, so four letters padded with spaces are still too short. QString
    // counts UTF-16 units, which makes an emoji outside the basic plane count as two.
    if (reason.size() < 5 || reason.size() > 500) {
        prompter().warning(&orderDialog, title, translateCloudTextUtf8("原因须为 5–500 字。"));
        return false;
    }
    // The choice comes back as the displayed label and is compared with the same translation. Any
    // label other than the refund one becomes "replacement", so a third item would need its own
    // case here.
    body = QJsonObject{{QStringLiteral("kind"), *kind == translateCloudTextUtf8("退款") ? QStringLiteral("refund")
                                                                                    : QStringLiteral("replacement")},
                       {QStringLiteral("reason"), reason}};
    return true;
}

// Accepting the dialog means marking the notification as read; closing it sends nothing.
void CloudCommunityWidget::showNotification(const QJsonObject& notification)
{
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("CommunityNotification"));
    dialog.setWindowTitle(text(notification, "title"));
    dialog.resize(480, 260);
    auto* layout = new QVBoxLayout(&dialog);
    QLabel* body = wrappedLabel(text(notification, "body"), &dialog);
    body->setObjectName(QStringLiteral("NotificationBody"));
    layout->addWidget(body, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    buttons->button(QDialogButtonBox::Close)->setText(translateCloudTextUtf8("关闭"));
    QPushButton* read = buttons->addButton(translateCloudTextUtf8("标为已读"), QDialogButtonBox::AcceptRole);
    read->setObjectName(QStringLiteral("NotificationRead"));
    // Enabled only for an explicit JSON null. If "read_at" is absent the value is undefined, not
    // null, and the button stays disabled.
    read->setEnabled(notification.value(QLatin1String("read_at")).isNull());
    const QString link = notification.value(QLatin1String("link")).toString();
    if (!client_->resolveServiceUrl(link).isEmpty()) {
        // ActionRole triggers neither accepted nor rejected, so following the link leaves the
        // dialog open and does not mark the notification as read.
        QPushButton* open = buttons->addButton(translateCloudTextUtf8("查看关联页面 ↗"), QDialogButtonBox::ActionRole);
        open->setObjectName(QStringLiteral("NotificationLink"));
        connect(open, &QPushButton::clicked, &dialog, [this, link] { openLink(link); });
    }
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (run(dialog) != QDialog::Accepted)
        return;
    submitMutation(QStringLiteral("/api/v1/notifications/") + idSegment(notification) + QStringLiteral("/read/"),
                   QJsonObject(), false);
}

void CloudCommunityWidget::markAllRead()
{
    submitMutation(QStringLiteral("/api/v1/notifications/read-all/"), QJsonObject(), false);
}

// The request names no amount; how much is converted is left to the service. It carries a request
// key because running it twice could convert twice. Without a prompter ask() returns false and
// nothing is sent.
void CloudCommunityWidget::convertReputation()
{
    if (ask(this, translateCloudTextUtf8("转换威望"),
            translateCloudTextUtf8("每 100 未转换威望兑换 100 积分；累计威望和等级保持不变。确认转换？")))
        submitMutation(QStringLiteral("/api/v1/growth/convert/"), QJsonObject(), true);
}

// Holds a single slot for a mutation whose outcome is not yet known. While it is occupied every
// further mutation is turned away, whichever button it came from. The body is taken by value so
// that the key can be added to it.
void CloudCommunityWidget::submitMutation(const QString& path, QJsonObject body, bool withRequestKey)
{
    if (!pendingPath_.isEmpty()) {
        statusLabel_->setText(translateCloudTextUtf8("上次请求结果尚未确认，请先点击重试核对，避免重复操作。"));
        return;
    }
    // Made once: every retry of this mutation carries the same key, so the service runs it once.
    if (withRequestKey)
        body.insert(QStringLiteral("request_key"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Stored before anything is sent, because retryMutation reads the path and body from here for
    // the first attempt as well as for later ones.
    pendingPath_ = path;
    pendingBody_ = body;
    retryMutation();
}

// Sends the stored mutation unchanged, request key included. The slot is emptied by
// applyMutationResult, so an attempt that never gets that far can be repeated.
void CloudCommunityWidget::retryMutation()
{
    if (pendingPath_.isEmpty() || busy_)
        return;
    // Shown before the outcome is known and hidden again once a final answer arrives.
    retryButton_->show();
    // A copy is needed: applyMutationResult clears pendingPath_ first and looks at its path
    // argument afterwards, so a reference to the member would be empty by then.
    const QString path = pendingPath_;
    runRequest([client = client_, path, body = pendingBody_] { return sendMutation(client, path, body); },
               [this, path](const CloudResponse& response) { applyMutationResult(path, response); });
}

// Reached with a success or with a refusal repackaged by sendMutation; both are final, so both
// free the slot for the next mutation.
void CloudCommunityWidget::applyMutationResult(const QString& path, const CloudResponse& response)
{
    // The pending state is settled before tell() may open a prompt, so it no longer describes a
    // finished request while the user reads the message.
    pendingPath_.clear();
    pendingBody_ = QJsonObject();
    retryButton_->hide();
    if (response.data.value(QLatin1String("rejected")).toBool()) {
        tell(this, true, translateCloudTextUtf8("操作未完成"),
             response.data.value(QLatin1String("message")).toString()
                 + QLatin1Char('\n') + translateCloudTextUtf8("刷新后请重新确认价格和操作内容。"));
    } else if (path.contains(QLatin1String("/redeem/"))) {
        // Other successful mutations show no message of their own; the refresh below is their
        // feedback.
        tell(this, false, translateCloudTextUtf8("兑换成功"), translateCloudTextUtf8("订单已创建，可在“我的订单”查看详情。"));
    }
    // Runs after a refusal too, so that the user decides again on reloaded data, as the refusal
    // message asks.
    refresh();
}

} // namespace orvane
