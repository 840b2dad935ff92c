#pragma once
// Schema of the host store and its migrations (internal to the store).

#include "host/store/database.hpp"

namespace vesk::host::store {

// Brings the schema to the latest version inside the caller's transaction.
// The caller holds the store-wide lock (SQLite write lock, PostgreSQL advisory
// lock), so concurrent start-ups apply each step once.
void migrate(Connection& connection);

// The version `migrate` leaves behind.
[[nodiscard]] int latest_schema_version();

}  // namespace vesk::host::store
