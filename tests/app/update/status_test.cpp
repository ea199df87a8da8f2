/*
 * Checks the update status as a state machine, one table row per step: a starting status, one
 * event and the status apply_update_event must return. There are two layers: plain statuses for a
 * usable program, and a required status that wraps a phase together with a url and a minimum
 * version. The same event can act differently in each, as Downloaded turns a plain download into
 * Ready but a required one into Installing. Every row stands alone, so no state passes from one to
 * the next. A second, smaller table covers the percentage computed for a download.
 */
#include "app/update/status.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orv::update {
namespace {

// Largest byte count, for rows where plain unsigned arithmetic would wrap: kMax - 1 plus 9 would
// come out as 7, while the table wants kMax.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a required status around a phase, so that a row can spell out the phase alone. Rows whose
// event has an empty url or no minimum expect these defaults back, which is how they show that the
// old values were kept.
Required required(RequiredPhase phase, std::string url = "https://dl/desktop/", std::optional<std::string> min = "0.3.0") {
  return Required{std::move(phase), std::move(url), std::move(min)};
}

// One step of the table. The expected status is compared whole, so a row also fails when the phase
// is right but the url, minimum, version or byte counts are not.
struct Case {
  // Printed on failure, because the generated tests are numbered by index and do not carry this
  // text in their names.
  const char* name;
  UpdateStatus from;
  UpdateEvent event;
  UpdateStatus to;
};

class UpdateEventTable : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateEventTable, AppliesTheTransition) {
  const Case& c = GetParam();
  const UpdateStatus got = apply_update_event(c.from, c.event);
  EXPECT_EQ(got, c.to) << c.name << ": got " << debug_form(got) << ", want " << debug_form(c.to);
}

// Rows whose result equals their start matter as much as the others: they fix which late or
// misplaced events are ignored. A second Failed keeps the first message, Found during a download
// keeps the version already being fetched, and a plain Unavailable is left only by Required.
// Progress carries the total first and then the size of the new piece, not the sum so far: 10
// received plus Progress{200, 5} gives 15 of 200, and an event without a total keeps the known
// one.
const std::vector<Case> kCases = {
    // Entering and leaving the required state.
    {"required while idle, self-update", Idle{}, event::Required{"https://u/desktop/", "0.3.0", true},
     Required{Checking{}, "https://u/desktop/", "0.3.0"}},
    {"required while ready, no self-update", Ready{"0.2.3"}, event::Required{"https://u/desktop/", std::nullopt, false},
     Required{Unavailable{}, "https://u/desktop/", std::nullopt}},
    {"required while usable unavailable", Unavailable{}, event::Required{"https://u/desktop/", "1.0.0", true},
     Required{Checking{}, "https://u/desktop/", "1.0.0"}},
    {"required again keeps phase, empty url keeps url, no min keeps min",
     required(Downloading{"0.3.0", 5, 10}), event::Required{"", std::nullopt, true},
     required(Downloading{"0.3.0", 5, 10})},
    {"required again replaces url and min", required(Checking{}), event::Required{"https://n/desktop/", "0.4.0", true},
     required(Checking{}, "https://n/desktop/", "0.4.0")},
    {"required again without self-update", required(Installing{"0.3.0"}), event::Required{"", std::nullopt, false},
     required(Unavailable{})},
    {"not required, self-update", required(Failed{"x"}), event::NotRequired{true}, Idle{}},
    {"not required, no self-update", required(Checking{}), event::NotRequired{false}, Unavailable{}},
    {"not required while usable", UpToDate{}, event::NotRequired{true}, UpToDate{}},
    // The required phase.
    {"phase: checking from failed", required(Failed{"x"}), event::Checking{}, required(Checking{})},
    {"phase: checking keeps downloading", required(Downloading{"0.3.0", 1, std::nullopt}), event::Checking{},
     required(Downloading{"0.3.0", 1, std::nullopt})},
    {"phase: checking keeps unavailable", required(Unavailable{}), event::Checking{}, required(Unavailable{})},
    {"phase: no update while checking", required(Checking{}), event::NoUpdate{},
     required(Failed{"update endpoint has no newer release yet"})},
    {"phase: no update while failed", required(Failed{"y"}), event::NoUpdate{}, required(Failed{"y"})},
    {"phase: found", required(Checking{}), event::Found{"0.3.1"}, required(Downloading{"0.3.1", 0, std::nullopt})},
    {"phase: found while downloading", required(Downloading{"0.3.1", 7, 9}), event::Found{"0.3.2"},
     required(Downloading{"0.3.1", 7, 9})},
    {"phase: progress keeps total", required(Downloading{"0.3.1", 10, 100}), event::Progress{std::nullopt, 5},
     required(Downloading{"0.3.1", 15, 100})},
    {"phase: progress sets total", required(Downloading{"0.3.1", 10, std::nullopt}), event::Progress{200, 5},
     required(Downloading{"0.3.1", 15, 200})},
    {"phase: progress saturates", required(Downloading{"0.3.1", kMax - 1, std::nullopt}), event::Progress{std::nullopt, 9},
     required(Downloading{"0.3.1", kMax, std::nullopt})},
    {"phase: progress while checking", required(Checking{}), event::Progress{10, 5}, required(Checking{})},
    {"phase: downloaded", required(Downloading{"0.3.1", 10, 10}), event::Downloaded{}, required(Installing{"0.3.1"})},
    {"phase: failed while installing", required(Installing{"0.3.1"}), event::Failed{"boom"}, required(Failed{"boom"})},
    {"phase: failed while unavailable", required(Unavailable{}), event::Failed{"boom"}, required(Unavailable{})},
    {"phase: failed while failed", required(Failed{"first"}), event::Failed{"second"}, required(Failed{"first"})},
    {"phase: installing from any", required(Unavailable{}), event::Installing{"0.3.2"}, required(Installing{"0.3.2"})},
    {"phase: ready changes nothing", required(Checking{}), event::Ready{"0.3.0"}, required(Checking{})},
    // The usable status.
    {"checking from idle", Idle{}, event::Checking{}, Checking{}},
    {"checking from up to date", UpToDate{}, event::Checking{}, Checking{}},
    {"checking from ready", Ready{"0.2.3"}, event::Checking{}, Checking{}},
    {"checking from failed", Failed{"x"}, event::Checking{}, Checking{}},
    {"checking while downloading", Downloading{"0.2.3", 1, 2}, event::Checking{}, Downloading{"0.2.3", 1, 2}},
    {"no update", Checking{}, event::NoUpdate{}, UpToDate{}},
    {"no update while idle", Idle{}, event::NoUpdate{}, Idle{}},
    {"found", Checking{}, event::Found{"0.2.3"}, Downloading{"0.2.3", 0, std::nullopt}},
    {"progress", Downloading{"0.2.3", 0, std::nullopt}, event::Progress{100, 40}, Downloading{"0.2.3", 40, 100}},
    {"progress while checking", Checking{}, event::Progress{100, 40}, Checking{}},
    {"downloaded", Downloading{"0.2.3", 40, 40}, event::Downloaded{}, Ready{"0.2.3"}},
    {"downloaded while up to date", UpToDate{}, event::Downloaded{}, UpToDate{}},
    {"failed while checking", Checking{}, event::Failed{"x"}, Failed{"x"}},
    {"failed while ready", Ready{"0.2.3"}, event::Failed{"x"}, Failed{"x"}},
    {"failed while idle", Idle{}, event::Failed{"x"}, Idle{}},
    {"ready while failed", Failed{"x"}, event::Ready{"0.2.3"}, Ready{"0.2.3"}},
    {"ready while up to date", UpToDate{}, event::Ready{"0.2.3"}, UpToDate{}},
    {"installing while usable", Ready{"0.2.3"}, event::Installing{"0.2.3"}, Ready{"0.2.3"}},
    {"unavailable ignores checking", Unavailable{}, event::Checking{}, Unavailable{}},
    {"unavailable ignores failed", Unavailable{}, event::Failed{"x"}, Unavailable{}},
    {"unavailable ignores not required", Unavailable{}, event::NotRequired{true}, Unavailable{}},
};

// Makes a separate test of each row, so one failing transition does not hide the rows after it.
INSTANTIATE_TEST_SUITE_P(Transitions, UpdateEventTable, ::testing::ValuesIn(kCases));

// The result is received * 100 / total, rounded down and held at 100. A missing or zero total
// gives no percentage at all, which differs from 0 percent.
TEST(ProgressPercent, SaturatesAndCapsAt100) {
  struct Row {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> percent;
  };
  // Worked rows: 199 of 200 is 99.5 and becomes 99, and 300 of 200 would be 150 and is capped.
  // kMax / 100 is the largest count whose product with 100 still fits, so it gives a true 100,
  // while kMax itself saturates and yields 1.
  for (const Row& row : std::vector<Row>{{50, 200, 25},
                                         {0, 200, 0},
                                         {199, 200, 99},
                                         {300, 200, 100},
                                         {kMax, kMax, 1},  // the product saturates before the division
                                         {kMax / 100, kMax / 100, 100},
                                         {5, 0, std::nullopt},
                                         {5, std::nullopt, std::nullopt}}) {
    EXPECT_EQ(progress_percent(row.received, row.total), row.percent) << row.received;
  }
}

}  // namespace
}  // namespace orv::update
