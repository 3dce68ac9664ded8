/*
 * Computes SHA-256 digests, marked with the algorithm's name, over either raw bytes or a sequence
 * of framed texts.
 */
#include "broker/state/canonical.hpp"

#include "base/hash.hpp"

namespace broker::canonical {

namespace {
constexpr std::string_view kFingerprintDomain = "tamsel-zorva.broker.fingerprint.v1";
constexpr std::string_view kPrefix = "sha256:";
}  // namespace

std::string sha256_hex_prefix(std::string_view bytes) { return std::string(kPrefix) + base::sha256_hex(bytes); }

std::string compute_receipt_hash(std::span<const std::string_view> parts) {
  base::Sha256 hash;
  // Order counts, and an empty part still adds its length, so the lists (a, empty) and (a) hash
  // differently.
  for (std::string_view part : parts) hash.update_framed(part);
  return std::string(kPrefix) + hash.finish_hex();
}

std::string compute_request_fingerprint_hash(std::string_view session_id, std::string_view turn_id,
                                             std::string_view tool_call_id, std::string_view action_text,
                                             std::string_view requested_at) {
  base::Sha256 hash;
  // The domain goes in first; changing it, or the order of the parts, changes each fingerprint.
  hash.update_framed(kFingerprintDomain)
      .update_framed(session_id)
      .update_framed(turn_id)
      .update_framed(tool_call_id)
      .update_framed(action_text)
      .update_framed(requested_at);
  return std::string(kPrefix) + hash.finish_hex();
}

}  // namespace broker::canonical
