/*
 * Keeps a bounded, in-memory projection of settled replies per conversation. A caller fills a
 * ResponseEntry through insert, which ages older replies down to bare references, then hands it to
 * commit, which replaces the conversation's previous entry and enforces the limits across
 * conversations. The running excerpt total changes only in commit, so it relies on stored entries
 * not changing elsewhere.
 */
#include "broker/state/response_index.hpp"

#include <algorithm>

namespace broker::conversation_store {

void ResponseEntry::insert(std::string reference, ResponseItem item) {
  // A repeated reference leaves its old place first, so it appears once, in one list, and counts
  // as newest.
  if (auto it = std::find(selected.begin(), selected.end(), reference); it != selected.end()) selected.erase(it);
  if (historical_index.erase(reference) != 0) {
    if (auto it = std::find(historical.begin(), historical.end(), reference); it != historical.end()) {
      historical.erase(it);
    }
  }
  items.insert_or_assign(reference, std::move(item));
  // Moved only now, because the map insertion above still needed the text.
  selected.push_back(std::move(reference));
  while (selected.size() > kMaxSelectedReplies) retire_oldest_item();
}

std::uint64_t ResponseEntry::retire_oldest_item() {
  if (selected.empty()) return 0;
  std::string oldest = std::move(selected.front());
  selected.pop_front();
  std::uint64_t freed = 0;
  if (auto it = items.find(oldest); it != items.end()) {
    if (it->second.excerpt) freed = it->second.excerpt->size();
    items.erase(it);
  }
  historical_index.insert(oldest);
  historical.push_back(std::move(oldest));
  // With both limits at 32, a 65th distinct reply moves the 33rd here and forgets the 1st.
  while (historical.size() > kMaxHistoricalReplies) {
    historical_index.erase(historical.front());
    historical.pop_front();
  }
  return freed;
}

std::uint64_t ResponseEntry::excerpt_bytes() const noexcept {
  std::uint64_t total = 0;
  for (const auto& [reference, item] : items) {
    if (item.excerpt) total += item.excerpt->size();
  }
  return total;
}

void ConversationResponseIndex::commit(ConversationKey key, ResponseEntry entry) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    total_excerpt_bytes_ -= it->second.excerpt_bytes();
    entries_.erase(it);
  }
  std::erase(recent_, key);
  if (retired_conversations_.erase(key) != 0) std::erase(retired_order_, key);

  total_excerpt_bytes_ += entry.excerpt_bytes();
  entries_.insert_or_assign(key, std::move(entry));
  recent_.push_back(std::move(key));

  // The key just committed sits at the back, so it is evicted last.
  while (entries_.size() > kMaxIndexedConversations) {
    ConversationKey oldest = std::move(recent_.front());
    recent_.pop_front();
    if (auto it = entries_.find(oldest); it != entries_.end()) {
      total_excerpt_bytes_ -= it->second.excerpt_bytes();
      entries_.erase(it);
    }
    retired_conversations_.insert(oldest);
    retired_order_.push_back(std::move(oldest));
  }
  while (total_excerpt_bytes_ > kMaxIndexedExcerptBytes) {
    ResponseEntry* victim = nullptr;
    for (const auto& k : recent_) {
      auto& candidate = entries_.at(k);
      if (candidate.items.size() > 1) {
        victim = &candidate;
        break;
      }
    }
    // Every conversation keeps its last excerpt, so the total may stay above the limit; without
    // this exit the loop would never end.
    if (victim == nullptr) break;
    total_excerpt_bytes_ -= victim->retire_oldest_item();
  }
  while (retired_order_.size() > kMaxRetiredConversations) {
    retired_conversations_.erase(retired_order_.front());
    retired_order_.pop_front();
  }
}

}  // namespace broker::conversation_store
