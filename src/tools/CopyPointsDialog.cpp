/*
 * Builds the copy dialog in its constructor: two offset boxes, the wiring options and the buttons.
 * The lamp count is fixed for the dialog's life and feeds both the header and each wiring plan.
 * The wiring widget's verdict alone switches the create button; the offsets take no part in it.
 * The accessors read the widgets live, so nothing is stored on acceptance.
 */
#include "tools/CopyPointsDialog.h"

#include "tools/CopiedWiringWidget.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace orvane {

namespace {

QDoubleSpinBox* offsetBox(QWidget* parent, const QString& name, double value)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(name);
    // Range and decimals must come before setValue, which clamps and rounds to them: a new spin
    // box holds 0 to 99.99 with two decimals, so -12.3456789 would become 0 instead of -12.345679.
    box->setRange(-1e9, 1e9);
    box->setDecimals(6);
    box->setKeyboardTracking(false);
    box->setValue(value);
    return box;
}

} // namespace

CopyPointsDialog::CopyPointsDialog(ProjectDocument document, std::uint64_t count, double dx, double dy,
                                   CopiedWiringOptions wiring, ControllerRecord drawingTemplate, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("CopyPointsDialog"));
    setWindowTitle(QStringLiteral("复制灯点"));
    resize(700, 380);
    auto* layout = new QVBoxLayout(this);

    auto* header = new QLabel(QStringLiteral("复制%1个灯点 · 原件保留").arg(count), this);
    header->setTextFormat(Qt::PlainText);
    header->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;padding:6px 0;"));
    layout->addWidget(header);

    auto* form = new QFormLayout;
    offsetX_ = offsetBox(this, QStringLiteral("CopyOffsetX"), dx);
    offsetY_ = offsetBox(this, QStringLiteral("CopyOffsetY"), dy);
    form->addRow(QStringLiteral("相对位移 X"), offsetX_);
    form->addRow(QStringLiteral("相对位移 Y"), offsetY_);
    layout->addLayout(form);

    wiring_ = new CopiedWiringWidget(std::move(document), wiring, std::move(drawingTemplate), this);
    layout->addWidget(wiring_);

    auto* note = new QLabel(QStringLiteral("复制与接线一次完成，可整体撤销。"), this);
    note->setTextFormat(Qt::PlainText);
    layout->addWidget(note);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    create_ = buttons->addButton(QStringLiteral("复制"), QDialogButtonBox::AcceptRole);
    create_->setObjectName(QStringLiteral("CopyCreate"));
    create_->setDefault(true);
    create_->setMinimumHeight(32);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Captures the count by value because the widget keeps this callback after the constructor
    // returns; create_ must already exist here.
    const auto update = [this, count] { create_->setEnabled(wiring_->refresh(count)); };
    wiring_->setChangedCallback(update);
    // The callback answers user changes only, so the first plan and button state need this call.
    update();
}

double CopyPointsDialog::offsetX() const { return offsetX_->value(); }

double CopyPointsDialog::offsetY() const { return offsetY_->value(); }

CopiedWiringOptions CopyPointsDialog::wiringOptions() const { return wiring_->options(); }

} // namespace orvane
