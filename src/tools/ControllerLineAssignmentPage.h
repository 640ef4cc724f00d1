#pragma once

#include "model/ControllerAssignment.h"
#include "model/ControllerCatalog.h"
#include "model/ControllerConversion.h"
#include "model/ProjectDocument.h"
#include "tools/ControllerAssignmentWidgets.h"

#include <QDialog>

#include <cstdint>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace orvane {

// Assigns the selected lines to controller ports on its own copy of the project: proposes one
// port per line on devices of one model and chip, lets the user pick each line's device and port,
// and shows every port of every device. Accepting leaves the plan to be taken.
class ControllerLineAssignmentPage final : public QDialog {
    Q_OBJECT

public:
    ControllerLineAssignmentPage(QWidget* parent, ProjectDocument document, ControllerCatalog catalog,
                                 std::vector<std::int32_t> lines, const std::string& modelId, bool english);

    const ControllerMappingPlan& plan() const { return plan_; }
    ControllerMappingPlan takePlan() { return std::move(plan_); }

private:
    void refillProfiles();
    void autoAssign();
    void rebuildLineRows();
    void refreshOverview();
    void showOverview();
    void addDevice();
    void chooseDevice(std::size_t row, const QString& key);
    void choosePort(std::size_t row, int port);
    void commit();
    void showFailure(const std::exception& error);
    QString text(const char* englishText, const char* chineseText) const;

    const ProjectDocument document_;
    const ControllerCatalog catalog_;
    const std::vector<std::int32_t> lines_;
    const bool english_;
    bool updating_ = false;
    ControllerRecord templateController_;
    std::vector<ControllerRecord> devices_;
    std::vector<LinePortRequest> assignments_;
    ControllerMappingPlan plan_;

    ModelChoice choice_;
    QCheckBox* preferExisting_ = nullptr;
    QTreeWidget* lineTree_ = nullptr;
    QTreeWidget* deviceTree_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* commit_ = nullptr;
    QPushButton* addDevice_ = nullptr;
};

} // namespace orvane
