// orvane-worker: makes the derived files of one uploaded file for orvane-server, which starts it
// as a child process with a time and memory bound, so a bad upload can crash only this process.
//
//   orvane-worker derive --kind project|video|image|controller|avatar --input FILE
//                        --name ORIGINAL_NAME --output DIR [--options JSON]
//
// It writes its files into DIR and prints one JSON manifest line on stdout (exit code 0 whenever
// it printed one): {"status","detail","files":[{"role","file","content_type","gzip_file"?}],"metadata"}.

#include "model/PerformanceTrace.h"
#include "model/PoolShutdown.h"
#include "worker/Derivation.h"
#include "worker/MemoryBound.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <map>
#include <new>
#include <stdexcept>

namespace {

constexpr const char* kUsage =
    "usage: orvane-worker derive --kind project|video|image|controller|avatar --input FILE --name ORIGINAL_NAME\n"
    "                            --output DIR [--options JSON]\n";

int usage(const char* problem)
{
    std::fprintf(stderr, "orvane-worker: %s\n%s", problem, kUsage);
    return 2;
}

orvane::DerivationOutcome derive(const orvane::DerivationRequestFile& request)
{
    using namespace orvane;
    try {
        if (request.kind == QLatin1String("project"))
            return deriveProject(request);
        if (request.kind == QLatin1String("video"))
            return deriveVideo(request);
        if (request.kind == QLatin1String("image"))
            return deriveImage(request);
        if (request.kind == QLatin1String("avatar"))
            return deriveAvatar(request);
        if (request.kind == QLatin1String("controller"))
            return deriveController(request);
        return DerivationOutcome::unsupported(QStringLiteral("此类文件不生成预览，可下载原件。"));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "orvane-worker: out of memory\n");
        return DerivationOutcome::failed(memoryBoundDetail());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvane-worker: %s\n", error.what());
        // A failed allocation may surface as another error further up (a thread that could not start).
        return DerivationOutcome::failed(memoryBoundMet() ? memoryBoundDetail() : QStringLiteral("文件处理失败。"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    using namespace orvane;
    startupClock(); // the run's time, which its tools must keep within, counts from here
    installMemoryBoundGuard();
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2 || arguments[1] != QLatin1String("derive"))
        return usage("the only command is derive");
    std::map<QString, QString> values;
    for (qsizetype i = 2; i < arguments.size(); i += 2) {
        const QString& name = arguments[i];
        if (!name.startsWith(QLatin1String("--")) || i + 1 >= arguments.size())
            return usage("options come as --name value");
        values[name.mid(2)] = arguments[i + 1];
    }
    for (const char* required : {"kind", "input", "name", "output"})
        if (!values.count(QString::fromLatin1(required)))
            return usage("--kind, --input, --name and --output are required");
    DerivationRequestFile request{values[QStringLiteral("kind")], values[QStringLiteral("input")],
                                  values[QStringLiteral("name")], values[QStringLiteral("output")], {}};
    if (values.count(QStringLiteral("options"))) {
        const QJsonDocument options = QJsonDocument::fromJson(values[QStringLiteral("options")].toUtf8());
        if (!options.isObject())
            return usage("--options must be a JSON object");
        request.options = options.object();
    }
    if (!QDir().mkpath(request.outputFolder))
        return usage("the output folder cannot be made");

    DerivationOutcome outcome = derive(request);
    try {
        if (outcome.status == QLatin1String("ready"))
            compressServedFiles(outcome, request.outputFolder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvane-worker: %s\n", error.what());
        outcome = DerivationOutcome::failed(QStringLiteral("文件处理失败。"));
    }
    const QByteArray manifest = outcome.manifestLine();
    std::fwrite(manifest.constData(), 1, static_cast<std::size_t>(manifest.size()), stdout);
    std::fflush(stdout);
    stopGlobalPoolWork();
    return 0;
}
