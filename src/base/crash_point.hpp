#pragma once
// Named places where a test program may end the process as a crash would.
//
// The application never installs a hook: `reach` then does nothing but load
// one null pointer. Only a test program (zorva-harness) installs one, which
// decides from its own settings whether to stop the process at the place it
// is told of. A point is reached after the step it names has taken effect,
// so a crash there leaves exactly what that step wrote.

#include <string_view>

namespace base::crash_point {

using Hook = void (*)(std::string_view point) noexcept;

// Installs `hook` (nullptr: none) for every later `reach`.
void install(Hook hook) noexcept;

// Tells the installed hook, if any, that `point` was reached.
void reach(std::string_view point) noexcept;

// A plan-worktree store document (record, intent or predecessor copy) was
// written: every write of every plan-worktree flow passes here.
inline constexpr std::string_view kPlanWorktreeStoreWrite = "plan_worktree_store_write";
// The worktree catalog created (or repaired) a plan's worktree for an
// admission, before the worktree is recorded.
inline constexpr std::string_view kCatalogCreateReturned = "catalog_create_returned";

}  // namespace base::crash_point
