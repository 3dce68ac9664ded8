#pragma once
// What the project and workspace repositories share: unique-violation
// classification, the creation clock and new identifiers.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "larkel_storage/error.hpp"

namespace larkel_storage::repositories {

// A Query carrying an SQLite unique (2067) or primary-key (1555) constraint
// failure becomes Conflict {table, constraint}; every other error, foreign-key
// failures included, is returned unchanged.
error::StorageError classify_unique(std::string_view table, std::string_view constraint, error::StorageError err);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Replaces the clock `now` reads (tests pin it); an empty function restores
// the system clock. Returns the clock installed before.
Clock set_clock(Clock clock);

// The current time in UTC as RFC 3339 text, e.g. "2026-12-14T09:30:00.125+00:00".
std::string now();

// RFC 3339 in UTC with the offset +00:00 and a fraction of the second of 0,
// 3, 6 or 9 digits: the fewest of those that show the sub-second part exactly.
std::string format_time(std::chrono::system_clock::time_point time);

// A random version 4 UUID: 36 lowercase characters in 8-4-4-4-12 groups.
std::string new_uuid();

}  // namespace larkel_storage::repositories
