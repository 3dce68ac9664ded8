#pragma once
// The custody of phone pairing: the identity seed and the approved phones,
// in a vault namespace of their own ("zorva-phone-pairing-v1") reached
// through a vault manager that belongs to the custody alone. Every operation
// holds one lock from opening the vault to closing it, persisting included,
// and runs on the blocking pool.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"
#include "phone_pairing/pairing.hpp"
#include "phone_pairing/wire.hpp"
#include "storage/vault_state.hpp"

namespace phone_pairing::custody {

inline constexpr std::string_view kVaultPurpose = "zorva-phone-pairing-v1";
inline constexpr std::string_view kSeedEntry = "desktop-identity-seed-v1";
inline constexpr std::string_view kApprovalsEntry = "desktop-approved-phones-v1";
inline constexpr std::size_t kMaxApprovals = 256;

// {"devices": {device id: {phone id: unpadded base64url key}}}, members in
// byte order of their names.
struct StoredApprovals {
  std::map<std::string, std::map<std::string, std::string>> devices;

  // Entries summed over every device.
  std::size_t entries() const noexcept;
  // At most 256 entries, well-formed identifiers, every key decodes.
  bool valid() const;
};
// Compact JSON; the empty document is {"devices":{}}.
std::string write_approvals(const StoredApprovals& approvals);
// "devices" required and alone; texts inside. None for anything else.
std::optional<StoredApprovals> read_approvals(std::string_view text);

// A device's approved phones with their decoded keys.
using PhoneKeys = std::map<std::string, wire::Key32>;

struct SealInputs {
  wire::IdentityKey identity;
  PhoneKeys phones;
};

using storage::vault_state::NativeStateSession;

// The seed (wiped on release), none when absent; a stored value of another
// length or a store failure is custody_unavailable.
Result<std::optional<base::SecretBytes>> read_key(const NativeStateSession& session);
// The stored document, the empty one when absent; validity is not checked.
Result<StoredApprovals> read_json(const NativeStateSession& session);
// Inserts the document without persisting.
Result<void> write_json(NativeStateSession& session, const StoredApprovals& approvals);

class PhonePairingCustody {
 public:
  PhonePairingCustody(std::string owner, std::unique_ptr<storage::vault_state::NativeStateManager> manager);

  // Takes the lock, opens the namespace vault (setting an unreadable one
  // aside), runs op on the open session and releases both without
  // persisting. A vault that cannot be opened is custody_unavailable and
  // runs nothing.
  template <class F>
  auto with_session(F&& op) -> decltype(op(std::declval<NativeStateSession&>())) {
    std::lock_guard lock(mutex_);
    auto opened = manager_->open_or_set_aside(owner_, kVaultPurpose);
    if (!opened) return base::unexpected(PhonePairingFailure::custody_unavailable());
    return std::forward<F>(op)(opened->session);
  }

  // The six operations of the commands.
  Result<wire::IdentityKey> identity();
  Result<std::optional<wire::IdentityKey>> existing_identity();
  Result<wire::Signature> approve(std::string_view phone_id, const wire::Key32& phone_key, std::string_view device_id);
  Result<bool> approval_lookup(std::string_view device_id, std::string_view phone_id);
  Result<void> forget(std::string_view phone_id);
  Result<SealInputs> seal_inputs(std::string_view device_id);

  // The stored identity, or a new one (which resets the approvals) made,
  // stored and persisted.
  static Result<wire::IdentityKey> identity_in(NativeStateSession& session);
  // Persists the session.
  static Result<void> save(NativeStateSession& session);

  const std::string& owner() const noexcept { return owner_; }
  storage::vault_state::NativeStateManager& manager() noexcept { return *manager_; }

 private:
  std::string owner_;
  std::unique_ptr<storage::vault_state::NativeStateManager> manager_;
  std::mutex mutex_;
};

}  // namespace phone_pairing::custody
