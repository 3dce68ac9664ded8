/*
 * Checks how local execution receipts are read, validated, stored and closed. The stored parts run
 * against an encrypted custodian in a temporary directory: a started receipt goes into the outbox
 * and the active lane record, a terminal receipt that names it ends the lane, and a refused
 * receipt moves to a second list. Many tests compare a record's revision before and after a call,
 * which tells a harmless repeat from a real write. The lane tests add the in-memory runtime state,
 * which has to agree with the stored records. The last test covers the in-memory set of
 * admissions, held by plan and searched by repository handle.
 */
#include "broker/local_execution/local_execution.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "broker/core/local_execution_lane.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/service.hpp"
#include "broker/core/session_types.hpp"
#include "storage/memory_root_secret.hpp"
#include "temp_folder.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace broker_local_execution_test {
namespace {

namespace fs = std::filesystem;
using namespace broker::local_execution;
using broker::custodian::EncryptedStateCustodian;
using Receipt = ZorvaLocalExecutionReceiptV1;
using Binding = ZorvaLocalExecutionBindingV1;
using LocalExecutionE = LocalExecutionError;

constexpr std::string_view kLocalExecutionAccount = "acct-1";
constexpr std::string_view kLocalExecutionDevice = "device_1";
// The accepted digest form: the prefix and 64 lowercase hex digits. The validator cases show that
// uppercase digits or 63 of them are refused.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Fills every field with an acceptable value, so that a test can spoil one field and know what
// caused the refusal. Bindings made here share a repository handle and a plan workspace, and so
// one lifecycle record; tests that need a separate record change `planWorkspaceId`.
Binding binding_for(std::string_view account = kLocalExecutionAccount,
                    std::string_view device = kLocalExecutionDevice) {
  Binding b;
  b.accountId = std::string(account);
  b.deviceId = std::string(device);
  b.planId = "plan-1";
  b.acceptedRevisionId = "rev-1";
  b.planWorkspaceId = "ws-1";
  b.repositoryConnectionId = "conn-1";
  b.repositoryHandleId = "repo_" + std::string(32, '0');
  b.directConversationId = "conv-1";
  b.localRuntimeReleaseId = "rel-1";
  b.draftFingerprint = kDigest;
  return b;
}

// Mints a new lane id and a new receipt id on each call, so two receipts over the same binding
// still count as different lanes. The time is fixed at 1000.
Receipt started_receipt(const Binding& b = binding_for()) {
  auto r = build_started_receipt(b, *mint_hex_id(kLanePrefix), *mint_hex_id(kReceiptPrefix), 1000,
                                 std::string(kEmptyEvidenceDigest));
  // `ASSERT_TRUE` returns without a value, so it can't be used in a function that returns one; the
  // same holds for the other helpers that return a receipt.
  EXPECT_TRUE(r);
  return *r;
}

// Derives the closing receipt from the started one, so lane id, binding, time and digest carry
// over unchanged. Each call mints another receipt id, so two terminals of the same lane are
// distinct receipts.
Receipt terminal_for(const Receipt& started, LocalExecutionKind kind = LocalExecutionKind::completed,
                     bool cleanup = true) {
  Receipt t = started;
  t.receiptId = *mint_hex_id(kReceiptPrefix);
  t.kind = kind;
  t.sequence = 1;
  // Taken from `started`, because `t` already has its new id here; a receipt that names itself is
  // invalid.
  t.predecessorReceiptId = started.receiptId;
  t.cleanupComplete = cleanup;
  return t;
}

class LocalExecutionStore : public ::testing::Test {
 protected:
  // Must stay declared before `custodian_`, whose initializer uses its path. Members are destroyed
  // in reverse order, so the custodian also goes before the directory it works in.
  zorva_test::TempDir dir_;
  std::unique_ptr<EncryptedStateCustodian> custodian_ = std::make_unique<EncryptedStateCustodian>(
      "owner-1", dir_.path() / "state", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>());
  // Valid only while the fixture still owns the custodian. The lane fixture moves it into the
  // runtime state, and its tests use `sc()` instead.
  EncryptedStateCustodian& c() { return *custodian_; }

  // Gives 0 for any failed read, a missing record included, so a test can write "nothing stored"
  // as revision 0.
  std::uint64_t revision_of(std::string_view key) {
    auto got = c().get("account", key);
    return got ? got->revision : 0;
  }
  // Stores text directly, past the typed writers, so tests can set up lists and keys those writers
  // would not produce. The revision is one above the current one, so a new key starts at 1. A
  // failed assertion here leaves this helper only, not the calling test.
  void put_raw(std::string_view key, std::string_view json) {
    auto record = broker::custodian::EncryptedStoreRecord::for_payload("account", key, json, revision_of(key) + 1);
    ASSERT_TRUE(c().put(record));
  }
};

// ---------------------------------------------------------------------------
// Records.

TEST(LocalExecutionRecords, ReadingRulesAndWrittenForms) {
  const Receipt started = started_receipt();
  const std::string binding_text = write_binding(started.binding);
  const std::string receipt_text = write_receipt(started);
  // The receipt's text with `dtoVersion` (first member) replaced.
  const auto receipt_with_version = [&](std::string_view version) {
    // Keeps everything from the first comma on, so `{"dtoVersion":1,"receiptId":...` becomes
    // `{"dtoVersion":2,"receiptId":...` for version "2". This depends on the version being the
    // first member.
    return "{\"dtoVersion\":" + std::string(version) + receipt_text.substr(receipt_text.find(','));
  };
  const auto binding_with_version = [&](std::string_view version) {
    return "{\"dtoVersion\":" + std::string(version) + binding_text.substr(binding_text.find(','));
  };
  std::string without_predecessor = receipt_text;
  // The leading comma goes with the member, so what remains is still well-formed JSON. If the
  // writer stopped emitting this exact text, `erase` would throw instead of quietly testing the
  // full receipt.
  without_predecessor.erase(without_predecessor.find(",\"predecessorReceiptId\":null"),
                            std::string(",\"predecessorReceiptId\":null").size());

  struct Case {
    std::string name;
    std::string text;
    bool binding;  // else a receipt
    // Whether parsing succeeds, which is not the same as being valid: a receipt with version 2
    // reads and fails later in `validate()`.
    bool reads;
  };
  // The two record types differ in strictness: a binding takes any numeric spelling of 1, such as
  // 1e0 or 1.0, while a receipt refuses 1.0. Receipts also refuse unknown and repeated keys, but
  // accept a missing predecessor. In the last case the 9 is the length of `"started"` with its
  // quotes, so the string is swapped for an object with that one member.
  const std::vector<Case> cases = {
      {"binding 1e0", binding_with_version("1e0"), true, true},
      {"binding 1.0", binding_with_version("1.0"), true, true},
      {"binding \"1\"", binding_with_version("\"1\""), true, false},
      {"binding 2", binding_with_version("2"), true, false},
      {"receipt 1.0", receipt_with_version("1.0"), false, false},
      {"receipt 2 (read, then invalid)", receipt_with_version("2"), false, true},
      {"receipt without predecessor key", without_predecessor, false, true},
      {"receipt with an unknown key", "{\"x\":1," + receipt_text.substr(1), false, false},
      {"receipt with a repeated key", "{\"dtoVersion\":1," + receipt_text.substr(1), false, false},
      {"binding without dtoVersion", "{" + binding_text.substr(binding_text.find(',') + 1), true, false},
      {"kind as a one-member object",
       receipt_text.substr(0, receipt_text.find("\"started\"")) + "{\"started\":null}" +
           receipt_text.substr(receipt_text.find("\"started\"") + 9),
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two readers return different result types, so each is turned into a bool before the
    // conditional can combine them.
    const bool read = c.binding ? bool(read_binding(c.text)) : bool(read_receipt(c.text));
    EXPECT_EQ(read, c.reads);
  }
  auto versioned = read_binding(binding_with_version("1e0"));
  ASSERT_TRUE(versioned);
  EXPECT_EQ(versioned->dtoVersion, 1u);
  // A wrong version stops a binding at reading, with a message string, but stops a receipt only at
  // validation, with an error code. Whoever reads a receipt must therefore also validate it.
  EXPECT_EQ(read_binding(binding_with_version("2")).error(), "invalid local execution DTO version");
  EXPECT_EQ(read_receipt(receipt_with_version("2"))->validate().error(), LocalExecutionE::ReceiptInvalid);

  // A missing predecessor is written back as null; each writer's first bytes.
  auto reread = read_receipt(without_predecessor);
  ASSERT_TRUE(reread);
  // Byte equality shows that a missing predecessor and an explicit null end up as the same written
  // text.
  EXPECT_EQ(write_receipt(*reread), receipt_text);
  EXPECT_NE(receipt_text.find("\"predecessorReceiptId\":null"), std::string::npos);
  EXPECT_TRUE(receipt_text.starts_with("{\"dtoVersion\":1,\"receiptId\":\"lrx_"));
  // The object form orders its members differently from `write_receipt`: here `binding` comes
  // first and `sequence` last, whereas the written text opens with `dtoVersion` and `receiptId`.
  base::json::Writer w;
  w.value(receipt_object(started));
  EXPECT_TRUE(w.text().starts_with("{\"binding\":{\"acceptedRevisionId\":"));
  EXPECT_TRUE(w.text().ends_with("\"sequence\":0}"));

  // The array form, in declaration order.
  auto as_array = read_receipt(nlohmann::json::parse(receipt_text).dump());
  // By default `nlohmann::json` keeps object keys sorted, so the dumped text has the same members
  // in another order. Reading it shows that the order of members does not matter to the reader.
  EXPECT_TRUE(as_array);
}

TEST(LocalExecutionRecords, Validators) {
  const Receipt started = started_receipt();
  struct Case {
    std::string name;
    // Edits a copy of a valid started receipt. The terminal cases replace the whole copy with one
    // built from `started`, which is why those lambdas capture it.
    std::function<void(Receipt&)> change;
    bool valid;
  };
  // The cases mark the borders of the rules. An identifier may be 1 to 128 bytes long. A started
  // receipt needs sequence 0 and no cleanup; a terminal one needs sequence 1 and a well-formed
  // predecessor other than itself, and may report cleanup either way. Time 0 is allowed, negative
  // time is not.
  const std::vector<Case> cases = {
      {"as built", [](Receipt&) {}, true},
      {"128-byte plan id", [](Receipt& r) { r.binding.planId = std::string(128, 'a'); }, true},
      {"129-byte plan id", [](Receipt& r) { r.binding.planId = std::string(129, 'a'); }, false},
      {"empty plan id", [](Receipt& r) { r.binding.planId.clear(); }, false},
      {"mixed identifier", [](Receipt& r) { r.binding.planId = "aZ09-.:_"; }, true},
      {"slash in identifier", [](Receipt& r) { r.binding.planId = "a/b"; }, false},
      {"non-ASCII identifier", [](Receipt& r) { r.binding.planId = "pl\xc3\xa4n"; }, false},
      {"uppercase digest", [](Receipt& r) { r.evidenceDigest = "sha256:" + std::string(64, 'A'); }, false},
      {"63-digit digest", [](Receipt& r) { r.evidenceDigest = "sha256:" + std::string(63, 'a'); }, false},
      {"started with cleanup", [](Receipt& r) { r.cleanupComplete = true; }, false},
      {"started with sequence 1", [](Receipt& r) { r.sequence = 1; }, false},
      {"occurredAt 0", [](Receipt& r) { r.occurredAt = 0; }, true},
      {"occurredAt -1", [](Receipt& r) { r.occurredAt = -1; }, false},
      {"terminal, cleanup false", [&](Receipt& r) { r = terminal_for(started, LocalExecutionKind::failed, false); },
       true},
      {"terminal with sequence 2",
       [&](Receipt& r) {
         r = terminal_for(started);
         r.sequence = 2;
       },
       false},
      {"terminal naming itself",
       [&](Receipt& r) {
         r = terminal_for(started);
         r.predecessorReceiptId = r.receiptId;
       },
       false},
      {"terminal with uppercase predecessor",
       [&](Receipt& r) {
         r = terminal_for(started);
         r.predecessorReceiptId = "lrx_" + std::string(32, 'A');
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so one case's change can't reach the next.
    Receipt r = started;
    c.change(r);
    const auto v = r.validate();
    EXPECT_EQ(bool(v), c.valid);
    if (!v) {
      // Faults inside the binding are reported with the receipt's error too; callers can't tell
      // from the code which part failed.
      EXPECT_EQ(v.error(), LocalExecutionE::ReceiptInvalid);
    }
  }

  // The status must match exactly: a capital letter or the spelling "canceled" is refused, not
  // normalised. The first argument may have at most 256 bytes, so 257 fails.
  EXPECT_EQ(validate_execution_evidence("turn", "Completed", kDigest).error(), LocalExecutionE::EvidenceInvalid);
  EXPECT_EQ(validate_execution_evidence("turn", "canceled", kDigest).error(), LocalExecutionE::EvidenceInvalid);
  EXPECT_EQ(validate_execution_evidence(std::string(257, 't'), "failed", kDigest).error(),
            LocalExecutionE::EvidenceInvalid);
  // Exactly 256 bytes pass, and control characters are allowed here, unlike in identifiers. The
  // status decides the kind that is returned.
  EXPECT_EQ(*validate_execution_evidence(std::string(256, '\x01'), "failed", kDigest), LocalExecutionKind::failed);

  // A terminal receipt may not change the binding it started with. Here only the release id
  // differs, and that is enough to break the pair.
  Receipt other_release = terminal_for(started);
  other_release.binding.localRuntimeReleaseId = "rel-2";
  EXPECT_FALSE(validate_lane_pair(started, other_release));
  EXPECT_TRUE(validate_lane_pair(started, terminal_for(started)));
  EXPECT_TRUE(valid_receipt_id(*mint_hex_id(kReceiptPrefix)));
  // The helpers above rely on this: receipts count as new because their ids differ.
  EXPECT_NE(*mint_hex_id(kReceiptPrefix), *mint_hex_id(kReceiptPrefix));
}

// ---------------------------------------------------------------------------
// Outbox, refused list, active lane.

TEST_F(LocalExecutionStore, KeyFraming) {
  auto key = pending_store_key("abcdef", "devic_01");
  ASSERT_TRUE(key);
  // The NUL is appended as a character because a string literal with one inside would be cut off
  // there. It marks where the account ends; without it, "ab" with "c" and "a" with "bc" would hash
  // the same text. The length is 8 + 6 + 1 + 8 = 23.
  const std::string hashed = std::string("pending:abcdef") + '\0' + "devic_01";
  ASSERT_EQ(hashed.size(), 23u);
  EXPECT_EQ(*key, "receipt-pending:v1:" + base::sha256_hex(hashed));
  // 19 characters of prefix and 64 hex digits make 83. The active lane key has a prefix four
  // characters longer, hence 87.
  EXPECT_EQ(key->size(), 83u);
  EXPECT_EQ(active_lane_store_key("abcdef", "devic_01")->size(), 87u);
  // Account and device are not interchangeable: swapping them gives another key.
  EXPECT_NE(*key, *pending_store_key("devic_01", "abcdef"));
  // Skips the 19-character prefix to compare the hash alone. The hashed text starts with
  // "refused:", so the digest differs from the pending one for the same account and device.
  EXPECT_EQ(refused_store_key("abcdef", "devic_01")->substr(19),
            base::sha256_hex(std::string("refused:abcdef") + '\0' + "devic_01"));
  // Identifiers are checked while the key is built, and the loader passes that error on as it is,
  // so a malformed account is not mistaken for a storage failure.
  EXPECT_EQ(pending_store_key(std::string(129, 'a'), "d").error(), LocalExecutionE::BindingInvalid);
  EXPECT_EQ(load_pending(c(), "a/b", "d").error(), LocalExecutionE::BindingInvalid);

  // The lifecycle key frames each part by its length.
  EXPECT_NE(*workspace_lifecycle_store_key("a", "dx", "y", "w"), *workspace_lifecycle_store_key("a", "d", "xy", "w"));
}

TEST_F(LocalExecutionStore, OutboxBoundsAndReplays) {
  // With no record stored, the outbox reads as empty, not as an error.
  EXPECT_TRUE(load_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice)->empty());
  std::vector<Receipt> queued;
  for (int i = 0; i < 16; ++i) {
    queued.push_back(started_receipt());
    ASSERT_TRUE(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, queued.back()));
  }
  // Each accepted receipt cost one write of the whole list, so 16 receipts leave revision 16.
  EXPECT_EQ(revision_of(*pending_store_key(kLocalExecutionAccount, kLocalExecutionDevice)), 16u);
  // The seventeenth receipt is refused, and no older one is dropped to make room: the list read
  // back below still equals the first 16 in order.
  EXPECT_EQ(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, started_receipt()).error(),
            LocalExecutionE::CustodyUnavailable);
  EXPECT_EQ(*load_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice), queued);

  // Same receipt id as a queued one but another lane id, so it is a conflicting reuse of the id
  // and not a harmless repeat.
  Receipt replay = started_receipt();
  replay.receiptId = queued[3].receiptId;
  // Frees a place first. With 16 entries still queued, the refusal below could also come from the
  // bound instead of the reused id.
  ASSERT_TRUE(remove_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, queued[0].receiptId));
  EXPECT_EQ(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, replay).error(),
            LocalExecutionE::ReplayRejected);
  // A malformed id is an error, while a well-formed id that isn't queued, as tried next, counts as
  // already removed and writes nothing.
  EXPECT_EQ(remove_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, "LRX_" + std::string(32, '0')).error(),
            LocalExecutionE::ReceiptInvalid);
  const auto before = revision_of(*pending_store_key(kLocalExecutionAccount, kLocalExecutionDevice));
  EXPECT_TRUE(remove_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, *mint_hex_id(kReceiptPrefix)));
  EXPECT_EQ(revision_of(*pending_store_key(kLocalExecutionAccount, kLocalExecutionDevice)), before);
  // Starts at 1 because the first receipt was removed above.
  for (std::size_t i = 1; i < queued.size(); ++i) {
    ASSERT_TRUE(remove_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, queued[i].receiptId));
  }
  // Removing the last receipt deletes the record itself; no empty list is left behind.
  EXPECT_EQ(c().get("account", *pending_store_key(kLocalExecutionAccount, kLocalExecutionDevice)).error(),
            broker::custodian::CustodyError::RecordNotFound);
}

TEST_F(LocalExecutionStore, RefusedListReading) {
  const auto key = *refused_store_key(kLocalExecutionAccount, kLocalExecutionDevice);
  const std::string receipt = write_receipt(started_receipt());
  // Has unknown members both in the envelope and in the entry. They are tolerated there, although
  // the receipt inside still refuses unknown keys.
  const std::string entry = R"({"envelope":{"receipt":)" + receipt +
                            R"(,"extra":1},"reasonCode":"x","safeMessage":"y","refusedAt":"t","more":2})";
  put_raw(key, "[" + entry + "]");
  EXPECT_EQ(load_refused(c(), kLocalExecutionAccount, kLocalExecutionDevice)->size(), 1u);

  std::string list = "[";
  // 65 entries are one more than the list may hold. The read fails as a whole; it does not return
  // a shortened list.
  for (int i = 0; i < 65; ++i) list += (i ? "," : "") + entry;
  put_raw(key, list + "]");
  EXPECT_EQ(load_refused(c(), kLocalExecutionAccount, kLocalExecutionDevice).error(),
            LocalExecutionE::CustodyUnavailable);

  // Differs from a readable entry by the missing `refusedAt`, which is therefore required.
  put_raw(key, R"([{"envelope":{"receipt":)" + receipt + R"(},"reasonCode":"x","safeMessage":"y"}])");
  EXPECT_EQ(load_refused(c(), kLocalExecutionAccount, kLocalExecutionDevice).error(),
            LocalExecutionE::CustodyUnavailable);
}

TEST_F(LocalExecutionStore, ActiveLaneRecord) {
  const Receipt lane = started_receipt();
  ASSERT_TRUE(persist_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice, lane));
  // Storing the same receipt again succeeds without a write, as the revision of 1 shows, so an
  // interrupted start can be repeated.
  ASSERT_TRUE(persist_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice, lane));
  EXPECT_EQ(revision_of(*active_lane_store_key(kLocalExecutionAccount, kLocalExecutionDevice)), 1u);
  // A different started receipt can't replace the recorded one; the lane has to be cleared first.
  EXPECT_EQ(persist_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice, started_receipt()).error(),
            LocalExecutionE::LaneExists);
  ASSERT_TRUE(clear_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice));
  // Clearing is repeatable: with no lane recorded it still succeeds.
  ASSERT_TRUE(clear_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice));
  // Only a started receipt may be recorded as the active lane. The record was cleared first, so
  // the error can't come from an existing lane.
  EXPECT_EQ(persist_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice, terminal_for(lane)).error(),
            LocalExecutionE::ReceiptInvalid);
  // The dereference unwraps the result of the load; the check is then on the optional inside,
  // which is empty when no lane is recorded.
  EXPECT_FALSE(*load_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice));
}

// The four cases of closing a lane that a crash left open.
TEST_F(LocalExecutionStore, ReconcileCrashedLane) {
  // Nothing recorded: nothing written.
  EXPECT_FALSE(*reconcile_crashed_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice));
  // The lookup itself fails, so the call did not even store an empty list.
  EXPECT_FALSE(c().get("account", *pending_store_key(kLocalExecutionAccount, kLocalExecutionDevice)));

  // Active only: a cancelled terminal receipt closes it.
  const Receipt lane = started_receipt();
  ASSERT_TRUE(persist_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice, lane));
  auto closed = reconcile_crashed_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(*closed);
  // The first star unwraps the result, the second the optional receipt. The reference points into
  // `closed`, which must outlive it.
  const Receipt& cancelled = **closed;
  EXPECT_EQ(cancelled.kind, LocalExecutionKind::cancelled);
  EXPECT_EQ(cancelled.sequence, 1u);
  // After a crash there is no evidence of how the run ended and no proof of cleanup, so the
  // receipt carries the empty digest and `cleanupComplete` false.
  EXPECT_EQ(cancelled.evidenceDigest, kEmptyEvidenceDigest);
  EXPECT_EQ(cancelled.predecessorReceiptId, lane.receiptId);
  EXPECT_FALSE(cancelled.cleanupComplete);
  // The test stored only the active record, so the started receipt was not queued yet. Reconciling
  // queues it ahead of the cancelled one that refers to it.
  EXPECT_EQ(*load_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice), (std::vector<Receipt>{lane, cancelled}));
  auto lifecycle = read_retained_workspace_lifecycle(c(), kLocalExecutionAccount, kLocalExecutionDevice,
                                                     lane.binding.repositoryHandleId, lane.binding.planWorkspaceId);
  // No lifecycle record existed either; closing the lane created one and took it to its end.
  ASSERT_TRUE(lifecycle && *lifecycle);
  EXPECT_TRUE((*lifecycle)->isTerminal);
  EXPECT_FALSE(*load_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice));

  // Terminal already queued: nothing added, the lane is cleared.
  Binding second_ws = binding_for();
  // A workspace of its own keeps this lane apart from the lifecycle record that the first case has
  // just ended.
  second_ws.planWorkspaceId = "ws-2";
  const Receipt lane2 = started_receipt(second_ws);
  ASSERT_TRUE(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, lane2));
  ASSERT_TRUE(retain_workspace_lifecycle_receipt(c(), kLocalExecutionAccount, kLocalExecutionDevice, second_ws, lane2,
                                                 "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(persist_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice, lane2));
  const Receipt done2 = terminal_for(lane2);
  // Rebuilds the state of a crash between queuing the terminal receipt and clearing the active
  // record.
  ASSERT_TRUE(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, done2));
  EXPECT_FALSE(*reconcile_crashed_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice));
  // Four receipts: the first lane with its cancelled one, and `lane2` with `done2`. A fifth would
  // mean that a second ending had been made up for `lane2`.
  EXPECT_EQ(load_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice)->size(), 4u);
  EXPECT_FALSE(*load_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice));

  // A full outbox without the lane's terminal receipt keeps the lane.
  Binding third_ws = binding_for();
  third_ws.planWorkspaceId = "ws-3";
  const Receipt lane3 = started_receipt(third_ws);
  // Unrelated started receipts take up the remaining places, so there is no room for `lane3` or
  // its ending.
  while (load_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice)->size() < kMaxPending) {
    ASSERT_TRUE(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, started_receipt()));
  }
  ASSERT_TRUE(persist_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice, lane3));
  EXPECT_EQ(reconcile_crashed_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice).error(),
            LocalExecutionE::CustodyUnavailable);
  // The active record is the remaining trace of this lane. Clearing it without a queued ending
  // would lose the lane, so it stays for a later attempt.
  EXPECT_TRUE(*load_active_lane(c(), kLocalExecutionAccount, kLocalExecutionDevice));
}

TEST_F(LocalExecutionStore, RetireLegacyKeys) {
  EXPECT_EQ(*retire_legacy_device_keys(c()), 0u);
  put_raw("receipt-signing-seed:v1:a", "{}");
  put_raw("receipt-goal-native:v1:b", "{}");
  ASSERT_TRUE(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, started_receipt()));
  EXPECT_EQ(*retire_legacy_device_keys(c()), 2u);
  // The outbox key also begins with "receipt-" and survives, so retiring has to match the longer
  // legacy prefixes.
  EXPECT_EQ(c().list_keys("account", 100)->keys,
            (std::vector<std::string>{*pending_store_key(kLocalExecutionAccount, kLocalExecutionDevice)}));
}

// ---------------------------------------------------------------------------
// Retained workspace lifecycle: the decision table of a retain.

TEST_F(LocalExecutionStore, LifecycleDecisions) {
  const Binding b = binding_for();
  const Receipt lane = started_receipt(b);
  const Receipt done = terminal_for(lane, LocalExecutionKind::completed, true);
  const Receipt other_done = terminal_for(lane, LocalExecutionKind::failed, false);
  const Receipt next = started_receipt(b);
  // Ends a different lane with the same binding, so only its predecessor id sets it apart from
  // `done`.
  Receipt stranger = terminal_for(started_receipt(b));
  const std::string t = "2026-01-01T00:00:00.000Z";
  const auto key = *workspace_lifecycle_store_key(kLocalExecutionAccount, kLocalExecutionDevice, b.repositoryHandleId,
                                                  b.planWorkspaceId);

  struct Step {
    std::string name;
    Receipt receipt;
    std::optional<LocalExecutionE> error;
    // Expected revision of the record after the step. An unchanged number means that nothing was
    // written, whether the step failed or was a repeat.
    std::uint64_t revision_after;
  };
  // The steps build on one stored record, so their order matters. Only three of them write: the
  // first start, its ending, and the next start. A repeat of the latest receipt succeeds at the
  // same revision, while an old start after the end is refused as a replay, even though a new lane
  // may begin there.
  const std::vector<Step> steps = {
      {"terminal without a record", done, LocalExecutionE::ReplayRejected, 0},
      {"first started", lane, std::nullopt, 1},
      {"same started again", lane, std::nullopt, 1},
      {"new lane while running", next, LocalExecutionE::ReplayRejected, 1},
      {"terminal of another lane", stranger, LocalExecutionE::ReceiptInvalid, 1},
      {"terminal", done, std::nullopt, 2},
      {"same terminal again", done, std::nullopt, 2},
      {"second terminal", other_done, LocalExecutionE::ReplayRejected, 2},
      {"old started after the end", lane, LocalExecutionE::ReplayRejected, 2},
      {"new lane after the end", next, std::nullopt, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = retain_workspace_lifecycle_receipt(c(), kLocalExecutionAccount, kLocalExecutionDevice, b, s.receipt, t);
    EXPECT_EQ(r ? std::nullopt : std::optional<LocalExecutionE>(r.error()), s.error);
    EXPECT_EQ(revision_of(key), s.revision_after);
    // Read at this point because the last step replaces the ended lane with a running one.
    if (s.name == "terminal") {
      auto read = read_retained_workspace_lifecycle(c(), kLocalExecutionAccount, kLocalExecutionDevice,
                                                    b.repositoryHandleId, b.planWorkspaceId);
      ASSERT_TRUE(read && *read);
      EXPECT_TRUE((*read)->isTerminal && (*read)->cleanupComplete);
      EXPECT_EQ((*read)->startReceiptId, lane.receiptId);
    }
  }
  // The receipt's binding no longer equals the `b` passed beside it. `next` is still running, so a
  // matching new start would be refused as a replay; the mismatch error shows that the bindings
  // are compared first.
  Receipt fingerprint = started_receipt(b);
  fingerprint.binding.draftFingerprint = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(
      retain_workspace_lifecycle_receipt(c(), kLocalExecutionAccount, kLocalExecutionDevice, b, fingerprint, t).error(),
      LocalExecutionE::AdmissionMismatch);
  // `next` is the record's latest already: nothing is written, so the time
  // is never looked at.
  EXPECT_TRUE(
      retain_workspace_lifecycle_receipt(c(), kLocalExecutionAccount, kLocalExecutionDevice, b, next, "yesterday"));
  Receipt fresh = started_receipt(b);
  // This workspace has no record, so one has to be written and the time does get checked. The
  // unusable time fails the call.
  fresh.binding.planWorkspaceId = "ws-9";
  Binding fresh_binding = fresh.binding;
  EXPECT_EQ(retain_workspace_lifecycle_receipt(c(), kLocalExecutionAccount, kLocalExecutionDevice, fresh_binding, fresh,
                                               "yesterday")
                .error(),
            LocalExecutionE::CustodyUnavailable);
  EXPECT_EQ(read_retained_workspace_lifecycle(c(), kLocalExecutionAccount, "d/x", "h", "w").error(),
            LocalExecutionE::BindingInvalid);
}

// ---------------------------------------------------------------------------
// Pass outcomes.

TEST_F(LocalExecutionStore, RejectedOutcomesMoveToTheRefusedList) {
  // Multi-byte text is cut at whole characters.
  std::string code;
  for (int i = 0; i < 200; ++i) code += "\xc3\xa9";  // é, two bytes
  std::string message;
  for (int i = 0; i < 1000; ++i) message += "\xe2\x82\xac";  // €, three bytes
  const Receipt first = started_receipt();
  ASSERT_TRUE(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, first));
  ASSERT_TRUE(apply_submit_outcome(c(), kLocalExecutionAccount, kLocalExecutionDevice, first.receiptId,
                                   SubmitOutcome::reject(code, message)));
  auto refused = load_refused(c(), kLocalExecutionAccount, kLocalExecutionDevice);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  // Limits count characters, not bytes: 96 of the 200 two-byte characters make 192 bytes, and 400
  // of the 1000 three-byte ones make 1200.
  EXPECT_EQ((*refused)[0].reasonCode.size(), 96u * 2);
  EXPECT_EQ((*refused)[0].safeMessage.size(), 400u * 3);
  EXPECT_TRUE(base::valid_utf8((*refused)[0].safeMessage));
  EXPECT_TRUE(load_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice)->empty());
  // Rejected again once it is no longer pending: nothing added.
  ASSERT_TRUE(apply_submit_outcome(c(), kLocalExecutionAccount, kLocalExecutionDevice, first.receiptId,
                                   SubmitOutcome::reject("x", "y")));
  EXPECT_EQ(load_refused(c(), kLocalExecutionAccount, kLocalExecutionDevice)->size(), 1u);

  // The 65th refusal pushes out the oldest.
  for (int i = 0; i < 64; ++i) {
    const Receipt r = started_receipt();
    // Queued first because a refusal of a receipt that is not pending adds nothing to the list.
    ASSERT_TRUE(persist_pending(c(), kLocalExecutionAccount, kLocalExecutionDevice, r));
    ASSERT_TRUE(apply_submit_outcome(c(), kLocalExecutionAccount, kLocalExecutionDevice, r.receiptId,
                                     SubmitOutcome::reject("c", "m")));
  }
  refused = load_refused(c(), kLocalExecutionAccount, kLocalExecutionDevice);
  ASSERT_EQ(refused->size(), 64u);
  // One earlier refusal and these 64 make 65, so the first must be gone from a list capped at 64.
  // The outbox, by contrast, turns away new entries when full.
  EXPECT_NE((*refused)[0].envelope.receipt.receiptId, first.receiptId);

  // A malformed id is an error, unlike the well-formed but no longer pending id above, which is
  // passed over.
  EXPECT_EQ(
      apply_submit_outcome(c(), kLocalExecutionAccount, kLocalExecutionDevice, "nope", SubmitOutcome::reject("c", "m"))
          .error(),
      LocalExecutionE::ReceiptInvalid);
  ASSERT_TRUE(
      clear_refused(c(), kLocalExecutionAccount, kLocalExecutionDevice, (*refused)[5].envelope.receipt.receiptId));
  EXPECT_EQ(load_refused(c(), kLocalExecutionAccount, kLocalExecutionDevice)->size(), 63u);
}

// ---------------------------------------------------------------------------
// The in-memory lane: finalisation and the host identity.

class LocalExecutionLane : public LocalExecutionStore {
 protected:
  // Moves ownership of the custodian into the runtime state, so `custodian_` is null and `c()`
  // must not be used in these tests. The temporary directory belongs to the base fixture and is
  // destroyed after `state_`.
  void SetUp() override {
    state_.custodian = std::shared_ptr<EncryptedStateCustodian>(std::move(custodian_));
    state_.repository_setup_context = broker::repository::RepositorySetupContext{std::string(kLocalExecutionAccount),
                                                                                 std::string(kLocalExecutionDevice)};
  }
  EncryptedStateCustodian& sc() { return *state_.custodian; }
  // Starts a lane as the lanes subsystem does.
  Receipt start_lane() {
    const Receipt lane = started_receipt();
    // Order of a start: close any lane left over, queue the receipt, record the lane, retain the
    // lifecycle, and only then set the in-memory lane. The memory copy carries the same receipt as
    // the stored records, which finalisation later brings to an end.
    EXPECT_TRUE(reconcile_crashed_lane(sc(), kLocalExecutionAccount, kLocalExecutionDevice));
    EXPECT_TRUE(persist_pending(sc(), kLocalExecutionAccount, kLocalExecutionDevice, lane));
    EXPECT_TRUE(persist_active_lane(sc(), kLocalExecutionAccount, kLocalExecutionDevice, lane));
    EXPECT_TRUE(retain_workspace_lifecycle_receipt(sc(), kLocalExecutionAccount, kLocalExecutionDevice, lane.binding,
                                                   lane, "2026-01-01T00:00:00.000Z"));
    state_.active_lane = ActiveLane{lane.laneId, lane.binding.planId, lane.receiptId, lane.binding, lane, {}, {}};
    return lane;
  }

  broker::commands::BrokerRuntimeState state_;
};

TEST_F(LocalExecutionLane, IdentityWhileALaneRuns) {
  using broker::session_types::HostBrokerIdentity;
  using broker::session_types::HostSessionPurpose;
  // Shows that an identity is available before the lane starts, so the refusals below are due to
  // the lane.
  ASSERT_TRUE(HostBrokerIdentity::from_runtime(state_, HostSessionPurpose::product_planning));
  start_lane();
  for (auto purpose : {HostSessionPurpose::product_planning, HostSessionPurpose::defect_resolution}) {
    EXPECT_FALSE(HostBrokerIdentity::from_runtime(state_, purpose));
  }
  ASSERT_TRUE(broker::commands::service::finalize_local_execution_lane(state_, kLocalExecutionAccount,
                                                                       kLocalExecutionDevice, std::nullopt, false));
  auto identity = HostBrokerIdentity::from_runtime(state_, HostSessionPurpose::defect_resolution);
  ASSERT_TRUE(identity);
  // With the lane gone, the account matches the repository setup context, and no plan workspace is
  // attached.
  EXPECT_EQ(identity->account_ref, kLocalExecutionAccount);
  EXPECT_FALSE(identity->plan_workspace_ref);
}

TEST_F(LocalExecutionLane, FinalisationQueuesOneTerminalReceipt) {
  using broker::commands::service::finalize_local_execution_lane;
  // No lane: nothing written.
  EXPECT_TRUE(finalize_local_execution_lane(state_, kLocalExecutionAccount, kLocalExecutionDevice, std::nullopt, true));
  EXPECT_TRUE(load_pending(sc(), kLocalExecutionAccount, kLocalExecutionDevice)->empty());

  const Receipt lane = start_lane();
  // The capital letter makes this status invalid. The refusal leaves the lane in place, as does
  // the wrong account below, so the same lane can still be finalised further down.
  broker::session::HostTerminalEvidence bad{"turn-1", "Completed", kDigest};
  EXPECT_EQ(finalize_local_execution_lane(state_, kLocalExecutionAccount, kLocalExecutionDevice, bad, true).error(),
            "local_execution_evidence_invalid");
  EXPECT_EQ(finalize_local_execution_lane(state_, "other", kLocalExecutionDevice, std::nullopt, true).error(),
            "local_execution_admission_mismatch");

  // A terminal receipt already queued by an earlier, interrupted
  // finalisation is adopted rather than a second one minted.
  const Receipt queued = terminal_for(lane, LocalExecutionKind::failed, false);
  ASSERT_TRUE(persist_pending(sc(), kLocalExecutionAccount, kLocalExecutionDevice, queued));
  // Says completed while the queued receipt says failed. The outbox still holding exactly `queued`
  // afterwards proves that the earlier ending wins over the newer evidence.
  broker::session::HostTerminalEvidence good{"turn-1", "completed", kDigest};
  ASSERT_TRUE(finalize_local_execution_lane(state_, kLocalExecutionAccount, kLocalExecutionDevice, good, true));
  EXPECT_EQ(*load_pending(sc(), kLocalExecutionAccount, kLocalExecutionDevice), (std::vector<Receipt>{lane, queued}));
  EXPECT_FALSE(state_.active_lane);
  EXPECT_FALSE(*load_active_lane(sc(), kLocalExecutionAccount, kLocalExecutionDevice));

  // A fresh lane ends with its own receipt naming the started one.
  const Receipt lane2 = [&] {
    Binding b = binding_for();
    b.planWorkspaceId = "ws-2";
    Receipt r = started_receipt(b);
    EXPECT_TRUE(persist_pending(sc(), kLocalExecutionAccount, kLocalExecutionDevice, r));
    EXPECT_TRUE(persist_active_lane(sc(), kLocalExecutionAccount, kLocalExecutionDevice, r));
    EXPECT_TRUE(retain_workspace_lifecycle_receipt(sc(), kLocalExecutionAccount, kLocalExecutionDevice, b, r,
                                                   "2026-01-01T00:00:00.000Z"));
    state_.active_lane = ActiveLane{r.laneId, b.planId, r.receiptId, b, r, {}, {}};
    return r;
  }();
  ASSERT_TRUE(finalize_local_execution_lane(state_, kLocalExecutionAccount, kLocalExecutionDevice, good, true));
  const auto pending = *load_pending(sc(), kLocalExecutionAccount, kLocalExecutionDevice);
  // The first lane and its adopted ending, then `lane2` and the receipt minted for it, which comes
  // last at index 3.
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[3].kind, LocalExecutionKind::completed);
  EXPECT_EQ(pending[3].predecessorReceiptId, lane2.receiptId);
  // The digest comes from the evidence passed in, and the cleanup flag from the last argument of
  // the call.
  EXPECT_EQ(pending[3].evidenceDigest, kDigest);
  EXPECT_TRUE(pending[3].cleanupComplete);
}

TEST_F(LocalExecutionLane, FullOutboxKeepsTheLane) {
  start_lane();
  // The lane's own start already takes one place; the fillers leave none for its terminal receipt.
  while (load_pending(sc(), kLocalExecutionAccount, kLocalExecutionDevice)->size() < kMaxPending) {
    ASSERT_TRUE(persist_pending(sc(), kLocalExecutionAccount, kLocalExecutionDevice, started_receipt()));
  }
  EXPECT_EQ(broker::commands::service::finalize_local_execution_lane(state_, kLocalExecutionAccount,
                                                                     kLocalExecutionDevice, std::nullopt, false)
                .error(),
            "local_execution_custody_unavailable");
  // Both copies of the lane survive the failure, so memory and storage still agree and
  // finalisation can be tried again.
  EXPECT_TRUE(state_.active_lane);
  EXPECT_TRUE(*load_active_lane(sc(), kLocalExecutionAccount, kLocalExecutionDevice));
}

}  // namespace
}  // namespace broker_local_execution_test

namespace broker_local_execution_test {
namespace {

TEST(RetainedAdmissions, EightPlansReplacedByPlanAndFoundByHandle) {
  RetainedAdmissions held;
  auto invalid = binding_for();
  invalid.draftFingerprint = "sha256:short";
  EXPECT_EQ(held.retain(invalid).error(), LocalExecutionE::BindingInvalid);
  // Eight distinct plans fill the set. Each has its own handle, which keeps the later search by
  // handle unambiguous until plan 3 is changed.
  for (int i = 1; i <= 8; ++i) {
    auto b = binding_for();
    b.planId = "plan-" + std::to_string(i);
    b.repositoryHandleId = "repo_" + std::to_string(i);
    ASSERT_TRUE(held.retain(b)) << i;
  }
  auto ninth = binding_for();
  ninth.planId = "plan-9";
  // A ninth plan is refused; none of the held ones is pushed out.
  EXPECT_EQ(held.retain(ninth).error(), LocalExecutionE::CustodyUnavailable);
  // A held plan is replaced, not added.
  auto again = binding_for();
  again.planId = "plan-3";
  // Takes over plan 1's handle, which sets up the ambiguous lookup below.
  again.repositoryHandleId = "repo_1";
  ASSERT_TRUE(held.retain(again));
  EXPECT_EQ(held.size(), 8u);

  EXPECT_EQ(held.get_by_plan("plan-3", kLocalExecutionAccount, kLocalExecutionDevice).value(), again);
  // A malformed or empty plan id is answered like an absent one. Only a plan that is held, but for
  // another account, gives the mismatch error.
  const struct {
    const char* plan;
    std::string_view account;
    LocalExecutionE error;
  } misses[] = {{"plan-9", kLocalExecutionAccount, LocalExecutionE::AdmissionUnavailable},
                {"plan/3", kLocalExecutionAccount, LocalExecutionE::AdmissionUnavailable},
                {"", kLocalExecutionAccount, LocalExecutionE::AdmissionUnavailable},
                {"plan-3", "acct-2", LocalExecutionE::AdmissionMismatch}};
  for (const auto& m : misses)
    EXPECT_EQ(held.get_by_plan(m.plan, m.account, kLocalExecutionDevice).error(), m.error) << m.plan;

  // By repository handle: one match, none, two (plans 1 and 3 share a
  // handle now), or a malformed identifier.
  auto one = held.consume_for_repository_handle(kLocalExecutionAccount, kLocalExecutionDevice, "repo_2");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->planId, "plan-2");
  // Another device matches nothing, which is a success with no value, not an error.
  EXPECT_EQ(held.consume_for_repository_handle(kLocalExecutionAccount, "device_2", "repo_2").value(), std::nullopt);
  // Two plans now share this handle. The call reports an error and does not pick one of them;
  // malformed identifiers below get the same error.
  EXPECT_EQ(held.consume_for_repository_handle(kLocalExecutionAccount, kLocalExecutionDevice, "repo_1").error(),
            LocalExecutionE::AdmissionMismatch);
  EXPECT_EQ(held.consume_for_repository_handle(kLocalExecutionAccount, kLocalExecutionDevice, "").error(),
            LocalExecutionE::AdmissionMismatch);
  EXPECT_EQ(held.consume_for_repository_handle(std::string(129, 'a'), kLocalExecutionDevice, "repo_2").error(),
            LocalExecutionE::AdmissionMismatch);
  EXPECT_EQ(held.size(), 8u);  // nothing is consumed
}

}  // namespace
}  // namespace broker_local_execution_test
