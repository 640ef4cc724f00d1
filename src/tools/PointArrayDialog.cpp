/*
 * Lets the user set up an array of the selected nodes and see the outcome before accepting it. The
 * constructor works out the source group and builds the rows for one kind of array, so widgets
 * that belong to the other kinds stay null. A change in a box restarts a short timer that ends in
 * refresh(), which reads the widgets through parameters(), plans the array, fills the preview and
 * the summary, and decides whether the create button is enabled. Accepting just closes the dialog;
 * the caller then reads parameters() and wiringOptions().
 */
#include "tools/PointArrayDialog.h"

#include "model/Refusal.h"
#include "tools/CopiedWiringWidget.h"
#include "tools/PointArrayPlanning.h"
#include "tools/PointArrayPreview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace orvane {

namespace {

constexpr int kMaxCountBox = 300001;
// Each change restarts this wait, so a run of changes less than 60 ms apart leads to one planning
// of the array.
constexpr int kDebounceMs = 60;

const char* const kButtonStyle =
    "QPushButton{background:#465362;border:1px solid #75899d;border-radius:4px;padding:5px 12px;color:#e3eaf1;} "
    "QPushButton:hover{background:#52667a;} QPushButton:disabled{color:#7b8a9a;border-color:#455565;}";

QString titleOf(PointArrayKind kind)
{
    switch (kind) {
    case PointArrayKind::Rectangular:
        return QStringLiteral("矩形阵列");
    case PointArrayKind::Path:
        return QStringLiteral("路径阵列");
    case PointArrayKind::Circular:
        break;
    }
    return QStringLiteral("环形阵列");
}

QDoubleSpinBox* doubleBox(QWidget* parent, const QString& name, double minimum, double maximum, double value,
                          const QString& suffix = {})
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(name);
    // Without keyboard tracking, typing 125 reports one change when the edit is finished, not one
    // each for 1, 12 and 125.
    box->setKeyboardTracking(false);
    // The order matters. Qt rounds range and value to the decimals, 2 by default, which would turn
    // a minimum of 1e-6 into 0. It also clamps the value to the range, by default 0 to 99.99, so
    // -250 set first would become 0.
    box->setDecimals(6);
    box->setRange(minimum, maximum);
    box->setSuffix(suffix);
    box->setValue(value);
    return box;
}

QSpinBox* countBox(QWidget* parent, const QString& name, int minimum, int value)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(name);
    box->setKeyboardTracking(false);
    box->setRange(minimum, kMaxCountBox);
    box->setValue(value);
    return box;
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Qt would otherwise guess whether the text is rich text, and a message with angle brackets
    // could lose part of itself.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// group_ is computed from *document_, which works because the class declares document_ first:
// members are initialised in the order of declaration, whatever the order of this list.
PointArrayDialog::PointArrayDialog(ProjectDocument document, const std::vector<std::uint64_t>& selection,
                                   PointArrayKind kind, QWidget* parent, CopiedWiringOptions wiring,
                                   ControllerRecord drawingTemplate)
    : QDialog(parent), document_(std::make_shared<const ProjectDocument>(std::move(document))),
      group_(arraySourceGroup(*document_, selection)), kind_(kind)
{
    setObjectName(QStringLiteral("PointArrayDialog"));
    const QString title = titleOf(kind_);
    setWindowTitle(title);
    resize(850, 720);
    setMinimumSize(780, 650);

    const LampBounds bounds = arrayGroupBounds(group_);
    const double width = bounds.maxX - bounds.minX;
    const double height = bounds.maxY - bounds.minY;

    auto* layout = new QVBoxLayout(this);
    auto* header = plainLabel(QStringLiteral("%1 · 已选择%2个节点").arg(title).arg(group_.size()), this);
    header->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;padding:6px 0;"));
    layout->addWidget(header);

    auto* row = new QHBoxLayout;
    auto* panel = new QWidget(this);
    panel->setFixedWidth(310);
    auto* form = new QFormLayout(panel);
    form->setContentsMargins(0, 0, 10, 0);
    form->setSpacing(12);
    row->addWidget(panel);
    preview_ = new PointArrayPreview(this);
    preview_->setObjectName(QStringLiteral("ArrayPreview"));
    preview_->setMinimumSize(340, 300);
    row->addWidget(preview_, 1);
    layout->addLayout(row, 1);

    // The base boxes come before the form of each kind, because buildCircularForm() reads them to
    // place its centre. They are needed for a rectangular array too, since parameters() reads them
    // for every kind.
    baseX_ = doubleBox(panel, QStringLiteral("ArrayBaseX"), -1e9, 1e9, (bounds.minX + bounds.maxX) / 2.0);
    baseY_ = doubleBox(panel, QStringLiteral("ArrayBaseY"), -1e9, 1e9, (bounds.minY + bounds.maxY) / 2.0);
    switch (kind_) {
    case PointArrayKind::Rectangular:
        buildRectangularForm(form, width, height);
        break;
    case PointArrayKind::Path:
        buildPathForm(form, width);
        break;
    case PointArrayKind::Circular:
        buildCircularForm(form, width);
        break;
    }
    if (kind_ == PointArrayKind::Rectangular) {
        // Here the boxes have the panel as parent but no row in the form, so they would show at
        // its corner. Their values still go into the parameters.
        baseX_->hide();
        baseY_->hide();
    } else {
        form->addRow(QStringLiteral("源组基点 X"), baseX_);
        form->addRow(QStringLiteral("源组基点 Y"), baseY_);
        rotateItems_ = new QCheckBox(kind_ == PointArrayKind::Circular ? QStringLiteral("随环形阵列旋转节点组")
                                                                       : QStringLiteral("沿路径方向旋转节点组"),
                                     panel);
        rotateItems_->setObjectName(QStringLiteral("ArrayRotateItems"));
        rotateItems_->setChecked(true);
        form->addRow(rotateItems_);
    }
    auto* hint = plainLabel(kind_ == PointArrayKind::Path
                                ? QStringLiteral("路径按另一组灯序或贝塞尔曲线读取。源组基点将放到路径起点；定距沿路径实际长度计算。")
                                : QStringLiteral("间距按每组相同位置计算，原节点保留。新增灯的接线方式在下方选择。"),
                            panel);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:#a5b3c4;font-size:11px;"));
    form->addRow(hint);

    summary_ = plainLabel(QString(), this);
    summary_->setObjectName(QStringLiteral("ArraySummary"));
    summary_->setWordWrap(true);
    layout->addWidget(summary_);

    wiring_ = new CopiedWiringWidget(document_, wiring, std::move(drawingTemplate), this);
    layout->addWidget(wiring_);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    create_ = buttons->addButton(QStringLiteral("生成阵列"), QDialogButtonBox::AcceptRole);
    create_->setObjectName(QStringLiteral("ArrayCreate"));
    create_->setDefault(true);
    for (QAbstractButton* button : buttons->buttons()) {
        button->setMinimumSize(86, 32);
        button->setStyleSheet(QString::fromUtf8(kButtonStyle));
    }
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    debounce_->setInterval(kDebounceMs);
    connect(debounce_, &QTimer::timeout, this, [this] { refresh(); });
    const auto restart = [this] { debounce_->start(); };
    // findChildren() searches the whole tree, so these loops must follow the building of the
    // forms, and they also reach any such boxes inside the wiring widget. A box added later has to
    // be connected on its own.
    for (QDoubleSpinBox* box : findChildren<QDoubleSpinBox*>())
        connect(box, &QDoubleSpinBox::valueChanged, this, restart);
    for (QSpinBox* box : findChildren<QSpinBox*>())
        connect(box, &QSpinBox::valueChanged, this, restart);
    for (QComboBox* box : findChildren<QComboBox*>())
        connect(box, &QComboBox::currentIndexChanged, this, restart);
    for (QCheckBox* box : findChildren<QCheckBox*>())
        connect(box, &QCheckBox::toggled, this, restart);
    // A wiring change skips the timer and plans again at once.
    wiring_->setChangedCallback([this] { refresh(); });

    // The boxes got their start values before they were connected, so none of them has started the
    // timer. This call fills the first preview and sets the create button.
    refresh();
}

void PointArrayDialog::buildRectangularForm(QFormLayout* form, double width, double height)
{
    QWidget* panel = form->parentWidget();
    rows_ = countBox(panel, QStringLiteral("ArrayRows"), 1, 2);
    columns_ = countBox(panel, QStringLiteral("ArrayColumns"), 1, 2);
    // The spacing starts at the group's own size: a group 40 wide gets 40, which puts the next
    // column edge to edge with it. A group without extent in one direction gets 1e-6, the smallest
    // step that six decimals can hold, so that its copies do not start out on top of it.
    columnSpacing_ = doubleBox(panel, QStringLiteral("ArrayColumnSpacing"), -1e9, 1e9, std::max(width, 1e-6));
    rowSpacing_ = doubleBox(panel, QStringLiteral("ArrayRowSpacing"), -1e9, 1e9, std::max(height, 1e-6));
    axisAngle_ = doubleBox(panel, QStringLiteral("ArrayAxisAngle"), -360, 360, 0, QStringLiteral(" °"));
    form->addRow(QStringLiteral("行数（含原件）"), rows_);
    form->addRow(QStringLiteral("列数（含原件）"), columns_);
    form->addRow(QStringLiteral("列间距 X"), columnSpacing_);
    form->addRow(QStringLiteral("行间距 Y"), rowSpacing_);
    form->addRow(QStringLiteral("阵列轴角度"), axisAngle_);
}

void PointArrayDialog::buildCircularForm(QFormLayout* form, double width)
{
    QWidget* panel = form->parentWidget();
    // The centre starts left of the base at the same height, at least 10 away so that the radius
    // is not zero: base X 100 gives 90 for a group 4 wide and 60 for one 40 wide.
    centerX_ = doubleBox(panel, QStringLiteral("ArrayCenterX"), -1e9, 1e9, baseX_->value() - std::max(width, 10.0));
    centerY_ = doubleBox(panel, QStringLiteral("ArrayCenterY"), -1e9, 1e9, baseY_->value());
    items_ = countBox(panel, QStringLiteral("ArrayItems"), 2, 6);
    fillAngle_ = doubleBox(panel, QStringLiteral("ArrayFillAngle"), -360, 360, 360, QStringLiteral(" °"));
    form->addRow(QStringLiteral("中心 X"), centerX_);
    form->addRow(QStringLiteral("中心 Y"), centerY_);
    form->addRow(QStringLiteral("总份数（含原件）"), items_);
    form->addRow(QStringLiteral("填充角度"), fillAngle_);
}

void PointArrayDialog::buildPathForm(QFormLayout* form, double width)
{
    QWidget* panel = form->parentWidget();
    path_ = new QComboBox(panel);
    path_->setObjectName(QStringLiteral("ArrayPath"));
    // The line id travels as item data, from which parameters() reads it back, so the shown text
    // carries no meaning for the code. With no choices the list stays empty and its current index
    // is -1.
    for (const ArrayPathChoice& choice : arrayPathChoices(*document_, group_))
        path_->addItem(choice.text, choice.lineId);
    pathMethod_ = new QComboBox(panel);
    pathMethod_->setObjectName(QStringLiteral("ArrayPathMethod"));
    pathMethod_->addItem(QStringLiteral("等分 Divide"), 0);
    pathMethod_->addItem(QStringLiteral("定距 Measure"), 1);
    items_ = countBox(panel, QStringLiteral("ArrayItems"), 2, 6);
    // The positive minimum rules out a step of zero or less along the path, which the row and
    // column spacing boxes allow.
    pathSpacing_ = doubleBox(panel, QStringLiteral("ArrayPathSpacing"), 1e-6, 1e9, std::max(width, 1.0));
    pathClosed_ = new QCheckBox(QStringLiteral("闭合路径（不重复起点）"), panel);
    pathClosed_->setObjectName(QStringLiteral("ArrayPathClosed"));
    form->addRow(QStringLiteral("路径对象"), path_);
    form->addRow(QStringLiteral("分布方式"), pathMethod_);
    form->addRow(QStringLiteral("总份数（含原件）"), items_);
    form->addRow(QStringLiteral("沿路径间距"), pathSpacing_);
    form->addRow(pathClosed_);
}

PointArrayParameters PointArrayDialog::parameters() const
{
    // Fields that the chosen kind has no widget for keep these defaults. The early returns below
    // are needed, since they come before widgets that are null for that kind.
    PointArrayParameters parameters = arrayDialogDefaults(kind_);
    parameters.originX = baseX_->value();
    parameters.originY = baseY_->value();
    if (kind_ == PointArrayKind::Rectangular) {
        parameters.rows = rows_->value();
        parameters.columns = columns_->value();
        parameters.columnSpacing = columnSpacing_->value();
        parameters.rowSpacing = rowSpacing_->value();
        parameters.angle = axisAngle_->value();
        return parameters;
    }
    parameters.copies = items_->value();
    parameters.rotateCopies = rotateItems_->isChecked();
    if (kind_ == PointArrayKind::Circular) {
        parameters.centerX = centerX_->value();
        parameters.centerY = centerY_->value();
        parameters.fillAngle = fillAngle_->value();
        return parameters;
    }
    parameters.pathMode = pathMethod_->currentData().toInt();
    // Count and spacing are both passed on whatever the method; refresh() merely disables the box
    // that does not apply.
    parameters.pathSpacing = pathSpacing_->value();
    // Without a choice currentData() is invalid and toInt() would give 0, which would then be
    // looked up as a line id.
    if (path_->currentIndex() < 0)
        refuse("请先绘制另一条路径，再选择节点执行路径阵列。");
    setArrayPath(parameters, *document_, path_->currentData().toInt(), pathClosed_->isChecked());
    return parameters;
}

CopiedWiringOptions PointArrayDialog::wiringOptions() const { return wiring_->options(); }

void PointArrayDialog::refresh()
{
    if (kind_ == PointArrayKind::Path) {
        const bool measure = pathMethod_->currentData().toInt() != 0;
        items_->setEnabled(!measure);
        pathSpacing_->setEnabled(measure);
    }
    // A refusal while reading the widgets or planning becomes the summary text, with the create
    // button off. Without the catch it would leave through a Qt event handler, which Qt does not
    // support.
    try {
        if (group_.empty())
            refuse("请先选择要阵列的节点。");
        ArrayPreview result = previewPointArray(*document_, group_, parameters());
        preview_->points = std::move(result.points);
        preview_->path = std::move(result.path);
        preview_->centre = result.centre;
        preview_->showCentre = result.showCentre;
        summary_->setText(result.summary);
        // An array that can be planned may still not be created: the wiring widget's answer for
        // the added lamps sets the button.
        create_->setEnabled(wiring_->refresh(result.added));
    } catch (const std::exception& failure) {
        preview_->points.clear();
        preview_->path.clear();
        summary_->setText(QString::fromUtf8(failure.what()));
        create_->setEnabled(false);
    }
    // The preview's members are written directly, so it has to be told to repaint, after a success
    // as after a refusal.
    preview_->update();
}

} // namespace orvane
