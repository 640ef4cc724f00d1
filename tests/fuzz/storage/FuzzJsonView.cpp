// The JSON view against Qt's parser on arbitrary text: both must accept the same texts and give
// the same values, also when the view parses runs of lines ahead on other threads (forced here
// for texts of any size), and the project reader must read the same project from the "design"
// member through either. Any difference aborts, so libFuzzer keeps it as a crash.
#include "FuzzSupport.h"

#include "storage/JsonView.h"
#include "storage/NativeProjectJson.h"
#include "support/JsonViewComparison.h"

#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void differ(const std::string& what)
{
    std::fprintf(stderr, "JSON view and Qt differ: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QJsonParseError error;
    const QJsonDocument qt = QJsonDocument::fromJson(text, &error);
    const orvane::JsonDocument view(text);
    const orvane::JsonDocument ahead(text, 0);
    if ((error.error == QJsonParseError::NoError) != view.isValid() || view.isValid() != ahead.isValid())
        differ("acceptance");
    if (!view.isValid())
        return 0;
    const QJsonValue root = qt.isObject() ? QJsonValue(qt.object()) : QJsonValue(qt.array());
    if (const auto difference = orvane::test::firstDifference(root, view.root()))
        differ(*difference);
    if (const auto difference = orvane::test::firstDifference(root, ahead.root()))
        differ("parsed ahead: " + *difference);

    const orvane::ProjectLoadResult fromQt = orvane::readProjectJsonSafely(root.toObject().value(QStringLiteral("design")));
    const orvane::ProjectLoadResult fromView = orvane::readProjectJsonSafely(view.root().value("design"));
    if (fromQt.error != fromView.error || fromQt.warnings != fromView.warnings
        || fromQt.document.has_value() != fromView.document.has_value())
        differ("design result: " + fromQt.error.toStdString() + " | " + fromView.error.toStdString());
    if (fromQt.document
        && QJsonDocument(orvane::writeProjectJson(*fromQt.document, true)).toJson()
               != QJsonDocument(orvane::writeProjectJson(*fromView.document, true)).toJson())
        differ("design document");
    return 0;
}
