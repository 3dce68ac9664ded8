// Loading a long conversation from the conversation store, as the first
// load after the application starts, against a plain read, decrypt and
// parse of the same stored bytes, in one loop taking turns at going first
// (taking_turns.hpp). Target: load_ms / plain_ms at most 1.5.
//
// The conversation has 2,000 settled turns (alternating questions and
// replies of about 370 bytes), a state document of about 740 KiB: the
// stored record, the page's request around the document's base64, comes
// close to the 1 MiB a custodian record holds, so no longer conversation can
// be stored. Each iteration drops the custodian's vault session and its
// index of settled replies (what a fresh start has), then loads through
// conversation_store::load: the vault opened, the record read, decrypted
// and checked, the request decoded and its rules checked, the document
// decoded, hashed and its settled replies projected.
//
// The floor: the same sealed value read with pread from the vault file
// (opened afresh) and decrypted with libsodium (its place in the file and
// the key looked up once, outside the clock), then the record's JSON, the
// request's JSON inside its base64 and the state document inside that one's
// base64 parsed with nlohmann::json and OpenSSL's base64 decoder: every
// byte the load reads, decrypted and parsed once, with no checks beyond the
// decryption's own.
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/secret.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/state/custodian.hpp"
#include "storage/memory_root_secret.hpp"
#include "storage/vault_snapshot.hpp"
#include "storage/vault_state.hpp"
#include "taking_turns.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = broker::conversation_store;
namespace vs = storage::vault_snapshot;
using broker::custodian::EncryptedStateCustodian;

constexpr int kTurns = 2000;

std::string turn(int i) {
  const bool reply = i % 2 == 1;
  std::string body = (reply ? "Reply " : "Question ") + std::to_string(i) + ": ";
  while (body.size() < 220) body += "the plan keeps its steps small and checks each one. ";
  return nlohmann::ordered_json{{"turnId", "turn_" + std::to_string(i)},
                                {"role", reply ? "assistant" : "user"},
                                {"body", body},
                                {"contentHash", base::sha256_hex(body)},
                                {"settledAt", 1767225600000 + i}}
      .dump();
}

struct Folder {
  fs::path root;
  Folder() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-load-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::string decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) std::abort();
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// Where the stored record lies in the vault file, and what opens it.
struct Sealed {
  fs::path file;
  std::string ad;
  vs::Location location;
  std::vector<unsigned char> key;
};

Sealed locate(const fs::path& state_dir, const storage::memory_root_secret::MemoryKeyring& keyring,
              const std::string& entry) {
  Sealed sealed;
  for (const auto& e : fs::recursive_directory_iterator(state_dir)) {
    if (e.path().filename() == storage::vault_state::kSnapshotFileName) sealed.file = e.path();
  }
  const auto accounts = keyring.accounts();
  if (sealed.file.empty() || accounts.size() != 1) std::abort();
  const auto secret = keyring.item(accounts.front());
  if (!secret || secret->size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) std::abort();
  sealed.key.assign(secret->begin(), secret->end());
  auto key = base::Key32::from_bytes(*secret, base::Key32::Hold::per_call);
  const int fd = ::open(sealed.file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (!key || fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  auto read = vs::read_state(fd, static_cast<std::uint64_t>(st.st_size), *key);
  ::close(fd);
  if (!read) std::abort();
  const std::string partition(storage::vault_state::kPartitionName);
  const auto& entries = read->index.at(partition);
  const auto it = entries.find(entry);
  if (it == entries.end()) std::abort();
  sealed.location = it->second;
  // The associated data of a value: its partition and entry names, each
  // after its length as a big-endian u32.
  for (const std::string& name : {partition, entry}) {
    const auto n = static_cast<std::uint32_t>(name.size());
    for (int shift = 24; shift >= 0; shift -= 8) sealed.ad.push_back(static_cast<char>((n >> shift) & 0xff));
    sealed.ad += name;
  }
  return sealed;
}

// The floor: read, decrypt, parse the three layers. Returns the turns seen.
std::size_t plain_load(const Sealed& sealed) {
  const std::size_t n = static_cast<std::size_t>(sealed.location.length);
  std::vector<unsigned char> cipher(n);
  std::string plain(n, '\0');
  const int fd = ::open(sealed.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::pread(fd, cipher.data(), n, static_cast<off_t>(sealed.location.offset));
  ::close(fd);
  if (got != static_cast<ssize_t>(n)) return 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          reinterpret_cast<unsigned char*>(plain.data()), nullptr, cipher.data(), n, sealed.location.tag.data(),
          reinterpret_cast<const unsigned char*>(sealed.ad.data()), sealed.ad.size(), sealed.location.nonce.data(),
          sealed.key.data()) != 0) {
    return 0;
  }
  const auto record = nlohmann::json::parse(plain);
  const auto request =
      nlohmann::json::parse(decode_base64(record.at("ciphertextBase64").get_ref<const std::string&>()));
  const auto document =
      nlohmann::json::parse(decode_base64(request.at("stateCiphertextBase64").get_ref<const std::string&>()));
  return document.at("settledTurns").size();
}

void BM_LoadLongConversation(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  Folder folder;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  EncryptedStateCustodian custodian("bench-owner", folder.root / "state",
                                    std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring));
  std::string turns;
  for (int i = 0; i < kTurns; ++i) {
    if (i != 0) turns.push_back(',');
    turns += turn(i);
  }
  const std::string doc = R"({"contractVersion":"zorva-product-conversation.v1","conversationRef":"conv_1",)"
                          R"("repositoryHandleId":"repo_1","revision":1,"draft":{"title":"Plan"},"settledTurns":[)" +
                          turns + "]}";
  const cs::ProductConversationPersistRequest request{"zorva-product-conversation.v1",
                                                      "conv_1",
                                                      "repo_1",
                                                      1,
                                                      1,
                                                      base::base64_encode(doc),
                                                      cs::fingerprint(doc),
                                                      "sha256:" + std::string(64, 'd'),
                                                      "sha256:" + std::string(64, 'e'),
                                                      "2026-01-01T00:00:00Z"};
  if (auto stored = cs::persist(custodian, "acct", "dev", request); !stored) {
    state.SkipWithError("the conversation could not be stored (too large for a record?)");
    return;
  }
  const Sealed sealed =
      locate(folder.root / "state", *keyring,
             "record:" + std::string(cs::kStoreNamespace) + ":" + cs::state_key("acct", "dev", "conv_1"));

  // The two sides take turns at going first, one call each; the session is
  // dropped before every call, outside the time, so each load starts as the
  // first one after a start does.
  taking_turns::Blocks sides(1);
  const auto load = [&] {
    auto loaded = cs::load(custodian, "acct", "dev", "conv_1");
    benchmark::DoNotOptimize(loaded);
    return loaded && loaded->state_content_hash == request.state_content_hash;
  };
  const auto plain = [&] { return plain_load(sealed) == kTurns; };
  for (auto _ : state) {
    if (!sides.run(load, plain, [&] { custodian.discard_session(); })) {
      state.SkipWithError("the load or the plain load failed");
      break;
    }
  }
  state.counters["load_ms"] = sides.a_mean<std::milli>();
  state.counters["plain_ms"] = sides.b_mean<std::milli>();
  state.counters["ratio"] = sides.ratio();
  state.counters["document_KiB"] = static_cast<double>(doc.size()) / 1024;
  state.counters["record_KiB"] = static_cast<double>(sealed.location.length) / 1024;
}
BENCHMARK(BM_LoadLongConversation)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
