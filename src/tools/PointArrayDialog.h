#pragma once

// The model headers come before any Qt header (see model/LampArray.h).
#include "model/CopiedWiring.h"
#include "model/LampArray.h"
#include "model/ProjectDocument.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimer;

namespace orvane {

class CopiedWiringWidget;
class PointArrayPreview;

// Collects the parameters of a rectangular, path or circular array of the selected lamps, previews
// every copy, checks the project's capacities and chooses the wiring of the new lamps. Writes
// nothing; after acceptance the caller reads parameters() and the wiring options. Holds its own
// copy of the project, so the session may replace its document while the dialog is open.
class PointArrayDialog : public QDialog {
public:
    PointArrayDialog(ProjectDocument document, const std::vector<std::uint64_t>& selection, PointArrayKind kind,
                     QWidget* parent, CopiedWiringOptions wiring, ControllerRecord drawingTemplate);

    // The array as the widgets describe it. A path array throws std::invalid_argument when no path
    // is chosen or the chosen line is gone.
    PointArrayParameters parameters() const;
    CopiedWiringOptions wiringOptions() const;
    CopiedWiringWidget* wiringWidget() const { return wiring_; }

private:
    void buildRectangularForm(QFormLayout* form, double width, double height);
    void buildCircularForm(QFormLayout* form, double width);
    void buildPathForm(QFormLayout* form, double width);
    void refresh();

    std::shared_ptr<const ProjectDocument> document_;
    std::vector<LightPoint> group_;
    PointArrayKind kind_;

    QDoubleSpinBox* baseX_ = nullptr;
    QDoubleSpinBox* baseY_ = nullptr;
    QSpinBox* rows_ = nullptr;
    QSpinBox* columns_ = nullptr;
    QDoubleSpinBox* columnSpacing_ = nullptr;
    QDoubleSpinBox* rowSpacing_ = nullptr;
    QDoubleSpinBox* axisAngle_ = nullptr;
    QDoubleSpinBox* centerX_ = nullptr;
    QDoubleSpinBox* centerY_ = nullptr;
    QSpinBox* items_ = nullptr;
    QDoubleSpinBox* fillAngle_ = nullptr;
    QComboBox* path_ = nullptr;
    QComboBox* pathMethod_ = nullptr;
    QDoubleSpinBox* pathSpacing_ = nullptr;
    QCheckBox* pathClosed_ = nullptr;
    QCheckBox* rotateItems_ = nullptr;

    QLabel* summary_ = nullptr;
    PointArrayPreview* preview_ = nullptr;
    CopiedWiringWidget* wiring_ = nullptr;
    QPushButton* create_ = nullptr;
    QTimer* debounce_ = nullptr;
};

} // namespace orvane
