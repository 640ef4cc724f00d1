/*
 * Keeps at most one Qt translator installed, taking out the previous one before each switch.
 */
#include "shell/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace orvane {

namespace {

std::unique_ptr<QTranslator>& installed()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

} // namespace

void useQtTranslations(bool english)
{
    std::unique_ptr<QTranslator>& translator = installed();
    if (translator) {
        QCoreApplication::removeTranslator(translator.get());
        translator.reset();
    }
    if (english)
        return;
    auto chinese = std::make_unique<QTranslator>();
    // A failed load returns with nothing installed or kept.
    if (!chinese->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return;
    QCoreApplication::installTranslator(chinese.get());
    // The move hands over ownership without changing the object's address, so the installed
    // pointer stays valid.
    translator = std::move(chinese);
}

} // namespace orvane
