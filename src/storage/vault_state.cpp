#include "storage/vault_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/random.hpp"
#include "platform/fs.hpp"
#include "storage/namespace.hpp"

namespace storage::vault_state {

namespace {

using base::unexpected;

enum class Presence { Absent, RegularFile, SomethingElse, Unknown };

// What is at `path` (a dangling link is something). Unknown when that cannot
// be learnt: an unreadable folder must never be mistaken for an empty one
// (and given a fresh root secret) nor for a damaged one (and set aside).
Presence presence_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return S_ISREG(st.st_mode) ? Presence::RegularFile : Presence::SomethingElse;
  }
  return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// Whether a failed read of a snapshot says something about the file itself
// rather than about the machine at the moment.
bool is_content_failure(const std::error_code& error) {
  return error == std::errc::file_too_large || error == std::errc::invalid_argument;
}

}  // namespace

std::string_view error_name(NativeStateError error) noexcept {
  switch (error) {
    case NativeStateError::PlatformSecretUnavailable:
      return "PlatformSecretUnavailable";
    case NativeStateError::RootSecretMissing:
      return "RootSecretMissing";
    case NativeStateError::RootSecretMalformed:
      return "RootSecretMalformed";
    case NativeStateError::VaultUnreadable:
      return "VaultUnreadable";
    case NativeStateError::PersistenceFailed:
      return "PersistenceFailed";
    case NativeStateError::UnsupportedSchema:
      return "UnsupportedSchema";
  }
  return "NativeStateError";
}

// ---- schema envelope --------------------------------------------------------

constexpr auto json_record(base::json::Tag<StateEnvelope>) {
  return base::json::record<StateEnvelope>("StateEnvelope")
      .field("schema_version", &StateEnvelope::schema_version)
      .field("committed_generation", &StateEnvelope::committed_generation)
      .no_array_form()
      .ignore_unknown_fields();
}

std::string write_state_envelope(const StateEnvelope& envelope) {
  return "{\"schema_version\":" + std::to_string(envelope.schema_version) +
         ",\"committed_generation\":" + std::to_string(envelope.committed_generation) + "}";
}

std::optional<StateEnvelope> read_state_envelope(std::string_view text) {
  auto read = base::json::read_text<StateEnvelope>(text);
  if (!read) return std::nullopt;
  return *read;
}

// ---- session ------------------------------------------------------------------

namespace {

std::vector<std::uint8_t> to_vector(const base::SecretBytes& value) {
  return {value.data(), value.data() + value.size()};
}

NativeStateError state_error(vault_snapshot::UnsealError error) {
  return error == vault_snapshot::UnsealError::Unreadable ? NativeStateError::VaultUnreadable
                                                          : NativeStateError::PersistenceFailed;
}

bool truncate_to(int fd, std::uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

// ---- background compaction -----------------------------------------------------

namespace {

std::atomic<std::uint32_t> g_max_commits_for_testing{0};
std::mutex g_copy_hook_mutex;
std::function<void()> g_copy_hook;
std::atomic<std::uint64_t> g_renamed{0};
std::atomic<std::int64_t> g_copying_ns{0};
std::atomic<std::int64_t> g_catching_up_ns{0};
std::atomic<std::int64_t> g_longest_catch_up_ns{0};
std::atomic<std::uint64_t> g_released_in_steps{0};
std::mutex g_release_hook_mutex;
std::function<void(const ReleasedFile&)> g_release_hook;

std::uint32_t max_commits_since_index() noexcept {
  const std::uint32_t set = g_max_commits_for_testing.load(std::memory_order_relaxed);
  return set == 0 ? kMaxCommitsSinceIndex : set;
}

std::int64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Whether `fd` is the one open file description left of a file no name
// links to: a write lease is granted only to the sole opener (any other
// descriptor of the file, in this process or another, refuses it). It is let
// go at once; nobody can open the file anew without a name.
bool sole_opener_of_unlinked_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink != 0 || !S_ISREG(st.st_mode)) return false;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

// Gives back the blocks of the replaced snapshot, whose last name is gone:
// cut from its end in steps, each made durable on its own, then closed. A
// file system that discards freed blocks does so when the journal commits
// them, and every fsync of the volume waits for that commit: freed whole, a
// large file would stall the next put for the discard of all of it. A file
// still open elsewhere (another session reads its values from it) is only
// closed; its blocks go with its last descriptor.
void release_steps(platform::Fd file) {
  const int fd = file.get();
  struct stat st {};
  bool stepped = false;
  if (sole_opener_of_unlinked_file(fd) && ::fstat(fd, &st) == 0) {
    stepped = true;
    auto size = static_cast<std::uint64_t>(st.st_size);
    while (size > 0) {
      size -= std::min(size, kReleaseStepBytes);
      if (!truncate_to(fd, size) || !platform::fs::fsync_file(fd)) break;
      if (size > 0) std::this_thread::sleep_for(kReleaseStepPause);
    }
  }
  std::function<void(const ReleasedFile&)> hook;
  {
    std::lock_guard lock(g_release_hook_mutex);
    hook = g_release_hook;
  }
  if (hook) {
    struct stat now {};
    const bool known = ::fstat(fd, &now) == 0;
    hook(ReleasedFile{known ? static_cast<std::uint64_t>(now.st_dev) : 0,
                      known ? static_cast<std::uint64_t>(now.st_ino) : 0,
                      known ? static_cast<std::uint64_t>(now.st_size) : 0, stepped});
  }
  if (stepped) g_released_in_steps.fetch_add(1, std::memory_order_relaxed);
  file.reset();
}

// The replaced snapshot (`file`, and `dup`, a second descriptor of the same
// open file) is released on a short thread of its own, or here when none can
// be had.
void release_in_background(platform::Fd file, platform::Fd dup) {
  dup.reset();
  try {
    std::thread([file = std::move(file)]() mutable { release_steps(std::move(file)); }).detach();
  } catch (const std::system_error&) {
  }
}

// The fsync of `folder`, which makes a replacement in it durable, on a thread
// of its own (here when none can be had), which then gives back the replaced
// file `old`. The old file's blocks may be cut only once no restart can find
// it under the snapshot's name again; when the fsync fails it is only closed.
std::future<bool> sync_folder_then_release(std::filesystem::path folder, platform::Fd old) {
  struct Parts {
    std::filesystem::path folder;
    platform::Fd old;
    std::promise<bool> synced;
    void run() {
      const bool ok = static_cast<bool>(platform::fs::fsync_directory(folder));
      synced.set_value(ok);
      if (ok) release_steps(std::move(old));
    }
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(folder), std::move(old), {}});
  std::future<bool> told = parts->synced.get_future();
  try {
    std::thread([parts] { parts->run(); }).detach();
  } catch (const std::system_error&) {
    parts->run();
  }
  return told;
}

}  // namespace

void set_max_commits_since_index_for_testing(std::uint32_t commits) noexcept {
  g_max_commits_for_testing.store(commits, std::memory_order_relaxed);
}

void set_compaction_copy_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(g_copy_hook_mutex);
  g_copy_hook = std::move(hook);
}

CompactionTally compaction_tally_for_testing() noexcept {
  return CompactionTally{g_renamed.load(std::memory_order_relaxed),
                         std::chrono::nanoseconds(g_copying_ns.load(std::memory_order_relaxed)),
                         std::chrono::nanoseconds(g_catching_up_ns.load(std::memory_order_relaxed)),
                         std::chrono::nanoseconds(g_longest_catch_up_ns.load(std::memory_order_relaxed)),
                         g_released_in_steps.load(std::memory_order_relaxed)};
}

void set_release_hook_for_testing(std::function<void(const ReleasedFile&)> hook) {
  std::lock_guard lock(g_release_hook_mutex);
  g_release_hook = std::move(hook);
}

// One compaction of a session: the copy of the live values as they stood at
// the save that started it (`from`, places in the old file), made on a thread
// of its own into a temporary file beside the snapshot. The thread reads the
// old file through a descriptor of its own and keeps its own copy of the key,
// so the session may move, rewrite or drop its file meanwhile. Everything the
// thread writes is read by the session only after `copied` says so.
struct BackgroundCompaction {
  vault_snapshot::Index from;
  platform::Fd old_file;
  std::optional<base::Key32> key;

  // The new file, made before the thread starts; written by the thread.
  std::filesystem::path temp_path;  // cleared once renamed over the snapshot
  platform::Fd temp;
  vault_snapshot::Written written;  // set by the thread

  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  bool done = false;       // guarded by mutex
  bool succeeded = false;  // guarded by mutex
  std::thread thread;

  // Set once the new file replaced the snapshot by a save that went on
  // without waiting for the folder: whether the folder's fsync made the
  // replacement durable, told by the thread that then gives the old file
  // back.
  bool replaced = false;
  std::future<bool> folder_synced;

  BackgroundCompaction() = default;
  BackgroundCompaction(const BackgroundCompaction&) = delete;
  BackgroundCompaction& operator=(const BackgroundCompaction&) = delete;

  ~BackgroundCompaction() {
    stop.store(true, std::memory_order_relaxed);
    if (thread.joinable()) thread.join();
    // Never renamed: the copy is abandoned with its file.
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
  }

  bool copied() const {
    std::lock_guard lock(mutex);
    return done;
  }

  void run() noexcept {
    const auto started = std::chrono::steady_clock::now();
    bool ok = false;
    try {
      ok = copy();
    } catch (...) {
      ok = false;
    }
    g_copying_ns.fetch_add(nanoseconds_since(started), std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    done = true;
    succeeded = ok;
  }

  bool copy() {
    std::function<void()> hook;
    {
      std::lock_guard lock(g_copy_hook_mutex);
      hook = g_copy_hook;
    }
    auto full = vault_snapshot::write_full(
        from, old_file.get(), temp.get(), *key, [this] { return !stop.load(std::memory_order_relaxed); }, hook);
    if (!full) return false;
    written = std::move(*full);
    return !stop.load(std::memory_order_relaxed) && platform::fs::fsync_file(temp.get());
  }
};

NativeStateSession::NativeStateSession(std::filesystem::path snapshot_path, base::Key32 key)
    : snapshot_path_(std::move(snapshot_path)), key_(std::move(key)) {}

NativeStateSession::NativeStateSession(NativeStateSession&&) noexcept = default;
NativeStateSession& NativeStateSession::operator=(NativeStateSession&&) noexcept = default;
NativeStateSession::~NativeStateSession() {
  if (!compaction_) return;
  // A small vault is compacted before it is closed, so that owners who open
  // it for each operation still see it compacted; a large one drops the copy
  // (its thread stops within one chunk) and compacts again after its next
  // open.
  try {
    if (compaction_->replaced || vault_snapshot::full_size(index_) <= kCompactOnCloseBytes) {
      if (compaction_->thread.joinable()) compaction_->thread.join();
      finish_compaction();
    }
  } catch (...) {
  }
  compaction_.reset();
}

bool NativeStateSession::compaction_pending() const noexcept { return compaction_ != nullptr; }

void NativeStateSession::start_compaction() {
  // A compaction that cannot start now is simply tried again at a later
  // save: the append already made the changes durable.
  try {
    auto job = std::make_unique<BackgroundCompaction>();
    job->from = index_;
    job->old_file = platform::Fd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    if (!job->old_file.valid()) return;
    // The copy may outlive the call that started it: its key is guarded.
    job->key =
        key_.with_key([](base::Key32::KeyView k) { return base::Key32::from_bytes(k, base::Key32::Hold::long_lived); });
    if (!job->key) return;
    auto created = platform::fs::create_temp_file_beside(snapshot_path_, 0600);
    if (!created) return;
    job->temp_path = std::move(created->path);
    job->temp = std::move(created->fd);
    job->thread = std::thread([raw = job.get()] { raw->run(); });
    compaction_ = std::move(job);
  } catch (const std::exception&) {
  }
}

namespace {

// A compaction's new file brought up to date: its index, end and chain
// digest, and how many commits follow its full index.
struct CaughtUp {
  vault_snapshot::Index index;
  std::uint64_t end = 0;
  vault_snapshot::Digest chain{};
  std::uint32_t commits = 0;
};

// The catch-up: what changed in `current` (places in the file `current_fd`)
// since the copy was taken, carried over as sealed into the job's new file,
// as one commit behind its index. Nothing when a read or write fails.
std::optional<CaughtUp> catch_up(BackgroundCompaction& job, const vault_snapshot::Index& current,
                                 const base::Key32& key, int current_fd) {
  std::vector<vault_snapshot::Change> changes;
  for (const auto& [partition, entries] : current) {
    const auto before = job.from.find(partition);
    for (const auto& [name, location] : entries) {
      if (before != job.from.end()) {
        auto was = before->second.find(name);
        if (was != before->second.end() && was->second.offset == location.offset) continue;
      }
      changes.push_back({partition, name, nullptr, &location});
    }
  }
  for (const auto& [partition, entries] : job.from) {
    const auto now = current.find(partition);
    for (const auto& [name, location] : entries) {
      if (now == current.end() || !now->second.contains(name)) {
        changes.push_back({partition, name, nullptr, nullptr});
      }
    }
  }
  CaughtUp out{std::move(job.written.index), job.written.size, job.written.chain, 0};
  if (changes.empty()) return out;
  vault_snapshot::Commit commit;
  if (!vault_snapshot::build_commit(changes, out.end, out.chain, key, commit, current_fd)) return std::nullopt;
  if (!platform::fs::write_all_at(job.temp.get(), commit.bytes, out.end)) return std::nullopt;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i];
    auto& entries = out.index[std::string(change.partition)];
    if (change.stored) {
      entries.insert_or_assign(std::string(change.name), commit.placed[i]);
    } else {
      entries.erase(std::string(change.name));
    }
  }
  out.end += commit.bytes.size();
  out.chain = commit.chain;
  out.commits = 1;
  return out;
}

// Places the values of a commit of `pending` (in its order) in `entries`.
void place_commit(vault_snapshot::Entries& entries,
                  const std::map<std::string, std::optional<base::SecretBytes>, std::less<>>& pending,
                  const vault_snapshot::Commit& commit) {
  std::size_t i = 0;
  for (const auto& [name, value] : pending) {
    if (value) {
      entries.insert_or_assign(name, commit.placed[i]);
    } else {
      entries.erase(name);
    }
    ++i;
  }
}

// Whether the folder's fsync made a replacement durable; false also when it
// could not tell.
bool replacement_durable(BackgroundCompaction& job) {
  try {
    return job.folder_synced.valid() && job.folder_synced.get();
  } catch (const std::exception&) {
    return false;
  }
}

void count_compaction(std::int64_t took) {
  g_renamed.fetch_add(1, std::memory_order_relaxed);
  g_catching_up_ns.fetch_add(took, std::memory_order_relaxed);
  std::int64_t longest = g_longest_catch_up_ns.load(std::memory_order_relaxed);
  while (took > longest && !g_longest_catch_up_ns.compare_exchange_weak(longest, took, std::memory_order_relaxed)) {
  }
}

}  // namespace

void NativeStateSession::finish_compaction() {
  if (compaction_ && compaction_->replaced) {
    // The save that replaced the file was durable in both files; only what
    // comes after it needs the replacement durable.
    if (!replacement_durable(*compaction_)) rewrite_due_ = true;
    compaction_.reset();
    return;
  }
  if (!compaction_ || !compaction_->copied()) return;
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<BackgroundCompaction> job = std::move(compaction_);
  if (job->thread.joinable()) job->thread.join();
  bool succeeded;
  {
    std::lock_guard lock(job->mutex);
    succeeded = job->succeeded;
  }
  // The copy describes the file this session appends to; anything else (a
  // file replaced under it, a tail in doubt) abandons it.
  if (!succeeded || !file_is_ours() || rewrite_due_ || file_size_ != end_) return;

  auto caught = catch_up(*job, index_, key_, file_.get());
  if (!caught) return;
  if (!platform::fs::fsync_file(job->temp.get())) return;
  struct stat st {};
  if (::fstat(job->temp.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != caught->end) return;
  if (::rename(job->temp_path.c_str(), snapshot_path_.c_str()) != 0) return;
  job->temp_path.clear();
  // Until the folder is known durable the old file may still be the one a
  // restart finds: stay with it; the next save sees the path is no longer
  // ours and rewrites the whole vault, as after any failed replacement.
  if (!platform::fs::fsync_directory(snapshot_path_.parent_path())) return;

  release_in_background(std::exchange(file_, std::move(job->temp)), std::move(job->old_file));
  writable_ = true;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  index_ = std::move(caught->index);
  end_ = file_size_ = caught->end;
  chain_ = caught->chain;
  commits_ = caught->commits;
  count_compaction(nanoseconds_since(started));
}

bool NativeStateSession::has_partition() const { return index_.contains(kPartitionName); }

const std::optional<base::SecretBytes>* NativeStateSession::pending(std::string_view name) const {
  auto it = pending_.find(name);
  return it == pending_.end() ? nullptr : &it->second;
}

void NativeStateSession::remember(std::string_view name, const base::SecretBytes& value) const {
  if (value.size() > kCachedValueBytes) return;
  forget(name);
  std::size_t bytes = value.size();
  for (const auto& c : cache_) bytes += c.value.size();
  while (!cache_.empty() && (cache_.size() >= kCachedValues || bytes > kCacheBytes)) {
    auto oldest =
        std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) { return a.used < b.used; });
    bytes -= oldest->value.size();
    cache_.erase(oldest);
  }
  cache_.push_back(CachedValue{std::string(name), value.clone(), ++cache_clock_});
}

void NativeStateSession::forget(std::string_view name) const {
  std::erase_if(cache_, [&](const CachedValue& c) { return c.name == name; });
}

base::Expected<std::optional<std::vector<std::uint8_t>>, NativeStateError> NativeStateSession::store_get(
    std::string_view name) const {
  using Result = std::optional<std::vector<std::uint8_t>>;
  if (!has_partition()) return unexpected(NativeStateError::VaultUnreadable);
  if (const auto* changed = pending(name)) {
    if (!changed->has_value()) return Result();
    return Result(to_vector(**changed));
  }
  const auto& entries = index_.find(kPartitionName)->second;
  auto it = entries.find(name);
  if (it == entries.end()) return Result();
  for (auto& c : cache_) {
    if (c.name == name) {
      c.used = ++cache_clock_;
      return Result(to_vector(c.value));
    }
  }
  try {
    auto value = vault_snapshot::read_value(file_.get(), kPartitionName, name, it->second, key_);
    if (!value) return unexpected(state_error(value.error()));
    remember(name, *value);
    return Result(to_vector(*value));
  } catch (const std::bad_alloc&) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
}

base::Expected<void, NativeStateError> NativeStateSession::store_insert(std::string name,
                                                                        std::vector<std::uint8_t> value) {
  if (!has_partition()) {
    base::wipe(value);
    return unexpected(NativeStateError::VaultUnreadable);
  }
  try {
    base::SecretBytes stored(value);
    base::wipe(value);
    forget(name);
    pending_.insert_or_assign(std::move(name), std::move(stored));
  } catch (const std::bad_alloc&) {
    base::wipe(value);
    return unexpected(NativeStateError::PersistenceFailed);
  }
  return {};
}

base::Expected<std::optional<std::vector<std::uint8_t>>, NativeStateError> NativeStateSession::store_delete(
    std::string_view name) {
  auto previous = store_get(name);
  if (!previous || !previous->has_value()) return previous;
  forget(name);
  const auto& entries = index_.find(kPartitionName)->second;
  if (entries.contains(name)) {
    pending_.insert_or_assign(std::string(name), std::nullopt);
  } else {
    pending_.erase(pending_.find(name));  // added since the last save only
  }
  return previous;
}

bool NativeStateSession::file_is_ours() const {
  if (!file_.valid()) return false;
  struct stat open_file {};
  struct stat at_path {};
  if (::fstat(file_.get(), &open_file) != 0 || ::stat(snapshot_path_.c_str(), &at_path) != 0) {
    return false;
  }
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino && open_file.st_dev == device_ &&
         open_file.st_ino == inode_ && static_cast<std::uint64_t>(open_file.st_size) == file_size_;
}

std::uint64_t NativeStateSession::live_bytes_after_changes() const {
  std::uint64_t live = vault_snapshot::full_size(index_);
  const auto& entries = index_.find(kPartitionName)->second;
  for (const auto& [name, value] : pending_) {
    if (auto it = entries.find(name); it != entries.end()) {
      live -= vault_snapshot::full_entry_size(name.size(), it->second.length);
    }
    if (value) live += vault_snapshot::full_entry_size(name.size(), value->size());
  }
  return live;
}

void NativeStateSession::changes_saved() {
  for (auto& [name, value] : pending_) {
    if (value) remember(name, *value);
  }
  pending_.clear();
}

base::Expected<void, NativeStateError> NativeStateSession::append(const vault_snapshot::Commit& commit) {
  const int fd = file_.get();
  // What a crash left after the last complete commit goes, durably, before
  // anything is written behind it.
  if (file_size_ != end_) {
    if (!truncate_to(fd, end_) || !platform::fs::fsync_file(fd)) {
      return unexpected(NativeStateError::PersistenceFailed);
    }
    file_size_ = end_;
  }
  // A file that replaced the snapshot is the one a restart finds only once
  // the folder's fsync is through: a commit only it holds counts from then
  // on. That fsync runs alongside this one.
  const auto replacement_held = [&] {
    if (!compaction_ || !compaction_->replaced) return true;
    const bool durable = replacement_durable(*compaction_);
    compaction_.reset();
    if (!durable) rewrite_due_ = true;
    return durable;
  };
  if (!platform::fs::write_all_at(fd, commit.bytes, end_) || !platform::fs::fsync_file(fd) || !replacement_held()) {
    // Cut back so that the file is as it was; when even that fails, the
    // next save rewrites the whole file instead of appending to a tail in
    // doubt.
    if (!truncate_to(fd, end_) || !platform::fs::fsync_file(fd)) rewrite_due_ = true;
    return unexpected(NativeStateError::PersistenceFailed);
  }

  place_commit(index_[std::string(kPartitionName)], pending_, commit);
  end_ += commit.bytes.size();
  file_size_ = end_;
  chain_ = commit.chain;
  ++commits_;
  changes_saved();
  return {};
}

base::Expected<void, NativeStateError> NativeStateSession::rewrite() {
  vault_snapshot::Sources sources;
  for (const auto& [partition, entries] : index_) {
    auto& out = sources[partition];
    for (const auto& [name, location] : entries) {
      out.emplace_hint(out.end(), name, vault_snapshot::Source{&location, nullptr});
    }
  }
  auto& ours = sources[std::string(kPartitionName)];
  for (const auto& [name, value] : pending_) {
    if (value) {
      ours.insert_or_assign(name, vault_snapshot::Source{nullptr, &*value});
    } else {
      ours.erase(name);
    }
  }
  auto full = vault_snapshot::build_full(sources, file_.get(), key_);
  sources.clear();
  if (!full) return unexpected(state_error(full.error()));
  if (!platform::fs::write_file_atomically(snapshot_path_, full->bytes, 0600)) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
  // The session goes on with the file it wrote: its values are read from it.
  auto reopened = platform::fs::open_regular_file(snapshot_path_, true);
  struct stat st {};
  if (!reopened || ::fstat(reopened->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != full->bytes.size()) {
    rewrite_due_ = true;
    return unexpected(NativeStateError::PersistenceFailed);
  }
  file_ = std::move(*reopened);
  writable_ = true;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  index_ = std::move(full->index);
  end_ = file_size_ = full->bytes.size();
  chain_ = full->chain;
  commits_ = 0;
  rewrite_due_ = false;
  changes_saved();
  return {};
}

base::Expected<void, NativeStateError> NativeStateSession::save_snapshot() {
  try {
    const bool ours = file_is_ours();
    if (pending_.empty() && ours && !rewrite_due_) {
      finish_compaction();
      return {};
    }
    if (!ours || !writable_ || rewrite_due_) {
      compaction_.reset();
      return rewrite();
    }

    std::vector<vault_snapshot::Change> changes;
    changes.reserve(pending_.size());
    for (const auto& [name, value] : pending_) {
      changes.push_back({kPartitionName, name, value ? &*value : nullptr});
    }
    vault_snapshot::Commit commit;
    if (!vault_snapshot::build_commit(changes, end_, chain_, key_, commit)) {
      return unexpected(NativeStateError::PersistenceFailed);
    }
    const std::uint64_t live = live_bytes_after_changes();
    const std::uint64_t grown = end_ + commit.bytes.size();
    // A file that cannot grow further is rewritten here and now.
    if (grown > kMaxSnapshotBytes) {
      compaction_.reset();
      return rewrite();
    }
    if (compaction_ && !compaction_->replaced) {
      // Saves may outrun the copy only so far: past that, this one waits
      // for it, so the file stays within about three times its live bytes.
      if (grown > 2 * live + std::max(live, kMinAppendsDuringCopy)) compaction_->thread.join();
      if (compaction_->copied()) {
        // The copy is done. This save's commit goes to the old file as any
        // other and, with all else that changed since the copy was taken,
        // into the new one; the two are made durable together, after which
        // the new file takes the snapshot's name without waiting for the
        // folder: whichever of the two a restart finds holds every
        // acknowledged commit, this one included.
        const auto started = std::chrono::steady_clock::now();
        std::unique_ptr<BackgroundCompaction> job = std::move(compaction_);
        if (job->thread.joinable()) job->thread.join();
        bool succeeded;
        {
          std::lock_guard lock(job->mutex);
          succeeded = job->succeeded;
        }
        // A tail in doubt abandons the copy (and its file, with `job`).
        if (!succeeded || file_size_ != end_) return append(commit);
        const int fd = file_.get();
        vault_snapshot::Index current = index_;
        place_commit(current[std::string(kPartitionName)], pending_, commit);
        const auto cut_back = [&] {
          if (!truncate_to(fd, end_) || !platform::fs::fsync_file(fd)) rewrite_due_ = true;
          return unexpected(NativeStateError::PersistenceFailed);
        };
        if (!platform::fs::write_all_at(fd, commit.bytes, end_)) return cut_back();
        std::optional<CaughtUp> caught;
        try {
          caught = catch_up(*job, current, key_, fd);
        } catch (...) {
          // Only the copy is lost.
        }
        // Both files written first, so that one journal commit of the file
        // system can carry both fsyncs.
        bool old_synced = false;
        std::thread syncing;
        try {
          syncing = std::thread([fd, &old_synced] { old_synced = static_cast<bool>(platform::fs::fsync_file(fd)); });
        } catch (const std::system_error&) {
        }
        const bool new_synced = caught && static_cast<bool>(platform::fs::fsync_file(job->temp.get()));
        if (syncing.joinable()) {
          syncing.join();
        } else {
          old_synced = static_cast<bool>(platform::fs::fsync_file(fd));
        }
        if (!old_synced) return cut_back();
        place_commit(index_[std::string(kPartitionName)], pending_, commit);
        end_ += commit.bytes.size();
        file_size_ = end_;
        chain_ = commit.chain;
        ++commits_;
        changes_saved();

        // Any failure from here on drops the copy; a later save starts
        // another.
        if (!new_synced) return {};
        struct stat st {};
        if (::fstat(job->temp.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != caught->end) {
          return {};
        }
        if (::rename(job->temp_path.c_str(), snapshot_path_.c_str()) != 0) return {};
        job->temp_path.clear();
        job->old_file.reset();
        job->folder_synced =
            sync_folder_then_release(snapshot_path_.parent_path(), std::exchange(file_, std::move(job->temp)));
        job->replaced = true;
        writable_ = true;
        device_ = st.st_dev;
        inode_ = st.st_ino;
        index_ = std::move(caught->index);
        end_ = file_size_ = caught->end;
        chain_ = caught->chain;
        commits_ = caught->commits;
        compaction_ = std::move(job);
        count_compaction(nanoseconds_since(started));
        return {};
      }
    }
    if (auto appended = append(commit); !appended) return appended;
    if (!compaction_ && (commits_ >= max_commits_since_index() || grown > 2 * live)) {
      start_compaction();
    }
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
}

// ---- manager ------------------------------------------------------------------

NativeStateManager::NativeStateManager(std::filesystem::path state_dir, std::unique_ptr<RootSecretStore> store)
    : state_dir_(std::move(state_dir)), store_(std::move(store)) {}

std::filesystem::path NativeStateManager::namespace_directory(std::string_view owner, std::string_view purpose) const {
  return state_dir_ / namespace_::derive_namespace_key(owner, purpose);
}

base::Expected<NativeStateSession, NativeStateError> NativeStateManager::open(std::string_view owner,
                                                                              std::string_view purpose,
                                                                              base::Key32::Hold hold) {
  // Failures are values: memory that cannot be had is a failure to persist,
  // never a reason to set the vault aside.
  try {
    return open_vault(owner, purpose, hold);
  } catch (const std::bad_alloc&) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
}

base::Expected<NativeStateSession, NativeStateError> NativeStateManager::open_vault(std::string_view owner,
                                                                                    std::string_view purpose,
                                                                                    base::Key32::Hold hold) {
  const std::string key = namespace_::derive_namespace_key(owner, purpose);
  const auto folder = state_dir_ / key;
  const auto snapshot = folder / kSnapshotFileName;
  const Presence found = presence_at(snapshot);
  if (found == Presence::Unknown) return unexpected(NativeStateError::PersistenceFailed);
  const bool existed = found != Presence::Absent;

  // The secret lives only in wiped buffers (SecretBytes, then the key: guarded
  // memory unless the session lives only for the caller's call).
  base::SecretBytes secret;
  {
    auto loaded = store_->load(key);
    if (!loaded) return unexpected(loaded.error());
    if (loaded->has_value()) {
      secret = std::move(**loaded);
    } else if (existed) {
      return unexpected(NativeStateError::RootSecretMissing);
    } else {
      base::SecretBytes fresh(kRootSecretSize);
      if (!base::random::fill(fresh.span())) {
        return unexpected(NativeStateError::PlatformSecretUnavailable);
      }
      if (auto saved = store_->save(key, fresh.span()); !saved) return unexpected(saved.error());
      secret = std::move(fresh);
    }
  }
  if (secret.size() != kRootSecretSize) return unexpected(NativeStateError::RootSecretMalformed);

  // Both folders are private: made 0700, or narrowed to it when found wider.
  if (!platform::fs::ensure_private_directory(state_dir_) || !platform::fs::ensure_private_directory(folder)) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
  if (!platform::fs::exclude_from_backups(folder)) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
  // Saves cut short by a killed writer leave their temporary file behind.
  platform::fs::remove_stale_temp_files(folder, kSnapshotFileName);

  // Guarded memory that cannot be had says nothing about the snapshot.
  auto key_holder = base::Key32::from_bytes(secret.span(), hold);
  secret.clear();
  if (!key_holder) return unexpected(NativeStateError::PersistenceFailed);

  // Only a fault of the file itself makes an existing vault unreadable; a
  // snapshot that appeared after the first look is no vault of ours yet.
  const NativeStateError content_failure =
      existed ? NativeStateError::VaultUnreadable : NativeStateError::PersistenceFailed;
  NativeStateSession session(snapshot, std::move(*key_holder));
  const Presence now = presence_at(snapshot);
  if (now == Presence::Unknown) return unexpected(NativeStateError::PersistenceFailed);
  if (now == Presence::SomethingElse) return unexpected(content_failure);
  // Gone since the first look: moved by someone else, not damaged.
  if (existed && now == Presence::Absent) return unexpected(NativeStateError::PersistenceFailed);
  if (now == Presence::RegularFile) {
    // Written to by appends; a file that only grants reading is still read,
    // and its next save replaces it.
    auto file = platform::fs::open_regular_file(snapshot, true);
    session.writable_ = true;
    if (!file && (file.error() == std::errc::permission_denied || file.error() == std::errc::read_only_file_system)) {
      file = platform::fs::open_regular_file(snapshot, false);
      session.writable_ = false;
    }
    if (!file) {
      return unexpected(is_content_failure(file.error()) ? content_failure : NativeStateError::PersistenceFailed);
    }
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return unexpected(NativeStateError::PersistenceFailed);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxSnapshotBytes) return unexpected(content_failure);
    auto state = vault_snapshot::read_state(file->get(), size, session.key_);
    if (!state) {
      return unexpected(state.error() == vault_snapshot::UnsealError::Unreadable ? content_failure
                                                                                 : NativeStateError::PersistenceFailed);
    }
    session.file_ = std::move(*file);
    session.device_ = st.st_dev;
    session.inode_ = st.st_ino;
    session.index_ = std::move(state->index);
    session.end_ = state->end;
    session.file_size_ = state->file_size;
    session.chain_ = state->chain;
    session.commits_ = state->commits;
    session.rewrite_due_ = state->version != vault_snapshot::kVersion;
  }

  if (existed) {
    if (!session.has_partition()) return unexpected(NativeStateError::VaultUnreadable);
    auto entry = session.store_get(kSchemaEnvelopeEntry);
    if (!entry) return unexpected(entry.error());
    if (!entry->has_value()) return unexpected(NativeStateError::VaultUnreadable);
    auto envelope =
        read_state_envelope(std::string_view(reinterpret_cast<const char*>((*entry)->data()), (*entry)->size()));
    base::wipe(**entry);
    if (!envelope) return unexpected(NativeStateError::VaultUnreadable);
    if (envelope->schema_version != kSchemaVersion) {
      return unexpected(NativeStateError::UnsupportedSchema);
    }
    session.committed_generation_ = envelope->committed_generation;
    return session;
  }

  session.index_.try_emplace(std::string(kPartitionName));
  const std::string envelope = write_state_envelope(StateEnvelope{});
  auto inserted = session.store_insert(std::string(kSchemaEnvelopeEntry),
                                       std::vector<std::uint8_t>(envelope.begin(), envelope.end()));
  if (!inserted) return unexpected(NativeStateError::PersistenceFailed);
  if (!session.save_snapshot()) return unexpected(NativeStateError::PersistenceFailed);
  return session;
}

base::Expected<NativeStateManager::Opened, NativeStateError> NativeStateManager::open_or_set_aside(
    std::string_view owner, std::string_view purpose, base::Key32::Hold hold) {
  auto first = open(owner, purpose, hold);
  if (first) return Opened{std::move(*first), false};
  const NativeStateError error = first.error();
  if (error != NativeStateError::RootSecretMissing && error != NativeStateError::VaultUnreadable) {
    return unexpected(error);
  }
  if (auto moved = set_aside_unreadable(owner, purpose); !moved) return unexpected(moved.error());
  auto second = open(owner, purpose, hold);
  if (!second) return unexpected(second.error());
  return Opened{std::move(*second), true};
}

base::Expected<std::filesystem::path, NativeStateError> NativeStateManager::set_aside_unreadable(
    std::string_view owner, std::string_view purpose) {
  try {
    return set_aside(owner, purpose);
  } catch (const std::bad_alloc&) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
}

base::Expected<std::filesystem::path, NativeStateError> NativeStateManager::set_aside(std::string_view owner,
                                                                                      std::string_view purpose) {
  const auto folder = namespace_directory(owner, purpose);
  const auto snapshot = folder / kSnapshotFileName;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string stem = std::string(kSnapshotFileName) + std::string(kSetAsideInfix) + std::to_string(seconds);

  // The move itself refuses a taken name, so no name is looked at first: a
  // folder whose entries cannot be looked at fails the move at once.
  for (unsigned counter = 0; counter < kMaxSetAsideNames; ++counter) {
    const auto candidate = folder / (counter == 0 ? stem : stem + "-" + std::to_string(counter));
    auto moved = platform::fs::rename_no_replace(snapshot, candidate);
    if (!moved) {
      if (moved.error() == std::errc::file_exists) continue;
      return unexpected(NativeStateError::PersistenceFailed);
    }
    // The snapshot has moved: that is the outcome to report, whether or not
    // the folder's fsync makes it durable now (the next open finds either
    // name, and sets aside again at worst).
    (void)platform::fs::fsync_directory(folder);
    return candidate;
  }
  return unexpected(NativeStateError::PersistenceFailed);
}

base::Expected<void, NativeStateError> NativeStateManager::erase_namespace_key(std::string_view namespace_key) {
  // A namespace key is one plain folder name; nothing else may be joined to
  // the state folder and removed.
  if (namespace_key.empty() || namespace_key == "." || namespace_key == ".." ||
      namespace_key.find('/') != std::string_view::npos || namespace_key.find('\0') != std::string_view::npos) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
  const auto folder = state_dir_ / std::string(namespace_key);
  const Presence found = presence_at(folder);
  if (found == Presence::Unknown) return unexpected(NativeStateError::PersistenceFailed);
  if (found != Presence::Absent) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) return unexpected(NativeStateError::PersistenceFailed);
  }
  return store_->remove(namespace_key);
}

}  // namespace storage::vault_state
