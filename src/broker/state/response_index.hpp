#pragma once
// The index of planning conversations' settled replies, in the conversation
// store's namespace. The encrypted state custodian owns the one instance, so
// it sits below both the store and the custodian.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.hpp"

namespace broker::conversation_store {

// The index of settled replies: per conversation, excerpts of the newest
// settled assistant replies and the references of older ones, rebuilt from
// the conversation's state document whenever it is stored or loaded. The
// encrypted state custodian holds one behind a lock of its own, creates it
// empty and empties it whenever a conversation record is deleted or its vault
// session is discarded, so the index never outlives the state it was built
// from.

inline constexpr std::size_t kMaxIndexedConversations = 256;
inline constexpr std::size_t kMaxRetiredConversations = 256;
inline constexpr std::uint64_t kMaxIndexedExcerptBytes = 8388608;
inline constexpr std::size_t kMaxSelectedReplies = 32;
inline constexpr std::size_t kMaxHistoricalReplies = 32;
inline constexpr std::size_t kMaxExcerptBytes = 8192;
inline constexpr std::size_t kMaxIndexedBodyBytes = 262144;
inline constexpr std::size_t kMaxTurnsPerPass = 10000;

// Whose conversation an entry projects.
struct ConversationKey {
  std::string account_ref;
  std::string device_ref;
  std::string conversation_ref;
  auto operator<=>(const ConversationKey&) const = default;
};

// One indexed reply: the settled turn it came from and its excerpt (shared,
// never changed, so copies of an entry cost no text).
struct ResponseItem {
  std::string turn_id;
  std::shared_ptr<const std::string> excerpt;
};

// The stored conversation record a projection was last committed with: its
// content hash and the fields a later persist compares against. While the
// custodian still holds a record of that hash, a persist needs not read and
// decode the stored record again.
struct StoredRequestFacts {
  std::string content_hash;  // of the record's payload, as the custodian keeps it
  std::string conversation_ref;
  std::string repository_handle_id;
  std::uint64_t source_cursor = 0;
};

// The projection of one conversation's settled replies.
struct ResponseEntry {
  std::string repository_handle_id;
  std::string document_hash;         // "sha256:" + hex of the whole document
  std::deque<std::string> selected;  // references with an item, oldest first
  std::unordered_map<std::string, ResponseItem> items;
  std::deque<std::string> historical;  // older references without item, oldest first
  std::unordered_set<std::string> historical_index;
  std::uint64_t revision = 0;
  std::uint64_t consumed_bytes = 0;                  // of the settledTurns array content covered
  base::Sha256Digest turns_digest{};                 // SHA-256 of those covered bytes
  bool complete = false;                             // every turn of the covered content was read
  bool loaded = false;                               // built by a load rather than a persist
  std::optional<StoredRequestFacts> stored_request;  // carried over from the cached entry until committed

  // Makes `reference` the newest reply with `item`, moving the oldest
  // excerpts into the historical references and forgetting the oldest of
  // those beyond the bounds.
  void insert(std::string reference, ResponseItem item);
  // Moves the oldest excerpt into the historical references; gives the
  // bytes freed (0 when there was none).
  std::uint64_t retire_oldest_item();
  // Sum of the byte lengths of the excerpts held.
  std::uint64_t excerpt_bytes() const noexcept;
};

class ConversationResponseIndex {
 public:
  ConversationResponseIndex() = default;

  // Stores `entry` as the newest projection of `key` and enforces the
  // bounds: conversations by least recent commit, then excerpt bytes by
  // retiring the oldest excerpts of the least recently committed
  // conversations that still hold more than one.
  void commit(ConversationKey key, ResponseEntry entry);

  // Read-only view (tests and diagnostics): the projection of `key`, or null.
  const ResponseEntry* find(const ConversationKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  bool retired(const ConversationKey& key) const { return retired_conversations_.contains(key); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::uint64_t total_excerpt_bytes() const noexcept { return total_excerpt_bytes_; }

 private:
  std::map<ConversationKey, ResponseEntry> entries_;
  std::deque<ConversationKey> recent_;  // oldest commit first
  std::set<ConversationKey> retired_conversations_;
  std::deque<ConversationKey> retired_order_;
  std::uint64_t total_excerpt_bytes_ = 0;
};

}  // namespace broker::conversation_store
