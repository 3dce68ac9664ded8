#pragma once
// Digests over several texts, each framed with its byte length, so that no
// two different part lists can hash the same ("ab","c" is not "a","bc").

#include <span>
#include <string>
#include <string_view>

namespace broker::canonical {

// "sha256:" followed by the 64 lowercase hexadecimal digits of SHA-256(bytes).
std::string sha256_hex_prefix(std::string_view bytes);

// The digest of a grant's eight identifying texts, each as an 8-byte
// big-endian length and its bytes, no domain text in front.
std::string compute_receipt_hash(std::span<const std::string_view> parts);

// The fingerprint of one tool call of one agent turn: the domain text
// "tamsel-zorva.broker.fingerprint.v1" and the five parts, each framed.
std::string compute_request_fingerprint_hash(std::string_view session_id, std::string_view turn_id,
                                             std::string_view tool_call_id, std::string_view action_text,
                                             std::string_view requested_at);

}  // namespace broker::canonical
