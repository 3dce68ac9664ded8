/*
 * Keeps the pairing identity's seed and the list of approved phones as two entries of a native
 * state session. The free functions translate between stored bytes and typed values; the class
 * methods run them inside a session callback, so one operation reads, checks and changes the same
 * state. Inserts alone do not finish a change: the snapshot must be saved after them. Storage
 * faults and undecodable entries are reported as custody_unavailable, which keeps them apart from
 * an approval that is refused.
 */
#include "phone_pairing/custody.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/random.hpp"

namespace phone_pairing::custody {

namespace {

PhonePairingFailure unavailable() { return PhonePairingFailure::custody_unavailable(); }

Result<wire::IdentityKey> key_from(const base::SecretBytes& seed) {
  auto key = wire::IdentityKey::from_seed(seed.span());
  if (!key) return base::unexpected(unavailable());
  return std::move(*key);
}

}  // namespace

// Counts device and phone pairs, so a phone approved for two devices counts twice and the limit in
// valid() covers the whole document.
std::size_t StoredApprovals::entries() const noexcept {
  std::size_t n = 0;
  for (const auto& [device, phones] : devices) n += phones.size();
  return n;
}

// Checks content: the total, the form of each identifier and that each key decodes.
// read_approvals() checks only the JSON shape, so callers that rely on the content must ask here
// as well.
bool StoredApprovals::valid() const {
  if (entries() > kMaxApprovals) return false;
  for (const auto& [device, phones] : devices) {
    if (!wire::lowercase_hex_id(device, wire::kDevicePrefix)) return false;
    for (const auto& [phone, key] : phones) {
      if (!wire::lowercase_hex_id(phone, wire::kPhonePrefix) || !wire::decode_key(key)) return false;
    }
  }
  return true;
}

// Produces {"devices":{device:{phone:key}}}, the one shape read_approvals() accepts.
std::string write_approvals(const StoredApprovals& approvals) {
  base::json::Writer w;
  w.begin_object();
  w.member("devices", approvals.devices);
  w.end_object();
  return std::move(w).take();
}

std::optional<StoredApprovals> read_approvals(std::string_view text) {
  auto parsed = base::json::parse(text);
  // Exactly one member is allowed, so a document with additional top-level members is refused
  // rather than rewritten later without them.
  if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
  const auto devices = parsed->find("devices");
  if (devices == parsed->end() || !devices->is_object()) return std::nullopt;
  StoredApprovals out;
  for (const auto& [device, phones] : devices->items()) {
    if (!phones.is_object()) return std::nullopt;
    // Creates the device's entry even when its phone object is empty.
    auto& map = out.devices[device];
    for (const auto& [phone, key] : phones.items()) {
      if (!key.is_string()) return std::nullopt;
      map.emplace(phone, key.get<std::string>());
    }
  }
  return out;
}

// Has three outcomes: a failure, no seed stored yet, or the seed. Callers must keep the first two
// apart, because identity_in() creates a new identity only for the second.
Result<std::optional<base::SecretBytes>> read_key(const NativeStateSession& session) {
  auto stored = session.store_get(kSeedEntry);
  if (!stored) return base::unexpected(unavailable());
  if (!*stored) return std::optional<base::SecretBytes>();
  std::vector<std::uint8_t>& bytes = **stored;
  if (bytes.size() != wire::kKeyBytes) {
    // The plain bytes from the store are wiped on this path too, not only after a good read.
    base::wipe(bytes);
    return base::unexpected(unavailable());
  }
  // The secret must be built before the next line clears its source.
  base::SecretBytes seed(bytes);
  base::wipe(bytes);
  return std::optional<base::SecretBytes>(std::move(seed));
}

Result<StoredApprovals> read_json(const NativeStateSession& session) {
  auto stored = session.store_get(kApprovalsEntry);
  if (!stored) return base::unexpected(unavailable());
  // Nothing stored means no approvals yet, which lets the first approval go through; an entry that
  // does not parse is a failure instead.
  if (!*stored) return StoredApprovals{};
  const auto& bytes = **stored;
  auto approvals = read_approvals(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!approvals) return base::unexpected(unavailable());
  return std::move(*approvals);
}

// Changes only the session's entry; the caller has to call save() afterwards.
Result<void> write_json(NativeStateSession& session, const StoredApprovals& approvals) {
  const std::string text = write_approvals(approvals);
  auto inserted =
      session.store_insert(std::string(kApprovalsEntry), std::vector<std::uint8_t>(text.begin(), text.end()));
  if (!inserted) return base::unexpected(unavailable());
  return {};
}

PhonePairingCustody::PhonePairingCustody(std::string owner,
                                         std::unique_ptr<storage::vault_state::NativeStateManager> manager)
    : owner_(std::move(owner)), manager_(std::move(manager)) {}

Result<void> PhonePairingCustody::save(NativeStateSession& session) {
  if (!session.save_snapshot()) return base::unexpected(unavailable());
  return {};
}

// Returns the stored identity or creates one on first use. A stored seed that cannot be read or
// used ends in a failure and is never replaced, since a replacement would also discard the
// approvals.
Result<wire::IdentityKey> PhonePairingCustody::identity_in(NativeStateSession& session) {
  auto stored = read_key(session);
  if (!stored) return base::unexpected(std::move(stored).error());
  if (*stored) return key_from(**stored);

  base::SecretBytes seed(wire::kKeyBytes);
  if (!base::random::fill(seed.span())) return base::unexpected(unavailable());
  // Derived before anything is inserted, so a seed that gives no key is not stored.
  auto key = key_from(seed);
  if (!key) return key;
  if (!session.store_insert(std::string(kSeedEntry),
                            std::vector<std::uint8_t>(seed.data(), seed.data() + seed.size()))) {
    return base::unexpected(unavailable());
  }
  // A new identity drops every approval made under an earlier one.
  if (auto written = write_json(session, StoredApprovals{}); !written) return base::unexpected(written.error());
  // One snapshot after both inserts, so the new seed and the emptied approvals are saved together.
  if (auto saved = save(session); !saved) return base::unexpected(saved.error());
  return key;
}

// May create and save an identity; existing_identity() is the variant that only looks.
Result<wire::IdentityKey> PhonePairingCustody::identity() {
  return with_session([](NativeStateSession& session) { return identity_in(session); });
}

Result<std::optional<wire::IdentityKey>> PhonePairingCustody::existing_identity() {
  return with_session([](NativeStateSession& session) -> Result<std::optional<wire::IdentityKey>> {
    auto stored = read_key(session);
    if (!stored) return base::unexpected(std::move(stored).error());
    // No seed is a normal answer here, not a failure, and nothing is written.
    if (!*stored) return std::optional<wire::IdentityKey>();
    auto key = key_from(**stored);
    if (!key) return base::unexpected(std::move(key).error());
    return std::optional<wire::IdentityKey>(std::move(*key));
  });
}

// Signs the approval and records it, handing out the signature only once the record is saved. An
// identity created on the way has its own earlier save, so it stays even if a later step fails.
Result<wire::Signature> PhonePairingCustody::approve(std::string_view phone_id, const wire::Key32& phone_key,
                                                     std::string_view device_id) {
  return with_session([&](NativeStateSession& session) -> Result<wire::Signature> {
    auto identity = identity_in(session);
    if (!identity) return base::unexpected(std::move(identity).error());
    auto signature = identity->sign_approval(phone_id, phone_key, device_id);
    if (!signature) return base::unexpected(PhonePairingFailure::invalid());
    auto approvals = read_json(session);
    if (!approvals) return base::unexpected(std::move(approvals).error());
    // A stored document that was already broken is a storage fault, not a
    // full list: the user could never fix it by removing a phone.
    if (!approvals->valid()) return base::unexpected(unavailable());
    // Overwrites the key of a phone already approved for this device, so the count does not grow.
    // With kMaxApprovals entries stored, approving such a phone again still passes, while a new
    // pair makes the check below fail.
    approvals->devices[std::string(device_id)][std::string(phone_id)] = base::base64url_encode(phone_key);
    if (!approvals->valid()) return base::unexpected(PhonePairingFailure::too_many_phones());
    if (auto written = write_json(session, *approvals); !written) return base::unexpected(written.error());
    if (auto saved = save(session); !saved) return base::unexpected(saved.error());
    return *signature;
  });
}

Result<bool> PhonePairingCustody::approval_lookup(std::string_view device_id, std::string_view phone_id) {
  return with_session([&](NativeStateSession& session) -> Result<bool> {
    auto approvals = read_json(session);
    if (!approvals) return base::unexpected(std::move(approvals).error());
    // An invalid document is a failure rather than "not approved", so the caller can tell a
    // storage fault from a missing approval.
    if (!approvals->valid()) return base::unexpected(unavailable());
    const auto device = approvals->devices.find(std::string(device_id));
    return device != approvals->devices.end() && device->second.count(std::string(phone_id)) == 1;
  });
}

// Removes the phone from every device's approvals, not just one.
Result<void> PhonePairingCustody::forget(std::string_view phone_id) {
  return with_session([&](NativeStateSession& session) -> Result<void> {
    auto approvals = read_json(session);
    if (!approvals) return base::unexpected(std::move(approvals).error());
    const std::size_t before = approvals->entries();
    for (auto it = approvals->devices.begin(); it != approvals->devices.end();) {
      it->second.erase(std::string(phone_id));
      // Devices left without phones are removed as well; erase() returns the next iterator,
      // because the erased one is no longer valid.
      it = it->second.empty() ? approvals->devices.erase(it) : std::next(it);
    }
    // Forgetting an unknown phone succeeds without a write or a snapshot.
    if (approvals->entries() == before) return {};
    if (auto written = write_json(session, *approvals); !written) return written;
    return save(session);
  });
}

// Collects the identity and the device's approved phone keys in one session, so both come from the
// same state. Like approve(), it creates the identity when there is none. A device without
// approvals gives an empty phone list, not a failure.
Result<SealInputs> PhonePairingCustody::seal_inputs(std::string_view device_id) {
  return with_session([&](NativeStateSession& session) -> Result<SealInputs> {
    auto identity = identity_in(session);
    if (!identity) return base::unexpected(std::move(identity).error());
    auto approvals = read_json(session);
    if (!approvals) return base::unexpected(std::move(approvals).error());
    if (!approvals->valid()) return base::unexpected(unavailable());
    PhoneKeys phones;
    if (const auto device = approvals->devices.find(std::string(device_id)); device != approvals->devices.end()) {
      for (const auto& [phone, text] : device->second) {
        // valid() has already decoded each key, so no approved phone is left out here; the test
        // guards the dereference.
        if (auto key = wire::decode_key(text)) phones.emplace(phone, *key);
      }
    }
    return SealInputs{std::move(*identity), std::move(phones)};
  });
}

}  // namespace phone_pairing::custody
