#include "tools/ControllerLineAssignmentPage.h"

#include "model/ProjectLimits.h"
#include "model/ToolTipText.h"
#include "tools/ControllerAssignmentPreview.h"
#include "tools/ControllerAssignmentWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTabWidget>
#include <QTextDocument>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

namespace orvane {

namespace {

std::unordered_map<std::int32_t, const LightGraph*> linesById(const ProjectDocument& document)
{
    std::unordered_map<std::int32_t, const LightGraph*> byId;
    for (const LightGraph& line : *document.graphs)
        byId.emplace(line.id, &line);
    return byId;
}

} // namespace

ControllerLineAssignmentPage::ControllerLineAssignmentPage(QWidget* parent, ProjectDocument document,
                                                           ControllerCatalog catalog, std::vector<std::int32_t> lines,
                                                           const std::string& modelId, bool english)
    : QDialog(parent), document_(std::move(document)), catalog_(std::move(catalog)), lines_(std::move(lines)),
      english_(english)
{
    setObjectName(QStringLiteral("ControllerAssignmentDialog"));
    setWindowTitle(text("Line and device port assignment", "线路与设备端口分配"));
    resize(1040, 720);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel(text("%1 selected lines. Each line uses one port; another device is added when "
                                      "ports are full.",
                                      "已选择 %1 条线路。每条线路使用一个端口；设备端口不足时自动增加同型号设备。")
                                     .arg(countDistinct(lines_)),
                                 this));

    choice_ = addModelChoice(layout, catalog_, modelId, text("Target device model", "目标设备型号"),
                             text("LED / chip profile", "灯型 / 芯片"), text("Capacity", "容量"), this);
    choice_.capacity->setMinimumHeight(40);
    choice_.capacity->setMinimumWidth(440);
    choice_.capacity->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    preferExisting_ = new QCheckBox(
        text("Use free ports of existing devices with the same model and chip first", "优先使用已有同型号、同灯型设备的空口"),
        this);
    preferExisting_->setObjectName(QStringLiteral("AssignmentPreferExisting"));
    preferExisting_->setChecked(true);
    layout->addWidget(preferExisting_);

    auto* actions = new QHBoxLayout;
    auto* autoAssignButton = new QPushButton(text("Auto assign", "自动分配"), this);
    autoAssignButton->setObjectName(QStringLiteral("AssignmentAuto"));
    addDevice_ = new QPushButton(text("Add device", "增加一台设备"), this);
    addDevice_->setObjectName(QStringLiteral("AssignmentAddDevice"));
    actions->addWidget(autoAssignButton);
    actions->addWidget(addDevice_);
    actions->addStretch();
    layout->addLayout(actions);

    auto* pages = new QTabWidget(this);
    pages->setObjectName(QStringLiteral("AssignmentPages"));
    lineTree_ = previewTree("AssignmentPreview",
                            {text("Line", "线路"), text("Lamps", "灯数"), text("Target device", "目标设备"),
                             text("Target port", "目标端口"), text("Status", "状态")},
                            {0, 2}, pages);
    lineTree_->setRootIsDecorated(false);
    deviceTree_ = previewTree("AssignmentDevices",
                              {text("Device / port", "设备 / 端口"), text("Line", "线路"), text("Lamps", "灯数"),
                               text("Port capacity", "端口容量"), text("Status", "状态")},
                              {1}, pages);
    pages->addTab(lineTree_, text("Line assignment (editable device and port)", "线路分配（可指定设备和端口）"));
    pages->addTab(deviceTree_, text("Device ports (including unused ports)", "设备端口总览（含全部空口）"));
    layout->addWidget(pages, 1);

    const CommitFooter footer = addCommitFooter(
        this, layout,
        text("Choose a device and port for each line. Unused ports have 0 lamps. Lines are never split and "
             "unselected lines are preserved. Confirm as one undoable edit.",
             "可直接修改每条线路的设备和端口。空口为 0 灯；不拆线路、不覆盖未选线路。确认后一次提交，可一次撤销。"),
        text("Confirm assignment", "确认分配"), text("Cancel", "取消"));
    summary_ = footer.summary;
    commit_ = footer.commit;
    connect(commit_, &QPushButton::clicked, this, &ControllerLineAssignmentPage::commit);

    connect(choice_.model, &QComboBox::currentIndexChanged, this, &ControllerLineAssignmentPage::refillProfiles);
    connect(choice_.profile, &QComboBox::currentIndexChanged, this, &ControllerLineAssignmentPage::autoAssign);
    connect(preferExisting_, &QCheckBox::toggled, this, &ControllerLineAssignmentPage::autoAssign);
    connect(autoAssignButton, &QPushButton::clicked, this, &ControllerLineAssignmentPage::autoAssign);
    connect(addDevice_, &QPushButton::clicked, this, &ControllerLineAssignmentPage::addDevice);
    refillProfiles();
}

QString ControllerLineAssignmentPage::text(const char* englishText, const char* chineseText) const
{
    return pickText(english_, englishText, chineseText);
}

void ControllerLineAssignmentPage::refillProfiles()
{
    fillProfileBox(choice_, catalog_);
    autoAssign();
}

// Discards the manual choices: devices and ports come from a fresh proposal.
void ControllerLineAssignmentPage::autoAssign()
{
    try {
        templateController_ = chosenController(choice_, catalog_, document_);
        choice_.capacity->setText(text("%1 ports · port limits %2 lamps · %3 lamps total",
                                "%1 个端口 · 端口上限 %2 灯 · 整机最多 %3 灯")
                               .arg(templateController_.portCount)
                               .arg(formatPortLimits(templateController_))
                               .arg(templateController_.totalCapacity()));
        const ControllerMappingPlan proposal = editControllerLines(
            document_, lines_, templateController_, preferExisting_->isChecked(), newControllerKey, true);
        devices_ = proposal.controllers;
        assignments_ = requestsFromPlan(document_, lines_, proposal);
        rebuildLineRows();
        refreshOverview();
        if (!proposal.messages.empty()) {
            showSummary(summary_, joinMessages(proposal.messages), true);
            commit_->setEnabled(false);
        }
    } catch (const std::exception& error) {
        devices_.clear();
        assignments_.clear();
        lineTree_->clear();
        choice_.capacity->clear();
        showFailure(error);
        addDevice_->setEnabled(false);
    }
}

void ControllerLineAssignmentPage::rebuildLineRows()
{
    const QScopedValueRollback<bool> updating(updating_, true);
    lineTree_->clear();
    const auto numbers = numbersByKey(devices_);
    const auto lines = linesById(document_);
    for (std::size_t row = 0; row < assignments_.size(); ++row) {
        const LinePortRequest& assignment = assignments_[row];
        const LightGraph& line = *lines.at(assignment.lineId);
        auto* item = new QTreeWidgetItem(lineTree_);
        const QString label = QStringLiteral("Line%1 · %2").arg(line.id).arg(QString::fromStdString(line.name));
        item->setText(0, label);
        item->setToolTip(0, plainToolTip(label));
        item->setText(1, QString::number(line.points.size()));

        auto* device = new QComboBox;
        device->setObjectName(QStringLiteral("AssignmentDevice_%1").arg(line.id));
        device->addItem(text("Choose device", "请选择设备"), QString());
        for (const ControllerRecord& candidate : devices_)
            if (candidate.modelId == templateController_.modelId && candidate.profileId == templateController_.profileId)
                device->addItem(QStringLiteral("C%1 · %2")
                                    .arg(numbers.at(candidate.key))
                                    .arg(QString::fromStdString(candidate.modelName)),
                                QString::fromStdString(candidate.key));
        device->setCurrentIndex(std::max(device->findData(QString::fromStdString(assignment.controllerKey)), 0));

        auto* port = new QComboBox;
        port->setObjectName(QStringLiteral("AssignmentPort_%1").arg(line.id));
        for (std::int32_t p = 0; p < templateController_.portCount; ++p)
            port->addItem(QStringLiteral("P%1").arg(p + 1), p);
        port->setCurrentIndex(assignment.port >= 0 && assignment.port < port->count() ? assignment.port : 0);

        connect(device, &QComboBox::currentIndexChanged, this,
                [this, row, device] { chooseDevice(row, device->currentData().toString()); });
        connect(port, &QComboBox::currentIndexChanged, this,
                [this, row, port] { choosePort(row, port->currentData().toInt()); });
        lineTree_->setItemWidget(item, 2, device);
        lineTree_->setItemWidget(item, 3, port);
    }
}

void ControllerLineAssignmentPage::chooseDevice(std::size_t row, const QString& key)
{
    if (updating_ || row >= assignments_.size())
        return;
    LinePortRequest& assignment = assignments_[row];
    assignment.controllerKey = key.toStdString();
    if (assignment.port < 0)
        assignment.port = 0;
    refreshOverview();
}

void ControllerLineAssignmentPage::choosePort(std::size_t row, int port)
{
    if (updating_ || row >= assignments_.size())
        return;
    assignments_[row].port = port;
    refreshOverview();
}

void ControllerLineAssignmentPage::refreshOverview()
{
    try {
        plan_ = moveLinesToDevice(document_, lines_, templateController_, devicesNewTo(document_, devices_),
                                  assignments_);
        showOverview();
    } catch (const std::exception& error) {
        showFailure(error);
    }
}

void ControllerLineAssignmentPage::showOverview()
{
    std::unordered_set<std::int32_t> placed;
    for (const ControllerMappingEntry& entry : plan_.assignments)
        placed.insert(entry.lineId);
    const auto lines = linesById(document_);
    for (std::size_t row = 0; row < assignments_.size(); ++row) {
        QTreeWidgetItem* item = lineTree_->topLevelItem(static_cast<int>(row));
        if (!item)
            break;
        const std::int32_t lineId = assignments_[row].lineId;
        const bool valid = placed.contains(lineId);
        item->setText(4, valid ? text("Valid", "有效") : text("Needs adjustment", "需调整"));
        item->setToolTip(4, valid ? QString() : plainToolTip(messagesAboutLine(plan_, *lines.at(lineId))));
    }

    deviceTree_->clear();
    const auto lineOfLamp = lineOfEachLamp(document_);
    const auto numbers = numbersByKey(devices_);
    std::unordered_map<std::string, const ControllerRecord*> planned;
    for (const ControllerRecord& controller : plan_.controllers)
        planned.emplace(controller.key, &controller);
    std::unordered_set<std::string> existing;
    for (const ControllerRecord& controller : *document_.controllers)
        existing.insert(controller.key);
    std::unordered_set<std::string> chosen;
    std::vector<std::string> chosenKeys;
    for (const LinePortRequest& assignment : assignments_)
        if (!assignment.controllerKey.empty()) {
            chosen.insert(assignment.controllerKey);
            chosenKeys.push_back(assignment.controllerKey);
        }

    for (const ControllerRecord& device : devices_) {
        const auto found = planned.find(device.key);
        const ControllerRecord& shown = found == planned.end() ? device : *found->second;
        auto* item = new QTreeWidgetItem(deviceTree_);
        item->setText(0, QStringLiteral("C%1 · %2")
                             .arg(numbers.at(device.key))
                             .arg(QString::fromStdString(shown.modelName)));
        item->setText(4, existing.contains(device.key) ? text("Existing device", "已有设备")
                                                       : text("New device", "新增设备"));
        for (std::size_t port = 0; port < shown.portRoutes.size(); ++port) {
            const std::vector<std::uint64_t>& route = shown.portRoutes[port];
            auto* child = new QTreeWidgetItem(item);
            child->setText(0, QStringLiteral("P%1").arg(port + 1));
            child->setText(1, routeLineLabels(route, lineOfLamp));
            child->setText(2, QString::number(route.size()));
            child->setText(3, QString::number(shown.portCapacity(static_cast<std::int32_t>(port))));
            child->setText(4, route.empty() ? text("Unused", "未使用") : text("In use", "使用中"));
        }
        item->setExpanded(chosen.contains(device.key));
    }

    const bool blocked = !canConfirm(plan_);
    const QString summary = plan_.messages.empty()
                                ? text("%1 selected lines use %2 devices; %3 new; %4 devices in project. Unused "
                                       "ports have 0 lamps.",
                                       "所选 %1 条线路使用 %2 台设备；新增 %3 台；工程共 %4 台。未使用端口为 0 灯。")
                                      .arg(assignments_.size())
                                      .arg(countDistinct(chosenKeys))
                                      .arg(plan_.addedControllers)
                                      .arg(plan_.controllers.size())
                                : joinMessages(plan_.messages);
    showSummary(summary_, summary, blocked);
    commit_->setEnabled(!blocked);
    addDevice_->setEnabled(devices_.size() < kMaxControllers);
}

void ControllerLineAssignmentPage::addDevice()
{
    if (devices_.size() >= kMaxControllers)
        return;
    try {
        ControllerRecord device = templateController_;
        device.key = newControllerKey();
        device.sourceControllerNumber = 0;
        device.portRoutes.assign(static_cast<std::size_t>(std::max(device.portCount, 0)), {});
        devices_.push_back(std::move(device));
        rebuildLineRows();
        refreshOverview();
    } catch (const std::exception& error) {
        showFailure(error);
    }
}

void ControllerLineAssignmentPage::showFailure(const std::exception& error)
{
    plan_ = {};
    deviceTree_->clear();
    showSummary(summary_, QString::fromUtf8(error.what()), true);
    commit_->setEnabled(false);
}

void ControllerLineAssignmentPage::commit()
{
    if (canConfirm(plan_))
        accept();
}

} // namespace orvane
