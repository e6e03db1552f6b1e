/*
 * Checks the port policy's plain functions against worked cases. It covers the first-byte wait and
 * vanished pause derived from the read time-outs, character times, the closing drain's bound,
 * stall and step, the writable slice's doubling, and the order in which a reopened port gets back
 * what it had. The parameterized suites hold one named case per row, and each name serves as both
 * the test name and the printed form of a failing case.
 */
#include "common/ports/policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace kit {
namespace {

// One read time-out case: the time-outs and read length go in, and the expected first-byte wait
// and the pause derived from it come out.
struct WaitCase {
  const char* name;
  COMMTIMEOUTS to;
  std::uint32_t len;
  long long wait_ms;
  long long vanished_ms;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

class FirstByteWait : public testing::TestWithParam<WaitCase> {};

TEST_P(FirstByteWait, FollowsTheReadTimeouts) {
  const WaitCase& c = GetParam();
  EXPECT_EQ(first_byte_wait_ms(c.to, c.len), c.wait_ms);
  // The pause is fed the computed wait, so a wrong wait shows in both checks.
  EXPECT_EQ(vanished_pause_ms(first_byte_wait_ms(c.to, c.len)), c.vanished_ms);
}

// Worked rows: MultiplierCountsPerByte gives 10 ms times 16 bytes plus 100, which is 260.
// ReturnAtOnce's wait of 0 still pauses at least 1 ms, and an unbounded -1 pauses 1000.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, FirstByteWait,
    testing::Values(
        // The loops' own time-outs: the total constant bounds the wait.
        WaitCase{"ProgramsOneSecond", {0, 0, 1000, 0, 0}, 1, 1000, 1000},
        WaitCase{"ReturnAtOnce", {kMaxDword, 0, 0, 0, 0}, 4096, 0, 1},
        WaitCase{"IntervalAndMultiplierMaxWaitTheConstant",
                 {kMaxDword, kMaxDword, 250, 0, 0},
                 4096,
                 250,
                 250},
        WaitCase{"NoTotalsWaitWithoutBound", {50, 0, 0, 0, 0}, 1, -1, 1000},
        WaitCase{"AllZeroWaitsWithoutBound", {0, 0, 0, 0, 0}, 1, -1, 1000},
        WaitCase{"MultiplierCountsPerByte", {0, 10, 100, 0, 0}, 16, 260, 260},
        WaitCase{"LongWaitPausesAMinuteAtMost", {0, 0, 600000, 0, 0}, 1, 600000, 60000}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// At 9600 baud, 10 bits take 10 000 000 / 9600 = 1041.67 us, truncated to 1041. Seven data bits
// with parity at 115200 are again 10 bits: 86.8 us, giving 86.
TEST(ByteTime, CountsStartDataParityAndStopBits) {
  EXPECT_EQ(byte_time_us(9600, 8, 0, 0), 1041);  // 10 bits
  EXPECT_EQ(byte_time_us(9600, 8, 2, 2), 1250);  // 12 bits
  EXPECT_EQ(byte_time_us(115200, 7, 1, 0), 86);  // 10 bits
  EXPECT_EQ(byte_time_us(0, 8, 0, 0), 0);
}

// 96 bytes of 1041 us each are 99 936 us, truncated to 99 ms before the margin is added. 100000
// bytes would need far more than the 2 s cap.
TEST(Drain, BoundFollowsTheQueueAndStopsAtTwoSeconds) {
  const long long us9600 = byte_time_us(9600, 8, 0, 0);
  // 96 bytes at 9600 baud leave in 100 ms; the margin is added.
  EXPECT_EQ(drain_plan(96, us9600).bound_ms, 99 + kDrainMarginMs);
  EXPECT_EQ(drain_plan(100000, us9600).bound_ms, kDrainMaxMs);
  // Stalled: the margin and the time a FIFO of bytes needs.
  EXPECT_EQ(drain_plan(1, us9600).stall_us, kDrainMarginMs * 1000 + kFifoBytes * us9600);
  // A pseudo-terminal has no rate: bytes leave at once or not at all.
  EXPECT_EQ(drain_plan(4095, 0).bound_ms, kDrainMarginMs);
  EXPECT_EQ(drain_step_us(4095, 0), 1000);
  EXPECT_EQ(drain_step_us(100000, us9600), 20000);
}

struct RecallCase {
  const char* name;
  PortRecall recall;
  std::vector<Escape> asked;  // line controls asked for after the settings
  std::string steps;          // S state, R/r RTS up/down, D/d DTR up/down, T time-outs
};

// Spells the steps as letters so a whole order compares as one string. Any escape other than the
// first three spells d.
std::string spell(const std::vector<RecallStep>& steps) {
  std::string s;
  for (const RecallStep& step : steps) {
    switch (step.kind) {
      case RecallStep::Kind::SetState:
        s += 'S';
        break;
      case RecallStep::Kind::SetTimeouts:
        s += 'T';
        break;
      case RecallStep::Kind::Escape:
        s += step.escape == Escape::SetRts   ? 'R'
             : step.escape == Escape::ClrRts ? 'r'
             : step.escape == Escape::SetDtr ? 'D'
                                             : 'd';
        break;
    }
  }
  return s;
}

void PrintTo(const RecallCase& c, std::ostream* os) {
  *os << c.name;
}

class Recall : public testing::TestWithParam<RecallCase> {};

TEST_P(Recall, GivesBackWhatWasSetInOrder) {
  PortRecall recall = GetParam().recall;
  // Every code asked for here is a real one, so remember must accept each.
  for (Escape e : GetParam().asked) EXPECT_TRUE(recall.remember(e));
  EXPECT_EQ(spell(recall_steps(recall)), GetParam().steps);
}

// A recall with only the two flags chosen; the block and the time-outs stay zero, since only the
// order of the steps is checked.
PortRecall with(bool state, bool timeouts) {
  PortRecall r;
  r.state_set = state;
  r.timeouts_set = timeouts;
  return r;
}

// LastLevelWins: DTR raised and then dropped leaves d, RTS dropped leaves r, and unset time-outs
// give no T.
INSTANTIATE_TEST_SUITE_P(
    Reopen, Recall,
    testing::Values(RecallCase{"Nothing", {}, {}, ""},
                    RecallCase{"SettingsAndTimeouts", with(true, true), {}, "ST"},
                    // The loggers' set-up: RTS and DTR raised after the block.
                    RecallCase{"LineControlAfterTheBlock",
                               with(true, true),
                               {Escape::SetRts, Escape::SetDtr},
                               "SRDT"},
                    // The last level asked for wins, also one asked while away.
                    RecallCase{"LastLevelWins",
                               with(true, false),
                               {Escape::SetDtr, Escape::ClrRts, Escape::ClrDtr},
                               "Srd"},
                    RecallCase{"OnlyTimeouts", with(false, true), {Escape::ClrRts}, "rT"}),
    [](const testing::TestParamInfo<RecallCase>& info) { return std::string(info.param.name); });

// Starting from 20 ms, each write that took nothing doubles the slice until it reaches 640. A
// write that took a byte, or a slice of 0, starts over at 20.
TEST(WritableSlice, DoublesWhileWritesTakeNothingAndStartsOverWhenOneTakes) {
  std::uint32_t slice = kWritableSliceMs;
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.push_back(slice = next_writable_slice(slice, 0));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{40, 80, 160, 320, 640, 640, 640, 640}));
  EXPECT_EQ(next_writable_slice(slice, 1), kWritableSliceMs);
  EXPECT_EQ(next_writable_slice(0, 0), kWritableSliceMs);
}

TEST(Recall, UnknownCodeIsNoLineControl) {
  PortRecall r;
  // 9 is not an Escape code, so nothing is kept and a reopen has no steps.
  EXPECT_FALSE(r.remember(static_cast<Escape>(9)));
  EXPECT_TRUE(recall_steps(r).empty());
}

}  // namespace
}  // namespace kit
