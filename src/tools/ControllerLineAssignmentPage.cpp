/*
 * Lets the user put each selected line on a device port and shows the plan that follows. Each
 * change of model, chip, check box or row becomes a LineAssignmentInput; startPlanning works it
 * out at once or on a worker, and applyOutcome stores the result in devices_, assignments_,
 * rowProblems_ and plan_, from which both trees and the summary are drawn. Row i of the line tree,
 * assignments_[i] and rowProblems_[i] belong together. control_ is set just while a worker step is
 * awaited, and updating_ silences the row boxes while code changes them.
 */
#include "tools/ControllerLineAssignmentPage.h"

#include "model/ProjectLimits.h"
#include "model/ToolTipText.h"
#include "tools/ControllerAssignmentPreview.h"
#include "tools/ControllerAssignmentWidgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>
#include <exception>
#include <functional>
#include <unordered_map>
#include <utility>

namespace orvane {

// Stays up while a step is planned on the worker; every way of dismissing it only asks the step
// to stop, and the page takes it down once the worker has returned.
class LineAssignmentProgress final : public QDialog {
public:
    // Made once and reused for each step; it stays hidden until start(). `cancel` runs when the
    // user gives up, `tick` at each timeout while a step is running.
    LineAssignmentProgress(QWidget* parent, const QString& working, const QString& cancelling,
                           const QString& cancelText, std::function<void()> cancel, std::function<void()> tick)
        : QDialog(parent), working_(working), cancelling_(cancelling), cancel_(std::move(cancel))
    {
        setObjectName(QStringLiteral("AssignmentProgress"));
        setWindowModality(Qt::WindowModal);
        // Read once, so the page has to set its own title before it makes this window.
        setWindowTitle(parent->windowTitle());
        setMinimumWidth(420);
        auto* layout = new QVBoxLayout(this);
        label_ = plainLabel(working_, this);
        label_->setObjectName(QStringLiteral("AssignmentProgressText"));
        layout->addWidget(label_);
        bar_ = new QProgressBar(this);
        bar_->setObjectName(QStringLiteral("AssignmentProgressBar"));
        layout->addWidget(bar_);
        button_ = new QPushButton(cancelText, this);
        button_->setObjectName(QStringLiteral("AssignmentProgressCancel"));
        layout->addWidget(button_);
        connect(button_, &QPushButton::clicked, this, [this] { requestCancel(); });
        ticker_ = new QTimer(this);
        ticker_->setInterval(80); // one look at the worker's count instead of a signal per line
        connect(ticker_, &QTimer::timeout, this, std::move(tick));
    }

    // Undoes what the step before left behind: the cancelling text, the disabled button and the
    // old bar.
    void start()
    {
        label_->setText(working_);
        // A range from 0 to 0 shows a busy bar until the first count arrives.
        bar_->setRange(0, 0);
        button_->setEnabled(true);
        ticker_->start();
        show();
    }

    // Hides instead of closing, because closeEvent would take a close for a wish to cancel and
    // refuse it.
    void finish()
    {
        ticker_->stop();
        hide();
    }

    void showDone(std::uint64_t done, std::uint64_t total)
    {
        // The disabled button doubles as the mark of a cancel under way, after which the bar
        // stands still. A total of 0 means that the worker has not set one yet, and it would
        // divide by zero below.
        if (!button_->isEnabled() || total == 0)
            return;
        bar_->setRange(0, 1000);
        // In thousandths: 2,500 of 8,000 lamps gives 312. The total is an estimate, so a count
        // beyond it is held at 1,000.
        bar_->setValue(static_cast<int>(std::min<std::uint64_t>(done, total) * 1000 / total));
    }

    // Escape arrives here. QDialog::reject is left out on purpose of staying visible until
    // finish().
    void reject() override { requestCancel(); }

protected:
    // The close button of the window takes the same way; ignoring the event keeps the window open.
    void closeEvent(QCloseEvent* event) override
    {
        requestCancel();
        event->ignore();
    }

private:
    // Disabling the button first means that the callback runs once per step, however often the
    // user clicks, closes or presses Escape.
    void requestCancel()
    {
        if (!button_->isEnabled())
            return;
        button_->setEnabled(false);
        label_->setText(cancelling_);
        cancel_();
    }

    const QString working_;
    const QString cancelling_;
    const std::function<void()> cancel_;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* button_ = nullptr;
    QTimer* ticker_ = nullptr;
};

namespace {

// Up to this many lamps a project is planned at once: a few milliseconds on the GUI thread.
constexpr std::uint64_t kPlanAtOnceLamps = 20'000;
// Rows above and below the visible ones that keep their boxes, so that scrolling meets ready rows.
constexpr int kBoxMarginRows = 8;
// Rows that get their boxes in one go: a box is a styled widget, dear to make.
constexpr int kBoxRowsPerStep = 12;
// Rows that fitting a column to its contents reads: the rows of a tree all have one shape.
constexpr int kMeasuredRows = 256;

// The pointers lead into the document's own lines, so the map must not outlive them. The first
// line wins if an id occurs twice.
std::unordered_map<std::int32_t, const LightGraph*> linesById(const ProjectDocument& document)
{
    std::unordered_map<std::int32_t, const LightGraph*> byId;
    for (const LightGraph& line : *document.graphs)
        byId.emplace(line.id, &line);
    return byId;
}

} // namespace

// Builds the widgets from top to bottom, then the watcher and the progress window, and ends with
// the first proposal. When it returns, a small project already has its plan, while a large one has
// a step running on the worker.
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
    // Distinct ids are counted because the list may repeat one: 4, 4, 7 reads as 2 lines.
    layout->addWidget(plainLabel(text("%1 selected lines. Each line uses one port; another device is added when "
                                      "ports are full.",
                                      "已选择 %1 条线路。每条线路使用一个端口；设备端口不足时自动增加同型号设备。")
                                     .arg(countDistinct(lines_)),
                                 this));

    choice_ = addModelChoice(layout, catalog_, modelId, text("Target device model", "目标设备型号"),
                             text("LED / chip profile", "灯型 / 芯片"), text("Capacity", "容量"), this);
    // The minimum size keeps room for the capacity text even while the label is empty.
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
    // Every row is as tall as its boxes, whether it holds them or not.
    lineTree_->setUniformRowHeights(true);
    deviceTree_ = previewTree("AssignmentDevices",
                              {text("Device / port", "设备 / 端口"), text("Line", "线路"), text("Lamps", "灯数"),
                               text("Port capacity", "端口容量"), text("Status", "状态")},
                              {1}, pages);
    pages->addTab(lineTree_, text("Line assignment (editable device and port)", "线路分配（可指定设备和端口）"));
    pages->addTab(deviceTree_, text("Device ports (including unused ports)", "设备端口总览（含全部空口）"));
    layout->addWidget(pages, 1);
    lineTree_->header()->setResizeContentsPrecision(kMeasuredRows);
    deviceTree_->header()->setResizeContentsPrecision(kMeasuredRows);
    // All row boxes share these two models, so an index means the same device or port in each row
    // and a new box needs no items of its own.
    deviceChoices_ = new QStandardItemModel(this);
    portChoices_ = new QStandardItemModel(this);
    // Scrolling and resizing, which the event filter below catches, both bring rows into view that
    // may have no boxes yet.
    connect(lineTree_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { attachRowBoxes(); });
    lineTree_->viewport()->installEventFilter(this);

    const CommitFooter footer = addCommitFooter(
        this, layout,
        text("Choose a device and port for each line. Unused ports have 0 lamps. Lines are never split and "
             "unselected lines are preserved. Confirm as one undoable edit.",
             "可直接修改每条线路的设备和端口。空口为 0 灯；不拆线路、不覆盖未选线路。确认后一次提交，可一次撤销。"),
        text("Confirm assignment", "确认分配"), text("Cancel", "取消"));
    summary_ = footer.summary;
    commit_ = footer.commit;
    connect(commit_, &QPushButton::clicked, this, &ControllerLineAssignmentPage::commit);

    // The watcher lives on the GUI thread and reports there, so finishPlanning may touch widgets
    // directly.
    watcher_ = new QFutureWatcher<LineAssignmentOutcome>(this);
    connect(watcher_, &QFutureWatcher<LineAssignmentOutcome>::finished, this,
            &ControllerLineAssignmentPage::finishPlanning);
    progress_ = new LineAssignmentProgress(
        this,
        text("Assigning lines to device ports; the project does not change before you confirm.",
             "正在分配线路与设备端口；确认前不会更改工程。"),
        text("Cancelling…", "正在取消，请稍候…"), text("Cancel", "取消"), [this] { cancelPlanning(); },
        [this] { showProgress(); });

    // Connected only after the boxes and the check box have their first values, so that setting
    // those does not start a planning step each.
    connect(choice_.model, &QComboBox::currentIndexChanged, this, &ControllerLineAssignmentPage::refillProfiles);
    connect(choice_.profile, &QComboBox::currentIndexChanged, this, &ControllerLineAssignmentPage::autoAssign);
    connect(preferExisting_, &QCheckBox::toggled, this, &ControllerLineAssignmentPage::autoAssign);
    connect(autoAssignButton, &QPushButton::clicked, this, &ControllerLineAssignmentPage::autoAssign);
    connect(addDevice_, &QPushButton::clicked, this, &ControllerLineAssignmentPage::addDevice);
    // Has to stay last: the first step already uses the trees, the summary, the watcher and the
    // progress window.
    refillProfiles();
}

ControllerLineAssignmentPage::~ControllerLineAssignmentPage()
{
    // The worker holds its own copies; it only has to stop early.
    if (control_)
        control_->cancel();
}

QString ControllerLineAssignmentPage::text(const char* englishText, const char* chineseText) const
{
    return pickText(english_, englishText, chineseText);
}

// The Cancel button and Escape both lead here. The worker is told to stop before the page closes,
// so it does not plan on for nobody.
void ControllerLineAssignmentPage::reject()
{
    cancelPlanning();
    QDialog::reject();
}

// fillProfileBox sends no signal, so the proposal is started by hand, once per change of model.
void ControllerLineAssignmentPage::refillProfiles()
{
    fillProfileBox(choice_, catalog_);
    autoAssign();
}

// Discards the manual choices: devices and ports come from a fresh proposal.
void ControllerLineAssignmentPage::autoAssign()
{
    try {
        // Later steps build on this record: its model and chip decide which devices can be chosen,
        // its port count fills the port boxes, and addDevice copies it.
        templateController_ = chosenController(choice_, catalog_, document_);
        choice_.capacity->setText(text("%1 ports · port limits %2 lamps · %3 lamps total",
                                "%1 个端口 · 端口上限 %2 灯 · 整机最多 %3 灯")
                               .arg(templateController_.portCount)
                               .arg(formatPortLimits(templateController_))
                               .arg(templateController_.totalCapacity()));
    } catch (const std::exception& error) {
        // A step still running for the former choice would otherwise finish later and replace the
        // failure shown here.
        dropPlanning();
        devices_.clear();
        assignments_.clear();
        rowProblems_.clear();
        // After the three lists are emptied, this leaves the line tree without rows.
        rebuildLineRows();
        choice_.capacity->clear();
        showFailure(QString::fromUtf8(error.what()));
        // There is no controller of the refused choice to copy; the next overview that is shown
        // decides on the button anew.
        addDevice_->setEnabled(false);
        return;
    }
    LineAssignmentInput input;
    input.document = document_;
    input.lines = lines_;
    input.model = templateController_;
    input.propose = true;
    input.preferExisting = preferExisting_->isChecked();
    input.newKey = newControllerKey;
    startPlanning(std::move(input));
}

// Plans the given choices as they stand. devices_ and assignments_ keep their old values until
// applyOutcome, so a cancelled or failed step can fall back on them.
void ControllerLineAssignmentPage::refreshOverview(std::vector<ControllerRecord> devices,
                                                   std::vector<LinePortRequest> assignments)
{
    LineAssignmentInput input;
    input.document = document_;
    input.lines = lines_;
    input.model = templateController_;
    input.devices = std::move(devices);
    input.requests = std::move(assignments);
    startPlanning(std::move(input));
}

void ControllerLineAssignmentPage::startPlanning(LineAssignmentInput input)
{
    if (control_)
        control_->cancel(); // its result is dropped with the watcher's former future
    // Kept apart because `input` may be moved away before the flag is stored.
    const bool proposing = input.propose;
    // The lamps of the whole project count, not those selected: 20,000 are still planned right
    // here, 20,001 go to the worker.
    if (document_.pointCount() <= kPlanAtOnceLamps) {
        control_.reset();
        PlanningControl control;
        applyOutcome(runLineAssignment(input, control), proposing);
        return;
    }
    proposing_ = proposing;
    control_ = std::make_shared<PlanningControl>();
    // The task holds its own shares of input and control, so both stay alive until the worker
    // returns, even if the page is gone by then.
    const auto shared = std::make_shared<const LineAssignmentInput>(std::move(input));
    watcher_->setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                          [shared, control = control_] { return runLineAssignment(*shared, *control); }));
    commit_->setEnabled(false); // until the plan of this step is shown
    setCursor(Qt::BusyCursor);
    progress_->start();
}

void ControllerLineAssignmentPage::showProgress()
{
    if (control_)
        progress_->showDone(control_->done(), control_->total());
}

// Only asks. control_ stays set, so that finishPlanning still runs its clean-up once the worker
// has returned; dropPlanning, by contrast, does not wait.
void ControllerLineAssignmentPage::cancelPlanning()
{
    if (control_)
        control_->cancel();
}

// Stops waiting for the step on the worker; whatever it still returns is dropped.
void ControllerLineAssignmentPage::dropPlanning()
{
    if (control_)
        control_->cancel();
    // Without control_, a finished signal that still arrives is ignored by finishPlanning.
    control_.reset();
    progress_->finish();
    unsetCursor();
}

void ControllerLineAssignmentPage::finishPlanning()
{
    if (!control_)
        return;
    // Has to be read before dropPlanning, which cancels the control itself; afterwards any step
    // would look cancelled.
    const bool cancelled = control_->cancelled();
    dropPlanning();
    LineAssignmentOutcome outcome;
    try {
        // Moves the result out of the future, or rethrows an exception that left the worker.
        outcome = watcher_->future().takeResult();
    } catch (const std::exception& error) {
        outcome.failure = QString::fromUtf8(error.what());
    }
    // Both flags matter: a cancel can arrive after the worker's last look at the control, and the
    // outcome is then complete but no longer wanted.
    if (!cancelled && !outcome.cancelled) {
        applyOutcome(std::move(outcome), proposing_);
        return;
    }
    if (!proposing_) {
        rebuildLineRows(); // the boxes go back to the choices the overview shows
        // startPlanning disabled the button. plan_ is still the one from before the cancelled
        // change, so it decides again.
        commit_->setEnabled(canConfirm(plan_));
        return;
    }
    // A proposal that was cancelled leaves nothing behind that could pass for it.
    devices_.clear();
    // The rows are rebuilt from these lists, so they have to be emptied before rebuildLineRows.
    assignments_.clear();
    rowProblems_.clear();
    plan_ = {};
    rebuildLineRows();
    deviceTree_->clear();
    showSummary(summary_, text("Auto assignment cancelled; the project is unchanged.", "已取消自动分配；工程未改变。"),
                true);
    commit_->setEnabled(false);
}

void ControllerLineAssignmentPage::applyOutcome(LineAssignmentOutcome outcome, bool proposed)
{
    if (!outcome.failure.isEmpty()) {
        // A failed proposal clears the rows, which may belong to another model. After a failed
        // manual step they stay, so that the user can choose again.
        if (proposed) {
            devices_.clear();
            assignments_.clear();
            rowProblems_.clear();
            rebuildLineRows();
            addDevice_->setEnabled(false);
        }
        showFailure(outcome.failure);
        return;
    }
    // Compared before the new list is moved in. In a manual step just addDevice changes the number
    // of devices; with the same number the choices still fit, and the rows keep their boxes and
    // the scroll position.
    const bool devicesChanged = proposed || outcome.devices.size() != devices_.size();
    devices_ = std::move(outcome.devices);
    assignments_ = std::move(outcome.requests);
    plan_ = std::move(outcome.plan);
    rowProblems_ = std::move(outcome.rowProblems);
    if (devicesChanged) {
        rebuildLineRows();
    } else {
        // The boxes already show the new choice; this updates the cell texts that remain when a
        // row gives its boxes up.
        const QScopedValueRollback<bool> updating(updating_, true);
        for (std::size_t row = 0; row < assignments_.size(); ++row)
            if (QTreeWidgetItem* item = lineTree_->topLevelItem(static_cast<int>(row)))
                showChoiceTexts(item, assignments_[row]);
    }
    // Comes after the moves, because it reads the members set above and takes just the overview
    // from the outcome.
    showOverview(outcome);
    // Runs after showOverview in order to override it: with messages from the proposal the plan
    // cannot be confirmed, even if its requests plan without one. A later manual step carries no
    // such messages and is judged by its plan alone.
    if (proposed && !outcome.proposalMessages.empty()) {
        showSummary(summary_, joinMessages(outcome.proposalMessages), true);
        commit_->setEnabled(false);
    }
}

void ControllerLineAssignmentPage::rebuildLineRows()
{
    const QScopedValueRollback<bool> updating(updating_, true);
    // Boxes of the rows that go linger until their deferred deletion; they must not answer.
    for (int row : boxedRows_)
        detachBoxes(row);
    boxedRows_.clear();
    // The boxes are detached first because detachBoxes finds them through the rows that vanish
    // here.
    lineTree_->clear();
    // One flag per row, 0 for a row without boxes. boxedRows_ lists the rows whose flag is 1, and
    // the two have to change together.
    boxed_.assign(assignments_.size(), 0);

    const auto numbers = numbersByKey(devices_);
    deviceChoices_->clear();
    deviceChoiceRows_.clear();
    QList<QStandardItem*> devices;
    auto* none = new QStandardItem(text("Choose device", "请选择设备"));
    // Entry 0 carries an empty key and stands for no device; lookups in deviceChoiceRows_ fall
    // back to it.
    none->setData(QString(), Qt::UserRole);
    devices.append(none);
    // The numbers come from the full device list but only matching devices are offered, so the
    // entries may skip numbers.
    for (const ControllerRecord& candidate : devices_)
        if (candidate.modelId == templateController_.modelId && candidate.profileId == templateController_.profileId) {
            const QString key = QString::fromStdString(candidate.key);
            auto* item = new QStandardItem(QStringLiteral("C%1 · %2")
                                               .arg(numbers.at(candidate.key))
                                               .arg(QString::fromStdString(candidate.modelName)));
            item->setData(key, Qt::UserRole);
            // Taken before the append, so the first matching device gets row 1, right after the
            // entry for no device.
            deviceChoiceRows_.insert(key, static_cast<int>(devices.size()));
            devices.append(item);
        }
    // Added in one call, so that whatever uses the model hears of one insertion instead of one per
    // device.
    deviceChoices_->invisibleRootItem()->appendRows(devices);
    portChoices_->clear();
    QList<QStandardItem*> ports;
    for (std::int32_t p = 0; p < templateController_.portCount; ++p) {
        // Ports count from 0 in the data and from 1 on screen: port 0 reads P1.
        auto* item = new QStandardItem(QStringLiteral("P%1").arg(p + 1));
        item->setData(p, Qt::UserRole);
        ports.append(item);
    }
    portChoices_->invisibleRootItem()->appendRows(ports);

    // A row's size is that of its boxes, measured once on boxes that are never shown.
    QComboBox deviceBox;
    deviceBox.setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    deviceBox.setModel(deviceChoices_);
    QComboBox portBox;
    portBox.setModel(portChoices_);
    // An unseen widget does not have its final style yet, and the size hint would be off without
    // this.
    deviceBox.ensurePolished();
    portBox.ensurePolished();
    const QSize deviceSize = deviceBox.sizeHint();
    const QSize portSize = portBox.sizeHint();

    const auto lines = linesById(document_);
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(assignments_.size()));
    for (const LinePortRequest& assignment : assignments_) {
        const LightGraph& line = *lines.at(assignment.lineId);
        auto* item = new QTreeWidgetItem;
        const QString label = QStringLiteral("Line%1 · %2").arg(line.id).arg(QString::fromStdString(line.name));
        item->setText(0, label);
        item->setToolTip(0, plainToolTip(label));
        item->setText(1, QString::number(line.points.size()));
        item->setSizeHint(2, deviceSize);
        item->setSizeHint(3, portSize);
        showChoiceTexts(item, assignment);
        // The number of items made so far is the row of this one, since it is appended afterwards.
        showStatus(item, static_cast<std::size_t>(items.size()));
        items.append(item);
    }
    // Added together, so the tree lays itself out once. The boxes follow because setItemWidget
    // needs an item that is in the tree.
    lineTree_->addTopLevelItems(items);
    attachRowBoxes();
}

// The choice in plain text, for the rows that hold no boxes.
void ControllerLineAssignmentPage::showChoiceTexts(QTreeWidgetItem* item, const LinePortRequest& assignment) const
{
    const int device = deviceChoiceRows_.value(QString::fromStdString(assignment.controllerKey), 0);
    item->setText(2, deviceChoices_->item(device)->text());
    // A port of -1 or one beyond the model's ports shows as the first port, just as in the box
    // that attachBoxes makes.
    const int port = assignment.port >= 0 && assignment.port < portChoices_->rowCount() ? assignment.port : 0;
    if (QStandardItem* choice = portChoices_->item(port))
        item->setText(3, choice->text());
}

// The event is passed on in any case, so the tree still handles its own resize.
bool ControllerLineAssignmentPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lineTree_->viewport() && event->type() == QEvent::Resize)
        attachRowBoxes();
    return QDialog::eventFilter(watched, event);
}

// Boxes for the rows in view and a margin around them, a few rows at a time so that a long list
// never holds the window up; the rows that leave it give theirs up.
void ControllerLineAssignmentPage::attachRowBoxes()
{
    // Clearing the flag makes this call take the place of a queued one, which then finds nothing
    // to do.
    boxesPending_ = false;
    const int count = lineTree_->topLevelItemCount();
    // An empty tree has no index at the top and gives -1, which becomes 0.
    const int first = std::max(lineTree_->indexAt(QPoint(0, 0)).row(), 0);
    // Rows are uniform, so the first one speaks for all; at least 1 keeps the division below
    // valid.
    const int rowHeight = std::max(count > 0 ? lineTree_->sizeHintForRow(0) : 1, 1);
    // With a view 400 high, rows of 30 and row 20 on top, shown is 400 / 30 + 1 = 14, and the rows
    // from 12 up to but not including 42 get boxes if the list is that long.
    const int shown = lineTree_->viewport()->height() / rowHeight + 1;
    const int begin = std::min(std::max(first - kBoxMarginRows, 0), count);
    const int end = std::min(first + shown + kBoxMarginRows, count);
    const QScopedValueRollback<bool> updating(updating_, true);
    // Gives up the boxes of rows outside the range and corrects the flag and the list in one go.
    std::erase_if(boxedRows_, [&](int row) {
        if (row >= begin && row < end)
            return false;
        detachBoxes(row);
        boxed_[static_cast<std::size_t>(row)] = 0;
        return true;
    });
    // The 30 rows of that example take three rounds of 12, 12 and 6, starting at row 20 and
    // turning to rows 12 to 19 last.
    int budget = kBoxRowsPerStep;
    const auto attachFrom = [&](int from, int to) {
        for (int row = from; row < to && budget > 0; ++row)
            if (!boxed_[static_cast<std::size_t>(row)]) {
                attachBoxes(row);
                boxed_[static_cast<std::size_t>(row)] = 1;
                boxedRows_.push_back(row);
                --budget;
            }
    };
    attachFrom(std::min(first, end), end); // the rows in view and below them first
    attachFrom(begin, std::min(first, end));
    // A spent budget means that rows may still be waiting. The timer goes through the event loop
    // first, so painting and input get their turn; a round that leaves budget over ends the chain.
    if (budget == 0 && !boxesPending_) {
        boxesPending_ = true;
        QTimer::singleShot(0, this, [this] {
            if (boxesPending_)
                attachRowBoxes();
        });
    }
}

void ControllerLineAssignmentPage::attachBoxes(int row)
{
    QTreeWidgetItem* item = lineTree_->topLevelItem(row);
    const LinePortRequest& assignment = assignments_[static_cast<std::size_t>(row)];

    auto* device = new QComboBox;
    device->setObjectName(QStringLiteral("AssignmentDevice_%1").arg(assignment.lineId));
    device->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    device->setModel(deviceChoices_);
    // An empty key, or one that is not among the choices, selects the entry for no device.
    device->setCurrentIndex(deviceChoiceRows_.value(QString::fromStdString(assignment.controllerKey), 0));

    auto* port = new QComboBox;
    port->setObjectName(QStringLiteral("AssignmentPort_%1").arg(assignment.lineId));
    port->setModel(portChoices_);
    port->setCurrentIndex(assignment.port >= 0 && assignment.port < port->count() ? assignment.port : 0);

    const auto index = static_cast<std::size_t>(row);
    // Connected after the current index is set, so making a box does not count as a choice. The
    // slots keep the row number, which is valid until the rows are rebuilt.
    connect(device, &QComboBox::currentIndexChanged, this,
            [this, index, device] { chooseDevice(index, device->currentData().toString()); });
    connect(port, &QComboBox::currentIndexChanged, this,
            [this, index, port] { choosePort(index, port->currentData().toInt()); });
    // The tree owns the boxes from here on.
    lineTree_->setItemWidget(item, 2, device);
    lineTree_->setItemWidget(item, 3, port);
}

void ControllerLineAssignmentPage::detachBoxes(int row)
{
    QTreeWidgetItem* item = lineTree_->topLevelItem(row);
    // The row may already be gone, and a row without boxes passes through unharmed.
    if (!item)
        return;
    for (int column : {2, 3})
        if (QWidget* box = lineTree_->itemWidget(item, column)) {
            // removeItemWidget deletes the box later, not at once; until then a change in the
            // shared models could still move its index and reach the page.
            box->disconnect(this);
            lineTree_->removeItemWidget(item, column);
        }
}

void ControllerLineAssignmentPage::chooseDevice(std::size_t row, const QString& key)
{
    // Index changes made by code while updating_ is set are not choices of the user.
    if (updating_ || row >= assignments_.size())
        return;
    std::vector<LinePortRequest> assignments = assignments_;
    LinePortRequest& assignment = assignments[row];
    assignment.controllerKey = key.toStdString();
    // The box already shows P1 for a line without a port, so choosing a device takes port 0 along.
    if (assignment.port < 0)
        assignment.port = 0;
    refreshOverview(devices_, std::move(assignments));
}

void ControllerLineAssignmentPage::choosePort(std::size_t row, int port)
{
    if (updating_ || row >= assignments_.size())
        return;
    // Works on a copy: assignments_ changes when the outcome is applied, and a cancelled step can
    // then restore the row.
    std::vector<LinePortRequest> assignments = assignments_;
    assignments[row].port = port;
    refreshOverview(devices_, std::move(assignments));
}

// Unchanged texts cost nothing: the item keeps them and says nothing.
void ControllerLineAssignmentPage::showStatus(QTreeWidgetItem* item, std::size_t row) const
{
    // A row without an entry keeps the text it has.
    if (row >= rowProblems_.size())
        return;
    const QString& problems = rowProblems_[row];
    item->setText(4, problems.isEmpty() ? text("Valid", "有效") : text("Needs adjustment", "需调整"));
    item->setToolTip(4, problems.isEmpty() ? QString() : plainToolTip(problems));
}

// Reads assignments_, rowProblems_, plan_ and devices_, so applyOutcome has to fill these first.
void ControllerLineAssignmentPage::showOverview(const LineAssignmentOutcome& outcome)
{
    {
        const QScopedValueRollback<bool> updating(updating_, true);
        for (int row = 0; row < lineTree_->topLevelItemCount(); ++row)
            showStatus(lineTree_->topLevelItem(row), static_cast<std::size_t>(row));
    }

    deviceTree_->clear();
    const QString unused = text("Unused", "未使用");
    const QString inUse = text("In use", "使用中");
    QList<QTreeWidgetItem*> devices;
    devices.reserve(static_cast<qsizetype>(outcome.overview.size()));
    for (const DeviceOverview& device : outcome.overview) {
        auto* item = new QTreeWidgetItem;
        item->setText(0, QStringLiteral("C%1 · %2").arg(device.number).arg(QString::fromStdString(device.modelName)));
        item->setText(4, device.existing ? text("Existing device", "已有设备") : text("New device", "新增设备"));
        QList<QTreeWidgetItem*> ports;
        for (std::size_t port = 0; port < device.ports.size(); ++port) {
            const PortOverview& shown = device.ports[port];
            ports.append(new QTreeWidgetItem(QStringList{QStringLiteral("P%1").arg(port + 1), shown.lines,
                                                         QString::number(shown.lamps),
                                                         QString::number(shown.capacity),
                                                         shown.lamps == 0 ? unused : inUse}));
        }
        item->addChildren(ports);
        devices.append(item);
    }
    deviceTree_->addTopLevelItems(devices);
    // Expanding works only on items that are already in the tree. Devices that a line is meant to
    // go to open up, the others stay folded.
    for (std::size_t i = 0; i < outcome.overview.size(); ++i)
        devices[static_cast<qsizetype>(i)]->setExpanded(outcome.overview[i].chosen);

    // Requests without a device are left out, so keys A, A, B and an empty one count as 2 devices.
    std::vector<std::string> chosenKeys;
    for (const LinePortRequest& assignment : assignments_)
        if (!assignment.controllerKey.empty())
            chosenKeys.push_back(assignment.controllerKey);
    // A plan without rows is blocked even when it has no message; the summary then shows the
    // counts, but in red.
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
    // Also opens the button again after a failure had closed it.
    addDevice_->setEnabled(devices_.size() < kMaxControllers);
}

void ControllerLineAssignmentPage::addDevice()
{
    if (devices_.size() >= kMaxControllers)
        return;
    try {
        // The copy brings the preset along but needs its own key, since devices are told apart by
        // key in the maps and requests.
        ControllerRecord device = templateController_;
        device.key = newControllerKey();
        device.sourceControllerNumber = 0;
        // One empty route per port, so the overview lists them all as unused. A negative count
        // becomes 0, as the cast would turn -1 into a huge size.
        device.portRoutes.assign(static_cast<std::size_t>(std::max(device.portCount, 0)), {});
        std::vector<ControllerRecord> devices = devices_;
        devices.push_back(std::move(device));
        // The longer list makes applyOutcome rebuild the rows, which puts the new device among the
        // choices.
        refreshOverview(std::move(devices), assignments_);
    } catch (const std::exception& error) {
        showFailure(QString::fromUtf8(error.what()));
    }
}

void ControllerLineAssignmentPage::showFailure(const QString& error)
{
    // An empty plan cannot be confirmed, so the former one does not outlive the failure. The line
    // rows are left to the caller.
    plan_ = {};
    deviceTree_->clear();
    showSummary(summary_, error, true);
    commit_->setEnabled(false);
}

void ControllerLineAssignmentPage::commit()
{
    // Checked again here because plan_ still belongs to the previous choices while a new step is
    // running. Accepting just closes the page; the project is not changed at this point.
    if (!isPlanning() && canConfirm(plan_))
        accept();
}

} // namespace orvane
