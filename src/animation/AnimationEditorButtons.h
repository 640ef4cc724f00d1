#pragma once

#include <QIcon>
#include <QString>
#include <QStyle>
#include <QToolButton>

#include <functional>
#include <optional>

namespace orvane {

// The animation editor's buttons and the icons it paints itself. The icons of numbered actions
// come from the workbench's icon set through an injected source (the animation folder sits below
// the workbench), with a standard style icon standing in when there is no source.

// A side-panel tab: a slanted tab painted with its caption minus the trailing " /".
class AuthoringTab : public QToolButton {
    Q_OBJECT

public:
    using QToolButton::QToolButton;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The capture button: a slanted plate with its icon above the caption.
class CaptureToolButton : public QToolButton {
    Q_OBJECT

public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The caption of the capture button, which gets a CaptureToolButton.
inline constexpr const char* kCaptureCaption = "采集到综合";

// Every button of the editor: an AuthoringTab when the caption ends with "/", a CaptureToolButton
// for the capture caption, else a plain tool button; caption and tool tip are the caption, and a
// click runs `action`.
QToolButton* makeEditorToolButton(QWidget* parent, const QString& caption, std::function<void()> action);

// The property icon: a clock (32 device pixels) or a diamond (36), at device pixel ratio 2; a keyed
// diamond is filled.
QIcon makeKeyframeIcon(bool clockStyle, bool keyed);

inline constexpr int kGlyphDuplicate = 0;
inline constexpr int kGlyphSplit = 1;
inline constexpr int kGlyphDelete = 2;
inline constexpr int kGlyphUp = 3;
inline constexpr int kGlyphDown = 4;
inline constexpr int kGlyphCollapsed = 5;
inline constexpr int kGlyphExpanded = 6;
inline constexpr int kGlyphFitLength = 7;

// One of the editor's line glyphs 0..7 on 32 device pixels at ratio 2; any other number gives the
// empty transparent picture.
QIcon makeEditorGlyphIcon(int glyph);
// The screen recording button's picture: a monitor with a red dot, 40 pixels square.
QIcon makeRecordingIcon();

// Maps an icon index of the workbench's set to its picture; may be empty.
using AnimationIconSource = std::function<QIcon(int index)>;
// The source's icon for `index`; without a source, or when the source has no picture for it, the
// standard `fallback` of `style` (or no icon when there is no fallback).
QIcon animationEditorIcon(const AnimationIconSource& source, int index,
                          std::optional<QStyle::StandardPixmap> fallback, const QStyle* style);

} // namespace orvane
