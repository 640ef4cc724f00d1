#pragma once

#include "store/Database.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

// One step of the schema. Each group of tables numbers its own steps from 1, so groups are
// written apart; a step once shipped never changes, a change is a new step.
// The SQL is written once for every back end, with these tokens:
//   {ID}    an auto-numbered 64-bit primary key
//   {BLOB}  a column of bytes
struct SchemaStep {
    std::string_view group;
    int number = 0;
    std::string_view sql;
    // What PostgreSQL runs instead, where the two differ too much for tokens (triggers); empty:
    // `sql` on both.
    std::string_view postgresSql = {};
};

enum class SqlDialect { Sqlite, Postgres };

// The step's SQL for one back end.
std::string dialectSql(std::string_view sql, SqlDialect dialect);

// Every group's steps, in the order they run (a group's tables before those that refer to them).
const std::vector<SchemaStep>& schemaSteps();

// Runs the steps not yet run, each in a transaction of its own with its record; true when any ran.
// Refuses a database that has steps this program does not know (a newer program wrote it).
bool migrate(SqlConnection& connection, SqlDialect dialect, const std::vector<SchemaStep>& steps);

// Gives accounts made before names were folded (schema step accounts 5) the folded key of
// their name where no other account holds it; runs after the steps, in a transaction.
void foldAccountNameKeys(SqlConnection& connection);

// Columns that name stored files by their SHA-256 ("table.column"): a file none of them names is
// garbage. Each group lists its own.
const std::vector<std::string_view>& fileReferenceColumns();

// The groups' own steps and file columns (one file per group, in the order they run).
std::vector<SchemaStep> accountSchema();
std::vector<std::string_view> accountFileColumns();
std::vector<SchemaStep> organisationSchema();
std::vector<std::string_view> organisationFileColumns();
std::vector<SchemaStep> interopSchema();
std::vector<std::string_view> interopFileColumns();
std::vector<SchemaStep> derivedSchema();
std::vector<std::string_view> derivedFileColumns();
std::vector<SchemaStep> teamSchema();
std::vector<std::string_view> teamFileColumns();
std::vector<SchemaStep> catalogSchema();
std::vector<std::string_view> catalogFileColumns();
std::vector<SchemaStep> assetSchema();
std::vector<std::string_view> assetFileColumns();
std::vector<SchemaStep> socialSchema();
std::vector<std::string_view> socialFileColumns();
std::vector<SchemaStep> listingSchema();
std::vector<std::string_view> listingFileColumns();

} // namespace orvane::server
