#pragma once

#include "model/ControllerAssignment.h"
#include "model/ControllerCatalog.h"
#include "model/ControllerConversion.h"
#include "model/ProjectDocument.h"
#include "tools/ControllerAssignmentWidgets.h"
#include "tools/ControllerLineAssignmentJob.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QStandardItemModel;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvane {

class LineAssignmentProgress;

// Assigns the selected lines to controller ports on its own copy of the project: proposes one
// port per line on devices of one model and chip, lets the user pick each line's device and port,
// and shows every port of every device. Accepting leaves the plan to be taken.
//
// Planning a large project runs on a worker behind a window-modal progress window that can cancel
// it; a cancelled step leaves the page as it was before. A small one is planned at once. The rows
// of a large selection carry their device and port boxes only near the visible rows.
class ControllerLineAssignmentPage final : public QDialog {
    Q_OBJECT

public:
    ControllerLineAssignmentPage(QWidget* parent, ProjectDocument document, ControllerCatalog catalog,
                                 std::vector<std::int32_t> lines, const std::string& modelId, bool english);
    ~ControllerLineAssignmentPage() override;

    const ControllerMappingPlan& plan() const { return plan_; }
    ControllerMappingPlan takePlan() { return std::move(plan_); }
    // A step is being planned on the worker.
    bool isPlanning() const { return control_ != nullptr; }

    void reject() override;

private:
    void refillProfiles();
    void autoAssign();
    void rebuildLineRows();
    void refreshOverview(std::vector<ControllerRecord> devices, std::vector<LinePortRequest> assignments);
    void startPlanning(LineAssignmentInput input);
    void finishPlanning();
    void applyOutcome(LineAssignmentOutcome outcome, bool proposed);
    void showOverview(const LineAssignmentOutcome& outcome);
    void showProgress();
    void cancelPlanning();
    void dropPlanning();
    void attachRowBoxes();
    void attachBoxes(int row);
    void detachBoxes(int row);
    void showChoiceTexts(QTreeWidgetItem* item, const LinePortRequest& assignment) const;
    void showStatus(QTreeWidgetItem* item, std::size_t row) const;
    void addDevice();
    void chooseDevice(std::size_t row, const QString& key);
    void choosePort(std::size_t row, int port);
    void commit();
    void showFailure(const QString& error);
    QString text(const char* englishText, const char* chineseText) const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    const ProjectDocument document_;
    const ControllerCatalog catalog_;
    const std::vector<std::int32_t> lines_;
    const bool english_;
    bool updating_ = false;
    ControllerRecord templateController_;
    std::vector<ControllerRecord> devices_;
    std::vector<LinePortRequest> assignments_;
    ControllerMappingPlan plan_;
    std::vector<QString> rowProblems_; // of the plan shown, one per assignment: empty when placed

    // The step on the worker; null while none runs.
    std::shared_ptr<PlanningControl> control_;
    bool proposing_ = false;
    QFutureWatcher<LineAssignmentOutcome>* watcher_ = nullptr;
    LineAssignmentProgress* progress_ = nullptr;

    // What every row's boxes offer, and the row of each device key there; which rows of the line
    // tree hold boxes.
    QStandardItemModel* deviceChoices_ = nullptr;
    QStandardItemModel* portChoices_ = nullptr;
    QHash<QString, int> deviceChoiceRows_;
    std::vector<char> boxed_;
    std::vector<int> boxedRows_;
    bool boxesPending_ = false;

    ModelChoice choice_;
    QCheckBox* preferExisting_ = nullptr;
    QTreeWidget* lineTree_ = nullptr;
    QTreeWidget* deviceTree_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* commit_ = nullptr;
    QPushButton* addDevice_ = nullptr;
};

} // namespace orvane
