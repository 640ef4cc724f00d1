#pragma once

#include <QString>
#include <QToolButton>

class QHBoxLayout;
class QKeyEvent;
class QScrollArea;
class QStackedWidget;

namespace orvane {

// A tool button whose icon and caption start at the left edge instead of being centred.
class LeftAlignedToolButton : public QToolButton {
    Q_OBJECT

public:
    explicit LeftAlignedToolButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The header's project title: shows `fullTitle` elided to its width, followed by the unsaved
// mark while `modified` is set, which eliding never cuts off.
class ProjectTitleButton : public QToolButton {
    Q_OBJECT

public:
    explicit ProjectTitleButton(QWidget* parent = nullptr);
    ~ProjectTitleButton() override;

    // Sets the text to `fullTitle` elided at the right to the width less 16 pixels, with the mark
    // of unsaved changes after it.
    void updateElidedText();
    // The title with its mark, as the user reads it whole.
    QString markedTitle() const;

    static constexpr char16_t kUnsavedMark = u'*';

    QString fullTitle;     // the untruncated title, written by the workbench's refresh
    bool modified = false; // the project has unsaved changes

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// A parallelogram tab (menu tabs and workspace buttons); clicks in the cut-off corners miss it.
class SlantedTabButton : public QToolButton {
    Q_OBJECT

public:
    explicit SlantedTabButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    // How far the top edge is shifted right: a quarter of the width, at most 8 pixels.
    double slant() const;
    // True when the point lies inside the parallelogram.
    bool containsPoint(const QPoint& pos) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

// Appends a new plain page to the stack and returns it.
QWidget* addStackPage(QStackedWidget* stack);
// A row layout on `owner` with margins (margin, 0, margin, 0) and spacing 4.
QHBoxLayout* makeRowLayout(QWidget* owner, int margin);
// A frameless, widget-resizable scroll area around `content` (null: set later); the caller
// parents it.
QScrollArea* wrapInScrollArea(QWidget* content);
// True while the keyboard focus is in a widget that edits text.
bool textFieldHasFocus();
// True for the keys of undo and redo: the platform's own and Ctrl+Y, which users of design
// programs expect whatever the platform's redo key is.
bool isHistoryKey(const QKeyEvent& event);

} // namespace orvane
