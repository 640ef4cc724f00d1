#include "workbench/WorkbenchWidgets.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPolygonF>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QTextEdit>

#include <algorithm>

namespace orvane {

namespace {

// The parallelogram of a slanted tab: the top edge is shifted right by `slant`.
QPolygonF slantedShape(qreal width, qreal height, qreal slant)
{
    return QPolygonF({QPointF(slant, 0), QPointF(width - 1, 0), QPointF(width - 1 - slant, height - 1),
                      QPointF(0, height - 1)});
}

} // namespace

LeftAlignedToolButton::LeftAlignedToolButton(QWidget* parent)
    : QToolButton(parent)
{
}

void LeftAlignedToolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    QStyleOptionToolButton option;
    initStyleOption(&option);

    // The style draws only the panel; the label is placed by hand at the left.
    QStyleOptionToolButton panel = option;
    panel.icon = QIcon();
    panel.text.clear();
    style()->drawComplexControl(QStyle::CC_ToolButton, &panel, &painter, this);

    const int iconWidth = iconSize().width();
    option.text = option.fontMetrics.elidedText(option.text, Qt::ElideRight, std::max(0, width() - iconWidth - 24));
    const int labelWidth = iconWidth + option.fontMetrics.horizontalAdvance(option.text) + 12;
    option.rect = QRect(7, 0, std::min(width() - 14, labelWidth), height());
    style()->drawControl(QStyle::CE_ToolButtonLabel, &option, &painter, this);
}

ProjectTitleButton::ProjectTitleButton(QWidget* parent)
    : QToolButton(parent)
{
    // The title must never widen the header; it is elided to whatever width it gets.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setMinimumWidth(0);
}

ProjectTitleButton::~ProjectTitleButton() = default;

void ProjectTitleButton::updateElidedText()
{
    const QString mark = modified ? QString(QChar(kUnsavedMark)) : QString();
    const int room = std::max(0, width() - 16 - fontMetrics().horizontalAdvance(mark));
    setText(fontMetrics().elidedText(fullTitle, Qt::ElideRight, room) + mark);
}

QString ProjectTitleButton::markedTitle() const
{
    return modified ? fullTitle + QChar(kUnsavedMark) : fullTitle;
}

void ProjectTitleButton::resizeEvent(QResizeEvent* event)
{
    QToolButton::resizeEvent(event);
    updateElidedText();
}

void ProjectTitleButton::changeEvent(QEvent* event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateElidedText();
}

SlantedTabButton::SlantedTabButton(QWidget* parent)
    : QToolButton(parent)
{
}

QSize SlantedTabButton::sizeHint() const
{
    const QString shown = QString(text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    return QSize(std::max(fontMetrics().horizontalAdvance(shown) + 28, 68), 26);
}

double SlantedTabButton::slant() const
{
    return std::min(0.25 * width(), 8.0);
}

bool SlantedTabButton::containsPoint(const QPoint& pos) const
{
    return slantedShape(width(), height(), slant()).containsPoint(QPointF(pos), Qt::OddEvenFill);
}

bool SlantedTabButton::hitButton(const QPoint& pos) const
{
    return containsPoint(pos);
}

void SlantedTabButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = width();
    const qreal h = height();
    const QPolygonF shape = slantedShape(w, h, slant());

    QColor fill(0x3e, 0x44, 0x52);
    if (isEnabled()) {
        if (isDown())
            fill = QColor(0x2c, 0x30, 0x3a);
        else if (isChecked())
            fill = QColor(0x52, 0x59, 0x6d);
        else if (underMouse())
            fill = QColor(0x4a, 0x52, 0x62);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPolygon(shape);

    painter.setPen(isEnabled() ? QColor(0xd9, 0xd9, 0xd9) : QColor(0x8c, 0xa0, 0xbb));
    // As every button: "&&" in a caption is one shown ampersand.
    painter.drawText(rect().adjusted(10, 0, -10, 0), Qt::AlignCenter | Qt::TextShowMnemonic, text());

    if (isChecked()) {
        painter.setPen(QPen(QColor(0x8e, 0xbb, 0xdb), 1.5, Qt::SolidLine));
        painter.drawLine(QPointF(9, h - 1), QPointF(w - 9, h - 1));
    } else {
        painter.setPen(QPen(QColor(0x68, 0x70, 0x80), 1, Qt::SolidLine));
        painter.drawLine(QPointF(w - 1, 4), QPointF(w - 9, h - 4));
    }

    if (hasFocus()) {
        painter.setPen(QPen(QColor(0x8e, 0xbb, 0xdb), 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawPolygon(shape);
    }
}

QWidget* addStackPage(QStackedWidget* stack)
{
    auto* page = new QWidget(stack);
    stack->addWidget(page);
    return page;
}

QHBoxLayout* makeRowLayout(QWidget* owner, int margin)
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(margin, 0, margin, 0);
    layout->setSpacing(4);
    return layout;
}

QScrollArea* wrapInScrollArea(QWidget* content)
{
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(content);
    return area;
}

bool textFieldHasFocus()
{
    QWidget* focus = QApplication::focusWidget();
    if (auto* combo = qobject_cast<QComboBox*>(focus))
        return combo->isEditable();
    return qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus)
           || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus);
}

bool isHistoryKey(const QKeyEvent& event)
{
    return event.matches(QKeySequence::Undo) || event.matches(QKeySequence::Redo)
           || event.keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Y);
}

} // namespace orvane
