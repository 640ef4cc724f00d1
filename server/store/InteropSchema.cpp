// Endpoints of running programs and phones, and each endpoint's numbered event log, which the
// event channel carries and a reconnecting channel catches up from.

#include "store/Schema.h"

namespace orvane::server {

// The steps build on each other and need their order: step 2 alters the endpoints table of step 1,
// and steps 3 and 5 alter the connections table of step 2. Every added column is NOT NULL with a
// default, because rows may exist by then and SQLite refuses such a column without one. An event's
// key is its endpoint and number, so two endpoints may both have an event 1, and catching up reads
// one range of that key. With a pruned_seq of 40, a channel that last saw 30 can no longer get 31
// to 40 from the log.
std::vector<SchemaStep> interopSchema()
{
    // Deleting a user takes their endpoints along, and with those the events and channel tickets.
    // Connections refer to both users but hold endpoint ids as plain text, so they outlast an
    // endpoint and go with either user. Deleting a connection clears its state, commands, devices,
    // route and LAN tickets; on SQLite these cascades run only where foreign keys are enforced.
    // State, devices and route are keyed by the connection alone, so each has at most one row per
    // connection, while a command id must be unique only within its connection. The indexes on
    // status and expires_at find the expired rows of one status without reading the rest.
    return {
        {"interop", 1, R"sql(
CREATE TABLE interop_endpoints (
    id TEXT PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    client TEXT NOT NULL,
    instance_id TEXT NOT NULL DEFAULT '',
    label TEXT NOT NULL DEFAULT '',
    registration TEXT NOT NULL DEFAULT '{}',
    capabilities TEXT NOT NULL DEFAULT '{}',
    last_seq BIGINT NOT NULL DEFAULT 0,
    created_at BIGINT NOT NULL,
    last_seen_at BIGINT NOT NULL
);
CREATE INDEX interop_endpoints_user ON interop_endpoints (user_id);
CREATE TABLE interop_events (
    endpoint_id TEXT NOT NULL REFERENCES interop_endpoints (id) ON DELETE CASCADE,
    seq BIGINT NOT NULL,
    body TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    PRIMARY KEY (endpoint_id, seq)
);
)sql"},
        {"interop", 2, R"sql(
-- Presence is read from times, so that any server instance on the database tells the same:
-- "last_seen_at" is the last registration or heartbeat, "channel_seen_at" the last moment an
-- event channel of the endpoint was known to answer. "online" is what was last announced.
ALTER TABLE interop_endpoints ADD COLUMN channel_seen_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE interop_endpoints ADD COLUMN online INTEGER NOT NULL DEFAULT 0;
ALTER TABLE interop_endpoints ADD COLUMN foreground INTEGER NOT NULL DEFAULT 0;
-- Events up to this number were dropped from the log.
ALTER TABLE interop_endpoints ADD COLUMN pruned_seq BIGINT NOT NULL DEFAULT 0;
ALTER TABLE interop_endpoints ADD COLUMN lan_candidates TEXT NOT NULL DEFAULT '[]';
ALTER TABLE interop_endpoints ADD COLUMN lan_advertised_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX interop_endpoints_instance ON interop_endpoints (user_id, instance_id);
-- Single-use tickets of the event channel, kept only as their SHA-256; bound to the sign-in
-- that asked, so that signing out ends the channel.
CREATE TABLE interop_tickets (
    token_hash TEXT PRIMARY KEY,
    endpoint_id TEXT NOT NULL REFERENCES interop_endpoints (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL,
    family_id TEXT NOT NULL,
    expires_at BIGINT NOT NULL
);
-- A connection between two endpoints, from invitation to its end. The users are kept beside
-- the endpoints: an endpoint may go while its connection stays listed. "expires_at" is the
-- invitation's end while pending, the first lease's end while active.
CREATE TABLE interop_connections (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    source_endpoint_id TEXT NOT NULL,
    target_endpoint_id TEXT NOT NULL,
    source_user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    target_user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    scopes TEXT NOT NULL,
    editing_mode TEXT NOT NULL,
    editor_endpoint_id TEXT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 1,
    expires_at BIGINT NOT NULL,
    source_lease_until BIGINT NOT NULL DEFAULT 0,
    target_lease_until BIGINT NOT NULL DEFAULT 0,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE INDEX interop_connections_source ON interop_connections (source_user_id);
CREATE INDEX interop_connections_target ON interop_connections (target_user_id);
CREATE INDEX interop_connections_status ON interop_connections (status, expires_at);
-- The shared project of a connection as its editor last published it.
CREATE TABLE interop_states (
    connection_id TEXT PRIMARY KEY REFERENCES interop_connections (id) ON DELETE CASCADE,
    revision BIGINT NOT NULL,
    workspace_id TEXT NOT NULL,
    document TEXT NOT NULL,
    refs TEXT NOT NULL,
    updated_at BIGINT NOT NULL
);
-- Commands (file offers, device controls) whose results go back to their sender.
CREATE TABLE interop_commands (
    connection_id TEXT NOT NULL REFERENCES interop_connections (id) ON DELETE CASCADE,
    command_id TEXT NOT NULL,
    sender_endpoint_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    PRIMARY KEY (connection_id, command_id)
);
-- The lamp devices a phone announced on a connection, with the phone user's consent per device.
CREATE TABLE interop_devices (
    connection_id TEXT PRIMARY KEY REFERENCES interop_connections (id) ON DELETE CASCADE,
    phone_endpoint_id TEXT NOT NULL,
    devices TEXT NOT NULL,
    expires_at BIGINT NOT NULL
);
-- The LAN route of a connection: offered by the editor, verified by the listener, renewed by
-- both; a verified route that lapsed still holds the project until the editor falls back.
CREATE TABLE interop_routes (
    connection_id TEXT PRIMARY KEY REFERENCES interop_connections (id) ON DELETE CASCADE,
    transport_id TEXT NOT NULL,
    status TEXT NOT NULL,
    epoch BIGINT NOT NULL,
    workspace_id TEXT NOT NULL,
    base_revision BIGINT NOT NULL,
    listener_endpoint_id TEXT NOT NULL,
    verified INTEGER NOT NULL DEFAULT 0,
    expires_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE INDEX interop_routes_status ON interop_routes (status, expires_at);
-- Single-use LAN tickets, as their SHA-256, bound to a route and its listener.
CREATE TABLE interop_lan_tickets (
    token_hash TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL REFERENCES interop_connections (id) ON DELETE CASCADE,
    transport_id TEXT NOT NULL,
    listener_endpoint_id TEXT NOT NULL,
    expires_at BIGINT NOT NULL
);
)sql"},
        {"interop", 3, R"sql(
-- Each party may pause the shared project on its side; the other party is told.
ALTER TABLE interop_connections ADD COLUMN source_paused INTEGER NOT NULL DEFAULT 0;
ALTER TABLE interop_connections ADD COLUMN target_paused INTEGER NOT NULL DEFAULT 0;
-- How a closed connection ended: "closed" by a party (or an invitation nobody answered), or
-- "lease_lapsed" with the parties whose lease ran out.
ALTER TABLE interop_connections ADD COLUMN closed_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE interop_connections ADD COLUMN source_lapsed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE interop_connections ADD COLUMN target_lapsed INTEGER NOT NULL DEFAULT 0;
)sql"},
        {"interop", 4, R"sql(
-- When the interconnect was last swept, by any instance: time nobody watched (the service was
-- stopped or frozen) is not held against the leases and presence of the programs.
CREATE TABLE interop_sweeps (
    id INTEGER PRIMARY KEY,
    swept_at BIGINT NOT NULL
);
-- The sign-in that registered an endpoint: signing out ends the endpoint with it.
ALTER TABLE interop_endpoints ADD COLUMN family_id TEXT NOT NULL DEFAULT '';
)sql"},
        {"interop", 5, R"sql(
-- Why a party paused, when it was not the user's choice: "snapshot_too_large" while the editor's
-- project is above what a state may carry, so that the viewer learns why nothing arrives.
ALTER TABLE interop_connections ADD COLUMN source_pause_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE interop_connections ADD COLUMN target_pause_reason TEXT NOT NULL DEFAULT '';
)sql"},
    };
}

// Names no column of the interop tables. The elements are views that do not own their text, so an
// entry added here must point at storage that outlives the call, as a string literal does.
std::vector<std::string_view> interopFileColumns()
{
    return {};
}

} // namespace orvane::server
