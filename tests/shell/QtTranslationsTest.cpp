/*
 * Checks that useQtTranslations() switches the text of Qt's standard Cancel button between Chinese
 * and English, reading it from a button box built anew after each switch, and ends on English for
 * the tests that follow.
 */
#include "shell/QtTranslations.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QPushButton>

namespace orvane {
namespace {

QString cancelText()
{
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    return box.button(QDialogButtonBox::Cancel)->text();
}

TEST(QtTranslations, StandardButtonsFollowTheInterfaceLanguage)
{
    useQtTranslations(false);
    EXPECT_EQ(cancelText(), QStringLiteral("取消"));
    useQtTranslations(true);
    EXPECT_EQ(cancelText(), QStringLiteral("Cancel"));
    useQtTranslations(false);
    useQtTranslations(false); // switching twice to the same language installs one translator
    EXPECT_EQ(cancelText(), QStringLiteral("取消"));
    useQtTranslations(true);
}

} // namespace
} // namespace orvane
