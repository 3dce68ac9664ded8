#pragma once
// How long what a private git folder learns of its checkout must have stood
// still before it is kept for the next folder of the same checkout.

#include <chrono>

namespace broker::untrusted_git {

// What a private git folder learns of its checkout (HEAD's commit, the
// common folder, the object format, the index path) is read again by git
// unless every file it came from is unchanged since an earlier reading and
// was already unchanged for this long before it: a file changed closer to
// that reading may have changed within the file system's time resolution.
inline constexpr std::chrono::seconds kFactsSettled{2};
// A test harness shortens it to keep answers read at once.
void set_facts_settled(std::chrono::seconds settled) noexcept;

}  // namespace broker::untrusted_git
