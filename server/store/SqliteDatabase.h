#pragma once

#include "store/Database.h"

#include <atomic>
#include <filesystem>
#include <memory>

namespace orvane::server {

// A connection to the embedded database file: WAL, every commit synced before it returns,
// foreign keys on, and a generous wait for the write lock.
std::unique_ptr<SqlConnection> openSqlite(const std::filesystem::path& file);

// Goes up after every write committed through an embedded database of this process (any of them):
// what was read before it last went up may be stale, what was read after it not.
std::uint64_t sqliteWritesCommitted();

// A consistent copy of the open database file at `target` while others keep writing (the online
// backup of the embedded engine).
void backupSqlite(const std::filesystem::path& source, const std::filesystem::path& target);

// "ok", or what the integrity check found: every page, and every index against its table. Reads
// one snapshot of the file while others write; `cancel`, when it turns true, stops it ("cancelled").
std::string checkSqliteIntegrity(const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr);

} // namespace orvane::server
