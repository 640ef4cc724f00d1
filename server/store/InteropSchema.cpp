// Endpoints of running programs and phones, and each endpoint's numbered event log, which the
// event channel carries and a reconnecting channel catches up from.

#include "store/Schema.h"

namespace orvane::server {

std::vector<SchemaStep> interopSchema()
{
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
    };
}

std::vector<std::string_view> interopFileColumns()
{
    return {};
}

} // namespace orvane::server
