#pragma once

// Follows one agent's timeline as the daemon pushes it, turn by turn, and
// says at settle time how the agent's last turn ended, which rows belong to it
// and whether the observation can be trusted. Pure logic over JSON values; the
// caller serialises access.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorva_lane_receipts::observe {

inline constexpr std::size_t kMaxTurns = 4096;
inline constexpr std::size_t kMaxPendingRows = 256;
// Row text kept per turn, and held for turns not started yet, measured as
// canonical JSON. Exactly this much is still kept.
inline constexpr std::uint64_t kMaxTurnBytes = 33'554'432;
inline constexpr std::uint64_t kMaxPendingBytes = 33'554'432;

enum class State {
  Intact,        // observing; nothing suspicious seen
  Unwatched,     // the watch connection ended, or there was no watch
  Replaced,      // the daemon replaced the timeline or reported another epoch
  Inconsistent,  // a limit was exceeded or a turn event did not fit
};

enum class TurnOutcome { running, completed, failed, canceled };
enum class VerdictOutcome { completed, failed, cancelled };

// "completed", "failed" or "cancelled", as receipts carry it.
std::string_view receipt_text(VerdictOutcome outcome);

struct Turn {
  std::string id;
  // Absent once dropped: over the byte bound, or a later turn has started.
  std::optional<std::vector<nlohmann::json>> rows = std::vector<nlohmann::json>{};
  std::uint64_t kept_bytes = 0;  // every row offered, saturating
  TurnOutcome outcome = TurnOutcome::running;
};

struct PendingRow {
  std::string turn_id;
  nlohmann::json row;
  std::uint64_t bytes = 0;
};

struct LaneVerdict {
  std::optional<std::string> turn_id;
  std::optional<std::string> epoch;
  std::optional<std::vector<nlohmann::json>> rows;
  VerdictOutcome outcome = VerdictOutcome::cancelled;
  State state = State::Intact;
};

class LaneObserver {
 public:
  explicit LaneObserver(std::string agent_id, State state = State::Intact);

  // Reads a text frame; text that is not JSON is ignored.
  void observe_frame(std::string_view text);
  void observe(nlohmann::json frame);
  void observe_event(nlohmann::json event);
  void see_epoch(std::string_view epoch);
  // The watch connection ended: nothing seen from now on can be trusted.
  void connection_ended();

  LaneVerdict verdict() const;

  const std::string& agent_id() const { return agent_id_; }
  const std::vector<Turn>& turns() const { return turns_; }
  const std::vector<PendingRow>& pending_rows() const { return pending_; }
  std::uint64_t pending_bytes() const { return pending_bytes_; }
  const std::optional<std::string>& epoch() const { return epoch_; }
  State state() const { return state_; }

 private:
  void leave_intact(State next);
  Turn* find_turn(std::string_view id);
  static void keep_row(Turn& turn, nlohmann::json row, std::uint64_t bytes);
  void start_turn(const nlohmann::json* turn_id);
  void end_turn(const nlohmann::json* turn_id, TurnOutcome outcome);

  std::string agent_id_;
  std::vector<Turn> turns_;
  std::vector<PendingRow> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::optional<std::string> epoch_;
  State state_;
};

}  // namespace zorva_lane_receipts::observe
