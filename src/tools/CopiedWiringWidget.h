#pragma once

// The model headers come before any Qt header.
#include "model/CopiedWiring.h"
#include "model/ProjectDocument.h"

#include <QGroupBox>

#include <cstdint>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QRadioButton;

namespace orvane {

// How the lamps that a copy or an array adds are wired: continue the chosen port, take the next
// free port of the chosen controller, or add a controller; or no wiring. Shows the live plan and
// writes nothing. Works on its own copy of the project, so replacing the session's document while
// a dialog shows the widget changes nothing here.
class CopiedWiringWidget : public QGroupBox {
public:
    CopiedWiringWidget(ProjectDocument document, const CopiedWiringOptions& initial, ControllerRecord drawingTemplate,
                       QWidget* parent = nullptr);
    // Shares the embedding dialog's copy instead of making another.
    CopiedWiringWidget(std::shared_ptr<const ProjectDocument> document, const CopiedWiringOptions& initial,
                       ControllerRecord drawingTemplate, QWidget* parent = nullptr);

    CopiedWiringOptions options() const;

    // Plans `lampCount` new lamps and shows the plan or the refusal. True when a plan could be made
    // or wiring is off; the embedding dialog enables its create button with it.
    bool refresh(std::uint64_t lampCount);

    // Called after every user change of the options, once the widget has refreshed.
    void setChangedCallback(std::function<void()> callback);

private:
    void fillPorts(std::int32_t wantedPort);
    void userChanged();

    std::shared_ptr<const ProjectDocument> document_;
    ControllerRecord drawingTemplate_;
    QCheckBox* enabled_ = nullptr;
    QCheckBox* expand_ = nullptr;
    QRadioButton* continuePort_ = nullptr;
    QRadioButton* nextPort_ = nullptr;
    QRadioButton* newController_ = nullptr;
    QComboBox* controller_ = nullptr;
    QComboBox* sourcePort_ = nullptr;
    QLabel* summary_ = nullptr;
    std::uint64_t count_ = 0;
    std::function<void()> changedCallback_;
};

} // namespace orvane
