// Contacts (friendships, friend requests, direct messages and read marks, contact settings) and the
// community (the growth ledger and balances, the shop with its orders, notifications, and the
// first answers of keyed community requests).

#include "store/Schema.h"

namespace orvane::server {

// Gives the group as a single step that both back ends share: postgresSql stays empty, and only
// the {ID} tokens differ once dialectSql has replaced them. The tables refer to users, which is
// not created here, so the group that creates it has to run earlier. Once this step has shipped, a
// new column or table belongs in a further entry, {"social", 2, ...}, placed after this one,
// because databases that have already run step 1 do not run it again. The views in a step point at
// string literals, which outlive the call; SQL assembled in a local string would leave them
// dangling.
std::vector<SchemaStep> socialSchema()
{
    // Code that writes these tables has rules to keep. Friendships of users 9 and 4 go in as (4,
    // 9); the CHECK refuses (9, 4) and (5, 5). Requests and messages keep the direction beside the
    // pair, and the writer must sort the pair itself: 7 asking 3 and 3 asking 7 both give pair (3,
    // 7), so the second request meets the UNIQUE constraint. No trigger here updates
    // growth_balances, so a ledger row and its balance should change in one transaction. An order
    // copies the product's name, kind and points and has no foreign key to it, so later edits to
    // the product leave the order as it was.
    return {
        {"social", 1, R"sql(
-- One row per pair of friends, the lower user id first, so a pair is stored once.
CREATE TABLE friendships (
    user_low BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    user_high BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at BIGINT NOT NULL,
    PRIMARY KEY (user_low, user_high),
    CHECK (user_low < user_high)
);
CREATE INDEX friendships_high ON friendships (user_high);

-- A friend request waiting for its recipient; one per pair, whichever way it goes.
CREATE TABLE friend_requests (
    id TEXT PRIMARY KEY,
    from_user BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    to_user BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    pair_low BIGINT NOT NULL,
    pair_high BIGINT NOT NULL,
    created_at BIGINT NOT NULL,
    UNIQUE (pair_low, pair_high)
);
CREATE INDEX friend_requests_to ON friend_requests (to_user);
CREATE INDEX friend_requests_from ON friend_requests (from_user);

-- Direct messages; the id is the conversation cursor. A sender's client message id makes a
-- resent message the same message.
CREATE TABLE friend_messages (
    id {ID},
    sender_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    recipient_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    pair_low BIGINT NOT NULL,
    pair_high BIGINT NOT NULL,
    body TEXT NOT NULL,
    client_message_id TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    UNIQUE (sender_id, client_message_id)
);
CREATE INDEX friend_messages_pair ON friend_messages (pair_low, pair_high, id);
CREATE INDEX friend_messages_recipient ON friend_messages (recipient_id, sender_id, id);

-- How far a reader has read the messages of one peer.
CREATE TABLE friend_read_marks (
    reader_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    peer_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    through_id BIGINT NOT NULL,
    updated_at BIGINT NOT NULL,
    PRIMARY KEY (reader_id, peer_id)
);

-- A user's contact settings; no row means the defaults (presence public, an administrator listed
-- as a contact).
CREATE TABLE contact_settings (
    user_id BIGINT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    presence_public INTEGER NOT NULL DEFAULT 1,
    listed_as_administrator INTEGER NOT NULL DEFAULT 1,
    updated_at BIGINT NOT NULL
);

-- Every movement of points, frozen points and reputation; the balances below are their sums.
CREATE TABLE growth_ledger (
    id {ID},
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    points_delta BIGINT NOT NULL DEFAULT 0,
    frozen_delta BIGINT NOT NULL DEFAULT 0,
    reputation_delta BIGINT NOT NULL DEFAULT 0,
    pending_delta BIGINT NOT NULL DEFAULT 0,
    convertible_delta BIGINT NOT NULL DEFAULT 0,
    note TEXT NOT NULL DEFAULT '',
    reference TEXT NOT NULL DEFAULT '',
    created_at BIGINT NOT NULL
);
CREATE INDEX growth_ledger_user ON growth_ledger (user_id, id);
CREATE TABLE growth_balances (
    user_id BIGINT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    points BIGINT NOT NULL DEFAULT 0,
    frozen_points BIGINT NOT NULL DEFAULT 0,
    reputation BIGINT NOT NULL DEFAULT 0,
    pending_reputation BIGINT NOT NULL DEFAULT 0,
    convertible_reputation BIGINT NOT NULL DEFAULT 0,
    updated_at BIGINT NOT NULL
);

-- The shop's products, loaded by "admin import"; the picture is a stored file.
CREATE TABLE shop_products (
    id BIGINT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    points BIGINT NOT NULL,
    stock BIGINT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    shipping_note TEXT NOT NULL DEFAULT '',
    shipping_regions TEXT NOT NULL DEFAULT '',
    image_sha256 TEXT,
    image_type TEXT NOT NULL DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    updated_at BIGINT NOT NULL
);
CREATE TABLE shop_orders (
    id {ID},
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    product_id BIGINT NOT NULL,
    product_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    points BIGINT NOT NULL,
    state TEXT NOT NULL,
    shipping TEXT NOT NULL DEFAULT '{}',
    shipping_note TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    tracking TEXT NOT NULL DEFAULT '',
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE INDEX shop_orders_user ON shop_orders (user_id, id);
CREATE INDEX shop_orders_state ON shop_orders (state, id);
CREATE TABLE shop_order_events (
    id {ID},
    order_id BIGINT NOT NULL REFERENCES shop_orders (id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    created_at BIGINT NOT NULL
);
CREATE INDEX shop_order_events_order ON shop_order_events (order_id, id);
CREATE TABLE shop_after_sales (
    id {ID},
    order_id BIGINT NOT NULL REFERENCES shop_orders (id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    state TEXT NOT NULL,
    reason TEXT NOT NULL,
    decision_note TEXT NOT NULL DEFAULT '',
    created_at BIGINT NOT NULL,
    decided_at BIGINT
);
CREATE INDEX shop_after_sales_order ON shop_after_sales (order_id, id);

CREATE TABLE notifications (
    id {ID},
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    link TEXT NOT NULL DEFAULT '',
    created_at BIGINT NOT NULL,
    read_at BIGINT
);
CREATE INDEX notifications_user ON notifications (user_id, id);

-- The first answer of a community request with a "request_key", replayed for a repeat of the
-- key on the same path, refusals included.
CREATE TABLE community_replies (
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    request_key TEXT NOT NULL,
    status INTEGER NOT NULL,
    body TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    PRIMARY KEY (user_id, path, request_key)
);
)sql"},
    };
}

// Must grow together with the steps above: when a later step adds a column holding a stored file's
// hash, it has to be named here as well, or files that only this column refers to will count as
// garbage. The column is named as text, so the compiler does not notice when the name and the SQL
// drift apart.
std::vector<std::string_view> socialFileColumns()
{
    // The column may be NULL, for a product without a picture, and such a row keeps no file alive.
    // It is not unique either, so two products can share one picture, and the file stays in use
    // until neither row names it. No foreign key ties the hash to a file, which means the database
    // itself would not object to the file being removed.
    return {"shop_products.image_sha256"};
}

} // namespace orvane::server
