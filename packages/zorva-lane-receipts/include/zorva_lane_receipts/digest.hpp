#pragma once

// SHA-256 digests over canonical JSON: the evidence digest of a settled lane
// and the digest of a lane's working-folder diff. Both hash an array whose
// first element names the digest's schema, so equal facts give equal texts.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorva_lane_receipts::digest {

// "sha256:" plus the SHA-256 of zero bytes: the evidence digest carried by
// receipts that have no evidence.
inline constexpr std::string_view kNoEvidence =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

inline constexpr std::string_view kEvidenceSchema = "zorva.kavri-lane-evidence.v1";
inline constexpr std::string_view kWorktreeDiffSchema = "zorva.kavri-worktree-diff.v1";

// An untracked file of a working folder: its path relative to the folder and
// the 64-digit hexadecimal digest of its content.
struct WorktreeFile {
  std::string path;
  std::string content_digest;
};

// Lowercase hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// "sha256:" + hex SHA-256 of the canonical text of
// [schema, context, [items...], tail].
std::string evidence_digest(std::string_view context, std::span<const nlohmann::json> items, std::string_view tail);

// "sha256:" + hex SHA-256 of the canonical text of
// [schema, sha256_hex(patch), [[path, content digest]...]], files ordered by
// path bytes (stable for equal paths).
std::string worktree_diff_digest(std::string_view patch, std::span<const WorktreeFile> files);

}  // namespace zorva_lane_receipts::digest
