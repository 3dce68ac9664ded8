#include "zorva_lane_receipts/digest.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "canonical_text.hpp"
#include "zorva_lane_receipts/canonical.hpp"

namespace zorva_lane_receipts::digest {
namespace {

constexpr std::size_t kHashBytes = 32;

std::string hex_digits(const unsigned char (&hash)[kHashBytes]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof hash);
  for (const unsigned char byte : hash) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

// OpenSSL's SHA-256, which uses the processor's SHA instructions where it has
// them. The hash itself cannot fail; OpenSSL can only fail to allocate its
// context, which is reported like any memory failure (std::bad_alloc) and
// never as a digest.
class EvpSha256 {
 public:
  EvpSha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) failed();
    if (EVP_DigestInit_ex2(ctx_, sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      failed();
    }
  }
  ~EvpSha256() { EVP_MD_CTX_free(ctx_); }
  EvpSha256(const EvpSha256&) = delete;
  EvpSha256& operator=(const EvpSha256&) = delete;

  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) failed();
  }
  void finish(unsigned char (&hash)[kHashBytes]) {
    if (EVP_DigestFinal_ex(ctx_, hash, nullptr) != 1) failed();
  }

 private:
  // Fetched once for the process: an explicit fetch spares each hash the
  // look-up by name of an implicit one. A failed fetch is retried next time.
  static const EVP_MD* sha256() {
    static EVP_MD* const md = [] {
      EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      if (fetched == nullptr) failed();
      return fetched;
    }();
    return md;
  }

  [[noreturn]] static void failed() {
    ERR_clear_error();
    throw std::bad_alloc();
  }

  EVP_MD_CTX* ctx_;
};

// A canonical-writer sink that hashes what it is given, gathered into a
// fixed buffer so the hash sees large blocks rather than single bytes.
template <class Hash>
class HashSink {
 public:
  void put(char c) {
    if (used_ == kCapacity) flush();
    buffer_[used_++] = static_cast<unsigned char>(c);
  }

  void put(std::string_view text) {
    if (text.empty()) return;  // an empty view may carry no pointer at all
    if (text.size() > kCapacity - used_) {
      flush();
      if (text.size() >= kCapacity) {
        hash_.update(text.data(), text.size());
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  // Direct writing (canonical::detail::DirectSink); n at most kCapacity.
  char* room(std::size_t n) {
    if (kCapacity - used_ < n) flush();
    return reinterpret_cast<char*>(buffer_.data() + used_);
  }
  void commit(char* at) { used_ = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(at) - buffer_.data()); }

  // The lowercase hex digest.
  std::string finish_hex() {
    flush();
    unsigned char hash[kHashBytes];
    hash_.finish(hash);
    return hex_digits(hash);
  }

 private:
  static constexpr std::size_t kCapacity = 16384;

  void flush() {
    hash_.update(buffer_.data(), used_);
    used_ = 0;
  }

  Hash hash_;
  std::array<unsigned char, kCapacity> buffer_;
  std::size_t used_ = 0;
};

// A canonical-writer sink for large texts: the text is gathered into blocks
// and, once it has filled the first block, a helper thread hashes the blocks
// while the writer fills the next ones, so that a large digest costs about
// what the slower of walking the rows and hashing costs rather than their sum.
// Blocks are hashed strictly in order, one at a time, by whichever thread gets
// there first: when the writer runs out of free blocks and no block is being
// hashed, it hashes the oldest itself, so a helper that is slow to be scheduled
// never leaves the writer waiting for it. A helper that cannot be started
// leaves all the hashing to the writer.
class PipelinedHashSink {
 public:
  PipelinedHashSink() { next_block(); }

  ~PipelinedHashSink() {
    if (helper_.joinable()) {
      {
        const std::lock_guard lock(mutex_);
        closing_ = true;
      }
      changed_.notify_all();
      helper_.join();
    }
  }

  PipelinedHashSink(const PipelinedHashSink&) = delete;
  PipelinedHashSink& operator=(const PipelinedHashSink&) = delete;

  void put(char c) {
    if (cursor_ == end_) hand_over();
    *cursor_++ = static_cast<unsigned char>(c);
  }

  void put(std::string_view text) {
    if (text.empty()) return;  // an empty view may carry no pointer at all
    if (static_cast<std::size_t>(end_ - cursor_) >= text.size()) {
      std::memcpy(cursor_, text.data(), text.size());
      cursor_ += text.size();
      return;
    }
    while (!text.empty()) {
      if (cursor_ == end_) hand_over();
      const std::size_t take = std::min(text.size(), static_cast<std::size_t>(end_ - cursor_));
      std::memcpy(cursor_, text.data(), take);
      cursor_ += take;
      text.remove_prefix(take);
    }
  }

  // Direct writing (canonical::detail::DirectSink); n at most kBlockBytes.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cursor_) < n) hand_over();
    return reinterpret_cast<char*>(cursor_);
  }
  void commit(char* at) { cursor_ = reinterpret_cast<unsigned char*>(at); }

  // The lowercase hex digest; the writer hashes whatever is left itself.
  std::string finish_hex() {
    std::unique_lock lock(mutex_);
    queue_current();
    while (hashing_ || !filled_.empty()) {
      if (hashing_) {
        changed_.wait(lock);
      } else {
        hash_front(lock);
      }
    }
    if (failed_) throw std::bad_alloc();  // as the hash itself reports it
    lock.unlock();
    unsigned char hash[kHashBytes];
    hash_.finish(hash);
    return hex_digits(hash);
  }

 private:
  static constexpr std::size_t kBlockBytes = std::size_t{256} * 1024;
  static constexpr std::size_t kBlocks = 8;

  struct Block {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[kBlockBytes]};
    std::size_t used = 0;
  };

  // Queues what the writer has written into its block.
  void queue_current() {
    if (current_ == nullptr) return;
    current_->used = static_cast<std::size_t>(cursor_ - current_->bytes.get());
    if (current_->used != 0) {
      filled_.push_back(std::move(current_));
    } else {
      free_.push_back(std::move(current_));
    }
    current_.reset();
    cursor_ = end_ = nullptr;
  }

  void next_block() {
    if (!free_.empty()) {
      current_ = std::move(free_.front());
      free_.pop_front();
    } else {
      current_ = std::make_unique<Block>();
      ++allocated_;
    }
    cursor_ = current_->bytes.get();
    end_ = cursor_ + kBlockBytes;
  }

  // Queues the full current block and gets an empty one, hashing the oldest
  // queued block itself when every block is taken and nobody is hashing.
  void hand_over() {
    std::unique_lock lock(mutex_);
    queue_current();
    if (!helper_.joinable() && !helper_failed_) start_helper(lock);
    changed_.notify_all();
    while (free_.empty() && allocated_ == kBlocks) {
      if (!hashing_ && !filled_.empty()) {
        hash_front(lock);
      } else {
        changed_.wait(lock);
      }
    }
    next_block();
  }

  void start_helper(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    try {
      helper_ = std::thread([this] { help(); });
    } catch (const std::system_error&) {
      helper_failed_ = true;
    }
    lock.lock();
  }

  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!hashing_ && !filled_.empty()) {
        hash_front(lock);
      } else if (closing_) {
        return;
      } else {
        changed_.wait(lock);
      }
    }
  }

  // Hashes the oldest queued block outside the lock; the caller holds `lock`,
  // no block is being hashed and one is queued.
  void hash_front(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<Block> block = std::move(filled_.front());
    filled_.pop_front();
    hashing_ = true;
    lock.unlock();
    bool hashed = true;
    try {
      hash_.update(block->bytes.get(), block->used);
    } catch (...) {
      hashed = false;
    }
    lock.lock();
    hashing_ = false;
    if (!hashed) failed_ = true;
    free_.push_back(std::move(block));
    changed_.notify_all();
  }

  EvpSha256 hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Block>> filled_;  // in the order they are hashed
  std::deque<std::unique_ptr<Block>> free_;    // the longest free first
  std::size_t allocated_ = 0;
  bool hashing_ = false;
  bool closing_ = false;
  bool helper_failed_ = false;
  bool failed_ = false;             // a block could not be hashed: there is no digest
  std::unique_ptr<Block> current_;  // the writer's own
  unsigned char* cursor_ = nullptr;
  unsigned char* end_ = nullptr;
  std::thread helper_;
};

// A canonical-writer sink that appends to a string.
struct StringWriter {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view text) { out.append(text); }
};

// A canonical-writer sink writing directly into a buffer of its own, which
// grows without being cleared first and is kept from one use to the next.
class RunBuffer {
 public:
  char* room(std::size_t n) {
    if (capacity_ - used_ < n) grow(used_ + n);
    return bytes_.get() + used_;
  }
  void commit(char* at) { used_ = static_cast<std::size_t>(at - bytes_.get()); }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view text) {
    if (text.empty()) return;  // an empty view may carry no pointer at all
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }

  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  void grow(std::size_t need) {
    const std::size_t capacity = std::max({2 * capacity_, need, std::size_t{64} * 1024});
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (used_ != 0) std::memcpy(bytes.get(), bytes_.get(), used_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// The canonical text of many items, written by several threads at once and
// hashed in order. Walking parsed rows costs more than hashing their text
// (the rows' nodes and strings lie all over memory, and texts of
// conversations are full of escapes), so with one writer the digest costs
// what the walk costs, however fast the hash. Here the items are cut into
// runs of consecutive items; helper threads and the calling thread each write
// whole runs into buffers of their own, and the calling thread hashes the
// written runs strictly in order, taking a run to write itself whenever the
// next one to hash is not written yet. At most kWindow runs are written ahead
// of the hash, so the buffers hold a bounded share of the text. Helpers that
// cannot be started leave the work to the calling thread, which then writes
// and hashes every run itself.
//
// Runs are cut to about kRunBytes of text each (from the bytes per item of
// the runs written so far; the first runs have kFirstRunItems items): every
// run costs a hand-over between threads, and with short rows that hash
// quickly, runs of a fixed few items made the hand-overs cost as much as the
// hash. Each thread is woken only for what it waits on: the calling thread
// when the run it is to hash next is written, a helper when a run may be
// taken.
class ParallelEvidence {
 public:
  static constexpr std::size_t kFirstRunItems = 16;
  static constexpr std::size_t kRunBytes = std::size_t{64} * 1024;
  static constexpr std::size_t kWindow = 16;
  // Helpers started with the digest. One more is started (processors
  // allowing) only once the calling thread, past the first window of runs,
  // finds the run it is to hash next not written yet: rows that cost far more
  // to write than to hash (conversation turns, full of small objects and
  // escapes) keep three writers busy, while cheap rows would only make the
  // extra writer contend with the hash.
  static constexpr unsigned kFirstHelpers = 2;
  static constexpr unsigned kMaxHelpers = 3;
  // Fewer items than this are written by one thread (PipelinedHashSink).
  static constexpr std::size_t kMinItems = 4 * kFirstRunItems + 1;

  explicit ParallelEvidence(std::span<const nlohmann::json> items) : items_(items) {}

  ~ParallelEvidence() { stop_helpers(); }

  ParallelEvidence(const ParallelEvidence&) = delete;
  ParallelEvidence& operator=(const ParallelEvidence&) = delete;

  // Hashes the items' runs, each preceded by ',' but the first, into `hash`.
  void hash_into(EvpSha256& hash) {
    const unsigned processors = std::thread::hardware_concurrency();
    helper_limit_ = std::min<unsigned>(kMaxHelpers, processors > 1 ? processors - 1 : 0);
    helpers_.reserve(helper_limit_);
    while (helpers_.size() < std::min(kFirstHelpers, helper_limit_) && start_helper()) {
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failed_) break;
      Slot& head = slots_[hashed_ % kWindow];
      if (hashed_ < taken_ && head.written) {
        lock.unlock();
        hash.update(head.text.data(), head.text.size());
        lock.lock();
        head.written = false;
        ++hashed_;
        if (helpers_waiting_ != 0) room_.notify_one();
      } else if (hashed_ == taken_ && next_item_ == items_.size()) {
        break;
      } else if (can_take()) {
        // The run to hash next is not written yet and a run is left: the
        // writers are behind the hash. Past the first window of runs (while
        // the helpers start, the hash waits whatever the rows), that calls
        // for one more writer, started with the lock released.
        if (hashed_ >= kWindow && helpers_.size() < helper_limit_) {
          lock.unlock();
          if (!start_helper()) helper_limit_ = static_cast<unsigned>(helpers_.size());
          lock.lock();
          continue;
        }
        write_next(lock);
      } else {
        ++caller_waiting_;
        head_written_.wait(lock);
        --caller_waiting_;
      }
    }
    const bool failed = failed_;
    lock.unlock();
    stop_helpers();
    if (failed) throw std::bad_alloc();
  }

 private:
  struct Slot {
    RunBuffer text;
    bool written = false;
  };

  // Whether a run is left to write within the window; the caller holds the lock.
  bool can_take() const { return next_item_ < items_.size() && taken_ < hashed_ + kWindow && !failed_; }

  // How many items the next run takes; the caller holds the lock.
  std::size_t run_items() const {
    const std::size_t left = items_.size() - next_item_;
    if (written_bytes_ == 0) return std::min(left, kFirstRunItems);
    const std::size_t estimate = kRunBytes * written_items_ / written_bytes_;
    return std::clamp<std::size_t>(estimate, 1, left);
  }

  // Takes the next run and writes it outside the lock; the caller holds
  // `lock` and can_take() holds.
  void write_next(std::unique_lock<std::mutex>& lock) {
    const std::size_t run = taken_++;
    const std::size_t first = next_item_;
    const std::size_t last = first + run_items();
    next_item_ = last;
    Slot& slot = slots_[run % kWindow];
    lock.unlock();
    bool ok = true;
    try {
      slot.text.clear();
      for (std::size_t i = first; i < last; ++i) {
        if (i != 0) slot.text.put(',');
        canonical::detail::put_value(items_[i], slot.text);
      }
    } catch (...) {
      ok = false;
    }
    lock.lock();
    if (!ok) {
      failed_ = true;
      head_written_.notify_all();
      room_.notify_all();
      return;
    }
    slot.written = true;
    written_items_ += last - first;
    written_bytes_ += slot.text.size();
    if (run == hashed_ && caller_waiting_ != 0) head_written_.notify_one();
  }

  // Starts a helper; false when no thread can be started. Only the calling
  // thread starts helpers.
  bool start_helper() {
    try {
      helpers_.emplace_back([this] { help(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closing_ || failed_) return;
      if (can_take()) {
        write_next(lock);
      } else if (next_item_ == items_.size()) {
        return;
      } else {
        ++helpers_waiting_;
        room_.wait(lock);
        --helpers_waiting_;
      }
    }
  }

  void stop_helpers() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    room_.notify_all();
    for (auto& helper : helpers_) {
      if (helper.joinable()) helper.join();
    }
    helpers_.clear();
  }

  std::span<const nlohmann::json> items_;
  std::array<Slot, kWindow> slots_;
  std::mutex mutex_;
  std::condition_variable head_written_;  // the calling thread waits here
  std::condition_variable room_;          // helpers wait here
  std::size_t next_item_ = 0;             // the first item no run has taken
  std::size_t taken_ = 0;                 // runs handed to a writer
  std::size_t hashed_ = 0;                // runs hashed, in order
  std::size_t written_items_ = 0;         // in runs written so far
  std::size_t written_bytes_ = 0;         // of their text
  unsigned caller_waiting_ = 0;
  unsigned helpers_waiting_ = 0;
  bool failed_ = false;  // a run could not be written: there is no digest
  bool closing_ = false;
  unsigned helper_limit_ = 0;  // read and written by the calling thread only
  std::vector<std::thread> helpers_;
};

// The hex SHA-256 of the bytes `write` gives a sink.
template <class Write>
std::string hashed(const Write& write) {
  HashSink<EvpSha256> sink;
  write(sink);
  return sink.finish_hex();
}

std::string hex_of(std::string_view bytes) {
  return hashed([bytes](auto& sink) { sink.put(bytes); });
}

std::string prefixed(std::string_view bytes) { return "sha256:" + hex_of(bytes); }

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_of(bytes); }

std::string evidence_digest(std::string_view context, std::span<const nlohmann::json> items, std::string_view tail) {
  // The canonical text is streamed into the hash: the (possibly large) rows
  // are never copied into one text of their own. Many rows are written by
  // several threads at once, a few by this one while a helper hashes.
  if (items.size() >= ParallelEvidence::kMinItems) {
    EvpSha256 hash;
    std::string text;
    StringWriter ends{text};
    ends.put('[');
    canonical::detail::put_string(kEvidenceSchema, ends);
    ends.put(',');
    canonical::detail::put_string(context, ends);
    ends.put(",[");
    hash.update(text.data(), text.size());
    ParallelEvidence(items).hash_into(hash);
    text.clear();
    ends.put("],");
    canonical::detail::put_string(tail, ends);
    ends.put(']');
    hash.update(text.data(), text.size());
    unsigned char bytes[kHashBytes];
    hash.finish(bytes);
    return "sha256:" + hex_digits(bytes);
  }
  PipelinedHashSink sink;
  sink.put('[');
  canonical::detail::put_string(kEvidenceSchema, sink);
  sink.put(',');
  canonical::detail::put_string(context, sink);
  sink.put(",[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) sink.put(',');
    canonical::detail::put_value(items[i], sink);
  }
  sink.put("],");
  canonical::detail::put_string(tail, sink);
  sink.put(']');
  return "sha256:" + sink.finish_hex();
}

std::string worktree_diff_digest(std::string_view patch, std::span<const WorktreeFile> files) {
  std::vector<const WorktreeFile*> order;
  order.reserve(files.size());
  for (const auto& file : files) order.push_back(&file);
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::stable_sort(order.begin(), order.end(),
                   [](const WorktreeFile* a, const WorktreeFile* b) { return a->path < b->path; });

  std::string text;
  text.push_back('[');
  canonical::write_string(kWorktreeDiffSchema, text);
  text.push_back(',');
  canonical::write_string(hex_of(patch), text);
  text.append(",[");
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) text.push_back(',');
    text.push_back('[');
    canonical::write_string(order[i]->path, text);
    text.push_back(',');
    canonical::write_string(order[i]->content_digest, text);
    text.push_back(']');
  }
  text.append("]]");
  return prefixed(text);
}

}  // namespace zorva_lane_receipts::digest
