/*
 * Feeds hand-built frames to a LaneObserver and checks its verdict, its stored turns and its
 * pending rows. Small helpers wrap an event in the session and agent_stream envelope that the
 * observer expects, so each test reads as a sequence of starts, rows and ends. The tests cover
 * rows arriving before their turn, the events that end an intact observation, the limits on counts
 * and bytes, and what remains visible after the connection closes. Order matters throughout: the
 * state depends on which frames came earlier, and the first reason for leaving Intact stays.
 */
#include "zorva_lane_receipts/observe.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorva_lane_receipts::observe {
namespace {

using nlohmann::json;

constexpr const char* kAgent = "agent-1";

// Wraps an event in both envelopes. The agent can be overridden to build frames the observer for
// kAgent has to ignore.
json stream(const json& event, const char* agent = kAgent) {
  return json{{"type", "session"},
              {"message", {{"type", "agent_stream"}, {"payload", {{"agentId", agent}, {"event", event}}}}}};
}
// The turn id is json rather than text so that tests can also send ids of the wrong type, such as
// 7.
json event(const char* type, const json& turn) { return json{{"type", type}, {"turnId", turn}}; }
json started(const json& turn) { return stream(event("turn_started", turn)); }
json completed(const json& turn) { return stream(event("turn_completed", turn)); }
json failed(const json& turn) { return stream(event("turn_failed", turn)); }
json canceled(const json& turn) { return stream(event("turn_canceled", turn)); }
json row(const json& turn, json item) {
  return stream(json{{"type", "timeline"}, {"turnId", turn}, {"item", std::move(item)}});
}
// The epoch sits in the payload beside agentId, not inside the event. The frame is taken by value,
// so the caller's copy stays unchanged.
json with_epoch(json frame, const char* epoch) {
  frame["message"]["payload"]["epoch"] = epoch;
  return frame;
}

// A verdict without a turn leaves id, epoch and rows all unset, and its outcome falls back to
// cancelled. This holds for a fresh Intact observer as well as for a broken one.
void expect_no_turn(const LaneVerdict& verdict, State state) {
  EXPECT_EQ(verdict.state, state);
  EXPECT_FALSE(verdict.turn_id.has_value());
  EXPECT_FALSE(verdict.epoch.has_value());
  EXPECT_FALSE(verdict.rows.has_value());
  EXPECT_EQ(verdict.outcome, VerdictOutcome::cancelled);
}

// Rows of two turns are interleaved before either starts; a start must claim only its own rows and
// keep their arrival order.
TEST(LaneObserver, EarlyRowsBecomeTheFirstRowsOfTheirTurn) {
  LaneObserver observer(kAgent);
  expect_no_turn(observer.verdict(), State::Intact);
  observer.observe(row("t1", "r1"));
  observer.observe(row("t2", "x"));
  observer.observe(row("t1", json{{"b", 1}, {"a", 2.0}}));
  ASSERT_EQ(observer.pending_rows().size(), 3u);

  observer.observe(with_epoch(started("t1"), "e1"));
  ASSERT_EQ(observer.pending_rows().size(), 1u);
  EXPECT_EQ(observer.pending_rows()[0].turn_id, "t2");
  // Only the row "x" of t2 is left, which is 3 bytes with its quotes.
  EXPECT_EQ(observer.pending_bytes(), 3u);
  // The same kind of frame as raw text, so parsing is exercised too; t1 is running by now and the
  // row goes directly to it.
  observer.observe_frame(R"({"type":"session","message":{"type":"agent_stream","payload":)"
                         R"({"agentId":"agent-1","event":{"type":"timeline","turnId":"t1","item":[3]}}}})");

  LaneVerdict verdict = observer.verdict();
  EXPECT_EQ(verdict.state, State::Intact);
  EXPECT_EQ(verdict.turn_id, "t1");
  EXPECT_EQ(verdict.epoch, "e1");
  EXPECT_EQ(verdict.outcome, VerdictOutcome::cancelled) << "a running turn settles as cancelled";
  ASSERT_TRUE(verdict.rows.has_value());
  // The two early rows come first, then the one received after the start. Key order in the object
  // makes no difference to the comparison.
  EXPECT_EQ(*verdict.rows, (std::vector<json>{"r1", json{{"a", 2.0}, {"b", 1}}, json{3}}));
  // Measured as canonical text: "r1" 4, {"a":2.0,"b":1} 15, [3] 3.
  EXPECT_EQ(observer.turns()[0].kept_bytes, 22u);

  observer.observe(completed("t1"));
  EXPECT_EQ(observer.verdict().outcome, VerdictOutcome::completed);
  EXPECT_EQ(receipt_text(observer.verdict().outcome), "completed");
}

struct Sequence {
  const char* name;
  std::function<void(LaneObserver&)> run;
  State state;
};

// Each sequence runs on a fresh observer and names the state it must end in.
TEST(LaneObserver, WhatBreaksTheObservationAndWhatDoesNot) {
  const auto repeat = [](std::size_t n, const std::function<json(std::size_t)>& make) {
    // Captures by value because the returned lambda runs after repeat has returned; a reference to
    // `n` or `make` would dangle.
    return [=](LaneObserver& o) {
      for (std::size_t i = 0; i < n; ++i) o.observe(make(i));
    };
  };
  // No turn called "later" is started in these sequences, so each row stays pending and counts
  // towards the limit.
  const auto pending_row = [](std::size_t i) { return row("later", static_cast<int>(i)); };
  const Sequence sequences[] = {
      {"256 rows pending", repeat(256, pending_row), State::Intact},
      {"257th row pending", repeat(257, pending_row), State::Inconsistent},
      {"second start",
       [](LaneObserver& o) {
         o.observe(started("a"));
         o.observe(started("a"));
       },
       State::Inconsistent},
      {"end of unknown turn", [](LaneObserver& o) { o.observe(completed("a")); }, State::Inconsistent},
      {"second end",
       [](LaneObserver& o) {
         o.observe(started("a"));
         o.observe(completed("a"));
         o.observe(failed("a"));
       },
       State::Inconsistent},
      {"start with empty id", [](LaneObserver& o) { o.observe(started("")); }, State::Inconsistent},
      {"start with numeric id", [](LaneObserver& o) { o.observe(started(7)); }, State::Inconsistent},
      {"start without id",
       [](LaneObserver& o) {
         o.observe(stream(json{{"type", "turn_started"}}));
       },
       State::Inconsistent},
      {"cancel with empty id", [](LaneObserver& o) { o.observe(canceled("")); }, State::Inconsistent},
      {"row without turn id",
       [](LaneObserver& o) {
         // A row that cannot be assigned to a turn leaves the state Intact, unlike a start or an
         // end without a usable id.
         o.observe(stream(json{{"type", "timeline"}, {"item", 1}}));
       },
       State::Intact},
      {"row without item",
       [](LaneObserver& o) {
         o.observe(stream(json{{"type", "timeline"}, {"turnId", "a"}}));
       },
       State::Intact},
      {"unknown event",
       [](LaneObserver& o) {
         o.observe(stream(json{{"type", "tool_call"}}));
       },
       State::Intact},
      {"event type not text",
       [](LaneObserver& o) {
         o.observe(stream(json{{"type", 1}}));
       },
       State::Intact},
      {"replacement",
       [](LaneObserver& o) {
         o.observe(json::parse(R"({"type":"session","message":{"type":"agent.timeline.replacement",)"
                               R"("payload":{"agentId":"agent-1"}}})"));
       },
       State::Replaced},
      {"replacement of another agent",
       [](LaneObserver& o) {
         o.observe(json::parse(R"({"type":"session","message":{"type":"agent.timeline.replacement",)"
                               R"("payload":{"agentId":"agent-2"}}})"));
       },
       State::Intact},
      {"same epoch, or none",
       [](LaneObserver& o) {
         // A frame without an epoch is no change: the middle row carries none and the observation
         // stays Intact.
         o.observe(with_epoch(started("a"), "e1"));
         o.observe(row("a", 1));
         o.observe(with_epoch(row("a", 2), "e1"));
       },
       State::Intact},
      {"epoch change",
       [](LaneObserver& o) {
         // The second frame names a different epoch for the same agent, which counts as a
         // replacement even without a replacement message.
         o.observe(with_epoch(started("a"), "e1"));
         o.observe(with_epoch(row("a", 2), "e2"));
       },
       State::Replaced},
      {"close",
       [](LaneObserver& o) {
         o.observe(started("a"));
         o.connection_ended();
       },
       State::Unwatched},
      {"noise",
       [](LaneObserver& o) {
         o.observe_frame("not json");
         o.observe_frame(std::string(200, '[') + std::string(200, ']'));
         // The bare inner message lacks the session envelope and must not start "a". Had it done
         // so, the failure on the next line would end a known turn and the state would stay
         // Intact.
         o.observe(started("a")["message"]);
         o.observe(failed("a"));  // unknown turn, but for another agent below
         o.observe(stream(event("turn_completed", "zz"), "agent-2"));
         o.observe(json{{"type", "notice"}, {"message", started("b")["message"]}});
         o.observe(json{{"type", "session"}, {"message", {{"type", 3}, {"payload", {{"agentId", kAgent}}}}}});
       },
       State::Inconsistent},
  };
  for (const auto& sequence : sequences) {
    LaneObserver observer(kAgent);
    sequence.run(observer);
    EXPECT_EQ(observer.state(), sequence.state) << sequence.name;
    // Once the state is no longer Intact, the verdict must hide the turn even where one was
    // started.
    if (sequence.state != State::Intact) expect_no_turn(observer.verdict(), sequence.state);
  }
}

TEST(LaneObserver, LimitsNeverGrowTheLists) {
  LaneObserver observer(kAgent);
  // Ids t0 to t4095 fill the turn list exactly, which is still Intact.
  for (int i = 0; i < 4096; ++i) observer.observe(started("t" + std::to_string(i)));
  EXPECT_EQ(observer.state(), State::Intact);
  observer.observe(started("t4096"));
  EXPECT_EQ(observer.state(), State::Inconsistent) << "the 4097th turn start";
  EXPECT_EQ(observer.turns().size(), kMaxTurns);
  // The refused start leaves the list as it was, with t4095 last.
  EXPECT_EQ(observer.turns().back().id, "t4095");
  // Rows are still collected after the state has turned Inconsistent, but only up to the limit:
  // values 0 to 255 stay and the remaining 44 are dropped.
  for (int i = 0; i < 300; ++i) observer.observe(row("later", i));
  EXPECT_EQ(observer.pending_rows().size(), kMaxPendingRows);
  EXPECT_EQ(observer.pending_rows().back().row, 255);

  LaneObserver ended(kAgent);
  ended.observe(started("a"));
  ended.observe(completed("a"));
  // A second end makes the state Inconsistent, yet must not overwrite the outcome already
  // recorded.
  ended.observe(failed("a"));
  EXPECT_EQ(ended.turns()[0].outcome, TurnOutcome::completed) << "an ended turn keeps its outcome";
}

// Two turns overlap, and the later start decides the verdict even though the earlier turn goes on
// receiving rows and ends first.
TEST(LaneObserver, LatestStartedTurnDecidesAndAloneKeepsRows) {
  LaneObserver observer(kAgent);
  observer.observe(started("A"));
  observer.observe(row("A", "a1"));
  observer.observe(started("B"));
  observer.observe(row("B", "b1"));
  observer.observe(row("A", "a2"));
  observer.observe(completed("A"));

  const LaneVerdict verdict = observer.verdict();
  EXPECT_EQ(verdict.turn_id, "B");
  // B is still running, so the completion of A must not leak into the outcome.
  EXPECT_EQ(verdict.outcome, VerdictOutcome::cancelled);
  EXPECT_EQ(verdict.rows, std::vector<json>{"b1"});
  EXPECT_EQ(verdict.state, State::Intact);
  // A no longer holds rows but still counts them.
  EXPECT_FALSE(observer.turns()[0].rows.has_value());
  // "a1" and "a2" take 4 bytes each with their quotes; the second arrived after B had started and
  // is counted although it is not kept.
  EXPECT_EQ(observer.turns()[0].kept_bytes, 8u);
  EXPECT_EQ(observer.turns()[0].outcome, TurnOutcome::completed);

  observer.observe(failed("B"));
  EXPECT_EQ(observer.verdict().outcome, VerdictOutcome::failed);
  EXPECT_EQ(receipt_text(VerdictOutcome::cancelled), "cancelled");
}

// A string row whose canonical text is exactly `bytes` long.
json row_of_size(std::uint64_t bytes) { return json(std::string(bytes - 2, 'x')); }

// Rows beyond the byte bound cost the turn its rows but not its identity: the observation stays
// Intact and the verdict still names the turn.
TEST(LaneObserver, TurnRowsKeptUpToTheByteBound) {
  LaneObserver observer(kAgent);
  observer.observe(started("t"));
  observer.observe(row("t", row_of_size(kMaxTurnBytes - 1)));
  // The number 7 is one byte of canonical text, which brings the total from kMaxTurnBytes - 1 to
  // the bound itself.
  observer.observe(row("t", 7));
  const Turn& turn = observer.turns()[0];
  ASSERT_TRUE(turn.rows.has_value());
  EXPECT_EQ(turn.rows->size(), 2u) << "exactly the bound is still kept";
  EXPECT_EQ(turn.kept_bytes, kMaxTurnBytes);

  observer.observe(row("t", 8));
  EXPECT_FALSE(observer.verdict().rows.has_value()) << "one byte more drops every row";
  // Dropping is final: a further small row does not start a new list, though its byte is still
  // counted, giving the bound plus 2.
  observer.observe(row("t", 9));
  EXPECT_FALSE(observer.verdict().rows.has_value());
  EXPECT_EQ(observer.turns()[0].kept_bytes, kMaxTurnBytes + 2);
  EXPECT_EQ(observer.state(), State::Intact);
  EXPECT_EQ(observer.verdict().turn_id, "t");
}

// Unlike a turn's own rows, pending rows over the byte bound make the whole observation
// Inconsistent, and only the row that does not fit is lost.
TEST(LaneObserver, PendingRowsBoundedInBytes) {
  LaneObserver observer(kAgent);
  observer.observe(row("t", row_of_size(kMaxPendingBytes - 1)));
  observer.observe(row("t", 1));
  EXPECT_EQ(observer.pending_bytes(), kMaxPendingBytes);
  EXPECT_EQ(observer.state(), State::Intact) << "exactly the bound is still kept";

  observer.observe(row("t", 2));
  EXPECT_EQ(observer.state(), State::Inconsistent);
  EXPECT_EQ(observer.pending_rows().size(), 2u) << "the row over the bound is dropped";

  // A start still claims the pending rows after the state has broken, and their bytes move from
  // the pending total to the turn.
  observer.observe(started("t"));
  EXPECT_TRUE(observer.pending_rows().empty());
  EXPECT_EQ(observer.pending_bytes(), 0u);
  ASSERT_TRUE(observer.turns()[0].rows.has_value());
  EXPECT_EQ(observer.turns()[0].rows->size(), 2u);
  EXPECT_EQ(observer.turns()[0].kept_bytes, kMaxPendingBytes);
}

// Closing hides even a turn that had completed normally before the connection ended.
TEST(LaneObserver, AfterCloseNoTurnIsReported) {
  LaneObserver observer(kAgent);
  observer.observe(started("t"));
  observer.observe(row("t", 1));
  observer.observe(completed("t"));
  observer.connection_ended();
  expect_no_turn(observer.verdict(), State::Unwatched);
  observer.observe(with_epoch(started("u"), "e9"));  // still processed, never trusted
  EXPECT_EQ(observer.turns().size(), 2u);
  expect_no_turn(observer.verdict(), State::Unwatched);

  // An observer can also begin as Unwatched, and then reports no turn from the outset.
  expect_no_turn(LaneObserver(kAgent, State::Unwatched).verdict(), State::Unwatched);
  LaneObserver replaced(kAgent);
  replaced.observe(with_epoch(started("t"), "e1"));
  // The change from e1 to e2 sets Replaced; the later close must not turn that into Unwatched, and
  // the observer keeps reporting e1.
  replaced.observe(with_epoch(row("t", 1), "e2"));
  replaced.connection_ended();
  EXPECT_EQ(replaced.state(), State::Replaced) << "the first reason stays";
  EXPECT_EQ(replaced.epoch(), "e1");
}

}  // namespace
}  // namespace zorva_lane_receipts::observe
