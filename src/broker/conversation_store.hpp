#pragma once
// The in-memory index of settled assistant replies of product conversations.
// The encrypted state custodian holds one behind a lock of its own, creates it
// empty and replaces it with an empty one whenever its vault session is
// discarded, so the index never outlives the state it was built from.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace broker::conversation_store {

class ConversationResponseIndex {
 public:
  ConversationResponseIndex() = default;

  // The settled reply recorded under `key`, or null when there is none.
  const std::string* find(std::string_view key) const {
    auto it = replies_.find(key);
    return it == replies_.end() ? nullptr : &it->second;
  }
  void insert(std::string key, std::string reply) {
    replies_.insert_or_assign(std::move(key), std::move(reply));
  }
  bool empty() const noexcept { return replies_.empty(); }
  std::size_t size() const noexcept { return replies_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> replies_;
};

}  // namespace broker::conversation_store
