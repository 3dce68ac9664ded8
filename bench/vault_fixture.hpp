#pragma once
// A custodian over a vault already holding many records, for the benchmarks
// that time puts into a big vault, and the plain durable write they are
// compared with.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/state/custodian.hpp"
#include "storage/memory_root_secret.hpp"
#include "storage/vault_state.hpp"

namespace bench_vault {

namespace fs = std::filesystem;
using broker::custodian::EncryptedStateCustodian;
using broker::custodian::EncryptedStoreRecord;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kOwner = "bench-owner";

// A JSON payload of exactly `bytes` bytes.
inline std::string payload(int i, std::size_t bytes) {
  std::string p = "{\"i\":" + std::to_string(i) + ",\"pad\":\"";
  p.append(bytes - p.size() - 2, 'x');
  p += "\"}";
  return p;
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One vault of `records` records of `bytes` bytes each, written through the
// vault directly (one save instead of one per record), exactly as put()
// would have stored them, plus the small record "target" that the puts
// replace. The folder is under `base` when given, else under
// $ZORVA_BENCH_DIR when set, else /tmp.
struct Vault {
  fs::path root;
  fs::path state;
  fs::path snapshot;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::unique_ptr<EncryptedStateCustodian> custodian;
  std::uint64_t revision = 0;

  Vault(int records, std::size_t bytes, const fs::path& base = {}) {
    const char* env = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = (base.empty() ? std::string(env ? env : "/tmp") : base.string()) + "/zorva-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    state = root / "state";
    {
      storage::vault_state::NativeStateManager manager(state, make_store());
      auto session = manager.open(kOwner, broker::custodian::kNamespacePurpose);
      if (!session) std::abort();
      broker::custodian::NamespaceManifest manifest;
      for (int i = 0; i < records; ++i) {
        const std::string key = "record-" + std::to_string(i);
        const std::string json = EncryptedStoreRecord::for_payload("workspace", key, payload(i, bytes), 1).to_json();
        if (!session->store_insert("record:workspace:" + key, {json.begin(), json.end()})) {
          std::abort();
        }
        manifest.keys.push_back(key);
      }
      const std::string m = manifest.to_json();
      if (!session->store_insert("manifest:workspace", {m.begin(), m.end()})) std::abort();
      if (!session->save_snapshot()) std::abort();
      snapshot = session->snapshot_path();
    }
    custodian = std::make_unique<EncryptedStateCustodian>(kOwner, state, make_store());
    if (!put()) std::abort();
  }
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault() {
    custodian.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::unique_ptr<storage::memory_root_secret::MemoryRootSecretStore> make_store() const {
    return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
  }
  bool put() {
    return bool(
        custodian->put(EncryptedStoreRecord::for_payload("workspace", "target", payload(-1, 1024), ++revision)));
  }
  ino_t inode() const {
    struct stat st {};
    return ::stat(snapshot.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// open, write, flush (`sync`: ::fsync or ::fdatasync), close of a 1 KiB file:
// the floor of a durable write.
inline bool plain_durable_write(const fs::path& path, int (*sync)(int)) {
  static const std::vector<std::uint8_t> bytes(1024, 0x5a);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && sync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace bench_vault
