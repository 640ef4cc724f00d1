#include "model/ToolTipText.h"
#include "shell/WidgetPrompter.h"

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

// Acts on the next modal dialog as soon as it is shown.
void onNextModal(std::function<void(QWidget*)> action)
{
    QTimer::singleShot(0, [action = std::move(action)]() mutable {
        if (QWidget* modal = QApplication::activeModalWidget())
            action(modal);
        else
            onNextModal(std::move(action));
    });
}

TEST(WidgetPrompter, MessageBoxesOfferOurButtonsAndAnswerThePressedOne)
{
    struct Case {
        PromptButton press;
        QMessageBox::StandardButton box;
    };
    for (const Case& c : {Case{PromptButton::Yes, QMessageBox::Yes}, Case{PromptButton::Cancel, QMessageBox::Cancel},
                          Case{PromptButton::Discard, QMessageBox::Discard}}) {
        QMessageBox::StandardButtons offered;
        QMessageBox::StandardButton preselected = QMessageBox::NoButton;
        Qt::TextFormat format = Qt::AutoText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        onNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            offered = box->standardButtons();
            preselected = box->standardButton(box->defaultButton());
            format = box->textFormat();
            icon = box->icon();
            box->button(c.box)->click();
        });
        WidgetPrompter prompter;
        const PromptButton answer = prompter.message(
            nullptr, MessageRequest{PromptIcon::Question, QStringLiteral("t"), QStringLiteral("<b>x</b>"), {},
                                    PromptButton::Yes | PromptButton::Cancel | PromptButton::Discard,
                                    PromptButton::Cancel, {}});
        EXPECT_EQ(answer, c.press);
        EXPECT_EQ(offered, QMessageBox::Yes | QMessageBox::Cancel | QMessageBox::Discard);
        EXPECT_EQ(preselected, QMessageBox::Cancel);
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(icon, QMessageBox::Question);
    }
}

TEST(WidgetPrompter, DialogsRunModallyWithTheirResultCode)
{
    WidgetPrompter prompter;
    QDialog dialog;
    onNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->done(3); });
    EXPECT_EQ(prompter.runDialog(dialog), 3);

    onNextModal([](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->textValue(), QStringLiteral("one"));
        input->setTextValue(QStringLiteral("one\ntwo"));
        input->accept();
    });
    EXPECT_EQ(prompter.inputMultiLineText(nullptr, QStringLiteral("t"), QStringLiteral("l"), QStringLiteral("one")),
              std::optional<QString>(QStringLiteral("one\ntwo")));
    onNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    EXPECT_EQ(prompter.inputMultiLineText(nullptr, QStringLiteral("t"), QStringLiteral("l"), QString()), std::nullopt);
}

// What a tool tip shows: Qt reads a text as markup exactly when it might be rich text.
QString shownText(const QString& toolTip)
{
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

TEST(PlainToolTip, ShowsEveryTextLiterallyAndLeavesPlainTextsAlone)
{
    const QString texts[] = {
        QStringLiteral("X: 12.5  Y: -3"),
        QStringLiteral("a & b\nsecond  line"),
        QStringLiteral("<b>x</b>"),
        QStringLiteral("<a href='http://127.0.0.1:9/x'>x</a>"),
        QStringLiteral("1 < 2 &amp; <i>two  spaces</i>\n<b>next</b> line"),
        QString(),
    };
    for (const QString& text : texts) {
        const QString tip = plainToolTip(text);
        EXPECT_EQ(shownText(tip), text) << tip.toStdString();
        if (!Qt::mightBeRichText(text)) {
            EXPECT_EQ(tip, text);
        }
    }
}

} // namespace
} // namespace orvane
