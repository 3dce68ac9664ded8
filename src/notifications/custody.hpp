#pragma once
// The notification document the web front end keeps per account and device:
// preferences, up to 256 notification records with their delivery state, up
// to 4,096 seen record identifiers and two bookkeeping values. The native side
// stores it opaquely except for its shape and limits, the derived record
// identifiers, and the rules on how a stored document may change.
//
// The document is one record of namespace "account" in the encrypted state
// custodian, keyed by a hash of the account and device references. Its JSON
// is compact with keys in declaration order; strings escape only the
// quotation mark, the reverse solidus and control characters below U+0020.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "broker/state/custodian.hpp"

namespace notifications::custody {

inline constexpr std::string_view kContractVersion = "zorva-notification-metadata.v1";
inline constexpr std::string_view kKeyPrefix = "notification-metadata:";
inline constexpr std::string_view kNamespace = "account";
inline constexpr std::uint64_t kMaxRevision = 9007199254740992ULL;  // 2^53, exclusive
inline constexpr std::uint32_t kMaxOverflow = 2147483648U;          // 2^31, exclusive
inline constexpr std::size_t kMaxRecords = 256;
inline constexpr std::size_t kMaxSeen = 4096;
inline constexpr std::size_t kMaxDocumentBytes = 1048576;
inline constexpr std::size_t kMaxIdentifierBytes = 256;

enum class Category : std::uint8_t {
  reply_stopped,
  permission_needed,
  input_needed,
  review_ready,
  work_completed,
  goal_completed,
  actionable_failure,
};
inline constexpr std::size_t kCategoryCount = 7;

constexpr auto json_enum(base::json::Tag<Category>) {
  return base::json::enumeration<Category>("Category")
      .value(Category::reply_stopped, "reply_stopped")
      .value(Category::permission_needed, "permission_needed")
      .value(Category::input_needed, "input_needed")
      .value(Category::review_ready, "review_ready")
      .value(Category::work_completed, "work_completed")
      .value(Category::goal_completed, "goal_completed")
      .value(Category::actionable_failure, "actionable_failure");
}
std::string_view category_name(Category category);

enum class Delivery : std::uint8_t { pending, reserved, submitted, suppressed, denied, unavailable, unknown };

constexpr auto json_enum(base::json::Tag<Delivery>) {
  return base::json::enumeration<Delivery>("Delivery")
      .value(Delivery::pending, "pending")
      .value(Delivery::reserved, "reserved")
      .value(Delivery::submitted, "submitted")
      .value(Delivery::suppressed, "suppressed")
      .value(Delivery::denied, "denied")
      .value(Delivery::unavailable, "unavailable")
      .value(Delivery::unknown, "unknown");
}
// pending 0, reserved 1, every settled state 2: a stored record may only
// move up.
int delivery_rank(Delivery delivery);

// The categories map: one flag per category, kept in category order. Read
// from a JSON object keyed by category name (any order; a name that is not a
// category fails the read), written in category order.
struct Categories {
  std::array<std::optional<bool>, kCategoryCount> flags{};

  std::size_t size() const;
  bool operator==(const Categories&) const = default;
};
base::Expected<Categories, std::string> json_read(base::json::Tag<Categories>, const nlohmann::json& j);
void json_write(base::json::Writer& w, const Categories& categories);

struct Preferences {
  bool desktop = false;
  bool previews = false;
  bool sound = false;
  bool alertFocusedSession = false;
  Categories categories;

  bool operator==(const Preferences&) const = default;
};
constexpr auto json_record(base::json::Tag<Preferences>) {
  return base::json::record<Preferences>("Preferences")
      .field("desktop", &Preferences::desktop)
      .field("previews", &Preferences::previews)
      .field("sound", &Preferences::sound)
      .field("alertFocusedSession", &Preferences::alertFocusedSession)
      .field("categories", &Preferences::categories)
      .no_array_form();
}

struct Scope {
  std::string repositoryHandleId;
  std::string sessionId;
  std::string sessionIncarnation;

  bool operator==(const Scope&) const = default;
};
constexpr auto json_record(base::json::Tag<Scope>) {
  return base::json::record<Scope>("Scope")
      .field("repositoryHandleId", &Scope::repositoryHandleId)
      .field("sessionId", &Scope::sessionId)
      .field("sessionIncarnation", &Scope::sessionIncarnation)
      .no_array_form();
}

struct TurnSource {
  std::string turnId;
  std::optional<std::string> messageRef;
  bool operator==(const TurnSource&) const = default;
};
struct RequestSource {
  std::string requestId;
  bool operator==(const RequestSource&) const = default;
};
struct ReceiptSource {
  std::string receiptId;
  std::string revisionId;
  bool operator==(const ReceiptSource&) const = default;
};

// A JSON object whose first key is "kind" ("turn", "request", "receipt"),
// then the kind's own keys; messageRef is the document's only optional key
// (absent and null both read as absent, always written, null when absent).
struct Source {
  std::variant<TurnSource, RequestSource, ReceiptSource> value;

  std::string_view kind() const;
  bool operator==(const Source&) const = default;
};
base::Expected<Source, std::string> json_read(base::json::Tag<Source>, const nlohmann::json& j);
void json_write(base::json::Writer& w, const Source& source);

struct Record {
  std::string id;
  Scope scope;
  Category category = Category::reply_stopped;
  Source source;
  bool read = false;
  bool resolved = false;
  Delivery delivery = Delivery::pending;

  bool operator==(const Record&) const = default;
};
constexpr auto json_record(base::json::Tag<Record>) {
  return base::json::record<Record>("Record")
      .field("id", &Record::id)
      .field("scope", &Record::scope)
      .field("category", &Record::category)
      .field("source", &Record::source)
      .field("read", &Record::read)
      .field("resolved", &Record::resolved)
      .field("delivery", &Record::delivery)
      .no_array_form();
}

struct Metadata {
  std::string contractVersion;
  std::uint64_t revision = 0;
  Preferences preferences;
  std::vector<Record> records;
  std::vector<std::string> seen;
  bool dedupeExhausted = false;
  std::uint32_t overflow = 0;

  bool operator==(const Metadata&) const = default;
};
constexpr auto json_record(base::json::Tag<Metadata>) {
  return base::json::record<Metadata>("Metadata")
      .field("contractVersion", &Metadata::contractVersion)
      .field("revision", &Metadata::revision)
      .field("preferences", &Metadata::preferences)
      .field("records", &Metadata::records)
      .field("seen", &Metadata::seen)
      .field("dedupeExhausted", &Metadata::dedupeExhausted)
      .field("overflow", &Metadata::overflow)
      .no_array_form();
}

// The save command's argument.
struct SaveRequest {
  Metadata metadata;
  std::uint64_t expectedRevision = 0;
};
constexpr auto json_record(base::json::Tag<SaveRequest>) {
  return base::json::record<SaveRequest>("SaveRequest")
      .field("metadata", &SaveRequest::metadata)
      .field("expectedRevision", &SaveRequest::expectedRevision)
      .no_array_form();
}

// 1 to 256 bytes, no Unicode white space and no control character (C0, DEL,
// C1). Bytes that are not well-formed UTF-8 fail too.
bool valid_identifier(std::string_view text);

// "sha256:" and 64 lowercase hexadecimal digits: the form of record ids,
// seen entries and notification identifiers.
bool valid_record_id(std::string_view text);

// "notification-metadata:" + hex SHA-256 of the compact JSON array
// [accountRef, deviceRef]; "custody_invalid_record" for a reference that is
// not an identifier.
base::Expected<std::string, broker::custodian::CustodyError> metadata_key(std::string_view account_ref,
                                                                          std::string_view device_ref);

// The record identifier the document must carry for `record` under the
// identity: "sha256:" + hex SHA-256 of the compact JSON array of account,
// device, the three scope texts, category, source kind, the source's first
// identifier and the receipt's revision (null for other kinds).
std::string derived_record_id(std::string_view account_ref, std::string_view device_ref, const Record& record);

// The shape and limit rules, in their fixed order; "custody_invalid_record"
// at the first one broken.
base::Expected<void, broker::custodian::CustodyError> validate(const Metadata& metadata);

// Compact JSON in declaration order.
std::string to_json(const Metadata& metadata);
// The strict reader (unknown, repeated or missing keys fail); the message on
// failure.
base::Expected<Metadata, std::string> from_json(std::string_view text);

// The stored document of the identity, none when there is none; damaged
// records answer "custody_record_corrupt", invalid documents
// "custody_invalid_record", and the custodian's own failures pass through.
base::Expected<std::optional<Metadata>, broker::custodian::CustodyError> load(
    broker::custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref);

// Compare-and-swap on the revision: true when stored, false when the
// expected revision does not match or the new revision is not above the
// stored one (nothing written); "custody_invalid_record" for an invalid
// document, a wrong record id, a change the rules forbid or a document over
// 1 MiB; the load's and the put's failures pass through.
base::Expected<bool, broker::custodian::CustodyError> save(broker::custodian::EncryptedStateCustodian& custodian,
                                                           std::string_view account_ref, std::string_view device_ref,
                                                           const SaveRequest& request, std::string_view updated_at);

// Every record of the request has a stored record with the same id, scope,
// category and source (read, resolved and delivery may differ); an empty
// records list always passes. A save never adds a record its stored
// predecessor lacks.
bool sources_known(const std::optional<Metadata>& stored, const Metadata& requested);

}  // namespace notifications::custody
