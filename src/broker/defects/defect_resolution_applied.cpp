// The agent's report of how a fix stands in the user's own checkout, and the
// check that a commit it says applies the fix really does: on the checkout's
// current branch, made after the fix worktree was cut, one ordinary commit,
// touching the fix's files or their folders, changing something, and adding
// no link that leaves the checkout. Every git run is hardened and reads the
// checkout without writing it.

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "broker/defects/defect_resolution.hpp"

namespace broker::defect_resolution {

namespace {

namespace fs = std::filesystem;
using worktree_catalog::WorktreeCatalogError;
using Kind = WorktreeCatalogError::Kind;

// The count is in UTF-16 code units, so a character above U+FFFF costs two: 1,000 such emoji fill
// the limit.
constexpr std::size_t kMaxDetailUnits = 2000;

// Not empty after trimming, and at most 2,000 UTF-16 code units untrimmed.
bool valid_detail(std::string_view text) {
  // This check comes first because the loop decodes code points and advances i by whatever
  // next_code_point consumes. Empty text passes here but leaves blank true, so it is refused at
  // the end.
  if (!base::valid_utf8(text)) return false;
  std::size_t units = 0;
  bool blank = true;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = base::next_code_point(text, i);
    units += cp > 0xFFFF ? 2 : 1;
    blank = blank && base::is_white_space(cp);
  }
  return !blank && units <= kMaxDetailUnits;
}

// Takes an abbreviated or full SHA-1 hash in lowercase only; "ABCDEF1" and the six-digit "abcdef"
// both fail. Nothing but hex digits can then reach the git command line from the report.
bool short_hex(std::string_view text) {
  return text.size() >= 7 && text.size() <= 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "{}" places filled in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A placeholder is filled only while values remain, and a surplus "{}" stays as written.
    // Inserted text isn't scanned again, so a branch name holding "{}" can't use up the next
    // value. With "{} on {}" and the values a1b2c3d and main, the result is "a1b2c3d on main".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && value != values.end()) {
      out.append(*value++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// Wraps a message for the agent in the one refusal code shared by each failed check below. Git
// runs that fail for other reasons are mostly passed on as errors instead.
DefectRefusal applied_refused(std::string message) {
  return DefectRefusal{std::string(kAppliedRefused), std::move(message)};
}

}  // namespace

std::string_view outcome_text(AppliedOutcome outcome) {
  switch (outcome) {
    case AppliedOutcome::applied:
      return "applied";
    case AppliedOutcome::already_present:
      return "already_present";
    case AppliedOutcome::blocked:
      // Leaves the switch for the shared return, so a value outside the enum also reads as
      // "blocked".
      break;
  }
  return "blocked";
}

// Parses strictly: a wrong operation, an unknown key, an unknown outcome or a bad field gives
// nullopt for the whole report, not a partly filled one.
std::optional<AppliedReport> applied_report(const nlohmann::json& content) {
  if (!content.is_object()) return std::nullopt;
  if (str_field(content, "operation") != "report_applied") return std::nullopt;
  for (const auto& [key, value] : content.items()) {
    if (key != "commit" && key != "detail" && key != "operation" && key != "outcome") return std::nullopt;
  }
  AppliedReport report;
  const auto outcome = str_field(content, "outcome");
  if (outcome == "applied") {
    report.outcome = AppliedOutcome::applied;
  } else if (outcome == "already_present") {
    report.outcome = AppliedOutcome::already_present;
  } else if (outcome == "blocked") {
    report.outcome = AppliedOutcome::blocked;
  } else {
    return std::nullopt;
  }
  // A commit key that is present but isn't a valid short hash refuses the report; it isn't treated
  // as absent.
  if (content.contains("commit")) {
    auto commit = str_field(content, "commit");
    if (!commit || !short_hex(*commit)) return std::nullopt;
    report.commit = std::move(*commit);
  }
  auto detail = str_field(content, "detail");
  if (!detail || !valid_detail(*detail)) return std::nullopt;
  report.detail = std::move(*detail);
  // The commit and the outcome must agree: "applied" needs a hash, while "already_present" and
  // "blocked" must come without one. settled_fix_location relies on the same pairing.
  if (report.commit.has_value() != (report.outcome == AppliedOutcome::applied)) return std::nullopt;
  return report;
}

// Gives one of three results: the verified commit, a refusal whose message tells the agent what to
// report instead, or the error of a git run that failed. The checks run in order, and later ones
// build on earlier ones, such as the resolved hash and the single parent.
AppliedVerification verify_applied_commit(const DefectResolutionRecordV1& record, const std::string& commit) {
  const fs::path checkout(record.repository_root);
  // Trims the output because git ends its answer with a newline, which would otherwise become part
  // of the branch name or hash used in later commands and messages.
  const auto git = [&](std::initializer_list<std::string_view> args) -> worktree_catalog::Result<std::string> {
    auto out = untrusted_git::plumbing_capture(checkout, args);
    if (!out) return base::unexpected(out.error());
    return std::string(base::trim(*out));
  };

  auto on_branch = git({"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!on_branch) {
    return applied_refused(
        "The checkout isn't on a branch, so the commit can't be on its current branch. Report blocked and say so.");
  }
  const std::string branch = std::move(*on_branch);

  // The ^{commit} suffix makes git fail when the name resolves to a tree or blob instead of a
  // commit. From here on the full hash is used for checks, while messages keep the form the agent
  // sent.
  auto resolved = git({"rev-parse", "--verify", "--quiet", commit + "^{commit}"});
  if (!resolved) {
    return applied_refused(
        fill("There is no commit {} in the checkout. Report the hash of the commit you made on {}.", {commit, branch}));
  }
  const std::string sha = std::move(*resolved);

  auto on_head = is_ancestor(checkout, sha, "HEAD");
  if (!on_head) return on_head.error();
  if (!*on_head) {
    return applied_refused(
        fill("Commit {} isn't on {}, the checkout's current branch. Report the commit you made on {}.",
             {commit, branch, branch}));
  }
  // The base commit is where the fix worktree started, so a commit reachable from it already
  // existed without the fix.
  auto before_fix = is_ancestor(checkout, sha, record.base_commit);
  if (!before_fix) return before_fix.error();
  if (*before_fix) {
    return applied_refused(
        fill("Commit {} was on {} before the fix was made, so it isn't the fix. Report the commit you made.",
             {commit, branch}));
  }

  // The output is one line with the commit's own hash followed by its parents' hashes. An ordinary
  // commit gives two words and a merge of two branches gives three. Exactly two is required, which
  // also guarantees that sha^ exists for the link check below.
  auto parents = git({"rev-list", "--parents", "-n", "1", sha});
  if (!parents) return parents.error();
  std::size_t words = 0;
  for (std::size_t i = 0; i < parents->size();) {
    while (i < parents->size() && std::isspace(static_cast<unsigned char>((*parents)[i]))) ++i;
    if (i >= parents->size()) break;
    ++words;
    while (i < parents->size() && !std::isspace(static_cast<unsigned char>((*parents)[i]))) ++i;
  }
  if (words != 2) {
    return applied_refused(
        fill("Commit {} is a merge. Apply the fix as one ordinary commit of your own changes.", {commit}));
  }

  // Calls plumbing_capture directly because the git helper trims, which could alter a file name at
  // either end of the list. With renames off, a moved file is listed under both its old and new
  // path, so either can match the fix's files.
  auto names = untrusted_git::plumbing_capture(
      checkout, {"-c", "core.quotepath=off", "diff-tree", "--no-commit-id", "--name-only", "-r", "--no-renames", sha});
  if (!names) return names.error();
  std::vector<std::string> changed;
  std::string_view rest = *names;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) changed.emplace_back(line);
  }

  // Without a verified worktree, or when its diff lists no files, there is nothing to compare with
  // and this check is passed over.
  if (const auto worktree = verified_worktree(record)) {
    auto diff = worktree_diff(*worktree, record.base_commit);
    if (!diff) return diff.error();
    if (!diff->files.empty()) {
      std::set<std::string> files;
      std::set<std::string> folders;
      std::string listed;
      for (const auto& file : diff->files) {
        files.insert(file.path);
        // The folder is kept as well, so a fix to src/a.cpp accepts a commit that only touches
        // src/b.cpp. This leaves room for a fix that had to be adapted to the user's branch.
        folders.insert(folder_of(file.path));
        if (!listed.empty()) listed += ", ";
        listed += file.path;
      }
      const bool touches = std::any_of(changed.begin(), changed.end(), [&](const std::string& path) {
        return files.contains(path) || folders.contains(folder_of(path));
      });
      if (!touches) {
        return applied_refused(fill(
            "Commit {} changes none of the fix's files ({}) or anything beside them. Report the commit that applies "
            "this fix.",
            {commit, listed}));
      }
    }
  }
  // An empty commit gets this far only when the comparison above was passed over, since an empty
  // list can't touch any of the fix's files.
  if (changed.empty()) {
    return applied_refused(fill("Commit {} changes nothing. Report the commit that applies this fix.", {commit}));
  }

  const untrusted_git::CommandBuilder builder = [checkout] {
    auto command = worktree_catalog::git_command(checkout);
    untrusted_git::harden(command);
    return command;
  };
  // Compares the commit with its only parent, so links that were in the checkout before it aren't
  // held against it.
  auto links = untrusted_git::changes_to_leave_out(builder, sha + "^", sha, {});
  if (!links) return links.error();
  if (!links->empty()) {
    return applied_refused(
        fill("Commit {} adds {}, a link to a folder outside the checkout, and Tamsel never applies one. Don't undo the "
             "commit; report blocked and say so.",
             {commit, links->begin()->first}));
  }

  // Git picks the abbreviation here, so it may differ in length from the hash the agent reported.
  auto short_commit = git({"rev-parse", "--short", sha});
  if (!short_commit) return short_commit.error();
  return VerifiedCommit{sha, std::move(*short_commit), branch};
}

// Says where the fix can be found once the outcome is settled: the given commit for applied, the
// checkout's HEAD for already_present, and nowhere for blocked.
std::optional<FixLocation> settled_fix_location(const DefectResolutionRecordV1& record, AppliedOutcome outcome,
                                                const std::optional<std::string>& commit) {
  switch (outcome) {
    case AppliedOutcome::applied:
      if (!commit) return std::nullopt;
      return FixLocation{*commit, false};
    case AppliedOutcome::blocked:
      return std::nullopt;
    case AppliedOutcome::already_present:
      break;
  }
  const fs::path checkout(record.repository_root);
  auto head = untrusted_git::plumbing_capture(checkout, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!head) return std::nullopt;
  // From here on a failure no longer loses the location; it falls back to HEAD with uncommitted
  // left false.
  FixLocation location{std::string(base::trim(*head)), false};
  const auto worktree = verified_worktree(record);
  if (!worktree) return location;
  auto diff = worktree_diff(*worktree, record.base_commit);
  if (!diff) return location;
  std::vector<std::string> paths;
  for (const auto& file : diff->files) {
    // Stopping at the limit and skipping invalid names keeps the list acceptable to
    // checkout_changes, which refuses the whole request otherwise.
    if (paths.size() == kMaxRequestedFiles) break;
    if (valid_group_file(file.path)) paths.push_back(file.path);
  }
  if (paths.empty()) return location;
  auto changes = checkout_changes(checkout, paths);
  // True only when the call succeeded and found changes. An error and an empty result both read as
  // false.
  location.uncommitted = changes && changes->has_value();
  return location;
}

std::optional<std::vector<nlohmann::json>> fix_location_requests(const DefectResolutionRecordV1& record,
                                                                 const FixLocation& location) {
  const std::string& sha = location.commit_sha;
  // Only a full 40-digit hash is accepted. Nullopt means the location can't be sent, while a
  // record without defects gives an empty list.
  if (sha.size() != 40 || !worktree_catalog::valid_oid(sha)) return std::nullopt;
  std::vector<nlohmann::json> bodies;
  for (const auto& defect : record.defect_ids) {
    nlohmann::json body = {{"commitSha", sha}, {"defectId", defect}, {"result", "green_after_fix"}};
    // The key is written only when true, so its absence means the fix is in the commit itself.
    if (location.uncommitted) body["uncommitted"] = true;
    bodies.push_back(std::move(body));
  }
  return bodies;
}

}  // namespace broker::defect_resolution
