#pragma once

#include "model/ControllerAssignment.h"
#include "model/ControllerCatalog.h"
#include "model/ProjectDocument.h"
#include "tools/ControllerAssignmentWidgets.h"

#include <QDialog>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace orvane {

// Previews the conversion of the selected controllers to another catalogue model on its own copy
// of the project. Accepting leaves the plan to be taken; nothing reaches the project here.
class ControllerAssignmentDialog final : public QDialog {
    Q_OBJECT

public:
    ControllerAssignmentDialog(QWidget* parent, ProjectDocument document, ControllerCatalog catalog,
                               std::vector<std::string> controllerKeys, const std::string& modelId, bool english);

    const ControllerMappingPlan& plan() const { return plan_; }
    ControllerMappingPlan takePlan() { return std::move(plan_); }

private:
    void refillProfiles();
    void preview();
    void showPlan();
    void commit();
    QString text(const char* englishText, const char* chineseText) const;

    const ProjectDocument document_;
    const ControllerCatalog catalog_;
    const std::vector<std::string> controllerKeys_;
    const bool english_;
    ControllerMappingPlan plan_;

    ModelChoice choice_;
    QTreeWidget* preview_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* commit_ = nullptr;
};

// Runs the conversion dialog (`convert`) or the line assignment page modally on the given copy of
// the project. Returns the plan when the user confirms, nothing when the user cancels; the open
// project is never changed here.
std::optional<ControllerMappingPlan>
showControllerAssignmentDialog(QWidget* parent, ProjectDocument document, const ControllerCatalog& catalog,
                               const std::vector<std::int32_t>& lines, const std::vector<std::string>& controllerKeys,
                               bool convert, const std::string& modelId, bool english);

} // namespace orvane
