#pragma once
// The grant broker: scoped, short-lived permission grants that let an agent
// act on this computer, the permission decisions that produce them, and the
// check a launcher makes before it starts anything. Everything lives in
// memory for one run and is reached only under the authority lock
// (broker/grants/authority.hpp); nothing here waits or blocks.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"

namespace broker::grants {

inline constexpr std::string_view kGrantContractVersion = "zorva-local.grant.v1";
// The broker's own name: the default issuer of grants and the decider of
// every decision receipt. It is stored in grant records, so it stays the same
// across versions.
inline constexpr std::string_view kBrokerIdentifier = "zorva-local-broker";

// What a grant lets an agent do. parse() takes the canonical text exactly
// (case-sensitive); text() gives it back.
struct GrantAction {
  enum Value : std::uint8_t {
    repository_read,
    repository_write,
    process_spawn,
    network_connect,
    browser_control,
    credential_use,
    source_disclosure,
  };
  Value value;

  static std::optional<GrantAction> parse(std::string_view text);
  std::string_view text() const;
  bool operator==(const GrantAction&) const = default;
};

// What kind of resource a grant's scope names.
struct ResourceScopeKind {
  enum Value : std::uint8_t {
    repository,
    path_subscope,
    network_destination,
    browser_origin,
    process_group,
    credential_handle,
  };
  Value value;

  static std::optional<ResourceScopeKind> parse(std::string_view text);
  std::string_view text() const;
  bool operator==(const ResourceScopeKind&) const = default;
};

// How long a grant may live; a higher rank lives longer.
struct GrantPersistence {
  enum Value : std::uint8_t { once = 0, session = 1, workspace = 2, device = 3 };
  Value value;

  static std::optional<GrantPersistence> parse(std::string_view text);
  std::string_view text() const;
  int rank() const { return static_cast<int>(value); }
};

// {"kind": ..., "value": ...}; also read as [kind, value].
struct ResourceScope {
  std::string kind;
  std::string value;
  bool operator==(const ResourceScope&) const = default;
};
constexpr auto json_record(base::json::Tag<ResourceScope>) {
  return base::json::record<ResourceScope>("ResourceScope")
      .field("kind", &ResourceScope::kind)
      .field("value", &ResourceScope::value);
}

// The grant format of the whole system. Written with the keys in this order;
// absent optionals are left out, not written as null.
struct GrantRecord {
  std::string contractVersion;
  std::string grantId;
  std::string accountRef;
  std::string deviceRef;
  std::string planWorkspaceRef;
  std::string action;
  ResourceScope resourceScope;
  std::optional<std::string> pathSubscope;
  std::optional<std::string> networkDestination;
  std::optional<std::string> parentGrantId;
  std::string issuedBy;
  std::string persistence;
  std::optional<std::string> boundSessionId;
  std::optional<std::string> requestFingerprintHash;
  std::string issuedAt;
  std::string expiresAt;
  std::optional<std::string> revokedAt;
  std::optional<std::string> revocationReason;
  std::string receiptHash;
  bool operator==(const GrantRecord&) const = default;
};
void json_write(base::json::Writer& w, const GrantRecord& record);

// What the caller asks to be issued; the references come from the bound
// shell session context.
struct IssueGrantInput {
  std::string accountRef;
  std::string deviceRef;
  std::string planWorkspaceRef;
  std::string action;
  ResourceScope resourceScope;
  std::string persistence;
  std::string issuedAt;
  std::string expiresAt;
  std::optional<std::string> pathSubscope;
  std::optional<std::string> networkDestination;
  std::optional<std::string> parentGrantId;
  std::optional<std::string> issuedBy;
  std::optional<std::string> boundSessionId;
  std::optional<std::string> requestFingerprintHash;
};

class GrantBrokerError {
 public:
  enum Kind : std::uint8_t { InvalidInput, ParentNotLive, ChildSubsetViolation };
  explicit GrantBrokerError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "grant_issue_invalid_input", "grant_issue_parent_not_live" or
  // "grant_issue_child_subset_violation".
  std::string_view reason() const;
  bool operator==(const GrantBrokerError&) const = default;

 private:
  Kind kind_;
};

// "active", "expired" or "revoked" at `now_millis`. An expiry that does not
// parse reads as expired.
std::string_view evaluate_state(const GrantRecord& record, std::int64_t now_millis);

// True when `child` equals `parent` or lies beneath it ("parent/...").
bool is_subset_value(std::string_view child, std::string_view parent);

// Whether the issue input may be derived from `parent`: same action and kind,
// nowhere wider, and narrower in at least one of scope value, subscopes,
// expiry and persistence.
bool check_strict_child_subset(const GrantRecord& parent, const IssueGrantInput& child, GrantAction action,
                               GrantPersistence persistence, ResourceScopeKind kind);

// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

// ---------------------------------------------------------------------------
// Decisions and dispatch.

struct ResolveDecisionInput {
  std::string sessionId;
  std::string turnId;
  std::string toolCallId;
  std::string outcome;
  std::string requestedAt;
  std::string action;
  std::string accountRef;
  std::string deviceRef;
  std::string planWorkspaceRef;
  std::string policyRevision;
};

// A tool call's dispatch scope, held under its request fingerprint until the
// user's decision arrives.
struct RegisteredDispatchScope {
  std::string sessionId;
  std::string turnId;
  std::string toolCallId;
  std::string action;
  ResourceScope resourceScope;
  std::string requestFingerprintHash;
  std::string requestedAt;
  std::optional<std::string> projectRef;
  std::optional<std::string> pathSubscope;
  std::optional<std::string> networkDestination;
  std::optional<std::string> policyRevision;
};

// Written with the keys in this order; `grantId` is always written (null when
// none), `reason` is left out of allowed receipts.
struct DecisionReceipt {
  std::string contractVersion;
  std::string requestId;
  std::string sessionId;
  std::string turnId;
  std::string toolCallId;
  std::string action;
  std::string outcome;
  std::optional<std::string> grantId;
  std::string requestFingerprintHash;
  std::string decidedBy;
  std::string decidedAt;
  std::optional<std::string> reason;
  bool operator==(const DecisionReceipt&) const = default;
};
void json_write(base::json::Writer& w, const DecisionReceipt& receipt);

// {"receipt": ..., "granted": ...}; "granted" left out when no grant record
// was issued.
struct DecisionResolution {
  DecisionReceipt receipt;
  std::optional<GrantRecord> granted;
};
void json_write(base::json::Writer& w, const DecisionResolution& resolution);

// A one-dispatch grant for a project, minted by an allowed decision made
// outside a plan workspace; never written out.
struct ProjectDispatchGrant {
  std::string grantId;
  std::string accountRef;
  std::string deviceRef;
  std::string projectRef;
  ResourceScope resourceScope;
  std::string sessionId;
  std::string requestFingerprintHash;
  std::string policyRevision;
  std::optional<std::string> pathSubscope;
  std::optional<std::string> networkDestination;
  std::int64_t expiresAtMillis = 0;
  GrantAction action{GrantAction::repository_read};
};

struct DispatchContext {
  std::string accountRef;
  std::string deviceRef;
  std::string planWorkspaceRef;
  std::optional<std::string> projectRef;
};

struct DispatchRequest {
  std::string kind;
  std::string value;
  std::optional<std::string> pathSubscope;
  std::optional<std::string> networkDestination;
  std::optional<std::string> sessionId;
  std::optional<std::string> planWorkspaceRef;
  std::optional<std::string> requestFingerprintHash;
  std::optional<std::string> policyRevision;
  GrantAction action{GrantAction::repository_read};
};

inline constexpr std::string_view kDispatchScopeIncomplete = "dispatch_scope_incomplete";
inline constexpr std::string_view kNoLiveGrantMatches = "no_live_grant_matches_dispatch_scope";

inline constexpr std::size_t kReceiptLogLimit = 512;
inline constexpr std::size_t kConsumedFingerprintLimit = 1024;
inline constexpr std::int64_t kDecisionFreshnessMillis = 60'000;

// ---------------------------------------------------------------------------

class GrantBroker {
 public:
  using Clock = std::function<std::int64_t()>;
  // Fills the bytes from the operating system's entropy source; false when it
  // fails.
  using Entropy = std::function<bool(std::span<std::uint8_t>)>;

  // Every table empty. `entropy` defaults to base::random::fill.
  GrantBroker(Clock clock, std::string broker_identifier, Entropy entropy = {});
  // The index points into the grants table: moved, never copied.
  GrantBroker(GrantBroker&&) noexcept = default;
  GrantBroker& operator=(GrantBroker&&) noexcept = default;
  GrantBroker(const GrantBroker&) = delete;
  GrantBroker& operator=(const GrantBroker&) = delete;

  const std::string& broker_identifier() const { return identifier_; }

  base::Expected<GrantRecord, GrantBrokerError> issue(const IssueGrantInput& input);

  struct Revocation {
    std::uint64_t count = 0;
    std::vector<std::string> grantIds;
  };
  // The minted grant with that identifier, else the grant and all its
  // descendants (breadth first); only records not yet revoked are counted.
  Revocation revoke(std::string_view grant_id, std::string_view reason);
  // Every live minted grant and grant record; empties registrations, policy
  // bindings and minted grants.
  std::uint64_t revoke_all(std::string_view reason);

  // A copy of the record with that identifier, whatever its state.
  std::optional<GrantRecord> find(std::string_view grant_id) const;

  // The identifiers of the stored records whose parentGrantId is `grant_id`,
  // in the order they were issued; the parent itself need not be stored.
  // Read-only view for tests and diagnostics.
  std::vector<std::string> children_of(std::string_view grant_id) const;

  DecisionResolution resolve_decision(const ResolveDecisionInput& input);
  // The identifier of the live grant covering the dispatch (used up when it
  // is a one-use or minted grant), or the refusal reason.
  base::Expected<std::string, std::string_view> authorize_dispatch(const DispatchContext& context,
                                                                   const DispatchRequest& request);

  DecisionReceipt build_receipt(const ResolveDecisionInput& input, std::string_view fingerprint,
                                std::string_view decided_at, std::string_view outcome,
                                std::optional<std::string> grant_id, std::optional<std::string_view> reason) const;
  DecisionResolution record_denied(const ResolveDecisionInput& input, std::string_view fingerprint,
                                   std::string_view decided_at, std::string_view reason);
  void push_receipt(DecisionReceipt receipt);
  void consume_fingerprint(const std::string& fingerprint, std::int64_t requested_at_millis);
  std::optional<std::string> mint_project_dispatch_grant(const ResolveDecisionInput& input,
                                                         const RegisteredDispatchScope& registration,
                                                         const std::string& project_ref,
                                                         const std::string& policy_revision,
                                                         const std::string& fingerprint, std::int64_t now);

  // Emptied by the authority's clear.
  void clear_registrations() { registrations_.clear(); }

  // Read-only views for tests and diagnostics.
  const std::deque<DecisionReceipt>& receipt_log() const { return receipt_log_; }
  bool is_consumed(const std::string& fingerprint) const { return consumed_.contains(fingerprint); }
  std::size_t consumed_count() const { return consumed_order_.size(); }
  std::size_t grant_count() const { return grants_.size(); }
  std::size_t minted_count() const { return minted_.size(); }
  std::size_t registration_count() const { return registrations_.size(); }

  // No operation of the system registers dispatch scopes; tests insert them
  // here. No command reaches this.
  void insert_registration_for_testing(RegisteredDispatchScope registration);
  void insert_minted_for_testing(ProjectDispatchGrant grant);

 private:
  std::optional<std::string> new_grant_id();
  // The exact-match fields of a dispatch, as one key.
  // Written into key_scratch_, whose capacity is kept between calls.
  const std::string& dispatch_key(std::string_view account, std::string_view device, std::string_view plan,
                                  std::string_view action, std::string_view kind, std::string_view value);
  // A stored record with what the indexes keep beside it. Each slot is
  // allocated on its own and never moves (not when the table grows, not when
  // the broker is moved), so slots are referred to by address.
  struct Slot;
  // Where a live record sits in its bucket: latest expiry first and, among
  // equal expiries, in the order the records entered the index.
  struct LiveKey {
    std::int64_t expires = 0;
    std::uint64_t order = 0;
  };
  // The live records of one dispatch key, in LiveKey order, kept as short
  // sorted runs in a row: adding or removing a record moves a few entries of
  // one run, all in a few cache lines, and a dispatch check reads the runs
  // front to back.
  class LiveBucket {
   public:
    struct Entry {
      LiveKey key;
      Slot* slot;
    };
    struct Run {
      // The key of the run's last entry, beside the other runs' own: finding
      // the run of a key reads this row only.
      LiveKey last;
      std::vector<Entry> entries;  // never empty
    };
    void insert(const Entry& entry);
    // Removes the entry with that key, if it is there.
    void erase(const LiveKey& key);
    bool empty() const { return runs_.empty(); }
    const std::vector<Run>& runs() const { return runs_; }

   private:
    static constexpr std::size_t kRunLimit = 64;
    std::vector<Run> runs_;
  };
  struct Slot {
    // What a revocation walks comes first, in the slot's first cache line,
    // rather than lying behind the record.
    // The stored records whose parentGrantId names this one, in issue order.
    std::vector<Slot*> children;
    // The bucket of the live index that holds the record, and where in it,
    // while it is there.
    LiveBucket* live_bucket = nullptr;
    LiveKey live_key;
    GrantRecord record;
  };

  void index_add(Slot& slot);
  void index_remove(Slot& slot);
  // The children list of a parent identifier: the parent's slot's, or the
  // list kept for a parent whose record has left the table.
  std::vector<Slot*>* children_list(std::string_view parent_id);
  void link_child(Slot& slot);
  void unlink_child(Slot& slot);
  // Appends `root` (when stored) and its descendants, breadth first, to
  // `list`; slots named in `walked` are not entered again, their subtrees
  // being done.
  void collect_descendants(Slot* root, std::string_view root_id, std::vector<Slot*>& list,
                           const std::unordered_set<const Slot*>* walked);
  // Revokes the unrevoked records of `list`; returns how many.
  std::uint64_t revoke_listed(const std::vector<Slot*>& list, const std::string& revoked_at, const std::string& reason,
                              std::vector<std::string>* revoked_ids);

  // Lets the tables be searched with a string_view, without building a key.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <typename T>
  using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

  Clock clock_;
  std::string identifier_;
  Entropy entropy_;
  // Open addressing: finding a grant by its identifier touches the table's
  // own arrays and the key, not a chain of nodes spread over the heap.
  boost::unordered_flat_map<std::string, std::unique_ptr<Slot>, TextHash, std::equal_to<>> grants_;
  // Children of parents whose record has left the table (a one-use grant
  // used up by a dispatch), so that revoking that identifier still reaches
  // them. Every other parent keeps its children in its slot; together they
  // are the parent -> children index a revocation walks, kept in step with
  // the table on every insert, replacement and erase.
  TextMap<std::vector<Slot*>> orphans_;
  // Unrevoked records with a readable expiry, by their exact-match dispatch
  // fields; each bucket ordered by expiry, latest first, so a dispatch check
  // stops at the first expired entry. An entry leaves the index before its
  // record is revoked or erased.
  std::unordered_map<std::string, LiveBucket> live_index_;
  // Numbers the records in the order they enter the live index.
  std::uint64_t live_order_ = 0;
  std::string key_scratch_;
  // The grants one revocation walks; its capacity is kept between calls.
  std::vector<Slot*> walk_scratch_;
  std::unordered_map<std::string, RegisteredDispatchScope> registrations_;
  TextMap<std::string> policy_bindings_;
  TextMap<ProjectDispatchGrant> minted_;
  std::unordered_map<std::string, std::int64_t> consumed_;
  std::deque<std::string> consumed_order_;
  std::deque<DecisionReceipt> receipt_log_;
};

}  // namespace broker::grants
