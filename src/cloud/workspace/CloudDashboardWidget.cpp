/*
 * Builds the scrollable overview page from one statistics reply and keeps its online card current.
 * A reply is checked as a whole before anything is drawn; then the old content is taken out and
 * every card is built anew, so no widget outlives a refresh to be updated in place. The online
 * card is the exception: its labels are looked up by object name and rewritten from a presence
 * object. Buttons call the `openSection` and `openItem` callbacks through `runClick`, which puts
 * off deleting replaced content until no click is running.
 */
#include "cloud/workspace/CloudDashboardWidget.h"

#include "cloud/CloudText.h"
#include "cloud/OnlinePermissions.h"
#include "cloud/workspace/CloudDashboardCharts.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "cloud/workspace/WorkspacePresence.h"
#include "model/IsolatedText.h"
#include "model/ToolTipText.h"

#include <QDate>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// 2^53 - 1: up to here a double, which is how JSON numbers are tested below, holds every whole
// number exactly.
constexpr double kMaxSafeInteger = 9007199254740991.0;
// Progress bars take whole steps, so a share is shown in thousandths.
constexpr int kMeterRange = 1000;
// Upper limits on the rows drawn; longer arrays in the reply are cut to their first entries
// without a notice.
constexpr qsizetype kCapacityMeters = 8;
constexpr qsizetype kRecentWorks = 6;
constexpr const char* kTypePalette[] = {"#486b55", "#5c8da8", "#c4a36a", "#9d8eb6", "#89959b"};

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// A missing or fractional field gives 0. For the fields `completeReply` has checked this default
// never applies; it matters for the ones it leaves alone, such as the `byte_size` of a recent
// work.
qint64 integerOf(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toInteger(0);
}

QString decimal(const QJsonObject& object, const char* key)
{
    return QString::number(integerOf(object, key));
}

// A missing key fails too, because an undefined value is not a number.
bool safeIntegers(const QJsonObject& object, std::initializer_list<const char*> keys)
{
    return std::all_of(keys.begin(), keys.end(),
                       [&](const char* key) { return isSafeJsonInteger(object.value(QLatin1String(key))); });
}

QDate isoDate(const QJsonValue& value)
{
    return QDate::fromString(value.toString(), QStringLiteral("yyyy-MM-dd"));
}

// Everything the statistics read, checked before anything changes.
bool completeReply(const QJsonObject& reply)
{
    if (reply.value(QLatin1String("scope_label")).toString().isEmpty())
        return false;
    // The account figures sit in an object of their own, so they are checked apart from the
    // top-level numbers.
    const QJsonValue accounts = reply.value(QLatin1String("account_stats"));
    if (!accounts.isObject()
        || !safeIntegers(accounts.toObject(), {"total", "verified", "pending", "paused", "unverified"}))
        return false;
    if (!safeIntegers(reply, {"resource_count", "trash_count", "public_count", "version_count", "used_bytes",
                              "quota_bytes", "free_bytes", "original_bytes", "derived_bytes"}))
        return false;
    // Of `recent_assets` only the array itself is checked. Its entries may lack fields, and the
    // code drawing them has to cope with that.
    for (const char* key : {"types", "statuses", "roles", "days", "capacity", "recent_assets"}) {
        if (!reply.value(QLatin1String(key)).isArray())
            return false;
    }
    for (const char* key : {"types", "statuses", "roles", "days"}) {
        for (const QJsonValue& entry : reply.value(QLatin1String(key)).toArray()) {
            if (!entry.isObject() || !safeIntegers(entry.toObject(), {"count"}))
                return false;
        }
    }
    // Exactly seven: `showStatistics` sums them as the week and reads the last one without testing
    // for an empty array.
    const QJsonArray days = reply.value(QLatin1String("days")).toArray();
    if (days.size() != 7)
        return false;
    for (const QJsonValue& day : days) {
        if (!isoDate(day.toObject().value(QLatin1String("date"))).isValid())
            return false;
    }
    // An entry that is no object turns into an empty one here and fails for want of its numbers.
    // Names are not checked, so a member row may end up without a caption.
    for (const QJsonValue& entry : reply.value(QLatin1String("capacity")).toArray()) {
        if (!safeIntegers(entry.toObject(), {"used_bytes", "quota_bytes"}))
            return false;
    }
    return true;
}

// The centre text of the quota ring.
QString quotaText(qint64 used, qint64 quota, double ratio)
{
    // Tested first, since the ratio passed for a zero quota is a placeholder 0 and would read as
    // "0.0%".
    if (quota == 0)
        return tr8("无配额");
    // Rounding to one decimal would show a small use as "0.0%", as if nothing were stored: a ratio
    // of 0.0004 gives "<0.1%" instead.
    if (used >= 1 && ratio < 0.001)
        return QStringLiteral("<0.1%");
    // The ratio is not limited here, so use above the quota stays visible: 1.2 reads "120.0%"
    // while the ring's arc stops at a full circle.
    return QString::number(ratio * 100.0, 'f', 1) + QLatin1Char('%');
}

// The word of a counted row: the service's English label translated, or, where a row names a kind
// or state by its key, the word the lists use for that key.
QString countedLabel(const QJsonObject& row)
{
    const QString label = jsonFieldText(row, u"label");
    // The lookup hands back its input when it knows no word for it, so an unchanged text means the
    // label is no key and goes to the general translation.
    const QString word = cloudKindStatusLabel(label);
    return word != label ? word : localizeCloudLabel(label);
}

// The word of a role row: the rule of every role shown, from its key and label when it names its
// key, else from the label alone (a role key sent as the label has the word of that key).
QString roleCountLabel(const QJsonObject& row)
{
    // The inner call is the fallback: `label` stands in when the row has no `role_label`, and on
    // the next line also when it has no `role`.
    const QString label = localizeCloudLabel(jsonFieldText(row, u"role_label", jsonFieldText(row, u"label")));
    return cloudRoleLabel(jsonFieldText(row, u"role", jsonFieldText(row, u"label")), label);
}

// The row joins its parent layout before it is filled, so it already belongs to a widget when
// `addUsageMeter` asks for one.
QHBoxLayout* addRow(QBoxLayout* layout)
{
    auto* row = new QHBoxLayout;
    layout->addLayout(row);
    return row;
}

} // namespace

// Plain text is set explicitly because names and labels from the service pass through here: Qt
// would otherwise detect markup, and a name like "<b>x</b>" would be rendered rather than shown as
// typed.
QLabel* makeDashboardLabel(const QString& text, QWidget* parent, const char* objectName)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (objectName)
        label->setObjectName(QLatin1String(objectName));
    return label;
}

// Hands back the card's layout through `layout`, with the title already in it, so callers only
// append. The caller still has to place the returned card in a layout of the page.
QFrame* makeDashboardCard(QWidget* parent, const QString& title, QVBoxLayout*& layout)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("CloudCard"));
    layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);
    layout->addWidget(makeDashboardLabel(title, card, "CloudCardTitle"));
    return card;
}

// `layout` must already hang in a widget's layout tree, since the labels and the bar take their
// parent from it. The meter is a caption and value row with a thin bar below.
void addUsageMeter(QBoxLayout* layout, const QString& caption, qint64 value, qint64 total, const QString& valueText)
{
    QWidget* parent = layout->parentWidget();
    QHBoxLayout* row = addRow(layout);
    row->addWidget(makeDashboardLabel(caption, parent), 1);
    row->addWidget(makeDashboardLabel(valueText, parent, "CloudMuted"), 0);
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, kMeterRange);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    int filled = 0;
    // A total of 0 leaves the bar empty instead of dividing by it. Otherwise 300 of 400 gives 0.75
    // and fills 750 of 1000 steps, and a value above the total stops at a full bar.
    if (total >= 1) {
        const double share = std::clamp(static_cast<double>(value) / static_cast<double>(total), 0.0, 1.0);
        filled = static_cast<int>(share * kMeterRange);
    }
    bar->setValue(filled);
    layout->addWidget(bar);
}

// Accepts 0, 3 and 3.0; refuses -1, 3.5, the string "3" and a missing value. Callers rely on this
// to convert to `qint64` without losing digits.
bool isSafeJsonInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0 && number <= kMaxSafeInteger && std::floor(number) == number;
}

// A count that is missing or malformed is left out rather than shown as 0, so "not told" and
// "nobody" stay distinct.
void appendPresenceCount(const QJsonObject& presence, QStringList& parts, const QString& key, const QString& prefix)
{
    const QJsonValue value = presence.value(key);
    if (isSafeJsonInteger(value))
        parts.push_back(prefix + QString::number(value.toInteger()));
}

// Ends with a loading message, so the scroll area has content from the start.
CloudDashboardWidget::CloudDashboardWidget(QWidget* parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("cloudDashboard"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    showMessage(tr8("工作台概览"), tr8("正在读取云端统计…"));
}

// Retired content was taken out of the scroll area and has no parent to delete it, so it must be
// released here. `deleteLater` is used because the dashboard may be going away inside a click on
// one of those buttons.
CloudDashboardWidget::~CloudDashboardWidget()
{
    for (const QPointer<QWidget>& content : std::as_const(retiredContent_)) {
        if (content)
            content->deleteLater();
    }
}

// Runs a button's callback while holding back the deletion of replaced content. If the callback
// opens a dialog and a refresh arrives meanwhile, the old page, with the clicked button in it, is
// only parked in `retiredContent_` and released after the callback returns. The counter allows for
// clicks nested in one another.
void CloudDashboardWidget::runClick(const std::function<void()>& call)
{
    const QPointer<CloudDashboardWidget> alive(this);
    ++clicksRunning_;
    call();
    // `alive` must be tested first: if the callback destroyed the dashboard, even the decrement
    // would touch freed memory. With an outer click still running, the cleanup is left to that
    // one.
    if (!alive || --clicksRunning_ > 0)
        return;
    for (const QPointer<QWidget>& content : std::as_const(retiredContent_)) {
        if (content)
            content->deleteLater();
    }
    retiredContent_.clear();
}

QVBoxLayout* CloudDashboardWidget::resetContent()
{
    // Never deleted at once: one of its buttons may be inside its own click.
    if (QWidget* old = takeWidget()) {
        // `takeWidget` passes ownership to this function and detaches the old page, so later
        // `findChild` calls cannot hit its labels. Every path must therefore either park it or
        // schedule its deletion.
        if (clicksRunning_ > 0)
            retiredContent_.push_back(old);
        else
            old->deleteLater();
    }
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("CloudDashboardContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(4, 0, 12, 8);
    layout->setSpacing(16);
    // Comes after the layout is installed, because QScrollArea does not show a widget whose layout
    // is added later. From here on `widget()` returns the new content, which callers use as
    // parent.
    setWidget(content);
    return layout;
}

// Replaces whatever is shown, statistics included. Afterwards there is no online card, and
// `updateOnlineCard` does nothing until statistics are shown again.
void CloudDashboardWidget::showMessage(const QString& title, const QString& text)
{
    QVBoxLayout* layout = resetContent();
    layout->addWidget(makeDashboardLabel(title, widget(), "CloudPageTitle"));
    layout->addWidget(makeDashboardLabel(text, widget(), "cloudDashboardMessage"));
    layout->addStretch(1);
}

// Returns false, with a text in `error` when given, and leaves the present page untouched if the
// reply is incomplete. Otherwise it rebuilds the whole page and returns true; `resetContent` must
// not move above the check, or a bad reply would wipe good figures.
bool CloudDashboardWidget::showStatistics(const QJsonObject& reply, QString* error)
{
    if (!completeReply(reply)) {
        if (error)
            *error = tr8("云端统计格式不完整，请刷新后重试。原有资源操作仍可使用。");
        return false;
    }
    const QJsonObject accounts = reply.value(QLatin1String("account_stats")).toObject();
    // The order sent is kept: the last entry is presented as today and becomes the rightmost bar.
    const QJsonArray days = reply.value(QLatin1String("days")).toArray();
    const qint64 resources = integerOf(reply, "resource_count");
    const qint64 used = integerOf(reply, "used_bytes");
    const qint64 quota = integerOf(reply, "quota_bytes");

    QVBoxLayout* layout = resetContent();
    QWidget* content = widget();

    QHBoxLayout* header = addRow(layout);
    header->addWidget(makeDashboardLabel(tr8("账号、空间与作品，一览掌握。"), content, "CloudMuted"), 1);
    header->addWidget(makeDashboardLabel(localizeCloudLabel(jsonFieldText(reply, u"scope_label")), content,
                                         "cloudStatisticsScope"),
                      0);

    // Four figures, each with a link to its page.
    qint64 week = 0;
    // Seven counts of at most 2^53 - 1 each fit a `qint64` with ample room.
    for (const QJsonValue& day : days)
        week += day.toObject().value(QLatin1String("count")).toInteger(0);
    struct Figure {
        const char* title;
        qint64 value;
        const char* objectName;
        QString subtitle;
        QString link;
    };
    // Decides where the account figure leads: a team dashboard opens "users", any other, or a
    // reply without the flag, opens "profile".
    const bool team = reply.value(QLatin1String("team_dashboard")).toBool(false);
    // Titles stay raw literals and are translated while the cards are built; subtitles are
    // translated here because their numbers are filled in at once.
    const Figure figures[] = {
        {"范围内账号", integerOf(accounts, "total"), "cloudAccountCount",
         tr8("%1 已认证 · %2 待审核").arg(decimal(accounts, "verified"), decimal(accounts, "pending")),
         team ? QStringLiteral("users") : QStringLiteral("profile")},
        {"资源总数", resources, "cloudResourceCount",
         tr8("%1 公开浏览 · %2 回收站").arg(decimal(reply, "public_count"), decimal(reply, "trash_count")),
         QStringLiteral("all")},
        {"资源版本", integerOf(reply, "version_count"), "cloudVersionCount", tr8("包含历史版本与回收站"),
         QStringLiteral("mine")},
        {"近七天新增作品", week, "cloudWeekCount",
         tr8("今天新增 %1").arg(QString::number(days.last().toObject().value(QLatin1String("count")).toInteger(0))),
         QStringLiteral("all")},
    };
    auto* figureGrid = new QGridLayout;
    layout->addLayout(figureGrid);
    int column = 0;
    for (const Figure& figure : figures) {
        QVBoxLayout* box = nullptr;
        QFrame* card = makeDashboardCard(content, tr8(figure.title), box);
        box->addWidget(makeDashboardLabel(QString::number(figure.value), card, figure.objectName));
        box->addWidget(makeDashboardLabel(figure.subtitle, card, "CloudMuted"));
        auto* link = new QPushButton(tr8("查看 →"), card);
        link->setObjectName(QStringLiteral("CloudTextLink"));
        // The key is copied, as `figures` is gone by the time of a click. `openSection` is read at
        // that moment, so it may be assigned after the page was built, and an unset one makes the
        // click do nothing.
        connect(link, &QPushButton::clicked, this, [this, key = figure.link] {
            runClick([&] {
                if (openSection)
                    openSection(key);
            });
        });
        box->addWidget(link, 0, Qt::AlignLeft);
        figureGrid->addWidget(card, 0, column);
        figureGrid->setColumnStretch(column, 1);
        ++column;
    }

    // The online card, filled by the presence summary.
    {
        QVBoxLayout* box = nullptr;
        QFrame* card = makeDashboardCard(content, tr8("在线人数"), box);
        // Replaces the name given by `makeDashboardCard`; `updateOnlineCard` finds the card and
        // its two labels by these exact names.
        card->setObjectName(QStringLiteral("CloudOnlineCard"));
        QLabel* count = makeDashboardLabel(QStringLiteral("—"), card, "cloudOnlineCount");
        count->setStyleSheet(QStringLiteral("font-size:28px;font-weight:600;"));
        box->addWidget(count);
        box->addWidget(makeDashboardLabel(tr8("状态暂不可用"), card, "cloudPresenceCounts"));
        box->addWidget(makeDashboardLabel(tr8("服务器按账号去重 · 每30秒刷新"), card, "CloudMuted"));
        layout->addWidget(card);
    }
    // Has to follow the block above, since it searches for the labels made there. A reply without
    // presence passes an empty object.
    updateOnlineCard(reply.value(QLatin1String("presence")).toObject());

    auto* grid = new QGridLayout;
    grid->setSpacing(16);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    // Returns only the box; the card itself is reached through `box->parentWidget()`, which the
    // sections below use as parent for their widgets.
    const auto addCard = [&](int row, int cardColumn, const char* title) {
        QVBoxLayout* box = nullptr;
        grid->addWidget(makeDashboardCard(content, tr8(title), box), row, cardColumn);
        return box;
    };

    // Storage: the quota ring beside the two meters of what fills it.
    {
        QVBoxLayout* box = addCard(0, 0, "空间使用");
        QWidget* card = box->parentWidget();
        // Kept unlimited for `quotaText`; the ring limits it for drawing.
        const double ratio = quota >= 1 ? static_cast<double>(used) / static_cast<double>(quota) : 0.0;
        QHBoxLayout* row = addRow(box);
        row->addWidget(new Ring({ratio}, {accentColor}, quotaText(used, quota, ratio), tr8("配额使用率"), trackColor,
                                textColor, card),
                       0);
        // Attached to the row before use, because `addUsageMeter` reads the parent widget from it.
        auto* details = new QVBoxLayout;
        row->addLayout(details, 1);
        details->addWidget(makeDashboardLabel(formatByteSize(used) + QStringLiteral(" / ") + formatByteSize(quota),
                                              card, "cloudSpaceUsage"));
        const qint64 original = integerOf(reply, "original_bytes");
        const qint64 derived = integerOf(reply, "derived_bytes");
        // Both meters are measured against the quota, not against the used bytes, so their lengths
        // compare with the ring: 2 GB of a 10 GB quota fills a fifth.
        addUsageMeter(details, tr8("原始文件"), original, quota, formatByteSize(original));
        addUsageMeter(details, tr8("预览与转换文件"), derived, quota, formatByteSize(derived));
        details->addWidget(makeDashboardLabel(tr8("可用配额 ") + formatByteSize(integerOf(reply, "free_bytes")), card,
                                              "CloudMuted"));
        box->addWidget(
            makeDashboardLabel(tr8("空间包括历史版本和回收站；配额不是服务器磁盘容量。"), card, "CloudMuted"));
    }

    // Content by type: a ring of shares with its legend.
    {
        QVBoxLayout* box = addCard(0, 1, "资源分布");
        QWidget* card = box->parentWidget();
        QList<double> shares;
        QList<QColor> colours;
        QHBoxLayout* row = addRow(box);
        auto* legend = new QVBoxLayout;
        qsizetype index = 0;
        for (const QJsonValue& value : reply.value(QLatin1String("types")).toArray()) {
            const QJsonObject type = value.toObject();
            const qint64 count = integerOf(type, "count");
            // The palette repeats: with five colours, the sixth type has the first one again. The
            // same colour goes to the arc and its legend swatch, so both lists must grow in step.
            const QColor colour(QLatin1String(kTypePalette[static_cast<std::size_t>(index) % std::size(kTypePalette)]));
            ++index;
            // Shares are fractions of `resource_count`, not of the sum of the types: 3 of 12 works
            // take a quarter turn, and works in no listed type leave bare track.
            shares.push_back(resources >= 1 ? static_cast<double>(count) / static_cast<double>(resources) : 0.0);
            colours.push_back(colour);
            auto* entry = new QHBoxLayout;
            QLabel* swatch = makeDashboardLabel(QString(), card);
            swatch->setFixedSize(9, 9);
            swatch->setStyleSheet(QStringLiteral("background:") + colour.name() + QStringLiteral(";border-radius:2px;"));
            entry->addWidget(swatch);
            entry->addWidget(makeDashboardLabel(countedLabel(type), card), 1);
            entry->addWidget(makeDashboardLabel(QString::number(count), card), 0);
            legend->addLayout(entry);
        }
        row->addWidget(
            new Ring(shares, colours, QString::number(resources), tr8("件作品"), trackColor, textColor, card), 0);
        row->addLayout(legend, 1);
        box->addWidget(makeDashboardLabel(tr8("按当前版本类型统计，不包含回收站。"), card, "CloudMuted"));
    }

    // Account states against all accounts, and the roles in one line.
    {
        QVBoxLayout* box = addCard(1, 0, "账号状态");
        const qint64 total = integerOf(accounts, "total");
        const std::pair<const char*, const char*> states[] = {
            {"已认证", "verified"}, {"待审核", "pending"}, {"已停用", "paused"}, {"邮箱未验证", "unverified"}};
        // Each state is measured against all accounts on its own; the bars are not parts of one
        // whole and need not add up to it.
        for (const auto& [caption, key] : states)
            addUsageMeter(box, tr8(caption), integerOf(accounts, key), total, decimal(accounts, key));
        QStringList roles;
        for (const QJsonValue& value : reply.value(QLatin1String("roles")).toArray()) {
            const QJsonObject role = value.toObject();
            // Each role becomes its word and count, joined into a single line; with no roles the
            // label stays empty.
            roles.push_back(roleCountLabel(role) + QLatin1Char(' ') + decimal(role, "count"));
        }
        box->addWidget(makeDashboardLabel(roles.join(QStringLiteral(" · ")), box->parentWidget(), "CloudMuted"));
    }

    {
        QVBoxLayout* box = addCard(1, 1, "资源处理");
        for (const QJsonValue& value : reply.value(QLatin1String("statuses")).toArray()) {
            const QJsonObject status = value.toObject();
            // Measured against all works, so the bars remain empty when there are none.
            addUsageMeter(box, countedLabel(status), integerOf(status, "count"), resources, decimal(status, "count"));
        }
        box->addStretch(1);
    }

    {
        QVBoxLayout* box = addCard(2, 0, "近七天上传");
        QWidget* card = box->parentWidget();
        auto* bars = new WeekBars(card, days, accentColor, trackColor, textColor);
        bars->setObjectName(QStringLiteral("CloudChart"));
        // The chart fits itself to the size it is given, and without a minimum the layout could
        // squeeze its bars away.
        bars->setMinimumHeight(165);
        bars->setAccessibleName(tr8("最近七天新增作品柱状图"));
        box->addWidget(bars);
        box->addWidget(makeDashboardLabel(tr8("统计新增作品，不包含已有作品的新版本。"), card, "CloudMuted"));
    }

    {
        QVBoxLayout* box = addCard(2, 1, "会员空间");
        const QJsonArray capacity = reply.value(QLatin1String("capacity")).toArray();
        if (capacity.isEmpty())
            box->addWidget(makeDashboardLabel(tr8("个人空间用量见上方“空间使用”。"), box->parentWidget(), "CloudMuted"));
        for (qsizetype i = 0; i < std::min(capacity.size(), kCapacityMeters); ++i) {
            const QJsonObject member = capacity.at(i).toObject();
            QString name = jsonFieldText(member, u"display_name");
            // Members go by display name first and username second; the recent works further down
            // prefer the opposite order.
            if (name.isEmpty())
                name = jsonFieldText(member, u"username");
            const qint64 memberUsed = integerOf(member, "used_bytes");
            const qint64 memberQuota = integerOf(member, "quota_bytes");
            addUsageMeter(box, name, memberUsed, memberQuota,
                          formatByteSize(memberUsed) + QStringLiteral(" / ") + formatByteSize(memberQuota));
        }
        box->addStretch(1);
    }

    // The recent works open the action menu of their record.
    {
        QVBoxLayout* box = nullptr;
        QFrame* card = makeDashboardCard(content, tr8("最近更新的作品"), box);
        const QJsonArray recent = reply.value(QLatin1String("recent_assets")).toArray();
        if (recent.isEmpty())
            box->addWidget(makeDashboardLabel(tr8("暂无作品，可通过右上角上传文件。"), card, "CloudMuted"));
        const QString separator = QStringLiteral("    ·    ");
        const QString tip = plainToolTip(tr8("点击打开作品操作菜单"));
        for (qsizetype i = 0; i < std::min(recent.size(), kRecentWorks); ++i) {
            const QJsonObject asset = recent.at(i).toObject();
            const QJsonObject version = jsonFieldObject(asset, u"current_version");
            const QJsonObject owner = jsonFieldObject(asset, u"owner");
            QString ownerName = jsonFieldText(owner, u"username");
            if (ownerName.isEmpty())
                ownerName = jsonFieldText(owner, u"display_name");
            // Title and owner are user text, so each is isolated to keep its writing direction
            // from reordering the separators and the size beside it. A work without a size shows
            // the text for 0 bytes.
            QStringList parts{isolatedText(jsonFieldText(asset, u"title")), isolatedText(ownerName),
                              formatByteSize(integerOf(version, "byte_size"))};
            // A part the service left out takes its separator with it.
            parts.removeAll(QString());
            auto* button = new QPushButton(parts.join(separator), card);
            button->setObjectName(QStringLiteral("CloudRecentAsset"));
            button->setToolTip(tip);
            // The button keeps its own copy of the record, so a click passes the work as it was
            // when the page was drawn, whatever has been loaded since.
            connect(button, &QPushButton::clicked, this, [this, asset] {
                runClick([&] {
                    if (openItem)
                        openItem(asset);
                });
            });
            box->addWidget(button);
        }
        layout->addWidget(card);
    }

    layout->addWidget(makeDashboardLabel(
        tr8("统计范围由当前账号权限决定 · 最近刷新 %1")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
        content, "CloudMuted"));
    // Takes up spare height at the end, so the cards stay at the top in a tall window.
    layout->addStretch(1);
    return true;
}

// Rewrites the online card in place from a presence object, without rebuilding the page. The label
// named `cloudOnlineCount` receives a heading for the scope, while the numbers go into the line
// below it.
void CloudDashboardWidget::updateOnlineCard(const QJsonObject& presence)
{
    auto* count = findChild<QLabel*>(QStringLiteral("cloudOnlineCount"));
    auto* counts = findChild<QLabel*>(QStringLiteral("cloudPresenceCounts"));
    // True while a message is shown instead of statistics, since only `showStatistics` creates
    // these labels.
    if (!count || !counts)
        return;
    // The presence object is filtered by the permissions it carries itself, and everything below
    // reads the filtered result, never the raw input.
    const QJsonObject filtered =
        parsePresenceReply(presence, presence.value(QLatin1String("permissions")).toObject());
    const QJsonObject permissions = filtered.value(QLatin1String("permissions")).toObject();
    // Cleared before the new values are known, so that counts no longer permitted do not linger
    // from the last update.
    count->clear();
    counts->clear();

    QStringList parts;
    const std::pair<const char*, const char*> keys[] = {
        {"member_online", "会员在线 "},       {"guest_online", "游客在线 "},
        {"offline", "离线 "},                 {"pc_open", "PC 开启 "},
        {"mobile_open", "手机开启 "},         {"qt_runtime_online", "PC 运行会话 "},
        {"mobile_runtime_online", "手机运行会话 "}};
    // The table's order is the order on screen. Absent counts drop out, so a reply with only 3
    // members and 2 guests gives two parts.
    for (const auto& [key, prefix] : keys)
        appendPresenceCount(filtered, parts, QLatin1String(key), tr8(prefix));
    // The plain total is a fallback for when none of the detailed counts came through, and it also
    // needs the `members` permission.
    if (parts.isEmpty() && permissions.value(QLatin1String("members")).toBool(false))
        appendPresenceCount(filtered, parts, QStringLiteral("online"), tr8("在线 "));
    if (!parts.isEmpty())
        counts->setText(parts.join(QStringLiteral(" · ")));

    // An unknown or missing scope yields no heading, but any counts are still shown.
    const QString scope = permissions.value(QLatin1String("scope")).toString();
    const char* title = scope == QLatin1String("self")       ? "个人在线"
                        : scope == QLatin1String("team")     ? "本人及下属在线"
                        : scope == QLatin1String("platform") ? "全站在线"
                                                             : nullptr;
    if (title && !parts.isEmpty())
        count->setText(tr8(title));
    // With nothing to report the whole card is hidden; a later update that brings counts shows it
    // again.
    if (auto* card = findChild<QWidget*>(QStringLiteral("CloudOnlineCard")))
        card->setVisible(!parts.isEmpty());
}

} // namespace orvane
