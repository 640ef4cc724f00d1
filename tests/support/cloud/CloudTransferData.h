#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QUuid>

#include <ostream>

namespace orvane::test {

// One progress report of a transfer: (stage, done, total).
struct TransferStep {
    int stage;
    qint64 done;
    qint64 total;
    bool operator==(const TransferStep&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TransferStep& step)
{
    return out << '(' << step.stage << ',' << step.done << ',' << step.total << ')';
}

// The same bytes for the same seed.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& c : bytes)
        c = static_cast<char>(generator.bounded(256));
    return bytes;
}

inline QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace orvane::test
