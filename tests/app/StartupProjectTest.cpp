#include "app/StartupProject.h"

#include <gtest/gtest.h>

#include <QDir>

namespace orvane {
namespace {

// The project file of the command line: the first word that is not an option, made absolute.
TEST(StartupProject, TheProjectFileIsTheFirstArgumentThatIsNoOption)
{
    const QString here = QDir::currentPath();
    const struct {
        QStringList arguments;
        QString file;
    } cases[] = {
        {{QStringLiteral("orvane")}, QString()},
        {{QStringLiteral("orvane"), QStringLiteral("/p/show.vdx")}, QStringLiteral("/p/show.vdx")},
        {{QStringLiteral("orvane"), QStringLiteral("show.vdx")}, here + QStringLiteral("/show.vdx")},
        {{QStringLiteral("orvane"), QStringLiteral("--smoke-test")}, QString()},
        {{QStringLiteral("orvane"), QStringLiteral("--smoke-test"), QStringLiteral("/p/a.vd"), QStringLiteral("/p/b.vd")},
         QStringLiteral("/p/a.vd")},
        {{QStringLiteral("orvane"), QStringLiteral("--"), QStringLiteral("-odd.vdx")}, here + QStringLiteral("/-odd.vdx")},
        {{QStringLiteral("orvane"), QString(), QStringLiteral("/p/show.vdx")}, QStringLiteral("/p/show.vdx")},
        {{QStringLiteral("/p/show.vdx")}, QString()}, // the program's own name is no project
    };
    for (const auto& each : cases)
        EXPECT_EQ(projectFileArgument(each.arguments), each.file) << each.arguments.join(u' ').toStdString();
}

} // namespace
} // namespace orvane
