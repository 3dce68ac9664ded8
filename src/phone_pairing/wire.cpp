/*
 * Checks the texts a phone exchange carries, lays out the byte strings to be signed and seals a
 * JSON record to a phone's key. Validation comes first: the signers test their arguments before
 * building a message, and plaintext_json tests a whole record before writing any of it. Sealing
 * then runs from record to JSON to sealed bytes, whose size limit matches the one sign_envelope
 * accepts. Failures come back as an empty optional or false, with no reason attached. Functions
 * that call libsodium for a key pair or a seal first require base::crypto_init to succeed.
 */
#include "phone_pairing/wire.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/crypto_init.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"

namespace phone_pairing::wire {

namespace {

constexpr std::size_t kMaxProjectUnits = 128;
constexpr std::size_t kMaxEndpointBytes = 259;
constexpr std::size_t kMaxServerIdBytes = 64;
constexpr std::size_t kMaxPasswordBytes = 512;
// 4096 - 48 = 4048 bytes of JSON, the largest input whose sealed form still fits the limit.
constexpr std::size_t kMaxPlaintextBytes = kMaxSealedBytes - kSealOverhead;

bool ascii_alnum(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Decodes the well-formed UTF-8 character at text[i]; none when it is not
// well formed.
std::optional<char32_t> next_char(std::string_view text, std::size_t& i) noexcept {
  // The caller must keep i below text.size(). On success i moves past the whole character, which
  // is what ends the callers' loops; on failure it stays put.
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t bad = 0;
  const std::size_t len = base::utf8_sequence(text, i, bad);
  if (len == 0) return std::nullopt;
  // The mask strips the length bits from the lead byte, then each following byte adds six bits.
  // For C3 A9: C3 & 1F = 3, then 3 << 6 | 29 = E9, the character U+00E9.
  char32_t c = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return c;
}

// Takes a decoded character, not a byte: U+00C5 is stored as C3 85, and testing its second byte
// alone would wrongly find a control character.
bool control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// No control character, and well-formed UTF-8 throughout.
bool printable_text(std::string_view text) noexcept {
  // Empty text passes, so a caller that needs content must test for that itself, as valid_password
  // does.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_char(text, i);
    if (!c || control(*c)) return false;
  }
  return true;
}

// Big-endian, most significant byte first: a length of 30 becomes 00 00 00 1E. The cast keeps the
// low 32 bits, so lengths must stay below 2^32.
void put_u32(std::vector<std::uint8_t>& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_bytes(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
// The length in front fixes where each text ends. Without it "ab" followed by "c" and "a" followed
// by "bc" would give the same signed bytes.
void put_framed(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, text.size());
  put_bytes(out, text);
}

// JSON string escaping into a self-wiping buffer. Control characters never
// reach here (every text member's rule refuses them) but are escaped all the
// same, so the output is JSON whatever the input.
void append_json_string(base::SecretBytes& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c < 0x20) {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(std::string_view(esc, sizeof esc));
    } else {
      // Bytes from 0x80 up are copied unchanged, which keeps multi-byte UTF-8 characters whole.
      out.append(std::string_view(&ch, 1));
    }
  }
  out.append("\"");
}

void append_member(base::SecretBytes& out, std::string_view key, std::string_view text, bool first = false) {
  if (!first) out.append(",");
  append_json_string(out, key);
  out.append(":");
  append_json_string(out, text);
}

// The conjunction stops at the first broken rule. Since issued_at is at most 2^53 - 1, a reader
// that holds JSON numbers as doubles still gets it exactly.
bool plaintext_valid(const EnvelopePlaintext& p) {
  return p.schema_version == kEnvelopeSchema && lowercase_hex_id(p.phone_id, kPhonePrefix) &&
         lowercase_hex_id(p.device_id, kDevicePrefix) && valid_project_id(p.project_id) &&
         valid_server_id(p.server_id) && valid_daemon_public_key(p.daemon_public_key_b64) &&
         valid_relay_endpoint(p.relay_endpoint) && valid_password(p.password.view()) && p.issued_at >= 1 &&
         p.issued_at <= kMaxIssuedAt;
}

}  // namespace

bool lowercase_hex_id(std::string_view text, std::string_view prefix) noexcept {
  // The helper takes the prefix first, the reverse of this function. Both are string views, so a
  // swap would compile unnoticed.
  return base::ids::is_valid_id(prefix, text);
}

std::optional<Key32> decode_key(std::string_view text) {
  if (text.size() > kMaxKeyText) return std::nullopt;
  auto bytes = base::base64url_decode(text);
  // The length must be settled before the copy below, which writes as many bytes as were decoded
  // into a 32-byte array.
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool valid_project_id(std::string_view text) noexcept {
  if (text.empty() || base::trim_white_space(text).size() != text.size()) return false;
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_char(text, i);
    if (!c || control(*c)) return false;
    // Characters above U+FFFF take two UTF-16 units, so 64 of them reach the limit of 128 and a
    // 65th is refused.
    units += *c > 0xFFFF ? 2 : 1;
    if (units > kMaxProjectUnits) return false;
  }
  return true;
}

bool valid_relay_endpoint(std::string_view text) noexcept {
  if (text.size() > kMaxEndpointBytes) return false;
  // Splitting at the last colon leaves any earlier one in the host, where the character test
  // refuses it: "a:b:443" gives host "a:b" and fails.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.empty() || port.empty() || port.size() > 5) return false;
  if (!std::all_of(host.begin(), host.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '-'; })) {
    return false;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_server_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxServerIdBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

bool valid_daemon_public_key(std::string_view text) {
  if (text.size() != 44) return false;
  const auto bytes = base::base64_decode(text);
  // The text length alone doesn't settle the key size: 31, 32 and 33 bytes all encode to 44 padded
  // characters, so the decoded size is checked too.
  return bytes && bytes->size() == kKeyBytes;
}

bool valid_password(std::string_view text) noexcept {
  // The limit counts bytes, not characters, and surrounding spaces are accepted, unlike in a
  // project identifier.
  return !text.empty() && text.size() <= kMaxPasswordBytes && printable_text(text);
}

std::vector<std::uint8_t> approval_message(std::string_view phone_id,
                                           std::span<const std::uint8_t, kKeyBytes> phone_key,
                                           std::string_view device_id) {
  std::vector<std::uint8_t> out;
  // With well-formed identifiers this is 4 + 30 + 4 + 38 + 32 + 4 + 39 = 151 bytes, equal to
  // kApprovalMessageBytes. The key goes in without a length because its size is fixed by its type.
  out.reserve(4 + kApprovalDomain.size() + 4 + phone_id.size() + kKeyBytes + 4 + device_id.size());
  put_framed(out, kApprovalDomain);
  put_framed(out, phone_id);
  out.insert(out.end(), phone_key.begin(), phone_key.end());
  put_framed(out, device_id);
  return out;
}

std::vector<std::uint8_t> envelope_message(std::string_view phone_id, std::string_view device_id,
                                           std::string_view project_id, std::uint64_t issued_at,
                                           std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + kEnvelopeDomain.size() + 4 + phone_id.size() + 4 + device_id.size() + 4 + project_id.size() + 8 +
              sealed.size());
  put_framed(out, kEnvelopeDomain);
  put_framed(out, phone_id);
  put_framed(out, device_id);
  put_framed(out, project_id);
  put_u64(out, issued_at);
  // The sealed bytes need no length: everything before them is framed or of fixed width, and they
  // run to the end. Field order and widths are part of what is signed, so changing either
  // invalidates existing signatures.
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<IdentityKey> IdentityKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != crypto_sign_SEEDBYTES || !base::crypto_init()) return std::nullopt;
  IdentityKey key;
  // The buffer must have its full 64 bytes before the call, because libsodium writes the secret
  // key straight into it.
  key.secret_key_ = base::SecretBytes(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), seed.data()) != 0) {
    return std::nullopt;
  }
  return key;
}

std::optional<Signature> IdentityKey::sign(std::span<const std::uint8_t> message) const {
  // crypto_sign_detached takes no key length and reads 64 bytes, so a key buffer of any other size
  // has to be turned away first.
  if (secret_key_.size() != crypto_sign_SECRETKEYBYTES) return std::nullopt;
  Signature signature{};
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data()) != 0) {
    return std::nullopt;
  }
  return signature;
}

std::optional<Signature> IdentityKey::sign_approval(std::string_view phone_id,
                                                    std::span<const std::uint8_t, kKeyBytes> phone_key,
                                                    std::string_view device_id) const {
  // The two signed messages start with different domain texts, so a signature over an approval
  // can't pass as one over an envelope.
  if (!lowercase_hex_id(phone_id, kPhonePrefix) || !lowercase_hex_id(device_id, kDevicePrefix)) return std::nullopt;
  return sign(approval_message(phone_id, phone_key, device_id));
}

std::optional<Signature> IdentityKey::sign_envelope(std::string_view phone_id, std::string_view device_id,
                                                    std::string_view project_id, std::uint64_t issued_at,
                                                    std::span<const std::uint8_t> sealed) const {
  if (!lowercase_hex_id(phone_id, kPhonePrefix) || !lowercase_hex_id(device_id, kDevicePrefix) ||
      !valid_project_id(project_id) || issued_at == 0 || issued_at > kMaxIssuedAt || sealed.size() > kMaxSealedBytes) {
    return std::nullopt;
  }
  return sign(envelope_message(phone_id, device_id, project_id, issued_at, sealed));
}

std::optional<base::SecretBytes> plaintext_json(const EnvelopePlaintext& p) {
  if (!plaintext_valid(p)) return std::nullopt;
  base::SecretBytes out;
  out.append("{");
  append_member(out, "schemaVersion", p.schema_version, true);
  append_member(out, "phoneId", p.phone_id);
  append_member(out, "deviceId", p.device_id);
  append_member(out, "projectId", p.project_id);
  append_member(out, "serverId", p.server_id);
  append_member(out, "daemonPublicKeyB64", p.daemon_public_key_b64);
  append_member(out, "relayEndpoint", p.relay_endpoint);
  // The boolean and the number are written without quotes, so they bypass append_member and bring
  // their own leading comma.
  out.append(p.relay_use_tls ? ",\"relayUseTls\":true" : ",\"relayUseTls\":false");
  append_member(out, "password", p.password.view());
  out.append(",\"issuedAt\":");
  out.append(std::to_string(p.issued_at));
  out.append("}");
  return out;
}

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kKeyBytes> phone_key,
                                              const EnvelopePlaintext& plaintext) {
  const auto json = plaintext_json(plaintext);
  if (!json) return std::nullopt;
  return seal_json(phone_key, *json);
}

std::optional<std::vector<std::uint8_t>> seal_json(std::span<const std::uint8_t, kKeyBytes> phone_key,
                                                   const base::SecretBytes& json) {
  // Takes the JSON as it is, without checking its fields; seal is the entry that does. Testing the
  // size first also bounds the allocation, at most 4048 + 48 = 4096 bytes.
  if (json.size() > kMaxPlaintextBytes || !base::crypto_init()) return std::nullopt;
  std::vector<std::uint8_t> sealed(json.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(sealed.data(), json.data(), json.size(), phone_key.data()) != 0) return std::nullopt;
  return sealed;
}

std::optional<std::vector<std::uint8_t>> seal_with_ephemeral_for_testing(
    std::span<const std::uint8_t, kKeyBytes> phone_key, const EnvelopePlaintext& plaintext,
    std::span<const std::uint8_t, kKeyBytes> ephemeral_secret) {
  const auto json = plaintext_json(plaintext);
  if (!json || json->size() > kMaxPlaintextBytes || !base::crypto_init()) return std::nullopt;
  // crypto_box_seal: ephemeral public key ‖ crypto_box_easy(m, n, pk, esk)
  // with n = BLAKE2b-192(epk ‖ pk).
  std::vector<std::uint8_t> sealed(json->size() + crypto_box_SEALBYTES);
  std::uint8_t* epk = sealed.data();
  // The ephemeral public key is written directly into the first 32 bytes of the output, and the
  // nonce hash then reads it from there, so this must come first.
  if (crypto_scalarmult_base(epk, ephemeral_secret.data()) != 0) return std::nullopt;
  std::uint8_t nonce[crypto_box_NONCEBYTES];
  crypto_generichash_state state;
  // BLAKE2b mixes the output length into its starting state, so the 24 bytes given here must match
  // those asked for at the end; cutting down a longer hash would give another nonce.
  crypto_generichash_init(&state, nullptr, 0, sizeof nonce);
  crypto_generichash_update(&state, epk, crypto_box_PUBLICKEYBYTES);
  crypto_generichash_update(&state, phone_key.data(), phone_key.size());
  crypto_generichash_final(&state, nonce, sizeof nonce);
  // The 16-byte authentication tag and the ciphertext fill the rest of the buffer after the public
  // key: 32 + 16 + the JSON size.
  if (crypto_box_easy(sealed.data() + crypto_box_PUBLICKEYBYTES, json->data(), json->size(), nonce, phone_key.data(),
                      ephemeral_secret.data()) != 0) {
    return std::nullopt;
  }
  return sealed;
}

}  // namespace phone_pairing::wire
