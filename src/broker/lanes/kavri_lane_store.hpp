#pragma once
// The encrypted lane record: one per account reference, device reference and
// agent session identifier, in the custodian namespace "account". Every
// failure is the custodian's own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "broker/core/session_types.hpp"
#include "broker/state/custodian.hpp"

namespace broker::kavri_lane_store {

inline constexpr std::string_view kContract = "zorva-kavri-lane.v1";
inline constexpr std::string_view kNamespace = "account";
inline constexpr std::string_view kKeyPrefix = "kavri-lane:v1:";
// New lanes of one account and device beyond this many are refused; an
// existing one may always be written again.
inline constexpr std::size_t kMaxLanesPerDevice = 128;

struct KavriLaneRecordV1 {
  std::string contract;
  std::string account_ref;
  std::string device_ref;
  std::string session_id;
  std::string repository_handle_id;
  session_types::HostSessionPurpose purpose = session_types::HostSessionPurpose::product_planning;
  std::string cwd;
  std::string provider;
  std::optional<std::string> own_worktree;
  std::optional<std::string> receipt_lane_id;
  std::string recorded_at;
  bool settle_incomplete = false;

  bool operator==(const KavriLaneRecordV1&) const = default;
};

KavriLaneRecordV1 new_record(const std::string& account_ref, const std::string& device_ref,
                             const std::string& session_id, const std::string& repository_handle_id,
                             session_types::HostSessionPurpose purpose, const std::string& cwd,
                             const std::string& provider, std::optional<std::string> receipt_lane_id);

// "kavri-lane:v1:" and the hex SHA-256 of the three texts, each followed by
// one zero byte: the terminators keep ("ab","c") apart from ("a","bc").
std::string lane_key(std::string_view account_ref, std::string_view device_ref, std::string_view session_id);

// The compact JSON the store holds, keys in their fixed order.
std::string to_json(const KavriLaneRecordV1& record);

// The record inside a custodian record, or "custody_record_corrupt".
base::Expected<KavriLaneRecordV1, custodian::CustodyError> read(const custodian::EncryptedStoreRecord& stored);

base::Expected<std::optional<KavriLaneRecordV1>, custodian::CustodyError> load(custodian::EncryptedStateCustodian& c,
                                                                               std::string_view account_ref,
                                                                               std::string_view device_ref,
                                                                               std::string_view session_id);

// Every lane of the account and device, oldest first (ties by session).
// One unreadable lane record of any account fails the whole listing.
base::Expected<std::vector<KavriLaneRecordV1>, custodian::CustodyError> list(custodian::EncryptedStateCustodian& c,
                                                                             std::string_view account_ref,
                                                                             std::string_view device_ref);

base::Expected<void, custodian::CustodyError> save(custodian::EncryptedStateCustodian& c,
                                                   const KavriLaneRecordV1& record);

}  // namespace broker::kavri_lane_store
