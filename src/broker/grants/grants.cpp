/*
 * Turns decisions on registered requests into grants and answers whether a dispatch may use one.
 * resolve_decision() checks a decision against its registration, uses that up, and then stores a
 * record through issue() or mints a separate project grant; authorize_dispatch() later looks for a
 * match among both. The grants table owns the slots, while the live index and the child lists hold
 * raw pointers to them, so a slot must leave both before its key fields or parent change and
 * before it is destroyed. Nothing here locks, and the shared key and walk buffers require callers
 * to take turns.
 */
#include "broker/grants/grants.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "broker/state/canonical.hpp"
#include "diagnostics/log.hpp"

namespace broker::grants {

namespace {

// parse() casts the position found in a table to the enum value and text() indexes with that
// value, so the order of each of these three tables must match the enumerators of its type.
constexpr std::array<std::string_view, 7> kActionTexts = {"repository_read",  "repository_write", "process_spawn",
                                                          "network_connect",  "browser_control",  "credential_use",
                                                          "source_disclosure"};
constexpr std::array<std::string_view, 6> kKindTexts = {"repository",     "path_subscope", "network_destination",
                                                        "browser_origin", "process_group", "credential_handle"};
constexpr std::array<std::string_view, 4> kPersistenceTexts = {"once", "session", "workspace", "device"};

// Counted in UTF-8 characters by cut_to_chars(), so a stored reason can take up more than 512
// bytes.
constexpr std::size_t kReasonLimit = 512;
constexpr std::string_view kRequestIdPrefix = "tamsel:broker-decision:";
constexpr std::string_view kDeniedLinePrefix = "tamsel_zorva_grant_decision_denied=";

// Matches the whole text, case included. None has to stay distinct from a position, because
// parse() casts any position it gets straight to an enum value.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return i;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_time(std::string_view text) { return rfc3339::parse_rfc3339_to_epoch_millis(text); }

// Both absent, or both present and equal.
bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

std::optional<GrantAction> GrantAction::parse(std::string_view text) {
  auto i = index_of(kActionTexts, text);
  if (!i) return std::nullopt;
  return GrantAction{static_cast<Value>(*i)};
}
std::string_view GrantAction::text() const { return kActionTexts[value]; }

std::optional<ResourceScopeKind> ResourceScopeKind::parse(std::string_view text) {
  auto i = index_of(kKindTexts, text);
  if (!i) return std::nullopt;
  return ResourceScopeKind{static_cast<Value>(*i)};
}
std::string_view ResourceScopeKind::text() const { return kKindTexts[value]; }

std::optional<GrantPersistence> GrantPersistence::parse(std::string_view text) {
  auto i = index_of(kPersistenceTexts, text);
  if (!i) return std::nullopt;
  return GrantPersistence{static_cast<Value>(*i)};
}
std::string_view GrantPersistence::text() const { return kPersistenceTexts[value]; }

// The final return answers for a value outside the listed ones. Without a default label, compilers
// that warn about unhandled enumerators can point out a newly added one.
std::string_view GrantBrokerError::reason() const {
  switch (kind_) {
    case InvalidInput:
      return "grant_issue_invalid_input";
    case ParentNotLive:
      return "grant_issue_parent_not_live";
    case ChildSubsetViolation:
      return "grant_issue_child_subset_violation";
  }
  return "grant_issue_invalid_input";
}

// Absent optionals are left out of the object instead of being written as null, so a reader has to
// take a missing member as unset.
void json_write(base::json::Writer& w, const GrantRecord& r) {
  w.begin_object();
  w.member("contractVersion", r.contractVersion);
  w.member("grantId", r.grantId);
  w.member("accountRef", r.accountRef);
  w.member("deviceRef", r.deviceRef);
  w.member("planWorkspaceRef", r.planWorkspaceRef);
  w.member("action", r.action);
  w.member("resourceScope", r.resourceScope);
  if (r.pathSubscope) w.member("pathSubscope", *r.pathSubscope);
  if (r.networkDestination) w.member("networkDestination", *r.networkDestination);
  if (r.parentGrantId) w.member("parentGrantId", *r.parentGrantId);
  w.member("issuedBy", r.issuedBy);
  w.member("persistence", r.persistence);
  if (r.boundSessionId) w.member("boundSessionId", *r.boundSessionId);
  if (r.requestFingerprintHash) w.member("requestFingerprintHash", *r.requestFingerprintHash);
  w.member("issuedAt", r.issuedAt);
  w.member("expiresAt", r.expiresAt);
  if (r.revokedAt) w.member("revokedAt", *r.revokedAt);
  if (r.revocationReason) w.member("revocationReason", *r.revocationReason);
  w.member("receiptHash", r.receiptHash);
  w.end_object();
}

void json_write(base::json::Writer& w, const DecisionReceipt& r) {
  w.begin_object();
  w.member("contractVersion", r.contractVersion);
  w.member("requestId", r.requestId);
  w.member("sessionId", r.sessionId);
  w.member("turnId", r.turnId);
  w.member("toolCallId", r.toolCallId);
  w.member("action", r.action);
  w.member("outcome", r.outcome);
  w.member("grantId", r.grantId);  // null when none
  w.member("requestFingerprintHash", r.requestFingerprintHash);
  w.member("decidedBy", r.decidedBy);
  w.member("decidedAt", r.decidedAt);
  if (r.reason) w.member("reason", *r.reason);
  w.end_object();
}

// The granted member appears only when issue() stored a record. Denials leave it out, and so do
// minted project grants, whose identifier is then found in the receipt alone.
void json_write(base::json::Writer& w, const DecisionResolution& resolution) {
  w.begin_object();
  w.member("receipt", resolution.receipt);
  if (resolution.granted) w.member("granted", *resolution.granted);
  w.end_object();
}

// Revocation wins over expiry. The expiry instant itself is already outside the grant: with an
// expiry of 1000, 999 is active and 1000 is expired. An unreadable expiry also reads as expired.
std::string_view evaluate_state(const GrantRecord& record, std::int64_t now_millis) {
  if (record.revokedAt) return "revoked";
  auto expires = parse_time(record.expiresAt);
  if (expires && now_millis < *expires) return "active";
  return "expired";
}

// The slash keeps a shared prefix from counting as containment: "repo/a" lies within "repo", but
// "repo2" does not, because the character after the prefix is "2".
bool is_subset_value(std::string_view child, std::string_view parent) {
  if (child == parent) return true;
  return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

// Accepts a child that exceeds its parent in nothing and is smaller in at least one respect. Each
// check either refuses or may set narrower. A child that differs only by expiring at 11:00 under a
// parent expiring at 12:00 passes; an exact copy of the parent fails at the last line.
bool check_strict_child_subset(const GrantRecord& parent, const IssueGrantInput& child, GrantAction action,
                               GrantPersistence persistence, ResourceScopeKind kind) {
  if (parent.action != action.text() || parent.resourceScope.kind != kind.text()) return false;
  bool narrower = false;

  if (!is_subset_value(child.resourceScope.value, parent.resourceScope.value)) return false;
  narrower |= child.resourceScope.value != parent.resourceScope.value;

  // A subscope the child names must lie within one the parent names; naming
  // none asks for nothing (and is not narrower).
  const auto subscope = [&](const std::optional<std::string>& c, const std::optional<std::string>& p) {
    if (!c) return true;
    if (!p || !is_subset_value(*c, *p)) return false;
    narrower |= *c != *p;
    return true;
  };
  if (!subscope(child.pathSubscope, parent.pathSubscope)) return false;
  if (!subscope(child.networkDestination, parent.networkDestination)) return false;

  // An unreadable parent expiry counts as the earliest time: nothing fits.
  auto parent_expires = parse_time(parent.expiresAt);
  auto child_expires = parse_time(child.expiresAt);
  if (!parent_expires || !child_expires || *child_expires > *parent_expires) return false;
  narrower |= *child_expires < *parent_expires;

  // A stored persistence that does not parse is ranked as device, so the comparison always has a
  // parent rank to work with.
  const auto parent_rank =
      GrantPersistence::parse(parent.persistence).value_or(GrantPersistence{GrantPersistence::device}).rank();
  if (persistence.rank() > parent_rank) return false;
  narrower |= persistence.rank() < parent_rank;

  return narrower;
}

// Cuts before the character that would exceed the limit, never inside one. With a limit of 1, "aé"
// gives "a": the first byte of "é" starts a second character while chars is already 1, and the
// text before that byte is returned. Continuation bytes are not counted.
std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that does not continue a sequence starts a scalar value.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// ---------------------------------------------------------------------------

GrantBroker::GrantBroker(Clock clock, std::string broker_identifier, Entropy entropy)
    : clock_(std::move(clock)), identifier_(std::move(broker_identifier)), entropy_(std::move(entropy)) {
  // An empty entropy function is replaced here, so new_grant_id() can call it without a check.
  if (!entropy_) entropy_ = [](std::span<std::uint8_t> out) { return base::random::fill(out); };
}

// Sixteen random bytes become 32 hex digits, which with the four-character prefix makes 36
// characters. A failing entropy source gives none, and the callers then refuse the grant instead
// of using the zeroed bytes.
std::optional<std::string> GrantBroker::new_grant_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!entropy_(bytes)) return std::nullopt;
  return "lgr_" + base::hex_encode(bytes);
}

// Returns a reference to one shared buffer, valid only until the next call, so two keys must not
// be held at once. Account "ab" with device "c" and account "a" with device "bc" would both read
// "abc" when simply joined; the lengths 2, 1 and 1, 2 keep them apart. The lengths are in native
// byte order, so a key has meaning only inside this process.
const std::string& GrantBroker::dispatch_key(std::string_view account, std::string_view device, std::string_view plan,
                                             std::string_view action, std::string_view kind, std::string_view value) {
  std::string& key = key_scratch_;
  key.clear();
  for (std::string_view part : {account, device, plan, action, kind, value}) {
    // Length-prefixed, so that no two field lists share a key.
    const auto size = static_cast<std::uint64_t>(part.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(part);
  }
  return key;
}

namespace {

// True when `a` comes before `b` in a live bucket: a later expiry first, and
// among equal expiries the one that entered the index first.
template <typename Key>
bool live_before(const Key& a, const Key& b) {
  // With keys written as expiry and order, (100, 3) comes before (90, 1), and (100, 3) comes
  // before (100, 7). The order number makes every indexed key distinct, which lets erase() find
  // exactly one entry.
  return a.expires > b.expires || (a.expires == b.expires && a.order < b.order);
}

}  // namespace

// Keeps the entries sorted across a list of short sorted runs, so an insertion shifts entries
// within one run only. With expiries [90, 80] and [60, 50], adding 70 skips the first run, since
// its last entry 80 comes before 70, and puts 70 at the front of the second.
void GrantBroker::LiveBucket::insert(const Entry& entry) {
  if (runs_.empty()) {
    runs_.push_back(Run{entry.key, {entry}});
    return;
  }
  // The first run that does not lie wholly before the entry; the last run
  // when they all do (the entry goes to its end).
  auto run =
      std::partition_point(runs_.begin(), runs_.end(), [&](const Run& r) { return live_before(r.last, entry.key); });
  if (run == runs_.end()) --run;
  std::vector<Entry>& entries = run->entries;
  auto at = std::partition_point(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return live_before(e.key, entry.key); });
  entries.insert(at, entry);
  // Both binary searches over the runs read last instead of the entries, so it must be brought up
  // to date whenever the end of a run may have changed.
  run->last = entries.back().key;
  if (entries.size() > kRunLimit) {
    // Split in two halves; the upper half becomes the next run. Both have
    // room for a full run, so that taking in a neighbour never allocates.
    const auto half = entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2);
    // The upper half takes over the old last key, so it is copied before the lower half gets its
    // new one. Five entries, for example, would split into two and three.
    Run upper{run->last, {}};
    upper.entries.reserve(kRunLimit + 1);
    upper.entries.assign(half, entries.end());
    entries.erase(half, entries.end());
    run->last = entries.back().key;
    // This may reallocate the list of runs, so neither run nor entries may be used after it.
    runs_.insert(run + 1, std::move(upper));
  }
}

// Searches as insert() does, first for the run and then for the entry. A key that is not in the
// bucket changes nothing.
void GrantBroker::LiveBucket::erase(const LiveKey& key) {
  auto run = std::partition_point(runs_.begin(), runs_.end(), [&](const Run& r) { return live_before(r.last, key); });
  if (run == runs_.end()) return;
  std::vector<Entry>& entries = run->entries;
  auto at =
      std::partition_point(entries.begin(), entries.end(), [&](const Entry& e) { return live_before(e.key, key); });
  // The search stops at the first entry that does not come before the key, which may be a later
  // one; both parts are compared so that only the exact entry goes.
  if (at == entries.end() || at->key.expires != key.expires || at->key.order != key.order) return;
  entries.erase(at);
  // No empty run may remain: revoke_all() reads the front entry of each run, and the line that
  // refreshes last reads the back one.
  if (entries.empty()) {
    runs_.erase(run);
    return;
  }
  // A run that has shrunk a lot takes in the next one when both fit in one,
  // so that runs stay few however the entries come and go.
  if (auto next = run + 1;
      entries.size() < kRunLimit / 4 && next != runs_.end() && entries.size() + next->entries.size() <= kRunLimit) {
    // The next run lies wholly after this one, so appending its entries keeps the order without
    // sorting.
    entries.insert(entries.end(), next->entries.begin(), next->entries.end());
    runs_.erase(next);
  }
  // Needed in both cases: the erased entry may have been the last one, or a neighbour's entries
  // may now follow.
  run->last = entries.back().key;
}

// Reads everything from the slot's record, so the record must be complete first. Revoked records
// and those with an unreadable expiry stay out and keep a null live_bucket, which index_remove()
// takes as not indexed.
void GrantBroker::index_add(Slot& slot) {
  const GrantRecord& r = slot.record;
  if (r.revokedAt) return;
  auto expires = parse_time(r.expiresAt);
  if (!expires) return;  // never active
  LiveBucket& bucket = live_index_[dispatch_key(r.accountRef, r.deviceRef, r.planWorkspaceRef, r.action,
                                                r.resourceScope.kind, r.resourceScope.value)];
  slot.live_bucket = &bucket;  // the map's nodes never move
  // The counter advances with each added record, so of two grants with the same expiry the earlier
  // one is tried first by authorize_dispatch().
  slot.live_key = LiveKey{*expires, live_order_++};
  bucket.insert({slot.live_key, &slot});
}

// Builds the bucket's key again from the record, so it has to run while the key fields still hold
// the values index_add() saw. Calling it twice is harmless, as the pointer is cleared at the end.
void GrantBroker::index_remove(Slot& slot) {
  if (!slot.live_bucket) return;
  slot.live_bucket->erase(slot.live_key);
  // An empty bucket is dropped so that the index does not grow with every scope ever used. The
  // slot's pointer dangles from here until it is cleared below.
  if (slot.live_bucket->empty()) {
    const GrantRecord& r = slot.record;
    live_index_.erase(dispatch_key(r.accountRef, r.deviceRef, r.planWorkspaceRef, r.action, r.resourceScope.kind,
                                   r.resourceScope.value));
  }
  slot.live_bucket = nullptr;
}

// The children of an identifier are kept in one place only: in its slot while a record exists,
// otherwise under orphans. issue() and authorize_dispatch() move the list over when a record
// appears or goes.
std::vector<GrantBroker::Slot*>* GrantBroker::children_list(std::string_view parent_id) {
  if (auto parent = grants_.find(parent_id); parent != grants_.end()) return &parent->second->children;
  if (auto orphans = orphans_.find(parent_id); orphans != orphans_.end()) return &orphans->second;
  return nullptr;
}

void GrantBroker::link_child(Slot& slot) {
  const auto& parent_id = slot.record.parentGrantId;
  if (!parent_id) return;
  if (auto* list = children_list(*parent_id)) {
    list->push_back(&slot);
  } else {
    orphans_[*parent_id].push_back(&slot);
  }
}

// Finds the list through the parent named in the record, so it must run before that field is
// overwritten or the slot destroyed; otherwise the list would keep a pointer to a slot that no
// longer belongs there.
void GrantBroker::unlink_child(Slot& slot) {
  const auto& parent_id = slot.record.parentGrantId;
  if (!parent_id) return;
  auto* list = children_list(*parent_id);
  if (!list) return;
  if (auto it = std::find(list->begin(), list->end(), &slot); it != list->end()) list->erase(it);
  if (list->empty()) orphans_.erase(*parent_id);  // a stored parent's empty list stays in its slot
}

// Checks everything and draws the identifier before touching a table, so a refusal leaves the
// broker as it was. Then it stores the record and enters it in the live index and its parent's
// child list.
base::Expected<GrantRecord, GrantBrokerError> GrantBroker::issue(const IssueGrantInput& input) {
  const auto invalid = [] { return base::unexpected(GrantBrokerError(GrantBrokerError::InvalidInput)); };
  const std::int64_t now = clock_();

  auto action = GrantAction::parse(input.action);
  if (!action) return invalid();
  auto persistence = GrantPersistence::parse(input.persistence);
  if (!persistence) return invalid();
  auto kind = ResourceScopeKind::parse(input.resourceScope.kind);
  if (!kind) return invalid();
  if (input.resourceScope.value.empty() || input.accountRef.empty() || input.deviceRef.empty() ||
      input.planWorkspaceRef.empty()) {
    return invalid();
  }
  auto issued = parse_time(input.issuedAt);
  auto expires = parse_time(input.expiresAt);
  // An interval of zero length is refused as well as a reversed one.
  if (!issued || !expires || *issued >= *expires) return invalid();

  if (input.parentGrantId) {
    auto parent = grants_.find(*input.parentGrantId);
    // A missing, revoked or expired parent gives the same error. The clock was read once at the
    // start, so the parent is judged at that moment.
    if (parent == grants_.end() || evaluate_state(parent->second->record, now) != "active") {
      return base::unexpected(GrantBrokerError(GrantBrokerError::ParentNotLive));
    }
    if (!check_strict_child_subset(parent->second->record, input, *action, *persistence, *kind)) {
      return base::unexpected(GrantBrokerError(GrantBrokerError::ChildSubsetViolation));
    }
  }

  const std::array<std::string_view, 8> parts = {input.accountRef,          input.action,     input.deviceRef,
                                                 input.expiresAt,           input.issuedAt,   input.planWorkspaceRef,
                                                 input.resourceScope.value, input.persistence};
  std::string receipt_hash = canonical::compute_receipt_hash(parts);

  auto grant_id = new_grant_id();
  // A failing entropy source is reported as invalid input, the same error as for a malformed
  // request.
  if (!grant_id) return invalid();

  GrantRecord record;
  record.contractVersion = std::string(kGrantContractVersion);
  record.grantId = std::move(*grant_id);
  record.accountRef = input.accountRef;
  record.deviceRef = input.deviceRef;
  record.planWorkspaceRef = input.planWorkspaceRef;
  record.action = std::string(action->text());
  record.resourceScope = ResourceScope{std::string(kind->text()), input.resourceScope.value};
  record.pathSubscope = input.pathSubscope;
  record.networkDestination = input.networkDestination;
  record.parentGrantId = input.parentGrantId;
  record.issuedBy = input.issuedBy.value_or(identifier_);
  record.persistence = std::string(persistence->text());
  record.boundSessionId = input.boundSessionId;
  record.requestFingerprintHash = input.requestFingerprintHash;
  record.issuedAt = input.issuedAt;
  record.expiresAt = input.expiresAt;
  record.receiptHash = std::move(receipt_hash);

  // A record stored under an identifier already in the table replaces that
  // record; the grants naming the identifier as parent stay its children.
  auto stored = grants_.find(record.grantId);
  const bool inserted = stored == grants_.end();
  // Each slot is allocated on its own, so its address stays the same when the table grows; the raw
  // pointers in the index and the child lists depend on that.
  if (inserted) stored = grants_.emplace(record.grantId, std::make_unique<Slot>()).first;
  Slot& slot = *stored->second;
  if (!inserted) {
    // Both calls look up their lists through the old record, so they must come before it is
    // overwritten.
    index_remove(slot);
    unlink_child(slot);
  } else if (auto orphans = orphans_.find(record.grantId); orphans != orphans_.end()) {
    // Children stored before this record are taken over from the orphans, and the orphan entry is
    // then removed so that the identifier does not have two lists.
    slot.children = std::move(orphans->second);
    orphans_.erase(orphans);
  }
  slot.record = record;
  index_add(slot);
  link_child(slot);
  return record;
}

// Returns a copy whatever its state, so a caller who needs a live grant still has to test it with
// evaluate_state().
std::optional<GrantRecord> GrantBroker::find(std::string_view grant_id) const {
  auto it = grants_.find(grant_id);
  if (it == grants_.end()) return std::nullopt;
  return it->second->record;
}

// Lists direct children only, in the order they were linked, and works for an identifier whose own
// record is gone. An unknown identifier gives an empty list.
std::vector<std::string> GrantBroker::children_of(std::string_view grant_id) const {
  std::vector<std::string> ids;
  const std::vector<Slot*>* list = nullptr;
  if (auto parent = grants_.find(grant_id); parent != grants_.end()) {
    list = &parent->second->children;
  } else if (auto orphans = orphans_.find(grant_id); orphans != orphans_.end()) {
    list = &orphans->second;
  }
  if (list) {
    for (const Slot* child : *list) ids.push_back(child->record.grantId);
  }
  return ids;
}

// Uses the list as both result and queue. If A has children B and C, and B has child D, the list
// grows to A, B, C, D. A null root starts from the orphans of root_id instead, and a null walked
// set passes over nothing.
void GrantBroker::collect_descendants(Slot* root, std::string_view root_id, std::vector<Slot*>& list,
                                      const std::unordered_set<const Slot*>* walked) {
  const auto take = [&](const std::vector<Slot*>& children) {
    for (Slot* child : children) {
      // Every record sits under exactly one parent, so the walk meets each
      // descendant once; only the starting grant can come round again (a
      // record stored anew under its identifier may name a descendant).
      if (child == root) continue;
      if (walked && walked->contains(child)) continue;
      list.push_back(child);
    }
  };
  std::size_t i = list.size();
  if (root) {
    list.push_back(root);
  } else if (auto orphans = orphans_.find(root_id); orphans != orphans_.end()) {
    take(orphans->second);
  }
  // The size is read anew in each round because take() appends while the loop runs; the walk ends
  // when the last slot adds no children.
  for (; i < list.size(); ++i) take(list[i]->children);
}

std::uint64_t GrantBroker::revoke_listed(const std::vector<Slot*>& list, const std::string& revoked_at,
                                         const std::string& reason, std::vector<std::string>* revoked_ids) {
  std::uint64_t count = 0;
  for (Slot* slot : list) {
    GrantRecord& record = slot->record;
    // An already revoked record keeps its first time and reason and is not counted again.
    if (record.revokedAt) continue;
    index_remove(*slot);
    record.revokedAt = revoked_at;
    record.revocationReason = reason;
    if (!policy_bindings_.empty()) policy_bindings_.erase(record.grantId);
    ++count;
    if (revoked_ids) revoked_ids->push_back(record.grantId);
  }
  return count;
}

// A minted project grant is simply erased and counts as one; it has no descendants and keeps no
// time or reason. Any other identifier revokes its whole tree. An unknown one without orphans
// gives a count of zero.
GrantBroker::Revocation GrantBroker::revoke(std::string_view grant_id, std::string_view reason) {
  Revocation result;
  if (auto minted = minted_.find(grant_id); minted != minted_.end()) {
    result.count = 1;
    // The identifier is copied out before the erase destroys the entry that holds it.
    result.grantIds.push_back(minted->first);
    minted_.erase(minted);
    return result;
  }
  const std::string revoked_at = rfc3339::format_rfc3339_from_epoch_millis(clock_());

  // Breadth first over the descendants, revoked or expired ones included, so
  // that a revoked middle grant does not shield the grants below it. An
  // identifier without a record still leads to the records naming it.
  auto root = grants_.find(grant_id);
  std::vector<Slot*>& list = walk_scratch_;
  // The buffer may still hold pointers from an earlier call to slots destroyed since, so it is
  // emptied before use.
  list.clear();
  collect_descendants(root == grants_.end() ? nullptr : root->second.get(), grant_id, list, nullptr);
  result.grantIds.reserve(list.size());
  result.count = revoke_listed(list, revoked_at, cut_to_chars(reason, kReasonLimit), &result.grantIds);
  return result;
}

// Counts unexpired minted grants and every record it newly revokes, expired descendants included.
// Two live minted grants and one live record with two unrevoked children give 2 + 3 = 5. Pending
// registrations and policy bindings are dropped too.
std::uint64_t GrantBroker::revoke_all(std::string_view reason) {
  const std::int64_t first = clock_();
  std::uint64_t count = 0;
  for (const auto& [id, minted] : minted_) {
    if (minted.expiresAtMillis > first) ++count;
  }
  const std::int64_t second = clock_();
  // The live index holds exactly the unrevoked records with a readable
  // expiry, latest first in each bucket; revoked and expired records that
  // pile up over a long run are not visited.
  std::vector<Slot*> live;
  // Slots are gathered first and revoked later, because revoking takes entries out of the very
  // buckets this loop is walking.
  for (const auto& [key, bucket] : live_index_) {
    for (const auto& run : bucket.runs()) {
      // The front entry has the latest expiry of its run and of the runs after it, so once it has
      // expired the rest of the bucket can be skipped.
      if (run.entries.front().key.expires <= second) break;
      for (const LiveBucket::Entry& entry : run.entries) {
        if (entry.key.expires <= second) break;
        live.push_back(entry.slot);
      }
    }
  }
  // Minted grants go with the tables below, so the walk meets grant records
  // only.
  minted_.clear();
  const std::string cut_reason = cut_to_chars(reason, kReasonLimit);
  // Each grant is walked once: a live grant already revoked below an earlier
  // one is passed over, and a walk stops at a grant whose subtree an earlier
  // walk has done (everything under it is revoked already).
  std::unordered_set<const Slot*> walked;
  std::vector<Slot*> list;
  for (Slot* slot : live) {
    if (slot->record.revokedAt) continue;
    const std::string revoked_at = rfc3339::format_rfc3339_from_epoch_millis(clock_());
    list.clear();
    collect_descendants(slot, slot->record.grantId, list, &walked);
    count += revoke_listed(list, revoked_at, cut_reason, nullptr);
    walked.insert(slot);
  }
  registrations_.clear();
  policy_bindings_.clear();
  return count;
}

// ---------------------------------------------------------------------------
// Decisions.

DecisionReceipt GrantBroker::build_receipt(const ResolveDecisionInput& input, std::string_view fingerprint,
                                           std::string_view decided_at, std::string_view outcome,
                                           std::optional<std::string> grant_id,
                                           std::optional<std::string_view> reason) const {
  DecisionReceipt receipt;
  receipt.contractVersion = std::string(kGrantContractVersion);
  receipt.requestId = std::string(kRequestIdPrefix);
  // A fingerprint is ASCII when well formed; anything else reads as opaque.
  const auto boundary = [&](std::size_t at) {
    // The end of the text counts as a boundary, so a fingerprint of exactly 23 bytes is accepted.
    return at >= fingerprint.size() || (static_cast<unsigned char>(fingerprint[at]) & 0xC0) != 0x80;
  };
  // Sixteen bytes from offset 7 end at 23, hence the minimum length. Both cuts must fall between
  // characters, or the identifier would hold a broken one; the empty fingerprint of an unreadable
  // request gives "opaque".
  if (fingerprint.size() >= 23 && boundary(7) && boundary(23)) {
    receipt.requestId.append(fingerprint.substr(7, 16));
  } else {
    receipt.requestId.append("opaque");
  }
  receipt.sessionId = input.sessionId;
  receipt.turnId = input.turnId;
  receipt.toolCallId = input.toolCallId;
  receipt.action = input.action;
  receipt.outcome = std::string(outcome);
  receipt.grantId = std::move(grant_id);
  receipt.requestFingerprintHash = std::string(fingerprint);
  receipt.decidedBy = identifier_;
  receipt.decidedAt = std::string(decided_at);
  if (reason) receipt.reason = cut_to_chars(*reason, kReasonLimit);
  return receipt;
}

// The oldest receipts go first once the log is over its limit, so a receipt is kept only for a
// bounded number of later decisions.
void GrantBroker::push_receipt(DecisionReceipt receipt) {
  receipt_log_.push_back(std::move(receipt));
  while (receipt_log_.size() > kReceiptLogLimit) receipt_log_.pop_front();
}

// The denials of resolve_decision() all go through here, so each leaves a receipt and one
// diagnostic line. The reason is written to that line uncut, so it should stay a short fixed text
// without line breaks.
DecisionResolution GrantBroker::record_denied(const ResolveDecisionInput& input, std::string_view fingerprint,
                                              std::string_view decided_at, std::string_view reason) {
  std::string line(kDeniedLinePrefix);
  line.append(reason);
  line.push_back('\n');
  diagnostics::write_stderr(line);
  DecisionResolution resolution;
  resolution.receipt = build_receipt(input, fingerprint, decided_at, "denied", std::nullopt, reason);
  push_receipt(resolution.receipt);
  return resolution;
}

// Makes room before adding, so the limit is never exceeded. The map and the queue must hold the
// same fingerprints: adding one twice would queue it twice, and the first eviction would then
// forget it early. resolve_decision() prevents this by testing the map first.
void GrantBroker::consume_fingerprint(const std::string& fingerprint, std::int64_t requested_at_millis) {
  while (consumed_order_.size() >= kConsumedFingerprintLimit) {
    consumed_.erase(consumed_order_.front());
    consumed_order_.pop_front();
  }
  consumed_.insert_or_assign(fingerprint, requested_at_millis);
  consumed_order_.push_back(fingerprint);
}

// Covers decisions without a plan workspace, which issue() would refuse. The grant goes into its
// own table, outside the live index and the child lists, and returning none means nothing was
// stored.
std::optional<std::string> GrantBroker::mint_project_dispatch_grant(const ResolveDecisionInput& input,
                                                                    const RegisteredDispatchScope& registration,
                                                                    const std::string& project_ref,
                                                                    const std::string& policy_revision,
                                                                    const std::string& fingerprint, std::int64_t now) {
  auto action = GrantAction::parse(input.action);
  if (!action || input.accountRef.empty() || policy_revision.empty() || project_ref.empty() ||
      input.deviceRef.empty() || registration.resourceScope.value.empty() ||
      !ResourceScopeKind::parse(registration.resourceScope.kind)) {
    return std::nullopt;
  }
  auto grant_id = new_grant_id();
  if (!grant_id) return std::nullopt;
  ProjectDispatchGrant grant;
  grant.grantId = *grant_id;
  grant.accountRef = input.accountRef;
  grant.deviceRef = input.deviceRef;
  grant.projectRef = project_ref;
  grant.resourceScope = registration.resourceScope;
  grant.sessionId = input.sessionId;
  grant.requestFingerprintHash = fingerprint;
  grant.policyRevision = policy_revision;
  grant.pathSubscope = registration.pathSubscope;
  grant.networkDestination = registration.networkDestination;
  grant.expiresAtMillis = now + kDecisionFreshnessMillis;
  grant.action = *action;
  minted_.insert_or_assign(*grant_id, std::move(grant));
  return grant_id;
}

// Denials before the registration is taken leave it in place, so a later matching decision can
// still succeed. After that point even a failure uses it up, and a new attempt needs a new
// registration.
DecisionResolution GrantBroker::resolve_decision(const ResolveDecisionInput& input) {
  const std::int64_t now = clock_();
  const std::string decided_at = rfc3339::format_rfc3339_from_epoch_millis(now);

  auto action = GrantAction::parse(input.action);
  auto requested_at = parse_time(input.requestedAt);
  if (!action || !requested_at) {
    return record_denied(input, "", decided_at, "grant_decision_invalid_input");
  }
  // The fingerprint is computed from the decision's own fields, so changing the turn or the
  // requested time, for example, leads to a different registration or to none.
  const std::string fingerprint = canonical::compute_request_fingerprint_hash(
      input.sessionId, input.turnId, input.toolCallId, action->text(), input.requestedAt);
  const auto deny = [&](std::string_view reason) { return record_denied(input, fingerprint, decided_at, reason); };

  if (input.outcome != "allowed" && input.outcome != "denied") {
    return deny("grant_decision_invalid_input");
  }
  // Tested before the registration lookup: a used decision has lost its registration, so the other
  // order would report it as missing instead of replayed.
  if (consumed_.contains(fingerprint)) return deny("grant_decision_replay_rejected");
  auto found = registrations_.find(fingerprint);
  if (found == registrations_.end()) return deny("grant_decision_registration_missing");
  const RegisteredDispatchScope& reg = found->second;
  if (reg.sessionId != input.sessionId || reg.turnId != input.turnId || reg.toolCallId != input.toolCallId ||
      reg.action != input.action || reg.requestFingerprintHash != fingerprint || reg.requestedAt != input.requestedAt) {
    return deny("grant_decision_registration_missing");
  }
  // A registration without a revision accepts any revision in the decision.
  if (reg.policyRevision && *reg.policyRevision != input.policyRevision) {
    return deny("grant_decision_policy_revision_mismatch");
  }
  // A decision arriving exactly at the end of the window still counts; one millisecond later it is
  // refused.
  if (now > *requested_at + kDecisionFreshnessMillis) {
    return deny("grant_decision_fingerprint_expired");
  }

  // From here on the decision cannot be replayed, whatever follows.
  const RegisteredDispatchScope registration = std::move(found->second);
  registrations_.erase(found);
  consume_fingerprint(fingerprint, *requested_at);

  // Comes after the fingerprint is consumed, so a client's denial is final for this request and
  // cannot be followed by an approval.
  if (input.outcome == "denied") return deny("Client denied the permission request");

  // Minting needs an empty workspace together with a registered project and revision. Everything
  // else goes to issue(), which refuses an empty workspace, so a decision with neither workspace
  // nor project ends as a denial.
  if (!input.planWorkspaceRef.empty() || !registration.projectRef || !registration.policyRevision) {
    IssueGrantInput issue_input;
    issue_input.accountRef = input.accountRef;
    issue_input.deviceRef = input.deviceRef;
    issue_input.planWorkspaceRef = input.planWorkspaceRef;
    issue_input.action = input.action;
    issue_input.resourceScope = registration.resourceScope;
    // authorize_dispatch() removes a "once" record at its first use, so one approval lets one
    // dispatch through.
    issue_input.persistence = "once";
    issue_input.issuedAt = decided_at;
    issue_input.expiresAt = rfc3339::format_rfc3339_from_epoch_millis(now + kDecisionFreshnessMillis);
    issue_input.pathSubscope = registration.pathSubscope;
    issue_input.networkDestination = registration.networkDestination;
    issue_input.issuedBy = identifier_;
    issue_input.boundSessionId = input.sessionId;
    issue_input.requestFingerprintHash = fingerprint;
    auto granted = issue(issue_input);
    if (!granted) return deny("grant_issue_failed_in_broker");
    if (registration.policyRevision) {
      policy_bindings_.insert_or_assign(granted->grantId, *registration.policyRevision);
    }
    DecisionResolution resolution;
    // The receipt copies the identifier, so it has to be built before the granted record is moved
    // into the resolution.
    resolution.receipt = build_receipt(input, fingerprint, decided_at, "allowed", granted->grantId, std::nullopt);
    push_receipt(resolution.receipt);
    resolution.granted = std::move(*granted);
    return resolution;
  }

  auto minted = mint_project_dispatch_grant(input, registration, *registration.projectRef, *registration.policyRevision,
                                            fingerprint, now);
  if (!minted) return deny("grant_issue_failed_in_broker");
  DecisionResolution resolution;
  resolution.receipt = build_receipt(input, fingerprint, decided_at, "allowed", *minted, std::nullopt);
  push_receipt(resolution.receipt);
  return resolution;
}

// Tries the minted project grants first and then the live index, and returns the identifier of the
// grant it used. A minted grant or a "once" record is gone afterwards, so asking again with the
// same request may fail.
base::Expected<std::string, std::string_view> GrantBroker::authorize_dispatch(const DispatchContext& context,
                                                                              const DispatchRequest& request) {
  if (!ResourceScopeKind::parse(request.kind) || request.value.empty()) {
    return base::unexpected(kDispatchScopeIncomplete);
  }
  const std::int64_t now = clock_();

  for (auto it = minted_.begin(); it != minted_.end(); ++it) {
    const ProjectDispatchGrant& g = it->second;
    // Expired minted grants are passed over here but stay in the table.
    if (g.expiresAtMillis <= now) continue;
    if (g.accountRef != context.accountRef || g.deviceRef != context.deviceRef) continue;
    if (!context.projectRef || *context.projectRef != g.projectRef) continue;
    // Minted grants serve only dispatches that name no plan workspace, neither in the context nor
    // in the request.
    if (!context.planWorkspaceRef.empty() || request.planWorkspaceRef) continue;
    if (request.policyRevision != g.policyRevision || request.sessionId != g.sessionId ||
        request.requestFingerprintHash != g.requestFingerprintHash) {
      continue;
    }
    if (request.action != g.action || request.kind != g.resourceScope.kind || request.value != g.resourceScope.value) {
      continue;
    }
    if (!same_optional(request.pathSubscope, g.pathSubscope) ||
        !same_optional(request.networkDestination, g.networkDestination)) {
      continue;
    }
    // The identifier is copied before the erase, which makes both it and g invalid. Leaving the
    // loop at once also avoids stepping an erased iterator.
    std::string id = it->first;
    minted_.erase(it);
    return id;
  }

  if (request.planWorkspaceRef && *request.planWorkspaceRef != context.planWorkspaceRef) {
    return base::unexpected(kNoLiveGrantMatches);
  }
  // The bucket is found by the exact scope value, so a grant for "repo" does not answer a request
  // for "repo/a"; containment matters only when a child grant is issued.
  auto bucket = live_index_.find(dispatch_key(context.accountRef, context.deviceRef, context.planWorkspaceRef,
                                              request.action.text(), request.kind, request.value));
  if (bucket == live_index_.end()) return base::unexpected(kNoLiveGrantMatches);
  for (const auto& run : bucket->second.runs()) {
    for (const auto& [key, slot] : run.entries) {
      // Latest expiry first: the rest are expired too.
      if (key.expires <= now) return base::unexpected(kNoLiveGrantMatches);
      const GrantRecord& r = slot->record;
      if (r.revokedAt) continue;
      if (!same_optional(r.pathSubscope, request.pathSubscope) ||
          !same_optional(r.networkDestination, request.networkDestination)) {
        continue;
      }
      // A grant without a bound session or fingerprint accepts any; one that has them needs the
      // request to carry the same value.
      if (r.boundSessionId && r.boundSessionId != request.sessionId) continue;
      if (r.requestFingerprintHash && r.requestFingerprintHash != request.requestFingerprintHash) {
        continue;
      }
      // When the request names a revision, a grant with no recorded binding is passed over just
      // like one bound to another revision.
      if (request.policyRevision) {
        auto binding = policy_bindings_.find(r.grantId);
        if (binding == policy_bindings_.end() || binding->second != *request.policyRevision) continue;
      }
      // A copy, because r lives in the slot that may be destroyed below while the answer is still
      // needed as a key and as the result.
      std::string answer = r.grantId;
      if (!policy_bindings_.empty()) policy_bindings_.erase(answer);
      if (r.persistence == "once") {
        // The pointer is copied out of the bucket entry, since removing the slot from the index
        // destroys that entry.
        Slot* used = slot;
        // The slot leaves its parent's list and the index while its record is still there to look
        // them up; erasing it from the table first would leave both with a dangling pointer.
        unlink_child(*used);
        index_remove(*used);  // invalidates the bucket and this loop
        // Grants derived from the used one stay reachable by its identifier.
        if (!used->children.empty()) orphans_[answer] = std::move(used->children);
        grants_.erase(answer);
      }
      return answer;
    }
  }
  return base::unexpected(kNoLiveGrantMatches);
}

// The key is copied out before the registration is moved, so the entry always sits under its own
// fingerprint, where resolve_decision() looks for it. An entry with the same fingerprint is
// replaced.
void GrantBroker::insert_registration_for_testing(RegisteredDispatchScope registration) {
  std::string key = registration.requestFingerprintHash;
  registrations_.insert_or_assign(std::move(key), std::move(registration));
}

// Skips the checks of mint_project_dispatch_grant(), so the caller chooses every field, the expiry
// included; a grant with the same identifier is replaced.
void GrantBroker::insert_minted_for_testing(ProjectDispatchGrant grant) {
  std::string key = grant.grantId;
  minted_.insert_or_assign(std::move(key), std::move(grant));
}

}  // namespace broker::grants
