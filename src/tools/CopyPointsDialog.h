#pragma once

// The model headers come before any Qt header.
#include "model/CopiedWiring.h"
#include "model/ProjectDocument.h"

#include <QDialog>

#include <cstdint>

class QDoubleSpinBox;
class QPushButton;

namespace orvane {

class CopiedWiringWidget;

// The copy command's dialog: the offset of the copies and how their lamps are wired. Writes
// nothing; after acceptance the caller reads the offsets and the wiring options. Holds its own
// copy of the project, so the session may replace its document while the dialog is open.
class CopyPointsDialog : public QDialog {
public:
    CopyPointsDialog(ProjectDocument document, std::uint64_t count, double dx, double dy, CopiedWiringOptions wiring,
                     ControllerRecord drawingTemplate, QWidget* parent = nullptr);

    double offsetX() const;
    double offsetY() const;
    CopiedWiringOptions wiringOptions() const;
    CopiedWiringWidget* wiringWidget() const { return wiring_; }

private:
    QDoubleSpinBox* offsetX_ = nullptr;
    QDoubleSpinBox* offsetY_ = nullptr;
    CopiedWiringWidget* wiring_ = nullptr;
    QPushButton* create_ = nullptr;
};

} // namespace orvane
