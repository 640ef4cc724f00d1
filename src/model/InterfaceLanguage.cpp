#include "model/InterfaceLanguage.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>

namespace orvane {

namespace {

std::atomic<bool> englishUiFlag{false};

// Both locales live as long as the process: the default locale may change while other threads
// copy it, and the one it replaces must stay valid for them.
const QLocale& chineseLocale()
{
    static const QLocale locale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    return locale;
}

const QLocale& englishLocale()
{
    static const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

} // namespace

bool isEnglishUi() { return englishUiFlag.load(); }

void setEnglishUi(bool english)
{
    englishUiFlag.store(english);
    QLocale::setDefault(english ? englishLocale() : chineseLocale());
}

QString interfaceText(const char* chinese, const char* english)
{
    return QString::fromUtf8(isEnglishUi() ? english : chinese);
}

QString interfaceText(const char* chinese)
{
    const QString text = QString::fromUtf8(chinese);
    if (!isEnglishUi())
        return text;
    static const QJsonObject table = [] {
        QFile file(QStringLiteral(":/orvane/workbench_zh_en.json"));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }();
    const QJsonValue english = table.value(text);
    return english.isString() ? english.toString() : text;
}

QLocale interfaceLocale() { return isEnglishUi() ? englishLocale() : chineseLocale(); }

} // namespace orvane
