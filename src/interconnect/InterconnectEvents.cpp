// Events of the interop service: from the channel and from the paged catch-up, each effective once.

#include "interconnect/InterconnectController.h"

#include <QTimer>

#include <algorithm>

namespace orvane {

namespace {

constexpr int kCatchUpPageSize = 100;

// A missing key or a value that is not a JSON string reads as empty, so a sequence number sent as
// a JSON number is not converted.
QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

// Marks the sequence number as seen before acting on the type, so an event delivered by both the
// channel and a catch-up page takes effect once. An unknown type still counts as seen and moves
// lastSeq_.
void InterconnectController::dispatchEvent(const QJsonObject& event)
{
    const std::optional<quint64> seq = parseEventSequence(text(event, "seq"));
    if (!seq || seenSeqs_.count(*seq) != 0)
        return;
    seenSeqs_.insert(*seq);
    // Each call inserts one number, so removing one entry restores the limit. An evicted number
    // would be accepted again if it were delivered again.
    if (seenSeqs_.size() > static_cast<std::size_t>(kMaxRememberedSequences))
        seenSeqs_.erase(seenSeqs_.begin());
    // Moves forward only and compares as numbers: after 120, a late 118 is still handled but
    // leaves 120 in place. As text, "99" would sort after "100".
    if (lastSeq_.toULongLong() < *seq)
        lastSeq_ = QString::number(*seq);
    registrationProved_ = true;

    const QString type = text(event, "type");
    const QJsonObject payload = event.value(QLatin1String("payload")).toObject();
    const QString connectionId = text(event, "connection_id");
    const bool selected = connectionId == selectedConnectionId_;

    if (type == QLatin1String("message.created")) {
        Q_EMIT messageReceived(connectionId, payload);
    } else if (type == QLatin1String("invitation.created")) {
        refresh();
        Q_EMIT invitationReceived(payload);
    } else if (type == QLatin1String("file.offered")) {
        Q_EMIT fileOffered(connectionId, payload);
    } else if (type == QLatin1String("command.result")) {
        QJsonObject result = payload;
        result.insert(QStringLiteral("connection_id"), connectionId);
        Q_EMIT commandResult(result);
    } else if (type == QLatin1String("device.changed")) {
        if (!selected)
            return;
        devices_ = payload.value(QLatin1String("devices")).toArray();
        // Seconds become a deadline in milliseconds: 30 gives now() + 30000. A missing or negative
        // value becomes 0, so the deadline is the present moment.
        const qint64 lifetime =
            std::clamp<qint64>(payload.value(QLatin1String("expires_in")).toInteger(), 0, kMaxDeviceLifetimeSeconds);
        deviceDeadline_ = now() + 1000 * lifetime;
        Q_EMIT changed();
    } else if (type == QLatin1String("state.changed")) {
        if (selected)
            fetchState();
    } else if (type == QLatin1String("state.acknowledged")) {
        const qint64 revision = payload.value(QLatin1String("revision")).toInteger();
        // Repeated or older acknowledgements are ignored. With revision_ at 7, an acknowledgement
        // of 6 is recorded silently; 7 can announce the sync, provided no publish is running or
        // waiting.
        if (selected && editsSelectedConnection() && revision > acknowledgedRevision_) {
            acknowledgedRevision_ = revision;
            // Only what this side published and nothing newer: an editor just handed the editing
            // has published nothing yet.
            if (isLiveEditor() && revision >= revision_ && !publishInFlight_ && !publishPending_)
                Q_EMIT statusChanged(QStringLiteral("设计和动画已同步。"));
        }
    } else if (type == QLatin1String("transport.changed") || type == QLatin1String("transport.offered")) {
        if (selected && lanOffered_)
            lanSync_.negotiate();
    } else if (type == QLatin1String("editor.changed")) {
        publishTimer_.stop();
        if (selected) {
            editorActive_ = false;
            publishPending_ = false;
            fetchState();
        }
        refresh();
    } else if (type == QLatin1String("contacts.changed")) {
        Q_EMIT contactListChanged();
    } else if (type == QLatin1String("contacts.message.created") || type == QLatin1String("contacts.messages.read")) {
        Q_EMIT contactListChanged();
        Q_EMIT contactMessagesChanged(payload.value(QLatin1String("peer_user_id")).toInteger());
    } else if (type == QLatin1String("connection.changed")) {
        refresh();
    } else if (type == QLatin1String("endpoint.changed")) {
        refresh();
        Q_EMIT contactListChanged();
    }
}

void InterconnectController::catchUp()
{
    if (catchUpInFlight_ || endpointId_.isEmpty())
        return;
    catchUpInFlight_ = true;
    // Paging keeps its own cursor because channel events can push lastSeq_ ahead between pages. If
    // a page ended at 300 and event 450 arrives live, the next request still asks after 300; 450
    // is then dropped as already seen.
    const QString cursor = catchUpCursor_.isEmpty() ? lastSeq_ : catchUpCursor_;
    request("GET",
            QStringLiteral("endpoints/%1/events/?after_seq=%2&limit=%3").arg(endpointId_, cursor).arg(kCatchUpPageSize),
            {}, [this, cursor](const CloudResponse& response) { onCatchUpReply(cursor, response); });
}

void InterconnectController::onCatchUpReply(const QString& cursor, const CloudResponse& response)
{
    // Cleared before any branch, since catchUp() returns at once while it is set.
    catchUpInFlight_ = false;
    if (!response.isSuccess()) {
        catchUpCursor_.clear();
        const QJsonValue fresh = response.data.value(QLatin1String("fresh_cursor"));
        bool parsed = false;
        const quint64 freshSeq = fresh.toString().toULongLong(&parsed, 10);
        if (response.status == 410 && text(response.data, "code") == QLatin1String("resync_required")
            && fresh.isString() && parsed) {
            // The one place here where lastSeq_ may also go backwards. The seen numbers go with
            // it, and refresh() and fetchState() reload what the skipped events would have
            // reported.
            lastSeq_ = QString::number(freshSeq);
            seenSeqs_.clear();
            stateCurrent_ = false;
            refresh();
            fetchState();
            socket_.abort();
            // Through the back-off: a service that keeps answering 410 is not asked at loop speed.
            scheduleReconnect();
            return;
        }
        reportRequestError(response);
        return;
    }
    for (const QJsonValue& event : response.data.value(QLatin1String("results")).toArray())
        dispatchEvent(event.toObject());
    if (response.data.value(QLatin1String("more")).toBool()) {
        // Only a cursor past the one sent moves on; anything else would read the same page again.
        const QString next = text(response.data, "next_seq");
        const std::optional<quint64> nextSeq = parseEventSequence(next);
        if (nextSeq && *nextSeq > cursor.toULongLong()) {
            catchUpCursor_ = next;
            // The next page is requested from the event loop, not from inside this reply. If
            // generation_ has changed by then, the request is dropped.
            const quint64 generation = generation_;
            QTimer::singleShot(0, this, [this, generation] {
                if (generation == generation_)
                    catchUp();
            });
            return;
        }
    }
    // Reached after the last page or when the cursor did not advance. The reconnect timer starts
    // only here on success, so a disconnected channel waits until paging has ended.
    catchUpCursor_.clear();
    if (!connected_ && !endpointId_.isEmpty())
        reconnectTimer_.start();
}

} // namespace orvane
