/*
 * Holds one storage lookup in a function-local static hook, built on first use;
 * setStorageUseLookup moves a lookup in, and storageUsedBytes fetches and calls it.
 */
#include "contract/teams/TeamHooks.h"

#include "contract/Hook.h"

namespace orvane::server {

namespace {

Hook<StorageUseLookup>& storageUse()
{
    static Hook<StorageUseLookup> hook;
    return hook;
}

} // namespace

std::int64_t storageUsedBytes(SqlConnection& connection, std::int64_t userId)
{
    const StorageUseLookup lookup = storageUse().get();
    return lookup ? lookup(connection, userId) : 0;
}

void setStorageUseLookup(StorageUseLookup lookup)
{
    storageUse().lend(std::move(lookup));
}

} // namespace orvane::server
