/*
 * Lets the user choose how new lamps are wired and shows the resulting plan as text. The controls
 * themselves hold the choice: options() reads them, and refresh() hands the result to the summary
 * function and reports whether it could be planned. A user change replans with the last lamp count
 * and then tells the owner through the callback, while a refresh() made by the owner does not call
 * back.
 */
#include "tools/CopiedWiringWidget.h"

#include "model/ControllerAssignment.h"
#include "tools/CopiedWiringSummary.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace orvane {

// Moves the document into shared ownership and delegates, so both constructors build the same
// controls.
CopiedWiringWidget::CopiedWiringWidget(ProjectDocument document, const CopiedWiringOptions& initial,
                                       ControllerRecord drawingTemplate, QWidget* parent)
    : CopiedWiringWidget(std::make_shared<const ProjectDocument>(std::move(document)), initial,
                         std::move(drawingTemplate), parent)
{
}

CopiedWiringWidget::CopiedWiringWidget(std::shared_ptr<const ProjectDocument> document,
                                       const CopiedWiringOptions& initial, ControllerRecord drawingTemplate,
                                       QWidget* parent)
    : QGroupBox(QStringLiteral("新增灯接线"), parent), document_(std::move(document)),
      drawingTemplate_(std::move(drawingTemplate))
{
    setObjectName(QStringLiteral("CopiedWiringWidget"));
    auto* layout = new QVBoxLayout(this);

    enabled_ = new QCheckBox(QStringLiteral("为新增灯接线"), this);
    enabled_->setObjectName(QStringLiteral("CopiedWiringEnabled"));
    enabled_->setChecked(initial.mode != CopiedWiringOptions::NoWiring);
    layout->addWidget(enabled_);

    auto* modes = new QHBoxLayout;
    continuePort_ = new QRadioButton(QStringLiteral("续联到末灯"), this);
    continuePort_->setObjectName(QStringLiteral("CopiedWiringContinue"));
    nextPort_ = new QRadioButton(QStringLiteral("当前控制器下一空闲端口"), this);
    nextPort_->setObjectName(QStringLiteral("CopiedWiringNextPort"));
    newController_ = new QRadioButton(QStringLiteral("新建控制器"), this);
    newController_->setObjectName(QStringLiteral("CopiedWiringNewController"));
    // Continuing a port needs an existing controller, so with a negative index the choice falls to
    // new controllers instead. With wiring off, a mode is still selected, ready for when the box
    // is ticked.
    if (initial.controllerIndex < 0 && initial.mode == CopiedWiringOptions::ContinuePort)
        newController_->setChecked(true);
    else if (initial.mode == CopiedWiringOptions::NextFreePort)
        nextPort_->setChecked(true);
    else if (initial.mode == CopiedWiringOptions::NewControllers)
        newController_->setChecked(true);
    else
        continuePort_->setChecked(true);
    modes->addWidget(continuePort_);
    modes->addWidget(nextPort_);
    modes->addWidget(newController_);
    modes->addStretch();
    layout->addLayout(modes);

    auto* source = new QHBoxLayout;
    source->addWidget(new QLabel(QStringLiteral("原控制器 / 新建型号"), this));
    controller_ = new QComboBox(this);
    controller_->setObjectName(QStringLiteral("CopiedWiringController"));
    source->addWidget(controller_, 1);
    source->addWidget(new QLabel(QStringLiteral("原端口"), this));
    sourcePort_ = new QComboBox(this);
    sourcePort_->setObjectName(QStringLiteral("CopiedWiringSourcePort"));
    source->addWidget(sourcePort_);
    layout->addLayout(source);

    const std::vector<ControllerRecord>& controllers = *document_->controllers;
    if (controllers.empty()) {
        // The item data of -1 marks that no existing controller is chosen; options() passes it on
        // as the controller index.
        controller_->addItem(QStringLiteral("绘图型号 · %1").arg(QString::fromStdString(drawingTemplate_.modelName)), -1);
    } else {
        const std::vector<std::int32_t> numbers = controllerNumbers(controllers);
        // The data is the zero-based index into the controllers, while the C number is for display
        // only and may differ from it.
        for (std::size_t i = 0; i < controllers.size(); ++i)
            controller_->addItem(QStringLiteral("C%1 · %2")
                                     .arg(numbers[i])
                                     .arg(QString::fromStdString(controllers[i].modelName)),
                                 static_cast<int>(i));
    }
    // Rows were added in controller order, so the index doubles as the row. Anything out of range
    // falls back to row 0: with three controllers, 2 is kept and 3 gives 0.
    controller_->setCurrentIndex(initial.controllerIndex >= 1 && initial.controllerIndex < controller_->count()
                                     ? initial.controllerIndex
                                     : 0);
    // Must follow the controller choice, since the ports listed are those of the current
    // controller.
    fillPorts(initial.portIndex);

    expand_ = new QCheckBox(QStringLiteral("容量不足时增加同型号控制器"), this);
    expand_->setObjectName(QStringLiteral("CopiedWiringExpand"));
    expand_->setChecked(initial.expand);
    layout->addWidget(expand_);

    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("CopiedWiringSummary"));
    summary_->setTextFormat(Qt::PlainText);
    summary_->setWordWrap(true);
    summary_->setStyleSheet(QStringLiteral("color:#a9c8df;padding:3px 0;"));
    layout->addWidget(summary_);

    // Connected only after the controls are filled, so setting the initial values does not run
    // userChanged() while summary_ is still null. The ports of another controller start again at
    // the first one.
    connect(controller_, &QComboBox::currentIndexChanged, this, [this](int) {
        fillPorts(0);
        userChanged();
    });
    connect(sourcePort_, &QComboBox::currentIndexChanged, this, [this](int) { userChanged(); });
    connect(enabled_, &QCheckBox::toggled, this, [this](bool) { userChanged(); });
    connect(expand_, &QCheckBox::toggled, this, [this](bool) { userChanged(); });
    // Switching modes toggles two buttons, one off and one on; reacting only to the checked one
    // gives a single update.
    for (QRadioButton* button : {continuePort_, nextPort_, newController_})
        connect(button, &QRadioButton::toggled, this, [this](bool checked) {
            if (checked)
                userChanged();
        });

    // Shows a valid state before the lamp count is known; the owner calls refresh() again with the
    // real count.
    refresh(0);
}

// The enabling box overrides the radio buttons. The controller, port and expand values are filled
// in for every mode, including those where their controls are disabled. An empty port box has no
// data, which toInt() turns into port 0.
CopiedWiringOptions CopiedWiringWidget::options() const
{
    CopiedWiringOptions options;
    if (!enabled_->isChecked())
        options.mode = CopiedWiringOptions::NoWiring;
    else if (newController_->isChecked())
        options.mode = CopiedWiringOptions::NewControllers;
    else if (nextPort_->isChecked())
        options.mode = CopiedWiringOptions::NextFreePort;
    else
        options.mode = CopiedWiringOptions::ContinuePort;
    options.controllerIndex = controller_->currentData().toInt();
    options.portIndex = sourcePort_->currentData().toInt();
    options.expand = expand_->isChecked();
    return options;
}

// Returns false when the options cannot be planned, with the reason shown in place of the summary.
// With wiring off it returns true, as nothing is planned.
bool CopiedWiringWidget::refresh(std::uint64_t lampCount)
{
    // Kept so that userChanged() can replan without asking the owner for the count.
    count_ = lampCount;
    const CopiedWiringOptions chosen = options();
    const bool wiring = chosen.mode != CopiedWiringOptions::NoWiring;
    // The enabling box is left out of this list, otherwise wiring could not be turned on again.
    for (QWidget* widget : std::initializer_list<QWidget*>{continuePort_, nextPort_, newController_, controller_, expand_})
        widget->setEnabled(wiring);
    // A source port matters only when continuing a port or looking for the next free one, and only
    // on an existing controller.
    sourcePort_->setEnabled((chosen.mode == CopiedWiringOptions::ContinuePort
                             || chosen.mode == CopiedWiringOptions::NextFreePort)
                            && chosen.controllerIndex >= 0);
    try {
        summary_->setText(copiedWiringSummary(*document_, lampCount, chosen, drawingTemplate_));
        return true;
    } catch (const std::exception& refusal) {
        summary_->setText(QString::fromUtf8(refusal.what()));
        return false;
    }
}

// Replaces the earlier callback; an empty function turns notification off.
void CopiedWiringWidget::setChangedCallback(std::function<void()> callback) { changedCallback_ = std::move(callback); }

void CopiedWiringWidget::fillPorts(std::int32_t wantedPort)
{
    // Clearing and refilling moves the current index. Without the blocker each move would run
    // userChanged(), partly on a half-filled list.
    const QSignalBlocker blocker(sourcePort_);
    sourcePort_->clear();
    const int index = controller_->currentData().toInt();
    const std::vector<ControllerRecord>& controllers = *document_->controllers;
    // Without an existing controller a single dash stands in, carrying port 0.
    if (index < 0 || static_cast<std::size_t>(index) >= controllers.size()) {
        sourcePort_->addItem(QStringLiteral("—"), 0);
        return;
    }
    const ControllerRecord& controller = controllers[static_cast<std::size_t>(index)];
    for (std::int32_t port = 0; port < controller.portCount; ++port) {
        const auto slot = static_cast<std::size_t>(port);
        // A port beyond the stored routes counts as holding no lamps.
        const std::size_t lamps = slot < controller.portRoutes.size() ? controller.portRoutes[slot].size() : 0;
        sourcePort_->addItem(QStringLiteral("P%1 · %2灯").arg(port + 1).arg(lamps), port);
    }
    // Row and port number match here. With 8 ports, a wanted port of 9 selects 7 and -1 selects 0.
    // The check keeps std::clamp from getting an upper bound below its lower one, which is
    // undefined.
    if (controller.portCount > 0)
        sourcePort_->setCurrentIndex(std::clamp(wantedPort, 0, controller.portCount - 1));
}

void CopiedWiringWidget::userChanged()
{
    // Refreshes first, so the callback finds the summary up to date. It runs even when the plan
    // was refused, so the owner has to call refresh() to learn whether the options hold.
    refresh(count_);
    if (changedCallback_)
        changedCallback_();
}

} // namespace orvane
