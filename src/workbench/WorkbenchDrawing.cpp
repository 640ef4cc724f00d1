// The lamp drawing panel and interactive drawing on the canvas: what to draw and with which
// numbers, the drawing in progress with its preview, and generating its lamps as one edit.

#include "workbench/Workbench.h"

#include "model/BezierPath.h"
#include "model/PortWiring.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace orvane {

namespace {

// Builds the lamp drawing panel and turns its numbers and the mouse gestures on the canvas into
// one shape description, which is previewed while it changes and made into lamps by a single edit.
// The geometry fields are the common ground: a drag writes them, and buildLampShapeSpec() reads
// them for the previews and for generateLamps(). Points of an unfinished drawing live in
// drawnPoints_, or in curve_ for a continuous Bezier. canvasGesture() routes each phase to the
// handler of the current shape, and sketchReady_, dragging_ and pendingRestart_ tell the handlers
// how far a drag has come.
constexpr double kDragPixels = 3.0;
// How near a press must come to a control point of a quadratic or cubic curve to grab it. Like the
// other two distances it is in screen pixels and goes through pixels(), so the reach on screen
// stays the same at each zoom.
constexpr double kControlReachPixels = 9.0;
// The same kind of reach for the anchors and handles of a continuous curve; there the nearest part
// within it wins.
constexpr double kNodeReachPixels = 8.0;

struct Field {
    const char* label;
    const char* initial;
};

// A field's position here is its number throughout the code: 0 and 1 are the start or centre, 2
// and 3 the end, 4 the lamp count, 5 the circle radius, 6 and 7 rows and columns, 8 and 9 the
// gaps, 10 the lamp radius. Moving an entry breaks kVisibleFields, buildLampShapeSpec() and the
// widgets' object names.
const Field kGeometryFields[kGeometryFieldCount] = {
    {"起点 / 圆心 X", "100"}, {"起点 / 圆心 Y", "100"}, {"终点 X", "115"},   {"终点 Y", "100"},
    {"灯数量", "16"},         {"圆周半径", "100"},      {"行数", "8"},       {"列数", "8"},
    {"间距（圆边）", "0"},    {"行间距（圆边）", "0"},  {"灯半径", "0.5"},
};

// The fields each shape kind shows, in display order.
const std::vector<int> kVisibleFields[] = {
    {0, 1, 10}, {0, 1, 2, 3, 4, 8, 10}, {0, 1, 4, 5, 8, 10}, {0, 1, 2, 3, 4, 6, 7, 8, 9, 10}, {0, 1, 4, 8, 10},
    {0, 1, 4, 8, 10},
};

// The combo index is used directly as the LampShapeSpec kind and as the index into kVisibleFields,
// so the three orders must agree.
const char* const kShapeKinds[] = {"单灯", "直线", "圆周", "矩阵", "路径", "贝塞尔"};
// Indices 0 and 1 are drawn as a fixed set of three or four control points; index 2 grows node by
// node.
const char* const kBezierKinds[] = {"二次贝塞尔", "三次贝塞尔", "连续贝塞尔"};
// The index goes into the shape as its wiring mode, and buildLampShapeSpec() treats the first two
// as serpentine by testing for an index below 2.
const char* const kWiringModes[] = {"折返（行）", "折返（列）", "单向（行）", "单向（列）"};
const char* const kStartCorners[] = {"左上角", "右上角", "左下角", "右下角"};

QString utf8(const char* text) { return QString::fromUtf8(text); }

QString general(double value, int digits) { return QString::number(value, 'g', digits); }

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

// The state curve_ returns to between drawings. A fixed lamp count of 0 means the count is not
// fixed, as in buildLampShapeSpec() when the lock is off.
BezierPath emptyCurve()
{
    BezierPath curve;
    curve.lampRadius = 0.5;
    curve.edgeGap = 0.0;
    curve.fixedLampCount = 0;
    return curve;
}

} // namespace

// Creates the widgets and stores the ones used later in members; the panel itself has no parent,
// so the caller has to take it over. Most signals are connected at the very end because filling a
// combo already changes its index: connected earlier, the handlers would run while widgets they
// touch do not exist yet.
QWidget* Workbench::buildDrawingPanel()
{
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(16);
    selectionLabel_ = new QLabel(translateText(QStringLiteral("已选择0灯")), panel);
    selectionLabel_->setObjectName(QStringLiteral("WorkbenchSelectionCount"));
    selectionLabel_->setMinimumHeight(56);
    selectionLabel_->setStyleSheet(QStringLiteral("background:#30343f;padding:8px;"));
    layout->addWidget(selectionLabel_);
    layout->addWidget(new QLabel(translateText(QStringLiteral("布灯工具")), panel));

    shapeCombo_ = new QComboBox(panel);
    shapeCombo_->setObjectName(QStringLiteral("WorkbenchShapeKind"));
    for (const char* kind : kShapeKinds)
        shapeCombo_->addItem(translateText(utf8(kind)));
    layout->addWidget(shapeCombo_);

    lockBox_ = new QCheckBox(translateText(QStringLiteral("锁定灯数")), panel);
    lockBox_->setObjectName(QStringLiteral("WorkbenchLampCountLock"));
    lockBox_->setToolTip(translateText(QStringLiteral(
        "未锁定：按实际长度、灯直径和圆边间距自动计算。锁定：保持指定灯数；矩阵保持行数与列数。")));
    layout->addWidget(lockBox_);

    matrixGroup_ = new QGroupBox(translateText(QStringLiteral("矩阵布线")), panel);
    auto* matrixForm = new QFormLayout(matrixGroup_);
    wiringModeCombo_ = new QComboBox(matrixGroup_);
    wiringModeCombo_->setObjectName(QStringLiteral("WorkbenchMatrixWiringMode"));
    for (const char* mode : kWiringModes)
        wiringModeCombo_->addItem(translateText(utf8(mode)));
    startCornerCombo_ = new QComboBox(matrixGroup_);
    startCornerCombo_->setObjectName(QStringLiteral("WorkbenchMatrixStartCorner"));
    for (const char* corner : kStartCorners)
        startCornerCombo_->addItem(translateText(utf8(corner)));
    wiringModeLabel_ = new QLabel(translateText(QStringLiteral("布线方式")), matrixGroup_);
    startCornerLabel_ = new QLabel(translateText(QStringLiteral("开始位置")), matrixGroup_);
    matrixForm->addRow(wiringModeLabel_, wiringModeCombo_);
    matrixForm->addRow(startCornerLabel_, startCornerCombo_);
    layout->addWidget(matrixGroup_);

    auto* grid = new QWidget(panel);
    geometryGrid_ = new QGridLayout(grid);
    geometryGrid_->setContentsMargins(0, 0, 0, 0);
    geometryGrid_->setHorizontalSpacing(12);
    geometryGrid_->setVerticalSpacing(12);
    // The fields get a parent here but no place in the grid. selectShapeKind() lays out the ones
    // its shape needs and hides the rest.
    for (int i = 0; i < kGeometryFieldCount; ++i) {
        geometryLabels_[i] = new QLabel(translateText(utf8(kGeometryFields[i].label)), grid);
        geometryEdits_[i] = new QLineEdit(QString::fromLatin1(kGeometryFields[i].initial), grid);
        geometryEdits_[i]->setObjectName(QStringLiteral("WorkbenchGeometry%1").arg(i));
    }
    layout->addWidget(grid);

    auto* wiring = new QWidget(panel);
    wiring->setObjectName(QStringLiteral("WorkbenchWiringOptions"));
    auto* wiringLayout = new QHBoxLayout(wiring);
    wiringLayout->setContentsMargins(0, 0, 0, 0);
    wiringLayout->setSpacing(12);
    autoWireBox_ = new QCheckBox(translateText(QStringLiteral("自动接线")), wiring);
    autoWireBox_->setObjectName(QStringLiteral("WorkbenchAutoWire"));
    autoWireBox_->setChecked(true);
    autoAddBox_ = new QCheckBox(translateText(QStringLiteral("自动增加控制器")), wiring);
    autoAddBox_->setObjectName(QStringLiteral("WorkbenchAutoAddControllers"));
    autoAddBox_->setChecked(true);
    wiringLayout->addWidget(autoWireBox_);
    wiringLayout->addWidget(autoAddBox_);
    wiringLayout->addStretch();
    layout->addWidget(wiring);

    bezierKindCombo_ = new QComboBox(panel);
    bezierKindCombo_->setObjectName(QStringLiteral("WorkbenchBezierKind"));
    for (const char* kind : kBezierKinds)
        bezierKindCombo_->addItem(translateText(utf8(kind)));
    // Starts on the continuous curve, the same answer bezierKind() gives while there is no combo.
    bezierKindCombo_->setCurrentIndex(2);
    layout->addWidget(bezierKindCombo_);

    curveTools_ = new QWidget(panel);
    curveTools_->setObjectName(QStringLiteral("WorkbenchCurveNodeTools"));
    auto* toolsLayout = new QVBoxLayout(curveTools_);
    toolsLayout->setContentsMargins(0, 0, 0, 0);
    closedCurveBox_ = new QCheckBox(translateText(QStringLiteral("闭合曲线")), curveTools_);
    closedCurveBox_->setObjectName(QStringLiteral("WorkbenchClosedCurve"));
    toolsLayout->addWidget(closedCurveBox_);
    auto* nodeButtons = new QWidget(curveTools_);
    auto* nodeRow = new QHBoxLayout(nodeButtons);
    nodeRow->setContentsMargins(0, 0, 0, 0);
    const char* const nodeTools[] = {"尖角", "平滑", "插入节点", "删除节点"};
    // The button's position is the code applyCurveNodeTool() switches on: corner, smooth, insert,
    // delete.
    for (int code = 0; code < 4; ++code) {
        auto* button = new QPushButton(translateText(utf8(nodeTools[code])), nodeButtons);
        button->setObjectName(QStringLiteral("WorkbenchCurveTool%1").arg(code));
        connectGuarded(button, &QPushButton::clicked, [this, code](bool) { applyCurveNodeTool(code); });
        nodeRow->addWidget(button);
    }
    toolsLayout->addWidget(nodeButtons);
    layout->addWidget(curveTools_);

    auto* generateRow = new QWidget(panel);
    auto* generateLayout = new QHBoxLayout(generateRow);
    generateLayout->setContentsMargins(0, 0, 0, 0);
    // The number 12 is the code under which execute() runs generateLamps(), the same one a
    // finished drawing uses.
    generateButton_ = makeActionButton(generateRow, QStringLiteral("生成布灯"), 12, false);
    generateButton_->setObjectName(QStringLiteral("WorkbenchGenerateLamps"));
    generateButton_->setIconSize(QSize(32, 32));
    generateButton_->setFixedHeight(37);
    generateButton_->setCursor(Qt::PointingHandCursor);
    generateButton_->setStyleSheet(QStringLiteral(
        "QToolButton { background:#46515f; color:#cdd3dc; border:1px solid #687080; border-radius:3px; "
        "padding:1px 7px; font-size:16px; font-weight:600; }QToolButton:hover { background:#505d6d; }"
        "QToolButton:pressed { background:#3d4856; border:1px solid #8ca0b5; }QToolButton:focus { border:1px "
        "solid #9caec2; }QToolButton:disabled { background:#3e4452; color:#8290a1; border-color:#525b69; }"));
    generateLayout->addWidget(generateButton_, 0, Qt::AlignHCenter);
    layout->addWidget(generateRow);

    auto* transform = new QGroupBox(translateText(QStringLiteral("变换")), panel);
    auto* form = new QFormLayout(transform);
    // The fields start at 0 rather than empty because transformSelection() refuses the command
    // when any of the three holds no number.
    const auto field = [&](const QString& label, const char* name) {
        auto* edit = new QLineEdit(QStringLiteral("0"), transform);
        edit->setObjectName(QString::fromLatin1(name));
        form->addRow(label, edit);
        return edit;
    };
    transformX_ = field(QStringLiteral("X"), "WorkbenchTransformX");
    transformY_ = field(QStringLiteral("Y"), "WorkbenchTransformY");
    transformAngle_ = field(translateText(QStringLiteral("角度")), "WorkbenchTransformAngle");
    auto* buttons = new QWidget(transform);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(4);
    buttonRow->addWidget(makeActionButton(buttons, QStringLiteral("移动"), 13, false));
    buttonRow->addWidget(makeActionButton(buttons, QStringLiteral("复制"), 14, false));
    buttonRow->addWidget(makeActionButton(buttons, QStringLiteral("阵列"), 170, false));
    buttonRow->addStretch();
    form->addRow(buttons);
    layout->addWidget(transform);
    layout->addStretch();

    connectGuarded(shapeCombo_, &QComboBox::currentIndexChanged, [this](int index) { selectShapeKind(index); });
    for (int i = 0; i < kGeometryFieldCount; ++i) {
        // textEdited comes from the user's typing and not from setText(), so the values the code
        // writes into other fields do not start this handler again. It is sent before textChanged,
        // which means typedField_ already names this field when the handler further down looks at
        // it.
        connectGuarded(geometryEdits_[i], &QLineEdit::textEdited, [this, i](const QString&) { geometryFieldTyped(i); });
        // Typing ends with the field's editing; a change made otherwise is the next typing's start.
        connectGuarded(geometryEdits_[i], &QLineEdit::editingFinished, [this, i] {
            if (typedField_ == i)
                typedField_ = -1;
        });
        // Sees changes by code as well. While geometryFieldTyped() fills in derived fields,
        // followingTyping_ is set and the typing goes on; a change from elsewhere, such as a drag,
        // ends it so that the next keystroke takes a new snapshot.
        connectGuarded(geometryEdits_[i], &QLineEdit::textChanged, [this, i](const QString&) {
            if (i != typedField_ && !followingTyping_)
                typedField_ = -1;
        });
    }
    // The field states come first because they may record the matrix direction the sketch needs.
    // Both previews are called since each returns at once for a shape it does not handle.
    connectGuarded(lockBox_, &QCheckBox::toggled, [this](bool) {
        updateShapeFieldStates();
        updateShapeSketch();
        updateBezierPreview();
    });
    connectGuarded(wiringModeCombo_, &QComboBox::currentIndexChanged, [this](int) { updateShapeSketch(); });
    connectGuarded(startCornerCombo_, &QComboBox::currentIndexChanged, [this](int) { updateShapeSketch(); });
    // The kinds keep their points in different numbers and places, so a drawing begun under one
    // cannot be carried into another and is dropped.
    connectGuarded(bezierKindCombo_, &QComboBox::currentIndexChanged, [this](int) {
        cancelDrawing();
        syncBezierButton();
        updateBezierPreview();
    });
    // Fires for the user's click; code that sets the box to match curve_ blocks the signal, or it
    // would write the curve and redraw in the middle of a reset or a load.
    connectGuarded(closedCurveBox_, &QCheckBox::toggled, [this](bool checked) {
        curve_.closed = checked;
        updateBezierPreview();
    });
    return panel;
}

int Workbench::shapeKind() const { return shapeCombo_ ? shapeCombo_->currentIndex() : LampShapeSpec::Line; }

int Workbench::bezierKind() const { return bezierKindCombo_ ? bezierKindCombo_->currentIndex() : 2; }

// Writes a number in general notation with the given significant digits: 123.456789 becomes
// 123.457 with 6. The text is what buildLampShapeSpec() reads back, so the digits chosen limit the
// precision of the shape made.
void Workbench::setGeometryField(int index, double value, int digits)
{
    geometryEdits_[index]->setText(general(value, digits));
}

// Forgets the drawing in progress but keeps the fields, the tool and the drawing mode. The canvas
// is not touched, so callers follow it with clearCanvasPreviews() to take away what was drawn
// there.
void Workbench::resetDrawingState()
{
    drawnPoints_.clear();
    dragging_ = false;
    sketchReady_ = false;
    pendingRestart_ = false;
    grabbedControl_ = -1;
    grabMoved_ = false;
    curve_ = emptyCurve();
    editedLineId_ = -1;
    activeNode_ = -1;
    newNodeDrag_ = false;
    // The hint about the drawing goes with it.
    if (!draftHint_.isEmpty() && statusMessage_ == draftHint_)
        clearStatus();
    draftHint_.clear();
    if (closedCurveBox_) {
        // Without the block, unchecking the box would run its handler and update the Bezier
        // preview from a half-reset state.
        const bool wasBlocked = closedCurveBox_->blockSignals(true);
        closedCurveBox_->setChecked(false);
        closedCurveBox_->blockSignals(wasBlocked);
    }
}

void Workbench::clearCanvasPreviews()
{
    form_->canvasWidget->setPathPreview({});
    form_->canvasWidget->setBezierPreview(std::nullopt, true);
}

// Leaves drawing altogether and ends a calibration with it. Unlike selectTool() it does not change
// toolCode_, the checked buttons or the canvas tool.
void Workbench::clearDrawingState()
{
    drawingMode_ = false;
    calibrationStep_ = 0;
    calibrationLayerId_.clear();
    resetDrawingState();
    form_->canvasWidget->setDrawingMode(false);
    clearCanvasPreviews();
}

// Makes a shape current: lays out its fields, starts an empty drawing and turns drawing on. The
// combo holds the truth, so a call for another kind only changes the combo and the work is done in
// the call its signal brings back. With the Bezier shape in continuous mode, a selected lamp's
// stored curve is then loaded for editing.
void Workbench::selectShapeKind(int kind)
{
    if (refreshing_ || !shapeCombo_)
        return;
    if (kind != shapeCombo_->currentIndex()) {
        shapeCombo_->setCurrentIndex(kind); // its signal comes back here
        return;
    }
    calibrationStep_ = 0;
    calibrationLayerId_.clear();

    // The clamp protects the array index alone, for instance against the -1 of a combo without a
    // choice; the rest of the function goes on with kind as given.
    const std::vector<int>& visible = kVisibleFields[std::clamp(kind, 0, 5)];
    // Taking a widget out of a layout neither hides nor deletes it, so both steps are needed
    // before the visible fields are placed afresh.
    for (int i = 0; i < kGeometryFieldCount; ++i) {
        geometryGrid_->removeWidget(geometryLabels_[i]);
        geometryGrid_->removeWidget(geometryEdits_[i]);
        geometryLabels_[i]->hide();
        geometryEdits_[i]->hide();
    }
    // Fields stand two abreast, each label above its edit, so a pair takes two grid rows. Position
    // 3 gives row 2 and column 1: its label goes to row 2 and its edit to row 3.
    for (std::size_t position = 0; position < visible.size(); ++position) {
        const int i = visible[position];
        const int row = static_cast<int>(position / 2 * 2);
        const int column = static_cast<int>(position % 2);
        geometryGrid_->addWidget(geometryLabels_[i], row, column);
        geometryGrid_->addWidget(geometryEdits_[i], row + 1, column);
        geometryLabels_[i]->show();
        geometryEdits_[i]->show();
    }
    bezierKindCombo_->setVisible(kind == LampShapeSpec::Bezier);
    curveTools_->setVisible(kind == LampShapeSpec::Bezier && bezierKind() == 2);
    matrixGroup_->setVisible(kind == LampShapeSpec::Matrix);

    // Has to come before the search for a stored curve below, since it empties curve_ and
    // editedLineId_.
    resetDrawingState();
    toolCode_ = kind == 0 ? 11 : 110 + kind;
    syncCheckedButtons();
    drawingMode_ = true;
    form_->canvasWidget->setDrawingMode(true);
    clearCanvasPreviews();
    updateShapeFieldStates();
    updateShapeSketch();

    if (kind == LampShapeSpec::Bezier && bezierKind() == 2) {
        const std::vector<PointId> selected = form_->canvasWidget->selectedPointIds();
        const std::unordered_set<PointId> chosen(selected.begin(), selected.end());
        // The first line that has a curve and holds a selected lamp is taken; selected lamps of
        // further curves play no part.
        for (const LightGraph& line : *session_->document().graphs) {
            if (!line.bezier)
                continue;
            const bool holds = std::any_of(line.points.begin(), line.points.end(),
                                           [&](const LightPoint& lamp) { return chosen.count(lamp.lampId) != 0; });
            if (!holds)
                continue;
            // A copy: the stored line stays unchanged until generateLamps() writes the curve back
            // under editedLineId_. That id also keeps continuousCurveGesture() from adding nodes
            // at the end.
            curve_ = *line.bezier;
            editedLineId_ = line.id;
            geometryEdits_[4]->setText(QString::number(line.points.size()));
            setGeometryField(10, curve_.lampRadius, 6);
            setGeometryField(8, curve_.edgeGap, 6);
            const bool wasBlocked = closedCurveBox_->blockSignals(true);
            closedCurveBox_->setChecked(curve_.closed);
            closedCurveBox_->blockSignals(wasBlocked);
            updateBezierPreview();
            break;
        }
    }
}

// Decides which numbers are typed and which are derived. A matrix without the lock takes its
// corners and derives rows and columns; with the lock it takes rows and columns and derives the
// end corner. Other shapes derive their lamp count until the lock is set. Derived fields become
// read-only so that typing cannot contradict them.
void Workbench::updateShapeFieldStates()
{
    const int kind = shapeKind();
    const bool locked = lockBox_->isChecked();
    if (kind == LampShapeSpec::Matrix && locked) {
        // The direction is taken once, as the lock is entered, while the corners are still the
        // user's. Afterwards the end corner is a computed value, and reading the direction from it
        // could lose it.
        if (!geometryEdits_[2]->isReadOnly())
            captureMatrixDirection();
        geometryEdits_[2]->setReadOnly(true);
        geometryEdits_[3]->setReadOnly(true);
    } else {
        geometryEdits_[2]->setReadOnly(false);
        geometryEdits_[3]->setReadOnly(false);
    }
    geometryLabels_[8]->setText(
        translateText(kind == LampShapeSpec::Matrix ? QStringLiteral("列间距（圆边）") : QStringLiteral("间距（圆边）")));
    lockBox_->setVisible(kind != LampShapeSpec::Single);
    // A matrix never takes its count from this field, locked or not.
    geometryEdits_[4]->setReadOnly(!(locked && kind != LampShapeSpec::Matrix));
    geometryEdits_[6]->setReadOnly(!locked);
    geometryEdits_[7]->setReadOnly(!locked);
    geometryLabels_[4]->setText(translateText(locked ? QStringLiteral("灯数量") : QStringLiteral("灯数量（自动）")));
}

// Records whether the matrix runs right to left or bottom to top by comparing its start and end
// fields. Start X 100 and end X 40 set matrixReverseX_. Equal or unreadable values leave the
// earlier answer standing, because a matrix of no width has no direction to read.
void Workbench::captureMatrixDirection()
{
    const auto direction = [this](int start, int end, bool& reverse) {
        bool startOk = false;
        bool endOk = false;
        const double from = geometryEdits_[start]->text().toDouble(&startOk);
        const double to = geometryEdits_[end]->text().toDouble(&endOk);
        if (startOk && endOk && std::isfinite(from) && std::isfinite(to) && from != to)
            reverse = from > to;
    };
    direction(0, 2, matrixReverseX_);
    direction(1, 3, matrixReverseY_);
}

// Reads the panel and the drawing into one shape and throws std::invalid_argument, with a text
// meant for the user, when they make none. Previews and generateLamps() both go through here, so
// what is shown and what is made follow the same checks. It writes no field; updateShapeSketch()
// copies derived values back.
LampShapeSpec Workbench::buildLampShapeSpec() const
{
    const int kind = shapeKind();
    const bool locked = lockBox_->isChecked();
    double values[kGeometryFieldCount] = {};
    for (int i = 0; i < kGeometryFieldCount; ++i) {
        // Derived counts are replaced by 1 instead of being parsed. Their fields may have been
        // emptied by clearDerivedCount(), and an empty derived field must not refuse the shape.
        // The other fields are read for each kind, including those it does not show.
        const bool counted = i == 4 || i == 6 || i == 7;
        if (counted && (!locked || (i == 4 && kind == LampShapeSpec::Matrix))) {
            values[i] = 1.0;
            continue;
        }
        bool ok = false;
        values[i] = geometryEdits_[i]->text().toDouble(&ok);
        if (!ok || !std::isfinite(values[i]))
            throw std::invalid_argument("造型参数无效。");
    }
    // Fractions are refused rather than rounded: 2.5 differs from its floor of 2. The checks also
    // keep the later casts to integers in range.
    for (int i : {4, 6, 7})
        if (values[i] != std::floor(values[i]) || values[i] < 1.0
            || values[i] > static_cast<double>(kMaxLampsPerCommand))
            throw std::invalid_argument("灯数量、行数和列数须为1至300000的整数。");

    LampShapeSpec shape;
    shape.kind = kind;
    shape.x1 = values[0];
    shape.y1 = values[1];
    shape.x2 = values[2];
    shape.y2 = values[3];
    shape.count = static_cast<std::int32_t>(values[4]);
    shape.circleRadius = values[5];
    shape.rows = static_cast<std::int32_t>(values[6]);
    shape.columns = static_cast<std::int32_t>(values[7]);
    shape.spacing = values[8];
    shape.rowSpacing = values[9];
    shape.lampRadius = values[10];
    shape.lockCount = locked;
    shape.twoCorners = kind == LampShapeSpec::Matrix;
    shape.mirrorX = std::nullopt;
    shape.mirrorY = std::nullopt;
    shape.wiringMode = std::nullopt;
    shape.startCorner = LampShapeSpec::TopLeft;
    if (kind == LampShapeSpec::Matrix) {
        // A locked matrix computes its end corner, so the remembered direction has to say on which
        // side of the start it lies. Without the lock the two typed corners show it themselves and
        // the mirrors stay unset.
        if (locked) {
            shape.mirrorX = matrixReverseX_;
            shape.mirrorY = matrixReverseY_;
        }
        shape.wiringMode = wiringModeCombo_->currentIndex();
        shape.startCorner = startCornerCombo_->currentIndex();
    }
    shape.serpentine = wiringModeCombo_->currentIndex() < 2;
    shape.autoWire = autoWireBox_->isChecked();
    shape.nodes = drawnPoints_;
    shape.bezier = std::nullopt;
    if (kind == LampShapeSpec::Bezier) {
        // Works on a copy of curve_, with radius, gap and count taken from the fields, so typing
        // there changes the preview without touching the drawn curve.
        BezierPath path = curve_;
        path.lampRadius = shape.lampRadius;
        path.edgeGap = shape.spacing;
        path.fixedLampCount = locked ? static_cast<std::uint64_t>(shape.count) : 0;
        const int curveKind = bezierKind();
        if (curveKind == 0 || curveKind == 1) {
            // Checked before the points are indexed; while a drawing is missing or partly made the
            // number differs, and drawnPoints_[1] may not exist.
            const std::size_t needed = curveKind == 0 ? 3 : 4;
            if (drawnPoints_.size() != needed)
                throw std::invalid_argument("二次贝塞尔需3个控制点，三次贝塞尔需4个控制点。");
            const QPointF p0 = drawnPoints_.front();
            const QPointF p3 = drawnPoints_.back();
            QPointF c1 = drawnPoints_[1];
            QPointF c2 = needed == 4 ? drawnPoints_[2] : drawnPoints_[1];
            if (needed == 3) { // the exact cubic form of the quadratic
                // Each cubic handle lies two thirds of the way from its end to the single control.
                // For ends (0,0) and (6,0) with control (3,6) the handles are (2,4) and (4,4).
                c1 = p0 + 2.0 / 3.0 * (drawnPoints_[1] - p0);
                c2 = p3 + 2.0 / 3.0 * (drawnPoints_[1] - p3);
            }
            // A node holds its anchor, its incoming handle and its outgoing one. The handles
            // facing away from the curve, in at the start and out at the end, rest on their
            // anchors.
            path.nodes = {BezierNode{p0.x(), p0.y(), p0.x(), p0.y(), c1.x(), c1.y(), BezierPath::Corner},
                          BezierNode{p3.x(), p3.y(), c2.x(), c2.y(), p3.x(), p3.y(), BezierPath::Corner}};
        }
        shape.bezier = std::move(path);
    }
    return normalizeLampShape(std::move(shape));
}

// Makes the current shape into lamps, or redraws the stored curve being edited, as one edit.
// Shapes other than the quadratic and cubic curves may come from the fields alone, with no drawing
// on the canvas. A refused shape or edit leaves the draft as it is, so the user can correct it and
// try again.
void Workbench::generateLamps()
{
    const int kind = shapeKind();
    // These two curves exist only as control points, so without a finished drag there is nothing
    // to make and the command ends silently.
    if (kind == LampShapeSpec::Bezier && bezierKind() < 2 && (!sketchReady_ || dragging_))
        return;
    LampShapeSpec shape;
    try {
        shape = buildLampShapeSpec();
    } catch (const std::exception& failure) {
        fieldCheckFailed(FieldCheck::Shape, translateText(QString::fromUtf8(failure.what())), true);
        return;
    }
    fieldCheckPassed(FieldCheck::Shape);
    // The choices are copied out first so that the edit works with the values the command started
    // with.
    const int controllerIndex = currentControllerIndex();
    const int port = currentPort_;
    const bool expand = autoAddBox_->isChecked();
    const int editedLine = editedLineId_;
    const bool locked = lockBox_->isChecked();
    // Filled in by the edit through a reference, which holds because edit() has run its body by
    // the time it returns. Moving this to editLamps() would leave the body writing to a variable
    // that is gone.
    std::size_t made = 0; // the lamps of the line made or drawn anew
    const bool generated = edit(
        QStringLiteral("生成布灯"),
        [this, shape, controllerIndex, port, expand, editedLine, locked,
         &made](ProjectDocument& document) -> std::optional<std::string> {
            // Editing a stored curve changes its line in place and skips the automatic wiring
            // below. The count is read back from the line, which is found by its id.
            if (editedLine >= 0 && shape.bezier) {
                if (auto failure = tryEditCurve(document, editedLine, locked, *shape.bezier))
                    return failure;
                for (const LightGraph& line : *document.graphs)
                    if (line.id == editedLine)
                        made = line.points.size();
                return std::nullopt;
            }
            if (auto failure = tryAddDrawnLamps(document, 0, 0, shape))
                return failure;
            // The line just added is the last one, so both the count and the ids to wire are read
            // from the back of the list.
            made = document.graphs->back().points.size();
            if (!shape.autoWire)
                return std::nullopt;
            std::vector<std::uint64_t> lamps;
            for (const LightPoint& lamp : document.graphs->back().points)
                lamps.push_back(lamp.lampId);
            // Returned as the result of the edit, so a failure to wire refuses the whole edit, the
            // new lamps included. The callback supplies a further controller built from the
            // current selection.
            return tryWireWithAutoControllers(document, lamps, controllerIndex, port, expand,
                                              [this] { return newControllerFromSelection(); }, false);
        });
    if (!generated)
        return;
    resetDrawingState();
    // In the design workspace drawing stays on after a success, so the next shape can be drawn
    // straight away.
    drawingMode_ = workspaceMode_ == DesignWorkspace;
    form_->canvasWidget->setDrawingMode(drawingMode_);
    toolCode_ = kind == 0 ? 11 : 110 + kind;
    syncCheckedButtons();
    clearCanvasPreviews();
    showStatus(translateText(QStringLiteral("已生成%1个灯点。")).arg(made));
}

// Follows one keystroke: it snapshots the fields when typing begins in a new one, derives the
// others, and puts them back if the shape is refused. textEdited arrives after the change, so the
// snapshot already holds the new text of the typed field itself; that is why the restore below
// leaves this field out.
void Workbench::geometryFieldTyped(int index)
{
    if (typedField_ != index) {
        typedField_ = index;
        for (int i = 0; i < kGeometryFieldCount; ++i)
            fieldsBeforeTyping_[i] = geometryEdits_[i]->text();
    }
    // Tells the textChanged handlers that changes made from here belong to the typing. The guard
    // puts the earlier value back on each way out, including an exception.
    const bool wasFollowing = std::exchange(followingTyping_, true);
    const auto restore = qScopeGuard([this, wasFollowing] { followingTyping_ = wasFollowing; });
    // Only the first four fields are corners, and under the lock the end corner is computed, so
    // the direction is read from typing in no other case.
    if (shapeKind() == LampShapeSpec::Matrix && !lockBox_->isChecked() && index < 4)
        captureMatrixDirection();
    // Returns Skipped for a Bezier shape, whose result then comes from its own preview.
    ShapeCheck check = updateShapeSketch();
    if (shapeKind() == LampShapeSpec::Bezier)
        check = updateBezierPreview();
    if (check == ShapeCheck::Skipped)
        recheckShapeFields();
    // The values typed on the way to a refused one ("1e3" of "1e308") leave nothing behind.
    if (check == ShapeCheck::Refused) {
        for (int i = 0; i < kGeometryFieldCount; ++i)
            if (i != index && geometryEdits_[i]->text() != fieldsBeforeTyping_[i])
                geometryEdits_[i]->setText(fieldsBeforeTyping_[i]);
        // The count before the typing was another shape's.
        clearDerivedCount();
    }
}

// Serves shapes that have no preview to check them, such as a single lamp. A good shape takes back
// an earlier refusal; a bad one is passed over without a new message, since the drawing may simply
// be unfinished.
void Workbench::recheckShapeFields()
{
    try {
        buildLampShapeSpec();
    } catch (const std::exception&) {
        return;
    }
    fieldCheckPassed(FieldCheck::Shape);
}

// The text is kept so that resetDrawingState() can tell its own hint from a later message.
void Workbench::showDraftHint(const QString& text)
{
    draftHint_ = text;
    showStandingStatus(text);
}

// --- gestures ---------------------------------------------------------------------------------

double Workbench::pixels(double count) const { return count / form_->canvasWidget->zoom(); }

// Rounds each coordinate to the nearest multiple of the grid: with spacing 10, 14 becomes 10 and
// 15 becomes 20. The negated comparison also turns away a spacing that is not a number, which
// would spoil the division.
QPointF Workbench::snapped(QPointF point) const
{
    const ProjectDocument& document = session_->document();
    const double grid = document.gridSpacing;
    if (!document.snapToGrid || !(grid > 0.0))
        return point;
    return QPointF(std::round(point.x() / grid) * grid, std::round(point.y() / grid) * grid);
}

// Flattens the shorter axis of the move onto the reference: from (0,0), a point at (30,10) becomes
// (30,0). Equal distances count as horizontal. Either the document's setting or Shift turns it on.
QPointF Workbench::orthogonal(QPointF point, QPointF reference, Qt::KeyboardModifiers modifiers) const
{
    if (!session_->document().orthogonal && !(modifiers & Qt::ShiftModifier))
        return point;
    if (std::abs(point.x() - reference.x()) >= std::abs(point.y() - reference.y()))
        return QPointF(point.x(), reference.y());
    return QPointF(reference.x(), point.y());
}

// Entry for the canvas's mouse and key gestures. Phases 0, 1 and 2 are press, move and release, 3
// cancels and 4 finishes the drawing. It checks here what execute() would refuse for a peer's
// project, because gestures reach the draft without passing through that function.
void Workbench::canvasGesture(QPointF point, int phase, Qt::KeyboardModifiers modifiers)
{
    if (session_->inPeerMode())
        return;
    if (phase == 3) {
        cancelDrawing();
        return;
    }
    if (phase == 4) {
        finishDrawing();
        return;
    }
    if (phase == 0)
        workChanged();
    // A calibration takes the gesture before any shape does, and with the point as it came, not
    // moved to the grid.
    if (calibrationStep_ > 0) {
        calibrationGesture(point, phase);
        return;
    }
    const int kind = shapeKind();
    // The Bezier shape is let through even with drawing off, so the nodes of a continuous curve
    // can still be dragged.
    if (workspaceMode_ != DesignWorkspace || !(drawingMode_ || kind == LampShapeSpec::Bezier))
        return;
    // These curves get the raw point: dragBezierControls() measures reach and movement by the
    // pointer itself and snaps only the positions it stores.
    if (kind == LampShapeSpec::Bezier && bezierKind() < 2) {
        dragBezierControls(point, phase, modifiers);
        return;
    }
    const QPointF p = snapped(point);
    if (kind == LampShapeSpec::Bezier) {
        continuousCurveGesture(p, phase, modifiers);
        return;
    }
    if (!drawingMode_)
        return;
    // A single lamp needs no draft: the press writes the two coordinates and makes the lamp at
    // once. Going through execute() finishes a background edit first, as for the panel's button.
    if (kind == LampShapeSpec::Single) {
        if (phase == 0) {
            setGeometryField(0, p.x(), 6);
            setGeometryField(1, p.y(), 6);
            execute(12);
        }
        return;
    }
    if (kind == LampShapeSpec::Path) {
        // One press adds one corner; a press beyond the limit adds nothing and the path stays as
        // it was.
        if (phase == 0 && drawnPoints_.size() < kMaxPolylinePoints)
            drawnPoints_.push_back(p);
        form_->canvasWidget->setPathPreview(drawnPoints_);
        updateShapeSketch();
        return;
    }
    dragShapeGesture(p, phase, modifiers);
}

// Draws a line, circle or matrix by dragging from one point to another. Each move is written to
// the fields first and the sketch is then built from those, so the preview matches what the panel
// shows. The release either keeps the sketch as ready or drops it for being too short.
void Workbench::dragShapeGesture(QPointF p, int phase, Qt::KeyboardModifiers modifiers)
{
    const int kind = shapeKind();
    const double tolerance = pixels(kDragPixels);
    const auto startDrag = [&](QPointF from) {
        // A drag that runs straight along one axis gives no direction for the other, so the flags
        // start from a known state instead of the previous matrix's.
        if (kind == LampShapeSpec::Matrix) {
            matrixReverseX_ = false;
            matrixReverseY_ = false;
        }
        drawnPoints_ = {from, from};
        dragStart_ = from;
        dragging_ = true;
        sketchReady_ = false;
    };
    if (phase == 0) {
        // A press on a finished sketch may be the start of a double click that generates it, so
        // the sketch is kept and the point only remembered. A new drag begins once the pointer has
        // moved three pixels; a release before that leaves the sketch alone.
        if (sketchReady_) {
            pendingRestart_ = true;
            pendingPoint_ = p;
            return;
        }
        startDrag(p);
        updateShapeSketch();
        return;
    }
    if (phase != 1 && phase != 2)
        return;
    if (pendingRestart_) {
        if (phase == 2) {
            pendingRestart_ = false;
            return;
        }
        if (distance(p, pendingPoint_) < tolerance)
            return;
        pendingRestart_ = false;
        // Starts where the button went down, not where the tolerance was passed, so the first
        // pixels of the drag are not lost.
        startDrag(pendingPoint_);
    }
    if (!dragging_)
        return;
    QPointF end = p;
    // A matrix is left out because a flattened drag would take away its height or width.
    if (kind != LampShapeSpec::Matrix)
        end = orthogonal(end, drawnPoints_.front(), modifiers);
    drawnPoints_.back() = end;
    setGeometryField(0, drawnPoints_.front().x(), 6);
    setGeometryField(1, drawnPoints_.front().y(), 6);
    setGeometryField(2, end.x(), 6);
    setGeometryField(3, end.y(), 6);
    // Between writing the corners and sketching: with the lock on, the sketch overwrites the end
    // corner with a computed one, and the dragged direction would be gone.
    if (kind == LampShapeSpec::Matrix)
        captureMatrixDirection();
    // The drag gives the radius: from centre (0,0) to (5,0) it is 5.
    if (kind == LampShapeSpec::Circle)
        setGeometryField(5, distance(drawnPoints_.front(), end), 6);
    if (phase == 1) {
        updateShapeSketch();
        return;
    }
    dragging_ = false;
    // A click without a real drag makes no shape; the user is told to hold and drag instead.
    if (distance(end, dragStart_) < tolerance) {
        drawnPoints_.clear();
        sketchReady_ = false;
        form_->canvasWidget->setShapePreview({}, {}, 0.5);
        showDraftHint(translateText(QStringLiteral("请按住鼠标拖动绘制图形。")));
        return;
    }
    // Set before the sketch is updated, because updateShapeSketch() shows the draft hint only for
    // a ready one.
    sketchReady_ = true;
    updateShapeSketch();
}

// Draws and reshapes the quadratic and cubic curves, held in drawnPoints_ as three or four points.
// A first drag lays them out on a straight line; once that is ready, a press near a point moves
// it, and one elsewhere may start afresh. sketchReady_ is off during a drag, which keeps
// generateLamps() from using a curve in motion.
void Workbench::dragBezierControls(QPointF p, int phase, Qt::KeyboardModifiers modifiers)
{
    if (!drawingMode_ || phase < 0 || phase > 2 || !std::isfinite(p.x()) || !std::isfinite(p.y()))
        return;
    const std::size_t n = bezierKind() == 0 ? 3 : 4;
    const double tolerance = pixels(kDragPixels);
    if (phase == 0) {
        grabbedControl_ = -1;
        grabMoved_ = false;
        if (sketchReady_ && drawnPoints_.size() == n) {
            std::vector<std::size_t> order;
            // Inner controls are tried before the ends, for a cubic in the order 1, 2, 0, 3. Where
            // a handle lies on or near an end point, the press takes the handle.
            for (std::size_t k = 1; k + 1 < n; ++k)
                order.push_back(k);
            order.push_back(0);
            order.push_back(n - 1);
            for (std::size_t k : order)
                if (distance(drawnPoints_[k], p) <= pixels(kControlReachPixels)) {
                    grabbedControl_ = static_cast<int>(k);
                    // The point's own place and the place of the press are kept apart. The later
                    // move adds the pointer's travel to the origin, so a point grabbed off centre
                    // does not jump to the pointer.
                    grabOrigin_ = drawnPoints_[k];
                    grabPress_ = p;
                    dragging_ = true;
                    sketchReady_ = false;
                    pendingRestart_ = false;
                    return;
                }
            pendingRestart_ = true;
            pendingPoint_ = p;
            return;
        }
        // All the points start at one place and are spread out by the moves; their number must be
        // right from here on, since the code below ignores a list of another size.
        drawnPoints_.assign(n, snapped(p));
        dragStart_ = p;
        pendingRestart_ = false;
        dragging_ = true;
        sketchReady_ = false;
    } else if (pendingRestart_) {
        if (phase == 2) {
            pendingRestart_ = false;
            return;
        }
        if (distance(p, pendingPoint_) < tolerance)
            return;
        dragStart_ = pendingPoint_;
        drawnPoints_.assign(n, snapped(pendingPoint_));
        pendingRestart_ = false;
        dragging_ = true;
        sketchReady_ = false;
    }
    if (!dragging_ || drawnPoints_.size() != n)
        return;
    if (grabbedControl_ >= 0) {
        // Once the tolerance has been passed the flag stays set for the whole grab, so the point
        // can also be moved back to within three pixels of where it was.
        if (distance(p, grabPress_) >= tolerance)
            grabMoved_ = true;
        if (grabMoved_) {
            const QPointF q = orthogonal(snapped(grabOrigin_ + (p - grabPress_)), grabOrigin_, modifiers);
            const auto grabbed = static_cast<std::size_t>(grabbedControl_);
            const QPointF offset = q - drawnPoints_[grabbed];
            // An end takes its neighbouring handle along by the same offset, which keeps the
            // curve's direction there. In a quadratic both ends move the one control they share.
            if (grabbed == 0)
                drawnPoints_[1] += offset;
            else if (grabbed == n - 1)
                drawnPoints_[n - 2] += offset;
            drawnPoints_[grabbed] = q;
        }
    } else {
        const QPointF a = drawnPoints_.front();
        const QPointF b = orthogonal(snapped(p), a, modifiers);
        // Spaces the points evenly from start to end: a cubic from x 0 to x 30 gets its controls
        // at 10 and 20. The result is a straight line, to be bent by its handles afterwards.
        for (std::size_t k = 1; k < n; ++k)
            drawnPoints_[k] = a + (b - a) * (static_cast<double>(k) / static_cast<double>(n - 1));
    }
    if (phase == 2) {
        dragging_ = false;
        // Applies to a new drawing, not to a grabbed point. The second test is needed because the
        // pointer may travel far enough while snapping puts both ends on the same grid point.
        if (grabbedControl_ < 0
            && (distance(p, dragStart_) < tolerance || distance(drawnPoints_.front(), drawnPoints_.back()) < 1e-9)) {
            drawnPoints_.clear();
            sketchReady_ = false;
            clearCanvasPreviews();
            showDraftHint(translateText(QStringLiteral("请按住鼠标拖动绘制图形。")));
            return;
        }
        grabbedControl_ = -1;
        sketchReady_ = true;
    }
    // Written with 15 digits, unlike the 6 of the other drags, so the fields stay close to the
    // points the curve is built from.
    setGeometryField(0, drawnPoints_.front().x(), 15);
    setGeometryField(1, drawnPoints_.front().y(), 15);
    setGeometryField(2, drawnPoints_.back().x(), 15);
    setGeometryField(3, drawnPoints_.back().y(), 15);
    updateBezierPreview();
}

// Handles the node by node curve. A press takes hold of the nearest part of a node or, failing
// that, may add a node; the moves then drag that part. activeNode_ keeps its value after the
// release, so the node tools act on the node last touched.
void Workbench::continuousCurveGesture(QPointF p, int phase, Qt::KeyboardModifiers modifiers)
{
    // A change that throws part way is undone by putting this copy back, so the curve is not left
    // half altered.
    const BezierPath before = curve_;
    try {
        if (phase == 0) {
            activeNode_ = -1;
            newNodeDrag_ = false;
            double reach = pixels(kNodeReachPixels);
            for (std::size_t i = 0; i < curve_.nodes.size(); ++i) {
                const BezierNode& node = curve_.nodes[i];
                // The anchor stands last on purpose for the comparison below: an equal distance
                // replaces the earlier find, so a node whose handles rest on it is moved as a
                // whole, not by a hidden handle.
                const std::pair<QPointF, int> parts[] = {{QPointF(node.inX, node.inY), BezierPath::InHandle},
                                                         {QPointF(node.outX, node.outY), BezierPath::OutHandle},
                                                         {QPointF(node.x, node.y), BezierPath::Anchor}};
                for (const auto& [position, part] : parts) {
                    const double d = distance(position, p);
                    if (d <= reach) {
                        // The reach shrinks to each hit, which leaves the nearest part as the
                        // result.
                        reach = d;
                        activeNode_ = static_cast<int>(i);
                        activePart_ = part;
                    }
                }
            }
            // Nodes are added only while drawing a new, open curve. A stored line gets them
            // through the insert tool, and a closed curve has no free end to continue from.
            if (activeNode_ < 0 && drawingMode_ && editedLineId_ < 0 && !curve_.closed) {
                if (curve_.nodes.size() >= kMaxBezierNodes)
                    throw std::invalid_argument("连续贝塞尔最多2048个节点。");
                // The new node starts as a corner with both handles on the anchor; dragging on
                // before the release draws out its handle.
                curve_.nodes.push_back(BezierNode{p.x(), p.y(), p.x(), p.y(), p.x(), p.y(), BezierPath::Corner});
                activeNode_ = static_cast<int>(curve_.nodes.size()) - 1;
                activePart_ = BezierPath::OutHandle;
                newNodeDrag_ = true;
            }
        } else if ((phase == 1 || phase == 2) && activeNode_ >= 0) {
            const BezierNode& node = curve_.nodes.at(static_cast<std::size_t>(activeNode_));
            if (newNodeDrag_) {
                // A plain click sends moves that go nowhere; passing them over leaves the node the
                // corner it was made as.
                if (distance(p, QPointF(node.x, node.y)) > 1e-9)
                    curve_.dragOutHandle(activeNode_, p);
            } else {
                curve_.setHandle(activeNode_, activePart_, p, modifiers & Qt::AltModifier);
            }
        }
    } catch (const std::exception& failure) {
        curve_ = before;
        showStatus(translateText(QString::fromUtf8(failure.what())));
        return;
    }
    updateBezierPreview();
}

// Applies one of the four node buttons to the active node, or to the last node when none is
// active. The change is made on a copy that replaces curve_ only at the end, so a refused
// operation leaves the curve as it was.
void Workbench::applyCurveNodeTool(int code)
{
    if (shapeKind() != LampShapeSpec::Bezier || bezierKind() != 2 || curve_.nodes.empty())
        return;
    const int count = static_cast<int>(curve_.nodes.size());
    const int target = activeNode_ >= 0 ? activeNode_ : count - 1;
    BezierPath edited = curve_;
    try {
        switch (code) {
        case 0: edited.setNodeKind(target, BezierPath::Corner); break;
        case 1: edited.setNodeKind(target, BezierPath::Smooth); break;
        case 2:
            if (count < 2)
                throw std::invalid_argument("至少绘制两个节点后才能插入曲线节点。");
            // The segment is named by the node it starts from, and the last node of an open curve
            // starts none. With four nodes and the last one as target, 2 is used in place of 3,
            // the segment leading up to it.
            edited.insertNode(std::min(target, count - 2), 0.5);
            break;
        default:
            edited.nodes.erase(edited.nodes.begin() + target);
            // A single node cannot close on itself.
            if (edited.nodes.size() < 2)
                edited.closed = false;
            // The nodes after the removed one have moved down by one, so the old index would point
            // to a different node or past the end.
            activeNode_ = -1;
            break;
        }
    } catch (const std::exception& failure) {
        warning(translateText(QString::fromUtf8(failure.what())));
        return;
    }
    curve_ = std::move(edited);
    updateBezierPreview();
}

// Tells whether a finishing gesture has something to generate. Each way of drawing has its own
// measure: two nodes or corners for the open-ended ones, a completed drag with the right number of
// points for the others. A single lamp is never ready, since its press already made it.
bool Workbench::draftReady() const
{
    if (workspaceMode_ != DesignWorkspace || !drawingMode_ || dragging_)
        return false;
    const int kind = shapeKind();
    if (kind == LampShapeSpec::Bezier)
        return bezierKind() == 2 ? curve_.nodes.size() >= 2
                                 : sketchReady_ && drawnPoints_.size() == (bezierKind() == 0 ? 3u : 4u);
    if (kind == LampShapeSpec::Path)
        return drawnPoints_.size() >= 2;
    return kind != LampShapeSpec::Single && sketchReady_ && drawnPoints_.size() == 2;
}

// Called for a finishing gesture at any time, so an unready draft is simply kept. A ready one
// takes the same route as the panel's button.
void Workbench::finishDrawing()
{
    if (draftReady())
        execute(12);
}

// Drops the draft and any calibration. With drawing on, the tool stays ready for another try; with
// it off, the selection tool is chosen.
void Workbench::cancelDrawing()
{
    if (workspaceMode_ != DesignWorkspace)
        return;
    calibrationStep_ = 0;
    calibrationLayerId_.clear();
    resetDrawingState();
    clearCanvasPreviews();
    if (drawingMode_) {
        form_->canvasWidget->setDrawingMode(true);
        showStatus(translateText(QStringLiteral("已取消本次绘制；可以继续绘图，双击或 Enter 生成。")));
    } else {
        selectTool();
    }
}

// Returns to selecting from any tool. The draft and calibration are cleared along with the mode,
// so nothing unfinished is waiting when drawing is next turned on.
void Workbench::selectTool()
{
    drawingMode_ = false;
    toolCode_ = 10;
    syncCheckedButtons();
    calibrationStep_ = 0;
    calibrationLayerId_.clear();
    resetDrawingState();
    form_->canvasWidget->setDrawingMode(false);
    clearCanvasPreviews();
    form_->canvasWidget->setTool(LightCanvasWidget::Tool::Select);
}

// Builds the line, circle, matrix or path from the fields, writes back the derived numbers and
// previews the lamps. The result tells geometryFieldTyped() what to do: Skipped means nothing was
// checked, Refused that the fields make no shape, Passed that they do.
Workbench::ShapeCheck Workbench::updateShapeSketch()
{
    const int kind = shapeKind();
    // The derived fields follow the others whatever tool is in use, so the count the panel shows
    // is always the one "生成布灯" makes; only a drawing shows a preview.
    if (kind < LampShapeSpec::Line || kind > LampShapeSpec::Path || workspaceMode_ != DesignWorkspace)
        return ShapeCheck::Skipped;
    // A path is defined by its corners, not by fields, so below two of them there is no count to
    // show.
    if (kind == LampShapeSpec::Path && drawnPoints_.size() < 2) {
        clearDerivedCount();
        return ShapeCheck::Skipped;
    }
    try {
        const LampShapeSpec shape = buildLampShapeSpec();
        std::vector<QPointF> lamps = buildPathLamps(shape);
        fieldCheckPassed(FieldCheck::Shape);
        if (countDerived())
            geometryEdits_[4]->setText(QString::number(lamps.size()));
        if (kind == LampShapeSpec::Matrix) {
            // Which way the numbers flow depends on the lock: without it the corners give rows and
            // columns, with it rows, columns and gaps give the end corner. The other pair is the
            // user's input and is left as typed.
            if (!lockBox_->isChecked()) {
                geometryEdits_[6]->setText(QString::number(shape.rows));
                geometryEdits_[7]->setText(QString::number(shape.columns));
            } else {
                setGeometryField(2, shape.x2, 15);
                setGeometryField(3, shape.y2, 15);
            }
        }
        // Field changes without a drawing stop here: the derived numbers are up to date and the
        // canvas shows no sketch.
        if (drawnPoints_.size() < 2)
            return ShapeCheck::Passed;
        std::vector<QPointF> outline;
        if (kind == LampShapeSpec::Line) {
            outline = {QPointF(shape.x1, shape.y1), QPointF(shape.x2, shape.y2)};
        } else if (kind == LampShapeSpec::Circle) {
            // The loop includes 128, giving 129 points; the last, at a full turn, falls on the
            // first and closes the outline.
            for (int i = 0; i <= 128; ++i) {
                const double angle = 2.0 * std::numbers::pi * i / 128.0;
                outline.emplace_back(shape.x1 + shape.circleRadius * std::cos(angle),
                                     shape.y1 + shape.circleRadius * std::sin(angle));
            }
        } else if (kind == LampShapeSpec::Matrix) {
            const double minX = std::min(shape.x1, shape.x2);
            const double maxX = std::max(shape.x1, shape.x2);
            const double minY = std::min(shape.y1, shape.y2);
            const double maxY = std::max(shape.y1, shape.y2);
            // The corners may be given in any order, so the outline is built from the smallest and
            // largest values, with the first point repeated to close it.
            outline = {{minX, minY}, {maxX, minY}, {maxX, maxY}, {minX, maxY}, {minX, minY}};
        } else {
            outline = drawnPoints_;
        }
        form_->canvasWidget->setShapePreview(std::move(lamps), std::move(outline), shape.lampRadius);
        // Left out while the drag is going on, when a double click or Enter would not generate
        // anything yet.
        if (sketchReady_)
            showDraftHint(translateText(QStringLiteral("造型草稿：%1灯；双击或 Enter 生成，右键或 Esc 取消。"))
                              .arg(geometryEdits_[4]->text()));
    } catch (const std::exception& failure) {
        refuseShape(failure);
        return ShapeCheck::Refused;
    }
    return ShapeCheck::Passed;
}

// The count is typed only for a locked shape other than a matrix, whose lamps follow from its rows
// and columns even under the lock.
bool Workbench::countDerived() const { return !lockBox_->isChecked() || shapeKind() == LampShapeSpec::Matrix; }

void Workbench::clearDerivedCount()
{
    // No shape, no count: an earlier shape's would stand beside fields that make another.
    if (countDerived())
        geometryEdits_[4]->clear();
}

// Takes away the lamps of the earlier shape and its count before reporting, so nothing on screen
// suggests that the refused fields make something.
void Workbench::refuseShape(const std::exception& failure)
{
    form_->canvasWidget->setShapePreview({}, {}, 0.5);
    clearDerivedCount();
    fieldCheckFailed(FieldCheck::Shape, translateText(QString::fromUtf8(failure.what())), false);
}

// The counterpart of updateShapeSketch() for the Bezier kinds, with the same three results. The
// drawn nodes or points are shown first, so they stay visible while there are too few for a curve;
// lamps and count follow once it can be built.
Workbench::ShapeCheck Workbench::updateBezierPreview()
{
    if (shapeKind() != LampShapeSpec::Bezier)
        return ShapeCheck::Skipped;
    LightCanvasWidget* canvas = form_->canvasWidget;
    const bool continuous = bezierKind() == 2;
    if (continuous) {
        canvas->setPathPreview({});
        canvas->setBezierPreview(curve_.nodes.empty() ? std::nullopt : std::optional<BezierPath>(curve_), true);
        // One node is shown with its handles but makes no curve yet.
        if (curve_.nodes.size() <= 1) {
            canvas->setShapePreview({}, {}, 0.5);
            clearDerivedCount();
            return ShapeCheck::Skipped;
        }
    } else {
        canvas->setBezierPreview(std::nullopt, true);
        canvas->setPathPreview(drawnPoints_);
        if (drawnPoints_.size() != (bezierKind() == 0 ? 3u : 4u)) {
            canvas->setShapePreview({}, {}, 0.5);
            clearDerivedCount();
            return ShapeCheck::Skipped;
        }
    }
    try {
        const LampShapeSpec shape = buildLampShapeSpec();
        std::vector<QPointF> lamps = buildPathLamps(shape);
        // Taken now because the list is moved into the preview two lines on, and the hint below
        // still needs the number.
        const std::size_t count = lamps.size();
        fieldCheckPassed(FieldCheck::Shape);
        canvas->setShapePreview(std::move(lamps), {}, shape.lampRadius);
        // Replaces the raw curve shown above by the one the shape was built with, which carries
        // the radius, gap and count of the fields. For a quadratic or cubic this is the first time
        // the curve itself is passed on.
        canvas->setBezierPreview(shape.bezier, continuous);
        if (!lockBox_->isChecked())
            geometryEdits_[4]->setText(QString::number(count));
        showDraftHint(translateText(QStringLiteral("贝塞尔预览：%1灯；调整控制柄，双击或 Enter 生成，右键或 Esc 取消。"))
                          .arg(count));
    } catch (const std::exception& failure) {
        refuseShape(failure);
        return ShapeCheck::Refused;
    }
    return ShapeCheck::Passed;
}

} // namespace orvane
