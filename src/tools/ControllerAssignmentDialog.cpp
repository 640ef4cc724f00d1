/*
 * Lets the user pick a target model and profile, and shows what converting the chosen controllers
 * would do before anything is confirmed. A change of model refills the profile box and then
 * previews, while a change of profile previews directly. Each preview computes a whole plan from
 * the dialog's own copy of the document, and the table, the summary and the confirm button all
 * follow from that plan. The modal runner at the end gives the plan to its caller only after
 * acceptance, and serves the line assignment page in the same way.
 */
#include "tools/ControllerAssignmentDialog.h"

#include "model/ControllerConversion.h"
#include "tools/ControllerAssignmentPreview.h"
#include "tools/ControllerAssignmentWidgets.h"
#include "tools/ControllerLineAssignmentPage.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

namespace orvane {

ControllerAssignmentDialog::ControllerAssignmentDialog(QWidget* parent, ProjectDocument document,
                                                       ControllerCatalog catalog,
                                                       std::vector<std::string> controllerKeys,
                                                       const std::string& modelId, bool english)
    : QDialog(parent), document_(std::move(document)), catalog_(std::move(catalog)),
      controllerKeys_(std::move(controllerKeys)), english_(english)
{
    setObjectName(QStringLiteral("ControllerAssignmentDialog"));
    setWindowTitle(text("Convert controller models", "转换控制器型号"));
    resize(850, 600);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel(text("Convert %1 controller instances; multiple selected ports of one controller "
                                      "count once.",
                                      "按控制器实例转换：已选择 %1 台；选中同台多个端口只转换一次。")
                                     .arg(countDistinct(controllerKeys_)),
                                 this));

    choice_ = addModelChoice(layout, catalog_, modelId, text("Target controller model", "目标控制器型号"),
                             text("LED / chip profile", "灯型 / 芯片"), text("Capacity", "容量"), this);

    preview_ = previewTree("AssignmentPreview",
                           {text("Line / source port", "线路 / 原端口"), text("Target controller", "目标控制器"),
                            text("Target port", "目标端口"), text("Lamps", "灯数"), text("Status", "状态")},
                           {0}, this);
    preview_->setRootIsDecorated(false);
    layout->addWidget(preview_, 1);

    const CommitFooter footer = addCommitFooter(
        this, layout,
        text("Lines are never split. Port or total capacity overflow creates another controller. Preview does not "
             "modify the project; confirmation is one undoable edit.",
             "整条线路不拆分；端口或整机容量不足时新增同型号控制器。预览不修改工程，确认后一次提交，可一次撤销。"),
        text("Confirm conversion", "确认转换"), text("Cancel", "取消"));
    summary_ = footer.summary;
    commit_ = footer.commit;
    connect(commit_, &QPushButton::clicked, this, &ControllerAssignmentDialog::commit);

    // Connected only now, when the tree, summary and button that preview() dereferences exist.
    // Signals sent while the boxes were being built reached no slot, so the call below makes the
    // first preview.
    connect(choice_.model, &QComboBox::currentIndexChanged, this, &ControllerAssignmentDialog::refillProfiles);
    connect(choice_.profile, &QComboBox::currentIndexChanged, this, &ControllerAssignmentDialog::preview);
    refillProfiles();
}

QString ControllerAssignmentDialog::text(const char* englishText, const char* chineseText) const
{
    return pickText(english_, englishText, chineseText);
}

// Previews explicitly because currentIndexChanged fires only when the index changes: a new model
// whose profile box ends on the same index would otherwise keep the old plan on screen.
void ControllerAssignmentDialog::refillProfiles()
{
    fillProfileBox(choice_, catalog_);
    preview();
}

// Recomputes everything from the current choice. Any standard exception on the way, from reading
// the choice to filling the table, ends in one state: empty table, empty plan, error text and a
// disabled button.
void ControllerAssignmentDialog::preview()
{
    preview_->clear();
    try {
        const ControllerRecord model = chosenController(choice_, catalog_, document_);
        QString capacity = text("%1 ports · port limits %2 lamps · %3 lamps total", "%1 端口 · 端口上限 %2 灯 · 整机 %3 灯")
                               .arg(model.portCount)
                               .arg(formatPortLimits(model))
                               .arg(model.totalCapacity());
        // Zero means the catalogue gives no total limit, so the note tells the user that the total
        // shown is a sum over the ports.
        if (model.maxPixelsTotal == 0)
            capacity += text(" (catalog has no separate total limit; sum of port capacities)",
                             "（目录未单列整机限额，按端口容量总和计算）");
        choice_.capacity->setText(capacity);
        plan_ = convertControllerModel(document_, controllerKeys_, model, newControllerKey);
        showPlan();
    } catch (const std::exception& error) {
        // A capacity of another model would mislead, and the failure reads as one.
        preview_->clear();
        // If the conversion threw, plan_ still holds the plan of the previous choice. An empty
        // plan has no assignments, so canConfirm() refuses it and commit() cannot accept a stale
        // result.
        plan_ = {};
        choice_.capacity->clear();
        showSummary(summary_, QString::fromUtf8(error.what()), true);
        commit_->setEnabled(false);
    }
}

void ControllerAssignmentDialog::showPlan()
{
    // A controller's number belongs to the list it is in, so source keys are looked up among the
    // document's controllers and target keys among the plan's. A key missing from its list shows
    // as 0.
    const auto oldNumbers = numbersByKey(*document_.controllers);
    const auto newNumbers = numbersByKey(plan_.controllers);
    const auto numberOf = [](const auto& numbers, const std::string& key) {
        const auto found = numbers.find(key);
        return found == numbers.end() ? 0 : found->second;
    };
    QList<QTreeWidgetItem*> items;
    for (const ControllerMappingEntry& entry : plan_.assignments) {
        auto* item = new QTreeWidgetItem;
        // Ports count from zero in the plan and from one on screen: source port 0 of the
        // controller numbered 3 reads "C3-P1".
        item->setText(0, QStringLiteral("C%1-P%2")
                             .arg(numberOf(oldNumbers, entry.sourceControllerKey))
                             .arg(entry.sourcePort + 1));
        item->setText(1, QStringLiteral("C%1").arg(numberOf(newNumbers, entry.controllerKey)));
        item->setText(2, QStringLiteral("P%1").arg(entry.port + 1));
        item->setText(3, QString::number(entry.lampCount));
        item->setText(4, entry.addedController ? text("New", "新建") : text("Retained / reused", "保留 / 复用"));
        items.append(item);
    }
    // Added in one call rather than row by row; the tree owns the items from here on.
    preview_->addTopLevelItems(items);

    // Messages replace the totals and block confirmation. A plan with neither messages nor
    // assignments still shows its totals, but is blocked as well.
    const bool blocked = !canConfirm(plan_);
    const QString summary =
        plan_.messages.empty()
            ? text("Project total: %1 controllers; %2 new; %3 already assigned lines preserved.",
                   "预计工程共 %1 台；新建 %2 台；保留 %3 路已接线线路。")
                  .arg(plan_.controllers.size())
                  .arg(plan_.addedControllers)
                  .arg(plan_.skippedWiredLines)
            : joinMessages(plan_.messages);
    showSummary(summary_, summary, blocked);
    commit_->setEnabled(!blocked);
}

// Tests the plan itself instead of relying on the button's state, so the dialog is never accepted
// through here with a plan that canConfirm() rejects.
void ControllerAssignmentDialog::commit()
{
    if (canConfirm(plan_))
        accept();
}

namespace {

// Runs the window modally; a window that its parent took down meanwhile counts as cancelled.
template <typename Window>
std::optional<ControllerMappingPlan> runModal(Window* window)
{
    // exec() runs a nested event loop in which the parent may be destroyed, taking this child
    // window with it. The guard then turns null, and touching or deleting the window again would
    // be a use after free.
    QPointer<Window> guard(window);
    const bool accepted = window->exec() == QDialog::Accepted;
    if (!guard)
        return std::nullopt;
    std::optional<ControllerMappingPlan> plan;
    // The plan is moved out of the window, so this has to come before the delete.
    if (accepted)
        plan = guard->takePlan();
    delete guard.data();
    return plan;
}

} // namespace

// With `convert` only controllerKeys is used, without it only lines. Either window is created on
// the heap because runModal() deletes it.
std::optional<ControllerMappingPlan>
showControllerAssignmentDialog(QWidget* parent, ProjectDocument document, const ControllerCatalog& catalog,
                               const std::vector<std::int32_t>& lines, const std::vector<std::string>& controllerKeys,
                               bool convert, const std::string& modelId, bool english)
{
    if (convert)
        return runModal(
            new ControllerAssignmentDialog(parent, std::move(document), catalog, controllerKeys, modelId, english));
    return runModal(new ControllerLineAssignmentPage(parent, std::move(document), catalog, lines, modelId, english));
}

} // namespace orvane
