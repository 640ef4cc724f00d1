#include "app/ApplicationStartup.h"

#include "shell/Prompter.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

#include <exception>

namespace orvane {

void setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orvane.app"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral("6.0.4.60"));
}

void applyApplicationLook(QApplication& application)
{
    application.setWindowIcon(QIcon(QString::fromLatin1(kWindowIconResource)));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QFile sheet(QString::fromLatin1(kStyleSheetResource));
    if (sheet.open(QIODevice::ReadOnly))
        application.setStyleSheet(QString::fromUtf8(sheet.readAll()));
}

bool hasSmokeTestArgument(const QStringList& arguments)
{
    return arguments.contains(QString::fromLatin1(kSmokeTestArgument), Qt::CaseSensitive);
}

int runWithFatalErrorGuard(const std::function<int()>& body, Prompter& prompter)
{
    const QString title = QStringLiteral("Orvane fatal error");
    try {
        return body();
    } catch (const std::exception& failure) {
        prompter.critical(nullptr, title, QString::fromUtf8(failure.what()));
    } catch (...) {
        prompter.critical(nullptr, title, QStringLiteral("Unknown fatal error."));
    }
    return 1;
}

} // namespace orvane
