// Writes a starting corpus for the project file fuzz targets: small projects in every form.
#include "storage/LegacyProjectJson.h"
#include "storage/NativeProjectJson.h"
#include "storage/VdxRepository.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>

namespace {

using namespace orvane;

// A failed write is only reported on stderr, and the seeds after it are still written.
void put(const QString& folder, const QString& name, const QByteArray& bytes)
{
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The block is made from the legacy object before the QtNative key is inserted, so that object
// does not yet contain the block itself.
QJsonObject legacyWithBlock(const ProjectDocument& document)
{
    QJsonObject legacy = writeLegacyProjectJson(document, QStringLiteral("seed.vd"), {});
    legacy.insert(QStringLiteral("QtNative"), makeQtNativeBlock(writeProjectJson(document, true), legacy));
    return legacy;
}

} // namespace

// Returns 2 for a wrong argument count and 1 when a container cannot be saved or read back.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    // One subfolder per kind of input, so each target can start from the form its reader takes;
    // "file" mixes all three forms.
    const QString native = root.filePath(QStringLiteral("native"));
    const QString legacy = root.filePath(QStringLiteral("legacy"));
    const QString container = root.filePath(QStringLiteral("vdx"));
    const QString file = root.filePath(QStringLiteral("file"));
    const QString index = root.filePath(QStringLiteral("index"));

    ProjectDocument small = test::documentWith({test::line(1, 1, 3)}, {test::controller("k", 2, 8)});
    small.editableControllers()[0].portRoutes[0] = {1, 2, 3};
    small.effects.push_back(test::heldEffect(1, 1, 2, 3));
    const ProjectDocument rich = test::richProject();

    int n = 0;
    // The cast gives both list elements the type const ProjectDocument*. Without it, &small and
    // &rich differ in type and the loop's list cannot be deduced.
    for (const ProjectDocument* document : {static_cast<const ProjectDocument*>(&small), &rich}) {
        const QString tag = QString::number(++n);
        const QByteArray nativeText = compact(writeProjectJson(*document, true));
        QJsonObject plainLegacy = writeLegacyProjectJson(*document, QStringLiteral("seed.vd"), {});
        const QByteArray legacyText = compact(legacyWithBlock(*document));
        put(native, tag + ".json", nativeText);
        put(legacy, tag + ".vd", legacyText);
        // Written without the QtNative block, so the corpus has legacy text both with and without
        // one.
        put(legacy, tag + "-plain.vd", compact(plainLegacy));
        put(file, tag + ".json", nativeText);
        put(file, tag + ".vd", legacyText);

        // The repository saves to a path, not to memory. The container therefore goes through a
        // temporary file in the root folder, which is removed once its bytes are read.
        const QString vdx = root.filePath(tag + ".vdx");
        const ProjectSaveResult saved = VdxRepository{}.save(vdx, *document);
        if (!saved.ok) {
            std::fprintf(stderr, "%s\n", qPrintable(saved.error));
            return 1;
        }
        QFile stored(vdx);
        if (!stored.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray bytes = stored.readAll();
        stored.remove();
        put(container, tag + ".vdx", bytes);
        put(file, tag + ".vdx", bytes);
        // The container's index is also stored by itself, taken from the same bytes as the
        // container seeds.
        put(index, tag + ".json", test::containerIndex(bytes));
    }
    return 0;
}
