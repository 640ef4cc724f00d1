#include "cloud/workspace/PlainPushButtons.h"

#include <QChildEvent>
#include <QEvent>
#include <QPushButton>

namespace orvane {

namespace {

// Watches every widget of the window's own tree, since child events reach only the parent.
class PlainPushButtons final : public QObject {
public:
    explicit PlainPushButtons(QWidget* window)
        : QObject(window)
    {
        window->installEventFilter(this);
        adoptChildren(window);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A new widget arrives half built, so its kind shows only when it is polished (before it
        // is first shown); a widget moved in from elsewhere brings its whole tree at once.
        if (event->type() == QEvent::ChildAdded) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType())
                adopt(static_cast<QWidget*>(child));
        } else if (event->type() == QEvent::ChildPolished) {
            makePlain(qobject_cast<QPushButton*>(static_cast<QChildEvent*>(event)->child()));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static void makePlain(QPushButton* button)
    {
        if (!button || button->isWindow())
            return;
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    void adopt(QWidget* widget)
    {
        if (widget->isWindow())
            return;
        widget->installEventFilter(this);
        makePlain(qobject_cast<QPushButton*>(widget));
        adoptChildren(widget);
    }
    void adoptChildren(QWidget* widget)
    {
        for (QObject* child : widget->children())
            if (child->isWidgetType())
                adopt(static_cast<QWidget*>(child));
    }
};

} // namespace

void keepPushButtonsPlain(QWidget* window)
{
    if (window)
        new PlainPushButtons(window);
}

} // namespace orvane
