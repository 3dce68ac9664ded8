/*
 * Follows one agent's turns through its session frames and reduces them to a verdict about the
 * latest-started turn. A frame passes from observe_frame to observe, which drops other agents'
 * messages, and then to observe_event, which files rows and turn starts and ends. Missing members
 * yield null pointers that the helpers accept, so lookups can be chained. The state departs from
 * Intact at most once and never returns; frames are still processed afterwards, but verdict then
 * reports the state alone.
 */
#include "zorva_lane_receipts/observe.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "zorva_lane_receipts/canonical.hpp"
#include "zorva_lane_receipts/wire.hpp"

namespace zorva_lane_receipts::observe {
namespace {

using nlohmann::json;

// The pointer leads into the given value, so it is usable only while that value lives and the
// member stays in place.
json* member(json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto& object = value.get_ref<json::object_t&>();
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &found->second;
}

const std::string* text_of(const json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Compares against the room left above a, since a + b itself could wrap: with a two below the
// maximum and b = 5, 5 > 2 gives the maximum. A wrapped sum would slip under the byte limits.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string_view receipt_text(VerdictOutcome outcome) {
  switch (outcome) {
    case VerdictOutcome::completed:
      return "completed";
    case VerdictOutcome::failed:
      return "failed";
    case VerdictOutcome::cancelled:
      return "cancelled";
  }
  return "cancelled";
}

LaneObserver::LaneObserver(std::string agent_id, State state) : agent_id_(std::move(agent_id)), state_(state) {}

// The first departure wins: a connection that ends after a replacement still leaves Replaced, not
// Unwatched.
void LaneObserver::leave_intact(State next) {
  if (state_ == State::Intact) state_ = next;
}

void LaneObserver::connection_ended() { leave_intact(State::Unwatched); }

Turn* LaneObserver::find_turn(std::string_view id) {
  const auto found = std::find_if(turns_.begin(), turns_.end(), [&](const Turn& turn) { return turn.id == id; });
  return found == turns_.end() ? nullptr : &*found;
}

void LaneObserver::observe_frame(std::string_view text) {
  if (auto frame = wire::parse_frame(text)) observe(std::move(*frame));
}

void LaneObserver::observe(json frame) {
  const std::string* type = text_of(member(frame, "type"));
  if (type == nullptr || *type != "session") return;
  json* message = member(frame, "message");
  if (message == nullptr) return;
  json* payload = member(*message, "payload");
  if (payload == nullptr) return;
  const std::string* agent = text_of(member(*payload, "agentId"));
  if (agent == nullptr || *agent != agent_id_) return;

  const std::string* message_type = text_of(member(*message, "type"));
  if (message_type == nullptr) return;
  if (*message_type == "agent_stream") {
    // The epoch is checked before the event is moved away, and the event is handled even if the
    // epoch differs.
    if (const std::string* epoch = text_of(member(*payload, "epoch"))) see_epoch(*epoch);
    if (json* event = member(*payload, "event")) observe_event(std::move(*event));
  } else if (*message_type == "agent.timeline.replacement") {
    leave_intact(State::Replaced);
  }
}

// The first epoch seen is kept for good; a different one changes the state, not epoch_.
void LaneObserver::see_epoch(std::string_view epoch) {
  if (!epoch_) {
    epoch_.emplace(epoch);
  } else if (*epoch_ != epoch) {
    leave_intact(State::Replaced);
  }
}

void LaneObserver::observe_event(json event) {
  const std::string* type = text_of(member(event, "type"));
  if (type == nullptr) return;
  const json* turn_id = member(event, "turnId");

  if (*type == "timeline") {
    const std::string* id = text_of(turn_id);
    json* item = member(event, "item");
    if (id == nullptr || item == nullptr) return;
    // Measured while the item is still whole, because both paths below move it away.
    const std::uint64_t bytes = canonical::length(*item);
    if (Turn* turn = find_turn(*id)) {
      keep_row(*turn, std::move(*item), bytes);
      return;
    }
    // Rows may arrive before their turn's start; hold a bounded number of them.
    if (pending_.size() >= kMaxPendingRows || saturating_add(pending_bytes_, bytes) > kMaxPendingBytes) {
      leave_intact(State::Inconsistent);
      return;
    }
    pending_.push_back(PendingRow{*id, std::move(*item), bytes});
    pending_bytes_ += bytes;
  } else if (*type == "turn_started") {
    start_turn(turn_id);
  } else if (*type == "turn_completed") {
    end_turn(turn_id, TurnOutcome::completed);
  } else if (*type == "turn_failed") {
    end_turn(turn_id, TurnOutcome::failed);
  } else if (*type == "turn_canceled") {
    end_turn(turn_id, TurnOutcome::canceled);
  }
}

// An id may start only once, even after its turn has ended, because ended turns stay in turns_ and
// also count towards kMaxTurns.
void LaneObserver::start_turn(const json* turn_id) {
  const std::string* id = text_of(turn_id);
  if (id == nullptr || id->empty() || find_turn(*id) != nullptr || turns_.size() >= kMaxTurns) {
    leave_intact(State::Inconsistent);
    return;
  }
  Turn turn;
  turn.id = *id;
  // Moves this turn's rows to the back with both groups still in arrival order: with A1, B1, A2
  // pending, starting A gives B1, A1, A2, then A takes A1 and A2 and B1 stays pending.
  auto keep_from = std::stable_partition(pending_.begin(), pending_.end(),
                                         [&](const PendingRow& row) { return row.turn_id != *id; });
  for (auto it = keep_from; it != pending_.end(); ++it) {
    pending_bytes_ -= it->bytes;
    keep_row(turn, std::move(it->row), it->bytes);
  }
  pending_.erase(keep_from, pending_.end());
  // Only the latest-started turn's rows can reach a verdict; earlier turns
  // keep counting bytes but no longer hold rows.
  if (!turns_.empty()) turns_.back().rows.reset();
  turns_.push_back(std::move(turn));
}

void LaneObserver::end_turn(const json* turn_id, TurnOutcome outcome) {
  const std::string* id = text_of(turn_id);
  Turn* turn = id == nullptr || id->empty() ? nullptr : find_turn(*id);
  // A second end for the same turn lands here too, so the first outcome stands.
  if (turn == nullptr || turn->outcome != TurnOutcome::running) {
    leave_intact(State::Inconsistent);
    return;
  }
  turn->outcome = outcome;
}

// The count only grows, so a turn that passes the limit loses all its rows and later ones are not
// kept; a total of exactly kMaxTurnBytes still fits.
void LaneObserver::keep_row(Turn& turn, json row, std::uint64_t bytes) {
  turn.kept_bytes = saturating_add(turn.kept_bytes, bytes);
  if (turn.kept_bytes > kMaxTurnBytes) {
    turn.rows.reset();
  } else if (turn.rows) {
    turn.rows->push_back(std::move(row));
  }
}

LaneVerdict LaneObserver::verdict() const {
  LaneVerdict verdict;
  verdict.state = state_;
  if (state_ != State::Intact || turns_.empty()) return verdict;
  const Turn& last = turns_.back();
  verdict.turn_id = last.id;
  verdict.epoch = epoch_;
  // Rows are absent if the turn outgrew its limit, while the outcome is still reported.
  verdict.rows = last.rows;
  switch (last.outcome) {
    case TurnOutcome::completed:
      verdict.outcome = VerdictOutcome::completed;
      break;
    case TurnOutcome::failed:
      verdict.outcome = VerdictOutcome::failed;
      break;
    // A turn with no end seen yet is reported as cancelled, never as completed.
    case TurnOutcome::running:
    case TurnOutcome::canceled:
      verdict.outcome = VerdictOutcome::cancelled;
      break;
  }
  return verdict;
}

}  // namespace zorva_lane_receipts::observe
