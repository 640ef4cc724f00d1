/*
 * Holds the main window's parts as a plain struct of pointers, so that code with the form at hand
 * reaches an action, dock, layout or widget as a member. Forward declarations suffice for
 * pointers, so including this header pulls in no Qt headers; code that calls into a member needs
 * that class's own header. The struct has no destructor that deletes anything, so destroying it
 * leaves the widgets alone.
 */
#pragma once

class QAction;
class QComboBox;
class QDockWidget;
class QDoubleSpinBox;
class QFormLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPushButton;
class QSpacerItem;
class QSpinBox;
class QStatusBar;
class QToolBar;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace orvane {

class LightCanvasWidget;

// Designer-style form of the main window: non-owning pointers to every action, dock, layout and
// widget, each owned by its Qt parent. Object names equal member names; style sheets, the
// self-check and the workbench find widgets by them.
struct MainWindowUi {
    QAction* actionNew = nullptr;
    QAction* actionOpen = nullptr;
    QAction* actionImportDxf = nullptr;
    QAction* actionSave = nullptr;
    QAction* actionSaveAs = nullptr;
    QAction* actionExit = nullptr;
    QAction* actionSelect = nullptr;
    QAction* actionPan = nullptr;
    QAction* actionBoxSelect = nullptr;
    QAction* actionFit = nullptr;
    QAction* actionClearSelection = nullptr;
    // The lamp canvas, the window's central widget.
    LightCanvasWidget* canvasWidget = nullptr;
    // A QDockWidget shows a single widget, given to it with setWidget, so each of the three docks
    // comes with a plain contents widget and a vertical layout that can hold several children.
    QDockWidget* toolDock = nullptr;
    QWidget* toolDockContents = nullptr;
    QVBoxLayout* toolLayout = nullptr;
    QToolButton* selectButton = nullptr;
    QToolButton* panButton = nullptr;
    QToolButton* boxSelectButton = nullptr;
    QToolButton* fitButton = nullptr;
    // A QSpacerItem is a layout item and not a QObject: it has no object name, findChild cannot
    // reach it, and the layout it is added to deletes it.
    QSpacerItem* toolSpacer = nullptr;
    QDockWidget* propertiesDock = nullptr;
    QWidget* propertiesDockContents = nullptr;
    QVBoxLayout* propertiesLayout = nullptr;
    QGroupBox* projectGroup = nullptr;
    QFormLayout* projectForm = nullptr;
    QLabel* fileCaption = nullptr;
    QLabel* fileValue = nullptr;
    QLabel* pointCaption = nullptr;
    QLabel* pointValue = nullptr;
    QLabel* selectedCaption = nullptr;
    QLabel* selectedValue = nullptr;
    QGroupBox* gridGroup = nullptr;
    QFormLayout* gridForm = nullptr;
    QLabel* rowsCaption = nullptr;
    QSpinBox* rowsSpinBox = nullptr;
    QLabel* columnsCaption = nullptr;
    QSpinBox* columnsSpinBox = nullptr;
    QLabel* spacingCaption = nullptr;
    QDoubleSpinBox* spacingSpinBox = nullptr;
    QLabel* diameterCaption = nullptr;
    QDoubleSpinBox* diameterSpinBox = nullptr;
    QPushButton* generateGridButton = nullptr;
    QGroupBox* migrationGroup = nullptr;
    QVBoxLayout* migrationLayout = nullptr;
    QLabel* migrationLabel = nullptr;
    QSpacerItem* propertiesSpacer = nullptr;
    QDockWidget* timelineDock = nullptr;
    QWidget* timelineDockContents = nullptr;
    QVBoxLayout* timelineLayout = nullptr;
    QHBoxLayout* effectToolbarLayout = nullptr;
    QLabel* effectCaption = nullptr;
    QComboBox* effectComboBox = nullptr;
    QToolButton* addEffectButton = nullptr;
    QToolButton* removeEffectButton = nullptr;
    QSpacerItem* effectSpacer = nullptr;
    QLabel* frameCountLabel = nullptr;
    QListWidget* frameListWidget = nullptr;
    QHBoxLayout* frameToolbarLayout = nullptr;
    QToolButton* firstFrameButton = nullptr;
    QToolButton* previousFrameButton = nullptr;
    QToolButton* playPauseButton = nullptr;
    QToolButton* nextFrameButton = nullptr;
    QToolButton* lastFrameButton = nullptr;
    QToolButton* captureFrameButton = nullptr;
    QToolButton* copyFramesButton = nullptr;
    QToolButton* pasteFramesButton = nullptr;
    QToolButton* duplicateFramesButton = nullptr;
    QToolButton* deleteFramesButton = nullptr;
    QSpacerItem* frameSpacer = nullptr;
    QLabel* durationCaption = nullptr;
    QSpinBox* frameDurationSpinBox = nullptr;
    // QMainWindow::menuBar() and statusBar() create an empty bar when the window has none; these
    // members of the same names are bare pointers and stay null until assigned.
    QMenuBar* menuBar = nullptr;
    QMenu* fileMenu = nullptr;
    QMenu* viewMenu = nullptr;
    QMenu* toolMenu = nullptr;
    QToolBar* mainToolBar = nullptr;
    QStatusBar* statusBar = nullptr;

    // The pair follows the scheme of Qt's uic, where setupUi creates the objects and fills the
    // members, and retranslateUi sets the texts on objects that already exist and so must come
    // after it.
    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);
};

} // namespace orvane
