// Revocation through the parent -> children index: a randomised run of
// issue, delegate, revoke, revoke-all, dispatch, expiry and hand-over checked
// step by step against a full scan of a mirror of the grants table, and a
// revocation across the hand-over into the authority state.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "broker/grants/authority.hpp"
#include "broker/grants/grants.hpp"

// Named, so that its helpers stay apart from those of the other test files
// built in the same unit.
namespace grants_descendants {

using broker::grants::GrantBroker;
using broker::grants::GrantRecord;
using broker::grants::IssueGrantInput;

constexpr std::int64_t kJan1 = 1704067200000;  // 2024-01-01T00:00:00.000Z
constexpr std::int64_t kMinute = 60'000;

// Uses the broker's own formatter, so times written by the test can be compared as text with those
// in the broker's records.
std::string at(std::int64_t millis) { return broker::rfc3339::format_rfc3339_from_epoch_millis(millis); }

// The text must be a valid time: value() throws otherwise, which ends the test.
std::int64_t millis(const std::string& text) { return broker::rfc3339::parse_rfc3339_to_epoch_millis(text).value(); }

// Takes a known persistence name; the result of the parse is used without a check.
int rank(const std::string& persistence) { return broker::grants::GrantPersistence::parse(persistence)->rank(); }

// The issue time is set 120 minutes before the expiry. Even a grant that ends 59 minutes from now
// was thus issued 61 minutes ago, never in the future.
IssueGrantInput root_input(std::string action, std::string value, std::string persistence, std::int64_t expires) {
  IssueGrantInput in;
  in.accountRef = "acct";
  in.deviceRef = "dev";
  in.planWorkspaceRef = "plan";
  in.action = std::move(action);
  in.resourceScope = {"repository", std::move(value)};
  in.persistence = std::move(persistence);
  in.issuedAt = at(expires - 120 * kMinute);
  in.expiresAt = at(expires);
  return in;
}

// The same table, kept by the test from what the broker answers, and the
// revocation walk as a full scan of it.
struct Mirror {
  // Holds revoked and expired grants as well as live ones. An entry goes away when a one-use grant
  // is used up, and it is replaced when its identifier is drawn again.
  std::map<std::string, GrantRecord> records;

  // An unknown identifier is not live, and neither is a grant whose expiry equals the current
  // time.
  bool live(const std::string& id, std::int64_t now) const {
    auto it = records.find(id);
    return it != records.end() && !it->second.revokedAt && now < millis(it->second.expiresAt);
  }

  // Built from the parent links alone, so a parent that has left the table still appears here with
  // its children. The multiset lets the comparison with the broker notice a child listed twice.
  std::map<std::string, std::multiset<std::string>> children() const {
    std::map<std::string, std::multiset<std::string>> out;
    for (const auto& [id, r] : records) {
      if (r.parentGrantId) out[*r.parentGrantId].insert(id);
    }
    return out;
  }

  // The named grant and every descendant, breadth first, each listed once.
  std::vector<std::string> scan_descendants(const std::string& root) const {
    std::vector<std::string> list{root};
    std::set<std::string> listed{root};
    // The list is also the queue: it grows while the loop runs, hence the index instead of an
    // iterator, which push_back could invalidate. The listed set ends the walk when repeated
    // identifiers have made a grant its own descendant.
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (const auto& [id, r] : records) {
        if (r.parentGrantId == list[i] && listed.insert(id).second) list.push_back(id);
      }
    }
    return list;
  }

  // Revokes like the broker must; returns the identifiers revoked.
  std::set<std::string> revoke(const std::string& root, std::int64_t now, const std::string& reason) {
    std::set<std::string> revoked;
    for (const auto& id : scan_descendants(root)) {
      auto it = records.find(id);
      // Skips the entry but not what lies below it: the scan has already collected the
      // descendants, so a live grant under a revoked or erased one is still revoked. Expiry is not
      // looked at, so expired grants are revoked too.
      if (it == records.end() || it->second.revokedAt) continue;
      it->second.revokedAt = at(now);
      it->second.revocationReason = reason;
      revoked.insert(id);
    }
    return revoked;
  }
};

// Grant identifiers from a counter, now and then repeating an earlier one so
// that a record is stored anew under an identifier already in the table.
struct Entropy {
  // Borrowed from the test, which must keep the generator alive as long as the broker can still
  // draw identifiers.
  std::mt19937* rng = nullptr;
  std::uint64_t next = 0;
  std::vector<std::array<std::uint8_t, 16>> given;
};

// The clock and the entropy are held through shared pointers that the broker's functions copy, so
// they keep working when the broker is moved to another address. The unique pointer lets the test
// put a new broker in place of the old one.
struct RandomRun {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kJan1);
  std::shared_ptr<Entropy> entropy = std::make_shared<Entropy>();
  std::unique_ptr<GrantBroker> broker;
  Mirror mirror;
  // Starts with an identifier that is never stored. Random picks therefore always have something
  // to choose from, and the unknown case is tried as well.
  std::vector<std::string> ids{"lgr_unknown"};  // every identifier ever seen

  explicit RandomRun(std::mt19937& rng) {
    entropy->rng = &rng;
    broker = std::make_unique<GrantBroker>(
        [now = now] { return *now; }, "zorva-local-broker",
        [e = entropy](std::span<std::uint8_t> out) {
          std::array<std::uint8_t, 16> bytes{};
          // One draw in twenty, on average, repeats an identifier. While none has been given the
          // first test stops the expression, so the distribution below never sees an empty list.
          if (!e->given.empty() && std::uniform_int_distribution<int>(0, 19)(*e->rng) == 0) {
            bytes = e->given[std::uniform_int_distribution<std::size_t>(0, e->given.size() - 1)(*e->rng)];
          } else {
            std::uint64_t n = ++e->next;
            // Writes the counter into the last eight bytes, lowest byte last: 258 gives 1 in byte
            // 14 and 2 in byte 15. The first eight stay zero.
            for (int i = 15; i >= 8; --i, n >>= 8) bytes[static_cast<std::size_t>(i)] = n & 0xFF;
          }
          e->given.push_back(bytes);
          std::copy(bytes.begin(), bytes.end(), out.begin());
          return true;
        });
  }

  // Call it after each successful issue, or the mirror falls behind. An identifier that was erased
  // and then drawn again enters ids a second time, which just means that it is checked twice.
  void stored(const GrantRecord& record) {
    if (!mirror.records.contains(record.grantId)) ids.push_back(record.grantId);
    mirror.records.insert_or_assign(record.grantId, record);
  }

  // The index against a full scan, and every record against its mirror.
  void check(const std::string& where) {
    SCOPED_TRACE(where);
    const auto scanned = mirror.children();
    // Goes through all identifiers ever seen, not just those in the mirror, so a record or an
    // index entry left behind for an erased grant is found too.
    for (const auto& id : ids) {
      auto got = broker->children_of(id);
      std::multiset<std::string> indexed(got.begin(), got.end());
      auto want = scanned.find(id);
      EXPECT_EQ(indexed, want == scanned.end() ? std::multiset<std::string>{} : want->second) << "children of " << id;
      auto record = broker->find(id);
      auto mirrored = mirror.records.find(id);
      if (mirrored == mirror.records.end()) {
        EXPECT_FALSE(record) << id;
      } else {
        EXPECT_EQ(record, mirrored->second) << id;
      }
    }
    // Catches a record in the broker under an identifier that the test was never told about, which
    // the loop above cannot see.
    EXPECT_EQ(broker->grant_count(), mirror.records.size());
  }
};

TEST(GrantRevocationIndex, AgreesWithAFullScanThroughARandomisedRun) {
  // Listed in the order of their rank, starting at 0: the delegation below uses a rank as the
  // upper index into this array. Reordering it would make the test ask for children wider than
  // their parents.
  const std::array<std::string, 4> persistences = {"once", "session", "workspace", "device"};
  const std::array<std::string, 2> actions = {"repository_read", "process_spawn"};
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    // The seed fixes the generator's sequence, so a failing step can be replayed from the seed and
    // step number in the trace. The distributions may differ between standard libraries.
    std::mt19937 rng(seed);
    RandomRun run(rng);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int reason_no = 0;
    for (int step = 0; step < 600; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      SCOPED_TRACE(where);
      // A reference to the clock that the broker reads, so adding to it moves the broker's time as
      // well.
      std::int64_t& now = *run.now;
      const std::size_t op = pick(100);
      if (op < 20) {  // a root grant, now and then already expired
        // The expiry falls between 10 minutes ago and 59 minutes ahead. Three values and two
        // actions give only six scopes, so several grants often share one and a dispatch has more
        // than one candidate.
        auto in = root_input(actions[pick(2)], "r" + std::to_string(pick(3)), persistences[pick(4)],
                             now + (static_cast<std::int64_t>(pick(70)) - 10) * kMinute);
        auto record = run.broker->issue(in);
        ASSERT_TRUE(record) << record.error().reason();
        run.stored(*record);
      } else if (op < 52) {  // delegate from any grant ever seen
        const std::string parent_id = run.ids[pick(run.ids.size())];
        // Taken before the issue, because the new record may be stored under the parent's own
        // identifier and replace it.
        const bool live = run.mirror.live(parent_id, now);
        IssueGrantInput in = root_input(actions[0], "r", "once", now + kMinute);
        // A parent still in the table gets a child request that fits inside it: same action, a
        // value below the parent's, no higher rank and an expiry up to two minutes earlier.
        // Whether the parent is live is then the one thing that decides. An erased or unknown
        // parent keeps the plain request, which must be refused.
        if (auto p = run.mirror.records.find(parent_id); p != run.mirror.records.end()) {
          const GrantRecord& parent = p->second;
          in = root_input(parent.action, parent.resourceScope.value + "/c" + std::to_string(step),
                          persistences[pick(static_cast<std::size_t>(rank(parent.persistence)) + 1)],
                          millis(parent.expiresAt) - static_cast<std::int64_t>(pick(3)) * kMinute);
        }
        in.parentGrantId = parent_id;
        auto record = run.broker->issue(in);
        ASSERT_EQ(static_cast<bool>(record), live) << "parent " << parent_id;
        if (record) run.stored(*record);
      } else if (op < 72) {  // revoke any identifier, stored, erased or unknown
        const std::string id = run.ids[pick(run.ids.size())];
        // A fresh reason for each revocation, so that check() would notice if the broker wrote
        // over the reason of a grant revoked earlier.
        const std::string reason = "reason-" + std::to_string(++reason_no);
        const auto want = run.mirror.revoke(id, now, reason);
        auto got = run.broker->revoke(id, reason);
        EXPECT_EQ(got.count, want.size());
        EXPECT_EQ(std::set<std::string>(got.grantIds.begin(), got.grantIds.end()), want);
        EXPECT_EQ(got.grantIds.size(), want.size()) << "each grant reported once";
        // The named grant comes first if this call revoked it. If it was already revoked or is
        // gone, its descendants may still be reported, without it.
        if (want.contains(id)) {
          EXPECT_EQ(got.grantIds.front(), id);
        }
      } else if (op < 84) {  // time passes; grants expire
        now += static_cast<std::int64_t>(pick(15)) * kMinute;
      } else if (op < 94) {  // a dispatch uses up a one-use grant, which leaves the table
        // Nothing has changed since the last step, so leaving out the check at the end loses
        // nothing.
        if (run.mirror.records.empty()) continue;
        auto it = run.mirror.records.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(run.mirror.records.size())));
        const GrantRecord target = it->second;
        broker::grants::DispatchRequest request;
        request.kind = target.resourceScope.kind;
        request.value = target.resourceScope.value;
        request.action = *broker::grants::GrantAction::parse(target.action);
        // Any live grant with this action and scope is a right answer; the test does not fix which
        // one the broker prefers. The chosen target itself may be expired or revoked, and then the
        // set can be empty.
        std::set<std::string> matching;
        for (const auto& [id, r] : run.mirror.records) {
          if (run.mirror.live(id, now) && r.action == target.action && r.resourceScope == target.resourceScope) {
            matching.insert(id);
          }
        }
        auto answer = run.broker->authorize_dispatch({"acct", "dev", "plan", std::nullopt}, request);
        if (matching.empty()) {
          EXPECT_FALSE(answer);
        } else {
          ASSERT_TRUE(answer);
          ASSERT_TRUE(matching.contains(*answer)) << *answer;
          // Just the used grant goes; its children stay and keep naming it as their parent, which
          // check() then compares with the index.
          if (run.mirror.records.at(*answer).persistence == "once") run.mirror.records.erase(*answer);
        }
      } else if (op < 97) {  // revoke-all: the live grants and everything below them
        std::uint64_t want = 0;
        std::vector<std::string> live;
        for (const auto& [id, r] : run.mirror.records) {
          if (run.mirror.live(id, now)) live.push_back(id);
        }
        // The live list was made before any revocation. A grant already reached through its parent
        // adds nothing at its own turn: a live root with one live child counts 2 in either order,
        // as 2 + 0 or 1 + 1.
        for (const auto& id : live) want += run.mirror.revoke(id, now, "sweep").size();
        EXPECT_EQ(run.broker->revoke_all("sweep"), want);
      } else {  // handed over, as set-up moves the broker into the authority state
        // The new broker must bring along its records, index, clock and entropy; the old one is
        // destroyed by the assignment after this. The check at the end of the step compares the
        // moved index with the mirror at once.
        auto carried = std::make_unique<GrantBroker>(std::move(*run.broker));
        run.broker = std::move(carried);
      }
      run.check(where);
      // Stops at the first difference, since a mirror that no longer agrees would make the
      // following steps fail for no reason of their own.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(GrantRevocationIndex, RevokesExactlyTheDescendantsAfterTheHandOverToTheAuthority) {
  auto now = std::make_shared<std::int64_t>(kJan1);
  GrantBroker broker([now] { return *now; }, "zorva-local-broker");
  // Issues a "session" grant that ends after 60 minutes unless told otherwise. The parent must be
  // live at the time of the call, so the whole tree is built before the clock moves.
  const auto issue = [&](const std::string& value, std::optional<std::string> parent,
                         std::int64_t expires = kJan1 + 60 * kMinute) {
    auto in = root_input("repository_read", value, "session", expires);
    in.parentGrantId = std::move(parent);
    auto record = broker.issue(in);
    EXPECT_TRUE(record);
    return record->grantId;
  };
  const std::string root = issue("r", std::nullopt);
  const std::string a = issue("r/a", root);
  const std::string b = issue("r/b", root, kJan1 + 5 * kMinute);  // expires before the revocation
  const std::string a1 = issue("r/a/1", a);
  // Ends at minute 4, inside its parent's 5. Both are past their expiry when the root is revoked
  // at minute 10.
  const std::string b1 = issue("r/b/1", b, kJan1 + 4 * kMinute);
  const std::string other = issue("s", std::nullopt);
  const std::string other_child = issue("s/x", other);
  // Has the same scope as the first root, and its child the same as "a", but no parent link joins
  // the two trees. Their survival shows that revocation follows the links and not the resource
  // paths.
  const std::string sibling_root = issue("r", std::nullopt);
  const std::string sibling_child = issue("r/a", sibling_root);
  broker.revoke(a1, "earlier");  // already revoked: walked through, not counted

  // The broker is moved from here, so the rest of the test must reach it through the guard.
  auto authority = broker::authority::shared_authority(std::move(broker));
  *now += 10 * kMinute;
  auto guard = authority->lock();
  auto revoked = guard->broker.revoke(root, "gone");

  // The root, a, b and b1. The grant a1 was revoked before and is left out of the count.
  EXPECT_EQ(revoked.count, 4u);
  ASSERT_EQ(revoked.grantIds.size(), 4u);
  EXPECT_EQ(revoked.grantIds[0], root);
  // Compared as a set, because the order between the two siblings is left open.
  EXPECT_EQ(std::set<std::string>(revoked.grantIds.begin() + 1, revoked.grantIds.begin() + 3),
            (std::set<std::string>{a, b}))
      << "children before grandchildren";
  EXPECT_EQ(revoked.grantIds[3], b1) << "an expired descendant is revoked too";
  for (const auto& id : {root, a, b, b1}) {
    EXPECT_EQ(guard->broker.find(id)->revocationReason, "gone") << id;
    EXPECT_EQ(guard->broker.find(id)->revokedAt, at(kJan1 + 10 * kMinute)) << id;
  }
  // The earlier revocation keeps its own reason; the later walk does not write over it.
  EXPECT_EQ(guard->broker.find(a1)->revocationReason, "earlier");
  for (const auto& id : {other, other_child, sibling_root, sibling_child}) {
    EXPECT_FALSE(guard->broker.find(id)->revokedAt) << id;
  }
  EXPECT_EQ(guard->broker.grant_count(), 9u) << "revoked records stay in the table";
}

TEST(GrantRevocationIndex, ARecordStoredAnewBelowItsOwnDescendantIsRevokedOnce) {
  // The identifiers the broker draws, in order: the third repeats the first,
  // so the root is stored anew as a child of its own child.
  auto draws = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 1});
  GrantBroker broker([] { return kJan1; }, "zorva-local-broker",
                     [draws](std::span<std::uint8_t> out) {
                       std::fill(out.begin(), out.end(), std::uint8_t{0});
                       // Takes one prepared value per identifier. The test may issue three grants
                       // and no more, because a fourth draw would read from an empty vector.
                       out[15] = draws->front();
                       draws->erase(draws->begin());
                       return true;
                     });
  auto in = root_input("repository_read", "r", "device", kJan1 + 60 * kMinute);
  const std::string root = broker.issue(in)->grantId;
  in.parentGrantId = root;
  in.resourceScope.value = "r/a";
  const std::string child = broker.issue(in)->grantId;
  in.parentGrantId = child;
  in.resourceScope.value = "r/a/b";
  // Now the root's record names the child as its parent while the child still names the root. The
  // two form a ring, and a walk that did not remember where it had been would never end.
  ASSERT_EQ(broker.issue(in)->grantId, root);

  auto revoked = broker.revoke(root, "gone");
  EXPECT_EQ(revoked.grantIds, (std::vector<std::string>{root, child}));
  // The child's one descendant is the root, and both are already revoked, so the walk goes round
  // the ring, ends and counts nothing.
  EXPECT_EQ(broker.revoke(child, "again").count, 0u);
}

}  // namespace grants_descendants
