#pragma once

// The line the end-to-end test and each program it starts speak over a local socket: one compact
// JSON object per line. The test sends a step ({"step": name, ...}); the program answers each step
// once, with {"ok": true, ...what it found} or {"ok": false, "why": text}.

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace orvane::test {

// The environment variable that names the test's local socket for a program.
inline constexpr char kProgramLinkVariable[] = "ORVANE_E2E_LINK";
// Set to "production" in a program's environment, its LAN channel keeps the program's own network
// policy; otherwise it stays on loopback and offers no address.
inline constexpr char kProgramLanVariable[] = "ORVANE_E2E_LAN";

inline void sendLine(QIODevice& device, const QJsonObject& object)
{
    device.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

// The next whole line as an object; nothing while no whole line has come. A line that is not an
// object reads as {"ok": false} with the reason.
inline std::optional<QJsonObject> receiveLine(QIODevice& device)
{
    if (!device.canReadLine())
        return std::nullopt;
    const QByteArray line = device.readLine();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (!document.isObject())
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("why"), QStringLiteral("unreadable line: ") + error.errorString()}};
    return document.object();
}

} // namespace orvane::test
