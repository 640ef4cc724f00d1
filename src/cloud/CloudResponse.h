#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace orvane {

// The answer of every cloud call.
struct CloudResponse {
    int status = 0; // 0 when no HTTP answer came or the call was refused before sending
    QJsonObject data;
    QString error; // user-facing; empty on success
    // Set only by the start-up restore when a remembered login exists but cannot be read.
    bool storedLoginUnreadable = false;
    // The seconds a refusal's Retry-After asks to wait before asking again; 0 when it names none.
    int retryAfterSeconds = 0;

    bool isSuccess() const { return error.isEmpty() && status >= 200 && status <= 299; }

    // A failure with no data.
    static CloudResponse failure(int status, const QString& error)
    {
        CloudResponse response;
        response.status = status;
        response.error = error;
        return response;
    }
};

// One reply as read from the network, before it is worded.
struct ReplyReadResult {
    int status = 0;    // the HTTP status, 0 when no status line arrived
    QByteArray body;   // at most the reply limit
    QString error;     // transport or local failure; empty when none
    int retryAfterSeconds = 0; // its Retry-After in seconds; 0 when it has none
};

} // namespace orvane
