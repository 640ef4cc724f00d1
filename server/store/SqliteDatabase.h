#pragma once

#include "store/Database.h"

#include <filesystem>
#include <memory>

namespace orvane::server {

// A connection to the embedded database file: WAL, every commit synced before it returns,
// foreign keys on, and a generous wait for the write lock.
std::unique_ptr<SqlConnection> openSqlite(const std::filesystem::path& file);

// A consistent copy of the open database file at `target` while others keep writing (the online
// backup of the embedded engine).
void backupSqlite(const std::filesystem::path& source, const std::filesystem::path& target);

// "ok", or what the integrity check found.
std::string checkSqliteIntegrity(const std::filesystem::path& file);

} // namespace orvane::server
