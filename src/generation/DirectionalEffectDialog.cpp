/*
 * Collects colour beats in a list and turns them into animation frames, or, in palette video mode,
 * steers a recipe with them. The list widget is the palette itself: its items carry their colours
 * as bytes, and presets, custom colours, gradients and files enter through addPaletteColor. A
 * press on an action button reaches generate, which appends the finished job's frames to frames_
 * and the press to history_. refreshControls follows changes of the palette, the frames and the
 * action mode to renew numbering, limits, buttons and status. Closing accepts the dialog once
 * frames exist, and takeGeneratedFrames hands them out.
 */
#include "generation/DirectionalEffectDialog.h"

#include "generation/FrameJob.h"
#include "generation/LampSamplingMap.h"
#include "generation/PaletteBuilders.h"
#include "generation/PaletteFiles.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"
#include "model/Prompter.h"
#include "model/ToolTipText.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace orvane {

namespace {

// Upper bound of the frame count for one press; in palette video mode it also serves as the
// capacity.
constexpr int kMaxFramesPerPress = 100'000;
// The preset icons are drawn with this fixed number of steps, whatever the user sets for the beats
// themselves.
constexpr int kPresetIconSteps = 32;
constexpr int kDefaultFramesPerPress = 300;
constexpr int kDefaultFrameDurationMs = 40;

// The rules are keyed by the dialog's object name, which the constructor swaps for the other name
// in video mode. A new rule needs the same prefix to follow that swap.
const char* const kDialogStyle =
    "#directionalEffectDialog,#directionalEffectDialog QWidget{background:#343b4b;color:#f0f2f6;}"
    "#directionalEffectDialog QGroupBox{border:1px solid #a2a8b4;border-radius:0;margin-top:8px;padding-top:10px;"
    "font-weight:600;}"
    "#directionalEffectDialog QGroupBox::title{subcontrol-origin:margin;left:8px;}"
    "#directionalEffectDialog QPushButton{background:#505a70;border:1px solid #252b38;border-radius:0;"
    "padding:3px 7px;min-height:22px;}"
    "#directionalEffectDialog QPushButton:hover{background:#61718c;}"
    "#directionalEffectDialog QPushButton:disabled{color:#8790a1;background:#414858;}"
    "#directionalEffectDialog QLineEdit,#directionalEffectDialog QSpinBox,#directionalEffectDialog QComboBox{"
    "background:#4c566a;border:1px solid #b1b7c1;padding:2px 4px;min-height:20px;}"
    "#directionalEffectDialog QListWidget{background:#505a70;color:#ffffff;border:1px solid #606b80;}"
    "#directionalEffectDialog QListWidget::item:selected{background:#238ee6;}"
    "#directionalEffectDialog QTabWidget::pane{border:1px solid #a2a8b4;background:#343b4b;}"
    "#directionalEffectDialog QTabBar::tab{color:#ffffff;background:#343b4b;border:1px solid #a2a8b4;"
    "min-width:84px;padding:4px 6px;}"
    "#directionalEffectDialog QTabBar::tab:selected{background:#505a70;}";

// Indexed by tab and row. The same row number goes to the palette builders, so reordering the
// words would label a button with another palette's name.
const char* const kPresetRows[2][7] = {
    {"红", "绿", "蓝", "黄", "洋红", "青", "白"},
    {"红到黄", "黄到绿", "绿到青", "青到蓝", "蓝到洋红", "洋红到白", "白到红"},
};
const char* const kPresetColumns[2][2] = {{"渐亮", "渐暗"}, {"正向", "反向"}};
// The row of 白 in the first tab, the one preset that stays enabled while only the W channel is in
// use.
constexpr int kWhitePresetRow = 6;

// These four tables share one order, which must match the values of EffectDirection, because
// buildSideColumn casts the index to it.
const char* const kActionNames[4] = {"Left", "Right", "Up", "Down"};
const char* const kActionCaptions[4] = {"← CTRL", "→ CTRL", "↑ CTRL", "↓ CTRL"};
const char* const kVideoActionCaptions[4] = {"← 左移", "→ 右移", "↑ 上移", "↓ 下移"};
const char* const kActionTips[4] = {
    "整屏向左移动一列；最右整列填入色板当前颜色，每帧换下一个颜色。",
    "整屏向右移动一列；最左整列填入色板当前颜色，每帧换下一个颜色。",
    "整屏向上移动一行；最下整行填入色板当前颜色，每帧换下一个颜色。",
    "整屏向下移动一行；最上整行填入色板当前颜色，每帧换下一个颜色。",
};

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Clamps before narrowing, so 300 becomes 255 instead of wrapping to 44.
std::uint8_t channel(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// The order r, g, b, a, w is the item format that paletteItemColor reads back, so the two must
// change together. The array starts uninitialized because all five bytes are written here.
QByteArray beatBytes(const Color& beat)
{
    QByteArray bytes(5, Qt::Uninitialized);
    bytes[0] = static_cast<char>(beat.r);
    bytes[1] = static_cast<char>(beat.g);
    bytes[2] = static_cast<char>(beat.b);
    bytes[3] = static_cast<char>(beat.a);
    bytes[4] = static_cast<char>(beat.w);
    return bytes;
}

// A button that Enter in a field never presses: the dialog has no default button.
QPushButton* namedButton(const QString& caption, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
}

QSpinBox* spinBox(int minimum, int maximum, int value, QWidget* parent, const char* name = nullptr)
{
    auto* box = new QSpinBox(parent);
    // The range comes before the value: a new QSpinBox covers 0 to 99, so 255 set first would be
    // cut to 99.
    box->setRange(minimum, maximum);
    box->setValue(value);
    if (name)
        box->setObjectName(QString::fromLatin1(name));
    return box;
}

} // namespace

QIcon colorSwatchIcon(const QColor& colour)
{
    QPixmap pixmap(28, 22);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// Adds W to each colour channel and caps the sum at 255, as a screen colour has no white channel.
// A beat with r 200 and w 100 shows as 255, 100, 100; w 100 alone shows as a grey of 100.
QColor paletteDisplayColor(const Color& beat)
{
    return QColor(std::min(255, beat.r + beat.w), std::min(255, beat.g + beat.w), std::min(255, beat.b + beat.w));
}

QIcon paletteStripIcon(const std::vector<Color>& beats)
{
    constexpr int width = 112;
    constexpr int height = 17;
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::black);
    if (!beats.empty()) {
        QPainter painter(&pixmap);
        const auto count = static_cast<long long>(beats.size());
        for (int x = 0; x < width; ++x) {
            // Spreads the beats over the 112 columns by proportion: with 32 beats, x = 56 gives 32
            // * 56 / 112 = 16 and x = 111 gives 31. A palette of more than 112 beats is sampled,
            // so some beats do not appear.
            const long long index = std::min(count - 1, count * x / width);
            painter.setPen(paletteDisplayColor(beats[static_cast<std::size_t>(index)]));
            painter.drawLine(x, 0, x, height - 1);
        }
    }
    return QIcon(pixmap);
}

Color paletteItemColor(const QListWidgetItem& item)
{
    const QByteArray bytes = item.data(Qt::UserRole).toByteArray();
    // The size check keeps the indexed reads below inside the array. editBeat catches the
    // exception itself; generate and savePaletteFile reach this through paletteColors and run
    // inside guarded.
    if (bytes.size() != 5)
        throw std::invalid_argument("invalid effect palette item");
    const auto byte = [&](int i) { return static_cast<std::uint8_t>(bytes[i]); };
    return Color{byte(0), byte(1), byte(2), byte(3), byte(4)};
}

QString paletteColorText(const Color& beat)
{
    // Two digits with zero fill keep each channel's place: r 255, g 10, b 0 gives #FF0A00. With w
    // 40 the text becomes #FF0A00 + W:40, and a beat of W alone is shown as W:40 without the hex
    // part.
    const QString hex = QStringLiteral("#%1%2%3")
                            .arg(beat.r, 2, 16, QLatin1Char('0'))
                            .arg(beat.g, 2, 16, QLatin1Char('0'))
                            .arg(beat.b, 2, 16, QLatin1Char('0'))
                            .toUpper();
    if (beat.w == 0)
        return hex;
    if (beat.r == 0 && beat.g == 0 && beat.b == 0)
        return QStringLiteral("W:%1").arg(beat.w);
    return QStringLiteral("%1 + W:%2").arg(hex).arg(beat.w);
}

namespace {

// A function-local static exists from its first use, so the maker can be set at any point of
// start-up. It is shared by all dialogs and empty until set, which the constructor checks before
// calling it.
DirectionalEffectDialog::PaletteVideoRecipeMaker& paletteVideoRecipeMaker()
{
    static DirectionalEffectDialog::PaletteVideoRecipeMaker maker;
    return maker;
}

} // namespace

// Reaches only dialogs constructed afterwards, as the maker is called in the constructor.
void DirectionalEffectDialog::setPaletteVideoRecipeMaker(PaletteVideoRecipeMaker maker)
{
    paletteVideoRecipeMaker() = std::move(maker);
}

// The order of steps matters. The capacity must be known and status_ must exist before
// buildSideColumn, which sizes the frame count by the one and places the other in video mode.
// connectControls needs the widgets of all the builders, and the two refresh calls after it set
// the first state of the buttons.
DirectionalEffectDialog::DirectionalEffectDialog(const ProjectDocument& document, int effectIndex, Prompter& prompter,
                                                 QWidget* parent, bool paletteVideoMode)
    : QDialog(parent), document_(document), effectIndex_(effectIndex), paletteVideoMode_(paletteVideoMode),
      grid_(buildEffectGrid(document)), prompter_(prompter)
{
    capacity_ = paletteVideoMode_ ? static_cast<std::uint64_t>(kMaxFramesPerPress)
                                  : effectFrameCapacity(document_, effectIndex_);
    QString style = QString::fromLatin1(kDialogStyle);
    if (paletteVideoMode_) {
        // A design with lamps gets its own recipe; an exception leaves the constructor.
        if (document_.graphPointCount() > 0 && paletteVideoRecipeMaker())
            recipe_ = paletteVideoRecipeMaker()(document_);
        setObjectName(QStringLiteral("paletteVideoDialog"));
        setWindowTitle(text("画板"));
        resize(900, 860);
        // The style sheet must be renamed along with the object, or none of its rules would match
        // this dialog.
        style.replace(QStringLiteral("#directionalEffectDialog"), QStringLiteral("#paletteVideoDialog"));
    } else {
        setObjectName(QStringLiteral("directionalEffectDialog"));
        setWindowTitle(text("效果编辑"));
        resize(650, 728);
    }
    setMinimumSize(620, 680);
    setStyleSheet(style);

    auto* mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(16, 10, 16, 12);
    mainLayout->setSpacing(7);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("effectDialogContent"));
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(8);
    scroll->setWidget(content);
    mainLayout->addWidget(scroll, 1);

    status_ = new QLabel(content);
    status_->setObjectName(QStringLiteral("effectGenerationStatus"));
    status_->setTextFormat(Qt::PlainText);
    // The build methods for groups, tabs and columns return widgets without a parent; the layouts
    // below give them one. Each result therefore has to be placed in both branches.
    QGroupBox* selected = buildSelectedGroup();
    insertMode_ = new QComboBox(content);
    insertMode_->setObjectName(QStringLiteral("effectPaletteInsertMode"));
    // addPaletteColor tests the index, 0 to append, 1 to insert before and 2 to insert after, so
    // the order of these items is part of the logic.
    insertMode_->addItems({text("末尾追加"), text("选中前插入"), text("选中后插入")});
    insertMode_->setToolTip(text("单色预设、自选色及打开的色板按此位置插入。"));

    auto* topRow = new QHBoxLayout;
    topRow->setSpacing(16);
    if (paletteVideoMode_) {
        // The beats, presets and gradient on the left; the preview, settings and actions on the right.
        auto* left = new QVBoxLayout;
        left->addLayout(buildPaletteVideoNameForm());
        left->addWidget(selected);
        left->addWidget(insertMode_);
        left->addWidget(buildPresetTabs());
        left->addWidget(buildGradientGroup());
        left->addStretch(1);
        topRow->addLayout(left, 1);
        topRow->addWidget(buildSideColumn(), 1);
        contentLayout->addLayout(topRow);
        mainLayout->addLayout(buildPaletteVideoFooter());
    } else {
        contentLayout->addWidget(selected);
        contentLayout->addWidget(insertMode_);
        topRow->addWidget(buildPresetTabs(), 1);
        topRow->addWidget(buildSideColumn());
        contentLayout->addLayout(topRow);
        contentLayout->addWidget(buildGradientGroup());
        // Below the scrolled content, so the reason the actions are off is always in view.
        status_->setWordWrap(true);
        mainLayout->addWidget(status_);
    }
    close_ = namedButton(text("关闭"), "effectClose", this);
    close_->setFixedWidth(76);
    mainLayout->addWidget(close_, 0, Qt::AlignRight);

    connectControls();
    updatePresetAvailability();
    refreshControls();
}

QGroupBox* DirectionalEffectDialog::buildSelectedGroup()
{
    auto* selected = new QGroupBox(text("已选色"));
    auto* selectedLayout = new QVBoxLayout(selected);
    selectedLayout->setContentsMargins(9, 17, 9, 10);
    selectedLayout->setSpacing(7);
    palette_ = new QListWidget(selected);
    palette_->setObjectName(QStringLiteral("directionalEffectPalette"));
    palette_->setViewMode(QListView::IconMode);
    palette_->setFlow(QListView::LeftToRight);
    palette_->setWrapping(false);
    palette_->setGridSize(QSize(42, 72));
    palette_->setIconSize(QSize(30, 30));
    // Extended selection lets removeSelectedBeats delete several beats at once.
    palette_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A static list reorders its items on an internal drop instead of placing them freely.
    palette_->setMovement(QListView::Static);
    palette_->setDragDropMode(QAbstractItemView::InternalMove);
    palette_->setDefaultDropAction(Qt::MoveAction);
    palette_->setFixedHeight(72);
    palette_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // one row of beats
    selectedLayout->addWidget(palette_);
    auto* countRow = new QHBoxLayout;
    countRow->setSpacing(6);
    countRow->addWidget(new QLabel(text("颜色总数"), selected));
    colorCount_ = new QLineEdit(QStringLiteral("0"), selected);
    colorCount_->setObjectName(QStringLiteral("effectColorCount"));
    colorCount_->setReadOnly(true);
    colorCount_->setFixedWidth(90);
    countRow->addWidget(colorCount_);
    // Pairs each caption and object name with a member function. The loop connects them all
    // through guarded, so a further button needs only another entry.
    const struct {
        const char* caption;
        const char* name;
        void (DirectionalEffectDialog::*reaction)();
    } paletteButtons[] = {{"打开", "effectOpenPalette", &DirectionalEffectDialog::openPaletteFile},
                          {"保存", "effectSavePalette", &DirectionalEffectDialog::savePaletteFile},
                          {"删除", "effectRemovePaletteColors", &DirectionalEffectDialog::removeSelectedBeats},
                          {"清空", "effectClearPalette", &DirectionalEffectDialog::clearBeats}};
    for (const auto& entry : paletteButtons) {
        QPushButton* button = namedButton(text(entry.caption), entry.name, selected);
        button->setMinimumWidth(68);
        // Copied out of the table because the lambda outlives both the loop and the table.
        const auto reaction = entry.reaction;
        connect(button, &QPushButton::clicked, this, [this, reaction] { guarded([&] { (this->*reaction)(); }); });
        countRow->addWidget(button);
    }
    countRow->addStretch(1);
    selectedLayout->addLayout(countRow);
    return selected;
}

DirectionalEffectDialog::~DirectionalEffectDialog() = default;

QWidget* DirectionalEffectDialog::buildPresetTabs()
{
    presetTabs_ = new QTabWidget;
    presetTabs_->setObjectName(QStringLiteral("effectPresetTabs"));
    presetTabs_->setMinimumWidth(310);
    for (int tab = 0; tab < 2; ++tab) {
        auto* page = new QWidget(presetTabs_);
        auto* grid = new QGridLayout(page);
        grid->setContentsMargins(7, 9, 7, 9);
        grid->setHorizontalSpacing(7);
        grid->setVerticalSpacing(4);
        for (int row = 0; row < 7; ++row)
            for (int column = 0; column < 2; ++column) {
                auto* button = new QPushButton(page);
                button->setObjectName(QStringLiteral("effectPreset_%1_%2_%3").arg(tab).arg(row).arg(column));
                button->setAutoDefault(false);
                // addPreset reads column 1 as reversed too; the icon and the added beats agree
                // only while both do.
                const bool reverse = column == 1;
                button->setIcon(paletteStripIcon(tab == 0 ? makeGradientPalette(row, kPresetIconSteps, reverse)
                                                          : makeLegacyRainbowPalette(row, kPresetIconSteps, reverse)));
                button->setIconSize(QSize(112, 17));
                button->setFixedHeight(26);
                const QString name = text(kPresetRows[tab][row]) + text(kPresetColumns[tab][column]);
                button->setToolTip(name);
                button->setAccessibleName(name);
                // Leaves out the two white buttons of the first tab, so 26 of the 28 presets are
                // switched off by updatePresetAvailability in white mode.
                if (!(tab == 0 && row == kWhitePresetRow))
                    colourOnlyPresets_.push_back(button);
                // The indexes are captured by value, since the loop variables are gone by the time
                // of a click; guarded's inner lambda may use references because it runs at once.
                connect(button, &QPushButton::clicked, this,
                        [this, tab, row, column] { guarded([&] { addPreset(tab, row, column); }); });
                grid->addWidget(button, row, column);
            }
        presetTabs_->addTab(page, text(tab == 0 ? "单色" : "全彩"));
    }
    presetTabs_->addTab(buildCustomColourPage(), text("自选"));
    return presetTabs_;
}

QWidget* DirectionalEffectDialog::buildCustomColourPage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    customTabs_ = new QTabWidget(page);
    customTabs_->setObjectName(QStringLiteral("effectCustomColorTabs"));
    auto* decimal = new QWidget(customTabs_);
    auto* decimalForm = new QFormLayout(decimal);
    customRed_ = spinBox(0, 255, 255, decimal, "effectCustomRed");
    customGreen_ = spinBox(0, 255, 0, decimal, "effectCustomGreen");
    customBlue_ = spinBox(0, 255, 0, decimal, "effectCustomBlue");
    decimalForm->addRow(QStringLiteral("R"), customRed_);
    decimalForm->addRow(QStringLiteral("G"), customGreen_);
    decimalForm->addRow(QStringLiteral("B"), customBlue_);
    customTabs_->addTab(decimal, QStringLiteral("DEC"));
    auto* hex = new QWidget(customTabs_);
    auto* hexForm = new QFormLayout(hex);
    customHex_ = new QLineEdit(QStringLiteral("FF0000"), hex);
    customHex_->setObjectName(QStringLiteral("effectCustomHex"));
    customHex_->setMaxLength(6);
    // Fewer than six digits count as intermediate input: they can be typed, but QLineEdit sends no
    // editingFinished for them, so the spin boxes are not updated from a half-typed colour.
    customHex_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Fa-f]{6}")), customHex_));
    hexForm->addRow(QStringLiteral("RGB HEX"), customHex_);
    customTabs_->addTab(hex, QStringLiteral("HEX"));
    layout->addWidget(customTabs_);

    auto* row = new QHBoxLayout;
    customColorButton_ = namedButton(QString(), "effectCustomColor", page);
    customColorButton_->setFixedSize(58, 58);
    customColorButton_->setIconSize(QSize(42, 42));
    customColorButton_->setIcon(colorSwatchIcon(QColor(255, 0, 0)));
    row->addWidget(customColorButton_);
    customWhite_ = spinBox(0, 255, 255, page, "effectCustomWhite");
    customWhite_->setPrefix(QStringLiteral("W "));
    // Stays hidden until changeChannelMode selects the white channel, where it becomes the source
    // of addCustomColour's beat.
    customWhite_->setVisible(false);
    row->addWidget(customWhite_);
    // The box only bounds one addition; addPaletteColor still checks the sum with the beats
    // already in the list.
    customRepeat_ = spinBox(1, static_cast<int>(kMaxPaletteColors), 1, page, "effectCustomRepeat");
    customRepeat_->setPrefix(text("数量 "));
    row->addWidget(customRepeat_);
    QPushButton* add = namedButton(text("加入"), "effectAddCustomColor", page);
    connect(add, &QPushButton::clicked, this, [this] { guarded([&] { addCustomColour(); }); });
    row->addWidget(add);
    layout->addLayout(row);
    layout->addStretch(1);
    return page;
}

QWidget* DirectionalEffectDialog::buildSideColumn()
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);

    // The status label from the constructor goes below the preview in this mode; the other mode
    // puts it outside the scrolled area.
    if (paletteVideoMode_) {
        layout->addLayout(buildPaletteVideoPreview());
        status_->setWordWrap(true);
        layout->addWidget(status_);
    }
    auto* settings = new QGroupBox(text("设置"), column);
    auto* settingsForm = new QFormLayout(settings);
    settingsForm->setVerticalSpacing(9);
    steps_ = spinBox(8, kMaxPaletteSteps, 32, settings, "directionalEffectSteps");
    settingsForm->addRow(text("颜色精分"), steps_);
    // Keeps the maximum at 1 or more, since a capacity of 0 would otherwise give the range 1 to 0.
    // A capacity of 250 gives a maximum of 250 and a start value of min(300, 250) = 250. The
    // explicit template argument is needed because the operands differ in type.
    const int maximum = static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(capacity_, kMaxFramesPerPress)));
    frameCount_ = spinBox(1, maximum, std::min(kDefaultFramesPerPress, maximum), settings, "directionalEffectFrameCount");
    if (paletteVideoMode_) {
        settingsForm->setContentsMargins(12, 18, 12, 12);
        bandWidth_ = spinBox(1, kMaxEffectGridSide, 1, settings, "PaletteVideoBandWidth");
        settingsForm->addRow(text("每色宽度（格）"), bandWidth_);
        fps_ = spinBox(1, kMaxPaletteVideoFps, 25, settings, "PaletteVideoFps");
        settingsForm->addRow(text("帧率 FPS"), fps_);
        stride_ = spinBox(1, kMaxEffectGridSide, 1, settings, "PaletteVideoStep");
        stride_->setToolTip(text("每帧移动的网格数。"));
        settingsForm->addRow(text("移动步长（格/帧）"), stride_);
        settingsForm->addRow(text("生成帧数"), frameCount_);
    } else {
        settingsForm->setContentsMargins(12, 38, 12, 22);
        // Pinned to the single value 1; generate does not pass it on.
        stride_ = spinBox(1, 1, 1, settings);
        stride_->setEnabled(false);
        stride_->setToolTip(text("旧版效果页的“步进”字段未参与当前生成算法。"));
        settingsForm->addRow(text("步进"), stride_);
        frameCount_->setToolTip(text("与旧版效果页一致，此处“节拍”是本次生成的帧数。"));
        settingsForm->addRow(text("节拍"), frameCount_);
    }
    layout->addWidget(settings);

    auto* action = new QGroupBox(text("动作"), column);
    auto* actionLayout = new QVBoxLayout(action);
    actionLayout->setContentsMargins(12, 17, 12, 12);
    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(new QLabel(text("效果动作"), action));
    actionMode_ = new QComboBox(action);
    actionMode_->setObjectName(QStringLiteral("effectActionMode"));
    // wholeScreen tests for index 1, so 整体 must stay the second item.
    actionMode_->addItems({text("推移"), text("整体")});
    modeRow->addWidget(actionMode_, 1);
    actionLayout->addLayout(modeRow);
    auto* buttons = new QGridLayout;
    // The index serves as table index, direction and grid place at once: 2, up, lands in row 1,
    // column 0.
    for (int direction = 0; direction < 4; ++direction) {
        auto* button = new QPushButton(
            text(paletteVideoMode_ ? kVideoActionCaptions[direction] : kActionCaptions[direction]), action);
        button->setObjectName(QStringLiteral("effectMove%1").arg(QString::fromLatin1(kActionNames[direction])));
        button->setToolTip(text(kActionTips[direction]));
        button->setAutoDefault(false);
        const auto pressed = static_cast<EffectDirection>(direction);
        connect(button, &QPushButton::clicked, this, [this, pressed] { guarded([&] { pressAction(pressed); }); });
        buttons->addWidget(button, direction / 2, direction % 2);
        // The order is relied on later: changeActionMode keeps the front button for the
        // whole-screen action and hides the others.
        actionButtons_.push_back(button);
    }
    actionLayout->addLayout(buttons);
    layout->addWidget(action);

    moreSettings_ = new QPushButton(text("更多设置 ▾"), column);
    moreSettings_->setObjectName(QStringLiteral("effectMoreSettings"));
    moreSettings_->setAutoDefault(false);
    layout->addWidget(moreSettings_);
    furtherSettings_ = new QWidget(column);
    furtherSettings_->setObjectName(QStringLiteral("effectFurtherSettings"));
    auto* further = new QFormLayout(furtherSettings_);
    further->setContentsMargins(0, 2, 0, 2);
    channelMode_ = new QComboBox(furtherSettings_);
    channelMode_->setObjectName(QStringLiteral("effectChannelMode"));
    // Index 0 is RGB and index 1 is W, the numbers whiteOnly and changeChannelMode test. In video
    // mode there is no second item, so whiteOnly stays false there.
    channelMode_->addItem(text("RGB 三色"));
    if (paletteVideoMode_)
        channelMode_->setEnabled(false); // palette videos are RGB only
    else
        channelMode_->addItem(text("单白 W"));
    further->addRow(text("颜色通道"), channelMode_);
    further->addRow(text("空间标定"), new QLabel(text("按当前灯点位置自动建立行列"), furtherSettings_));
    auto* gridRow = new QHBoxLayout;
    // The grid built from the lamps supplies the start values; a side of 0 or 1 starts at 1, the
    // least the box takes.
    columns_ = spinBox(1, kMaxEffectGridSide, grid_.columns >= 2 ? grid_.columns : 1, furtherSettings_,
                       "directionalEffectColumns");
    rows_ = spinBox(1, kMaxEffectGridSide, grid_.rows >= 2 ? grid_.rows : 1, furtherSettings_,
                    "directionalEffectRows");
    gridRow->addWidget(columns_, 1);
    gridRow->addWidget(new QLabel(QStringLiteral("×"), furtherSettings_));
    gridRow->addWidget(rows_, 1);
    further->addRow(text("列 × 行"), gridRow);
    // New frames start with the duration of the effect's last frame, so they run at the same pace
    // as what is already there. An index outside the effects or an effect without frames leaves 40
    // ms, and the clamp keeps a stored value within the box's range.
    int duration = kDefaultFrameDurationMs;
    if (effectIndex_ >= 0 && static_cast<std::size_t>(effectIndex_) < document_.effects.size()) {
        const TimelineEffect& effect = document_.effects[static_cast<std::size_t>(effectIndex_)];
        if (!effect.frames.empty())
            duration = std::clamp(effect.frames.back().durationMs, 1, kMaxFrameDurationMs);
    }
    duration_ = spinBox(1, kMaxFrameDurationMs, duration, furtherSettings_, "directionalEffectDuration");
    duration_->setSuffix(text(" 毫秒"));
    // In video mode the box is in no layout, so it is hidden explicitly; otherwise it would show
    // in the corner of the further settings once they open.
    if (paletteVideoMode_)
        duration_->setVisible(false);
    else
        further->addRow(text("每帧时长"), duration_);
    // Starting hidden makes the first press of the button open the panel, as toggleFurtherSettings
    // goes by isHidden.
    furtherSettings_->setVisible(false);
    layout->addWidget(furtherSettings_);
    layout->addStretch(1);
    return column;
}

QGroupBox* DirectionalEffectDialog::buildGradientGroup()
{
    gradientGroup_ = new QGroupBox(text("自定义"));
    auto* layout = new QHBoxLayout(gradientGroup_);
    layout->setContentsMargins(64, 16, 64, 9);
    gradientStartButton_ = namedButton(QString(), "effectGradientStart", gradientGroup_);
    QPushButton* add = namedButton(QStringLiteral("▶▶"), "effectAddGradient", gradientGroup_);
    gradientEndButton_ = namedButton(QString(), "effectGradientEnd", gradientGroup_);
    for (QPushButton* button : {gradientStartButton_, add, gradientEndButton_})
        button->setFixedSize(50, 50);
    for (QPushButton* button : {gradientStartButton_, gradientEndButton_}) {
        button->setIconSize(QSize(44, 44));
        // These swatches are only the picture; addGradient uses gradientStart_ and gradientEnd_,
        // so a change of their initial colours has to be made in both places.
        button->setIcon(colorSwatchIcon(QColor(255, 0, 0)));
    }
    layout->addWidget(gradientStartButton_);
    layout->addStretch(1);
    layout->addWidget(add);
    layout->addStretch(1);
    layout->addWidget(gradientEndButton_);
    connect(gradientStartButton_, &QPushButton::clicked, this,
            [this] { guarded([&] { chooseGradientColour(true); }); });
    connect(gradientEndButton_, &QPushButton::clicked, this, [this] { guarded([&] { chooseGradientColour(false); }); });
    connect(add, &QPushButton::clicked, this, [this] { guarded([&] { addGradient(); }); });
    return gradientGroup_;
}

void DirectionalEffectDialog::connectControls()
{
    // The three boxes hold the custom colour; a change in one of them rebuilds the hex text and
    // the swatch from all three.
    for (QSpinBox* box : {customRed_, customGreen_, customBlue_})
        connect(box, &QSpinBox::valueChanged, this, [this] {
            setCustomColour(QColor(customRed_->value(), customGreen_->value(), customBlue_->value()));
        });
    connect(customHex_, &QLineEdit::editingFinished, this, [this] {
        const QColor colour(QStringLiteral("#") + customHex_->text());
        if (!colour.isValid())
            return;
        // Without the blockers each setValue would run the handler above with a half-updated
        // colour. Going from FF0000 to 00FF00, the first call would report 000000 and overwrite
        // the hex field. The single call after the three values replaces those signals.
        const QSignalBlocker blockRed(customRed_), blockGreen(customGreen_), blockBlue(customBlue_);
        customRed_->setValue(colour.red());
        customGreen_->setValue(colour.green());
        customBlue_->setValue(colour.blue());
        setCustomColour(QColor(customRed_->value(), customGreen_->value(), customBlue_->value()));
    });
    connect(customColorButton_, &QPushButton::clicked, this, [this] {
        guarded([&] {
            const std::optional<QColor> chosen = prompter_.chooseColor(
                this, QColor(customRed_->value(), customGreen_->value(), customBlue_->value()), text("自选颜色"), false);
            if (!chosen || !chosen->isValid())
                return;
            // Blocked for the same reason as in the hex handler: one update once all three
            // channels are set.
            const QSignalBlocker blockRed(customRed_), blockGreen(customGreen_), blockBlue(customBlue_);
            customRed_->setValue(chosen->red());
            customGreen_->setValue(chosen->green());
            customBlue_->setValue(chosen->blue());
            setCustomColour(QColor(chosen->red(), chosen->green(), chosen->blue()));
        });
    });
    connect(palette_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { guarded([&] { editBeat(item); }); });
    connect(channelMode_, &QComboBox::currentIndexChanged, this,
            [this](int mode) { guarded([&] { changeChannelMode(mode); }); });
    connect(actionMode_, &QComboBox::currentIndexChanged, this,
            [this](int mode) { guarded([&] { changeActionMode(mode); }); });
    connect(moreSettings_, &QPushButton::clicked, this, [this] { toggleFurtherSettings(); });
    connect(close_, &QPushButton::clicked, this, [this] { reject(); });
    if (paletteVideoMode_)
        connectPaletteVideoControls();
}


// generate calls this with the colours of the newest frame after a press has added frames; an
// empty function turns the preview off.
void DirectionalEffectDialog::setPreviewCallback(std::function<void(const std::vector<Color>&)> callback)
{
    preview_ = std::move(callback);
}

// Moves the frames out and leaves frames_ empty, so a second call returns nothing and reject would
// then treat the dialog as having no result. Call it once, after the dialog has closed.
std::vector<AnimationFrame> DirectionalEffectDialog::takeGeneratedFrames() { return std::move(frames_); }

bool DirectionalEffectDialog::whiteOnly() const { return channelMode_->currentIndex() == 1; }

bool DirectionalEffectDialog::wholeScreen() const { return actionMode_->currentIndex() == 1; }

// Qt does not support exceptions passing through a signal's delivery, so they end here as a
// warning and the dialog stays open. Whatever the reaction had changed before it threw is not
// rolled back, which is why the reactions check first and change afterwards.
void DirectionalEffectDialog::guarded(const std::function<void()>& reaction)
{
    try {
        reaction();
    } catch (const std::exception& failure) {
        prompter_.warning(this, windowTitle(), QString::fromUtf8(failure.what()));
    }
}

// Keeps bytes, swatch and tool tip in step. A colour must not be written to an item in another
// way, because paletteColors reads the bytes while the user sees the icon.
void DirectionalEffectDialog::setBeat(QListWidgetItem* item, const Color& beat)
{
    item->setData(Qt::UserRole, beatBytes(beat));
    item->setIcon(colorSwatchIcon(paletteDisplayColor(beat)));
    item->setToolTip(plainToolTip(paletteColorText(beat)));
}

// The way into the list for beats from every source here. All checks come before the first
// insertion, so a refused palette leaves the list as it was instead of half filled. With
// forceAppend the insert mode is ignored.
void DirectionalEffectDialog::addPaletteColor(const std::vector<Color>& colors, bool forceAppend)
{
    const auto count = static_cast<std::size_t>(palette_->count());
    if (count + colors.size() > kMaxPaletteColors) {
        prompter_.warning(this, text("色板已满"), text("最多允许4096个颜色节拍。"));
        return;
    }
    if (std::any_of(colors.begin(), colors.end(), [](const Color& beat) { return beat.a != 255; })) {
        prompter_.warning(this, text("色板无效"), text("色板颜色必须为不透明。"));
        return;
    }
    if (paletteVideoMode_ && std::any_of(colors.begin(), colors.end(), [](const Color& beat) { return beat.w != 0; })) {
        prompter_.warning(this, text("色板无效"), text("视频色板使用RGB颜色，请选择RGB色板。"));
        return;
    }
    int position = static_cast<int>(count);
    // The row is -1 without a current item, and the beats are then appended whatever the mode.
    // With row 2 current, inserting before gives position 2 and inserting after gives 3.
    const int current = palette_->currentRow();
    if (!forceAppend && current >= 0 && insertMode_->currentIndex() != 0)
        position = insertMode_->currentIndex() == 1 ? current : current + 1;
    for (const Color& beat : colors) {
        auto* item = new QListWidgetItem;
        setBeat(item, beat);
        // Advancing the position keeps the beats in their given order; a fixed position would
        // insert them reversed.
        palette_->insertItem(position++, item);
    }
    refreshControls();
}

// Reads the items in list order, so beats reordered by dragging need no separate bookkeeping.
// Throws when an item does not hold the expected bytes.
std::vector<Color> DirectionalEffectDialog::paletteColors() const
{
    std::vector<Color> beats;
    beats.reserve(static_cast<std::size_t>(palette_->count()));
    for (int row = 0; row < palette_->count(); ++row)
        beats.push_back(paletteItemColor(*palette_->item(row)));
    return beats;
}

void DirectionalEffectDialog::updatePresetAvailability()
{
    const bool rgb = !whiteOnly();
    for (QPushButton* button : colourOnlyPresets_)
        button->setEnabled(rgb);
}

void DirectionalEffectDialog::refreshControls()
{
    const int count = palette_->count();
    colorCount_->setText(QString::number(count));
    // All items are renumbered from 1, because an insertion or removal shifts the numbers of
    // everything behind it.
    for (int row = 0; row < count; ++row)
        palette_->item(row)->setText(QString::number(row + 1));
    if (paletteVideoMode_) {
        // Numbering and count are shared by both modes; the capacity and button rules below apply
        // only to generated frames.
        refreshPaletteVideoControls();
        return;
    }

    const std::uint64_t gathered = frames_.size();
    // The comparison guards the unsigned subtraction, which would wrap to a huge number if more
    // frames were gathered than the capacity allows.
    const std::uint64_t remaining = capacity_ > gathered ? capacity_ - gathered : 0;
    // A capacity of 500 with 300 frames gathered leaves 200, and QSpinBox lowers a larger value by
    // itself. With nothing left the maximum stays at 1, and the disabled buttons below prevent a
    // further press.
    frameCount_->setMaximum(
        static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(remaining, kMaxFramesPerPress))));
    const bool pressPossible = count > 0 && remaining > 0 && document_.graphPointCount() > 0;
    // Changing the whole screen needs no rows or columns, so an unusable grid blocks only the
    // shifting actions. The test reads the grid built from the lamps, not the two boxes the user
    // can edit.
    const bool gridUsable = wholeScreen() || (grid_.rows > 0 && grid_.columns > 0);
    for (QPushButton* button : actionButtons_)
        button->setEnabled(pressPossible && gridUsable);

    if (!wholeScreen() && (grid_.rows == 0 || grid_.columns == 0))
        status_->setText(text("灯点位置无法建立效果网格，或网格超出可用范围。"));
    else if (frames_.empty())
        status_->setText(text("选择颜色后按动作按钮生成；关闭窗口时写入当前花样。"));
    else
        status_->setText(text("已生成 %1 帧；可继续按动作按钮追加，关闭窗口后写入当前花样。").arg(frames_.size()));
}

void DirectionalEffectDialog::addPreset(int tab, int row, int column)
{
    std::vector<Color> beats;
    // Caught here rather than in guarded to give the warning its own title; the list has not been
    // touched yet.
    try {
        const bool reverse = column == 1;
        beats = tab == 0 ? makeGradientPalette(row, steps_->value(), reverse)
                         : makeLegacyRainbowPalette(row, steps_->value(), reverse);
    } catch (const std::exception& failure) {
        prompter_.warning(this, text("色板预设无效"), QString::fromUtf8(failure.what()));
        return;
    }
    // Only the white row can be pressed in this mode. Its red channel becomes the W level and the
    // colours are cleared: r 128 turns into w 128 with r, g and b at 0. Alpha is kept, as
    // addPaletteColor insists on 255.
    if (whiteOnly())
        for (Color& beat : beats) {
            beat.w = beat.r;
            beat.r = beat.g = beat.b = 0;
        }
    // Presets of the second tab go to the end whatever the insert mode says; those of the first
    // tab follow it.
    addPaletteColor(beats, tab == 1);
}

// Updates only the hex field and the swatch. The spin boxes are left to the callers, which set
// them first when the colour came from elsewhere.
void DirectionalEffectDialog::setCustomColour(const QColor& colour)
{
    const QSignalBlocker block(customHex_);
    // Two zero-filled digits per channel give the six the validator asks for: 5, 0, 255 becomes
    // 0500FF.
    customHex_->setText(QStringLiteral("%1%2%3")
                            .arg(colour.red(), 2, 16, QLatin1Char('0'))
                            .arg(colour.green(), 2, 16, QLatin1Char('0'))
                            .arg(colour.blue(), 2, 16, QLatin1Char('0'))
                            .toUpper());
    customColorButton_->setIcon(colorSwatchIcon(colour));
}

void DirectionalEffectDialog::addCustomColour()
{
    Color beat{0, 0, 0, 255, 0};
    if (whiteOnly()) {
        beat.w = channel(customWhite_->value());
    } else {
        QColor colour(customRed_->value(), customGreen_->value(), customBlue_->value());
        // On the HEX tab the field's own text counts, so the result does not depend on
        // editingFinished having updated the boxes before the click.
        if (customTabs_->currentIndex() == 1) {
            colour = QColor(QStringLiteral("#") + customHex_->text());
            if (!colour.isValid()) {
                prompter_.warning(this, text("颜色无效"), text("请输入六位 RGB 十六进制颜色。"));
                return;
            }
        }
        // Alpha 255 and w 0 satisfy addPaletteColor's checks in both modes.
        beat = Color{channel(colour.red()), channel(colour.green()), channel(colour.blue()), 255, 0};
    }
    // The repeats go in as one vector, so the limit accepts or refuses them together.
    addPaletteColor(std::vector<Color>(static_cast<std::size_t>(customRepeat_->value()), beat), false);
}

void DirectionalEffectDialog::chooseGradientColour(bool start)
{
    // A reference to the member, so the assignment below stores the choice for addGradient; a
    // cancelled chooser returns before it.
    Color& stored = start ? gradientStart_ : gradientEnd_;
    const std::optional<QColor> chosen =
        prompter_.chooseColor(this, QColor(stored.r, stored.g, stored.b), text(start ? "起点颜色" : "终点颜色"), false);
    if (!chosen || !chosen->isValid())
        return;
    stored = Color{channel(chosen->red()), channel(chosen->green()), channel(chosen->blue()), 255, 0};
    (start ? gradientStartButton_ : gradientEndButton_)->setIcon(colorSwatchIcon(QColor(stored.r, stored.g, stored.b)));
}

void DirectionalEffectDialog::addGradient()
{
    std::vector<Color> beats;
    try {
        beats = makeLegacyCustomGradient(gradientStart_, gradientEnd_, steps_->value());
    } catch (const std::exception& failure) {
        prompter_.warning(this, text("自定义渐变无效"), QString::fromUtf8(failure.what()));
        return;
    }
    // Always appended, like the presets of the second tab.
    addPaletteColor(beats, true);
}

void DirectionalEffectDialog::editBeat(QListWidgetItem* item)
{
    if (!item)
        return;
    Color beat;
    try {
        beat = paletteItemColor(*item);
    } catch (const std::exception&) {
        return; // not one of ours; nothing to edit
    }
    if (whiteOnly()) {
        const std::optional<int> white =
            prompter_.inputInteger(this, text("修改白光节拍"), text("W 强度（0–255）"), beat.w, 0, 255, 1);
        if (!white)
            return;
        // The beat is replaced as a whole, so colour channels it may have had become 0.
        beat = Color{0, 0, 0, 255, channel(*white)};
    } else {
        // The chooser opens with the displayed colour, in which W is already added: r 100 with w
        // 50 opens as 150, 50, 50. The result is stored with w 0, so the white part is not counted
        // twice.
        const std::optional<QColor> chosen = prompter_.chooseColor(this, paletteDisplayColor(beat), text("修改 RGB 颜色"), false);
        if (!chosen || !chosen->isValid())
            return;
        beat = Color{channel(chosen->red()), channel(chosen->green()), channel(chosen->blue()), 255, 0};
    }
    setBeat(item, beat);
    refreshControls();
}

void DirectionalEffectDialog::removeSelectedBeats()
{
    // Deleting a QListWidgetItem also takes it out of its list. selectedItems returns a separate
    // list, so the removals do not disturb the loop over it.
    qDeleteAll(palette_->selectedItems());
    refreshControls();
}

void DirectionalEffectDialog::clearBeats()
{
    palette_->clear();
    refreshControls();
}

// The channel of a request applies to its whole palette, so beats picked for the other channel are
// dropped. After the first gathered frames generate disables the box that leads here.
void DirectionalEffectDialog::changeChannelMode(int mode)
{
    const bool rgb = mode == 0;
    palette_->clear();
    presetTabs_->setTabEnabled(1, rgb);
    customTabs_->setEnabled(rgb);
    customColorButton_->setEnabled(rgb);
    customWhite_->setVisible(!rgb);
    updatePresetAvailability();
    refreshControls();
}

void DirectionalEffectDialog::changeActionMode(int mode)
{
    const bool whole = mode == 1;
    // Starts at 1 because the first button stays as the only one for the whole-screen action.
    for (std::size_t i = 1; i < actionButtons_.size(); ++i)
        actionButtons_[i]->setVisible(!whole);
    QPushButton* left = actionButtons_.front();
    if (whole) {
        left->setText(text("整体换色"));
        left->setToolTip(text("整屏使用色板当前颜色；每帧换下一个颜色。"));
    } else {
        // The caption depends on the dialog's mode, as it did when the button was built.
        left->setText(text(paletteVideoMode_ ? kVideoActionCaptions[0] : kActionCaptions[0]));
        left->setToolTip(text(kActionTips[0]));
    }
    // The switch can change which buttons are usable, since only shifting needs a grid.
    refreshControls();
}

void DirectionalEffectDialog::toggleFurtherSettings()
{
    // isHidden reads the widget's own flag, while isVisible would also be false whenever a parent
    // is not shown.
    const bool show = furtherSettings_->isHidden();
    furtherSettings_->setVisible(show);
    moreSettings_->setText(text(show ? "收起设置 ▴" : "更多设置 ▾"));
}

void DirectionalEffectDialog::pressAction(EffectDirection direction)
{
    // The remaining button still carries its original direction in whole-screen mode, so that
    // direction is replaced here.
    generate(wholeScreen() ? EffectWholeScreen : direction);
}

void DirectionalEffectDialog::generate(EffectDirection direction)
{
    // Video mode gathers no frames at this point: the direction goes into the recipe and the
    // preview is renewed.
    if (paletteVideoMode_) {
        recipe_.direction = direction;
        updatePaletteVideoPreview();
        return;
    }
    if (palette_->count() == 0) {
        prompter_.warning(this, text("色板为空"), text("请先选择或加入颜色。"));
        return;
    }
    EffectRequest request;
    request.direction = direction;
    request.palette = paletteColors();
    request.frameCount = frameCount_->value();
    request.frameDurationMs = duration_->value();
    request.rows = rows_->value();
    request.columns = columns_->value();
    request.effectIndex = effectIndex_;
    request.channel = whiteOnly() ? EffectWhiteOnly : EffectColourOnly;
    // Carries the earlier successful presses in order; the current one joins the history only
    // after its job has succeeded.
    request.history = history_;
    // Taken before the request is moved into the job, as its palette may be gone afterwards.
    const EffectPress press{request.direction, request.palette, request.frameCount, request.channel, request.rows,
                            request.columns};
    // The job generates from its own copy of the document, taken now: whatever replaces the
    // opener's document while the job runs changes nothing it reads.
    const std::shared_ptr<GeneratedFrames> result =
        runFrameJob(this, text("生成效果"), request.frameCount, makeEffectFrameJob(document_, std::move(request)));
    // A cancelled or failed job returns before frames_ and history_ change, so both keep
    // describing the same presses.
    if (result->cancelled)
        return;
    if (!result->succeeded()) {
        prompter_.warning(this, text("生成失败"), result->error);
        return;
    }
    // Appends behind the frames of earlier presses, moving them because result is not needed
    // afterwards.
    frames_.insert(frames_.end(), std::make_move_iterator(result->frames.begin()),
                   std::make_move_iterator(result->frames.end()));
    history_.push_back(press);
    // From the first success on, channel and grid are fixed, so the presses gathered in one dialog
    // share them. Palette, direction and frame count can still change between presses.
    channelMode_->setEnabled(false);
    rows_->setEnabled(false);
    columns_->setEnabled(false);
    // back() needs a frame to exist, so a succeeded first job has to deliver at least one. A
    // payload without colours simply skips the preview.
    if (preview_)
        if (const SharedColors colors = frames_.back().payload.colors())
            preview_(*colors);
    refreshControls();
}

// Escape and the window's close button also end in this override, so there is no way to discard
// gathered frames by closing: with frames the dialog accepts, without them it rejects.
void DirectionalEffectDialog::reject()
{
    if (frames_.empty())
        QDialog::reject();
    else
        accept();
}

void DirectionalEffectDialog::openPaletteFile()
{
    const QString path = prompter_.openFileName(this, text("打开旧版色板"), QString(), text("旧版色板 (*.cli)"));
    if (path.isEmpty())
        return;
    const PaletteFileRead read = readCliPaletteFile(path, static_cast<std::size_t>(palette_->count()));
    // A problem carries a title and text ready to show, and nothing is added to the list then.
    if (read.problem) {
        prompter_.warning(this, read.problem->title, read.problem->text);
        return;
    }
    // Follows the insert mode, and the beats still pass the checks for limit, opacity and, in
    // video mode, RGB only.
    addPaletteColor(read.beats, false);
}

void DirectionalEffectDialog::savePaletteFile()
{
    if (palette_->count() == 0) {
        prompter_.warning(this, text("色板为空"), text("请先加入颜色节拍。"));
        return;
    }
    QString filter;
    const QString chosen =
        prompter_.saveFileNameWithFilter(this, text("保存旧版色板"), QString(),
                                          text("旧版色板 (*.cli);;RGB 文本 (*.txt)"), &filter);
    if (chosen.isEmpty())
        return;
    const QString path = completePaletteFileName(chosen, filter);
    // The save dialog confirmed the name the user typed, not the one completed here.
    if (path != chosen && QFileInfo::exists(path)
        && !prompter_.confirm(this, text("保存旧版色板"),
                             text("%1 已存在。\n要替换它吗？").arg(QFileInfo(path).fileName())))
        return;
    // Encoding is finished before the file is written, so a palette that cannot be encoded leaves
    // an existing file as it is.
    const PaletteFileBytes encoded = encodePaletteFile(path, paletteColors());
    if (encoded.problem) {
        prompter_.warning(this, encoded.problem->title, encoded.problem->text);
        return;
    }
    // A value here is the error text; an empty optional means the file was written.
    if (const std::optional<QString> error = writePaletteFile(path, encoded.bytes))
        prompter_.warning(this, text("保存失败"), *error);
}

} // namespace orvane
