#pragma once
// The in-memory index of settled assistant replies of product conversations.
// The encrypted state custodian holds one behind a lock of its own, creates it
// empty and replaces it with an empty one whenever its vault session is
// discarded, so the index never outlives the state it was built from.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"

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

// Where an accepted plan runs: on this computer, or in a managed cloud
// workspace. Two placements are equal when kind and every text are equal.
struct ProductConversationAcceptancePlacement {
  struct Local {
    std::string device_id;
    std::string repository_handle_id;
    std::string local_runtime_release_id;
    bool operator==(const Local&) const = default;
  };
  struct ManagedCloud {
    std::string managed_workspace_binding_id;
    std::string resource_profile_release_id;
    bool operator==(const ManagedCloud&) const = default;
  };
  std::variant<Local, ManagedCloud> v;
  bool operator==(const ProductConversationAcceptancePlacement&) const = default;
};

// An object tagged by "kind" ("local" or "managed_cloud") followed by that
// kind's texts; unknown, repeated or missing members are refused.
base::Expected<ProductConversationAcceptancePlacement, std::string> json_read(
    base::json::Tag<ProductConversationAcceptancePlacement>, const nlohmann::json& value);

// What the readers of a stored conversation record use of it.
struct ProductConversationPersistRequest {
  std::string conversation_ref;
  std::string repository_handle_id;
  std::uint64_t source_cursor = 0;
  std::string state_ciphertext_base64;  // standard base64 of the page's state document
  std::string draft_fingerprint;
  std::string planning_evidence_fingerprint;
};

// What the readers of a stored acceptance binding use of it.
struct ProductConversationAcceptanceBinding {
  std::string conversation_ref;
  std::string repository_handle_id;
  std::uint64_t source_cursor = 0;
  std::string draft_fingerprint;
  std::string planning_evidence_fingerprint;
  std::string acceptance_evidence_fingerprint;
  std::string accepted_revision_id;
  std::string plan_workspace_id;
  std::string direct_conversation_id;
  std::string accepted_at;
  ProductConversationAcceptancePlacement placement;
};

}  // namespace broker::conversation_store
