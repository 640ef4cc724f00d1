#pragma once

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

// Links Qt6::Test.
namespace orvane::test {

// What a line edit, spin box or editable combo box shows, without a spin box's prefix and suffix.
inline QString shownText(const QWidget& field)
{
    if (const auto* edit = qobject_cast<const QLineEdit*>(&field))
        return edit->text();
    if (const auto* spin = qobject_cast<const QSpinBox*>(&field))
        return spin->cleanText();
    if (const auto* spin = qobject_cast<const QDoubleSpinBox*>(&field))
        return spin->cleanText();
    if (const auto* combo = qobject_cast<const QComboBox*>(&field))
        return combo->currentText();
    ADD_FAILURE() << "not a text field: " << field.objectName().toStdString();
    return {};
}

// As a user does in the open dialog that holds `field`: clicks into it, replaces what it holds by
// `text` key by key and presses Enter. Key presses the field ignores travel on to the dialog.
inline void typeAndPressEnter(QWidget& field, const QString& text)
{
    QWidget* window = field.window();
    QApplication::setActiveWindow(window);
    field.setFocus(Qt::MouseFocusReason);
    EXPECT_TRUE(field.hasFocus()) << field.objectName().toStdString();
    QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
    for (qsizetype at = 0; at < text.size();) {
        if (text[at].unicode() < 0x80) {
            QTest::keyClick(&field, text[at].toLatin1());
            ++at;
            continue;
        }
        // Other characters come from an input method, a run at a time.
        qsizetype end = at;
        while (end < text.size() && text[end].unicode() >= 0x80)
            ++end;
        QInputMethodEvent composed;
        composed.setCommitString(text.mid(at, end - at));
        QApplication::sendEvent(&field, &composed);
        at = end;
    }
    QTest::keyClick(&field, Qt::Key_Return);
}

} // namespace orvane::test
