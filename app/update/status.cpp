/*
 * Decides how the update status changes and turns a status into text. apply_update_event takes the
 * current status and one event and returns the new status by value, without storing it. It first
 * handles the two events that enter or leave Required, then hands the others to next_phase while
 * an update is required, or to next_usable otherwise. An event that does not fit the current state
 * gives that state back unchanged, so a late Progress after a failure is ignored.
 */
#include "app/update/status.hpp"

#include <limits>
#include <type_traits>

namespace orv::update {
namespace {

// Builds one visitor from several lambdas. A lambda that names the event's type wins over a
// generic one, so a const auto& arm gets just the events without an arm of their own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Comparing with max - a avoids the overflow itself: with a five below the maximum, b = 10
  // exceeds the remaining 5 and the result is the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void count_chunk(Downloading& download, const event::Progress& progress) {
  download.received = saturating_add(download.received, progress.chunk);
  if (progress.total) download.total = progress.total;
}

// Every event but Required and NotRequired, while an update is required: only
// the phase changes.
RequiredPhase next_phase(const RequiredPhase& phase, const UpdateEvent& ev) {
  // Installing is taken from any phase, because a stored update can be installed without a new
  // download. Ready has no arm and leaves the phase as it is.
  return std::visit(
      Overloaded{
          [&](const event::Checking&) -> RequiredPhase {
            if (std::holds_alternative<Failed>(phase)) return Checking{};
            return phase;
          },
          [&](const event::NoUpdate&) -> RequiredPhase {
            // While an update is required, finding none counts as a failure: the phase has no
            // up-to-date form, and Failed is what a later Checking can restart from.
            if (std::holds_alternative<Checking>(phase)) return Failed{std::string(kNoNewerRelease)};
            return phase;
          },
          [&](const event::Found& found) -> RequiredPhase {
            if (std::holds_alternative<Checking>(phase)) return Downloading{found.version, 0, std::nullopt};
            return phase;
          },
          [&](const event::Progress& progress) -> RequiredPhase {
            if (const auto* download = std::get_if<Downloading>(&phase)) {
              Downloading next = *download;
              count_chunk(next, progress);
              return next;
            }
            return phase;
          },
          [&](const event::Downloaded&) -> RequiredPhase {
            if (const auto* download = std::get_if<Downloading>(&phase)) return Installing{download->version};
            return phase;
          },
          [&](const event::Failed& failed) -> RequiredPhase {
            // Failed and Unavailable are left out, so a second failure does not replace the first
            // message.
            if (std::holds_alternative<Checking>(phase) || std::holds_alternative<Downloading>(phase) ||
                std::holds_alternative<Installing>(phase)) {
              return Failed{failed.message};
            }
            return phase;
          },
          [&](const event::Installing& installing) -> RequiredPhase { return Installing{installing.version}; },
          [&](const auto&) -> RequiredPhase { return phase; },
      },
      ev);
}

// Every event but Required and NotRequired, while the application is usable.
UpdateStatus next_usable(const UpdateStatus& status, const UpdateEvent& ev) {
  const bool idle = std::holds_alternative<Idle>(status);
  const bool checking = std::holds_alternative<Checking>(status);
  const bool up_to_date = std::holds_alternative<UpToDate>(status);
  const bool ready = std::holds_alternative<Ready>(status);
  const bool failed = std::holds_alternative<Failed>(status);
  const auto* download = std::get_if<Downloading>(&status);
  return std::visit(
      Overloaded{
          [&](const event::Checking&) -> UpdateStatus {
            // Ready is included so that a later check can find something newer than the stored
            // package. A running download is not, so a new check cannot reset its byte count.
            if (idle || up_to_date || ready || failed) return Checking{};
            return status;
          },
          [&](const event::NoUpdate&) -> UpdateStatus {
            if (checking) return UpToDate{};
            return status;
          },
          [&](const event::Found& found) -> UpdateStatus {
            if (checking) return Downloading{found.version, 0, std::nullopt};
            return status;
          },
          [&](const event::Progress& progress) -> UpdateStatus {
            if (!download) return status;
            Downloading next = *download;
            count_chunk(next, progress);
            return next;
          },
          [&](const event::Downloaded&) -> UpdateStatus {
            if (download) return Ready{download->version};
            return status;
          },
          [&](const event::Failed& f) -> UpdateStatus {
            // Ready can fail too: an optional update stays Ready while it installs, since the
            // Installing event changes nothing here.
            if (checking || download || ready) return Failed{f.message};
            return status;
          },
          [&](const event::Ready& r) -> UpdateStatus {
            if (checking || download || failed) return Ready{r.version};
            return status;
          },
          [&](const auto&) -> UpdateStatus { return status; },
      },
      ev);
}

}  // namespace

UpdateStatus apply_update_event(const UpdateStatus& status, const UpdateEvent& ev) {
  const auto* required = std::get_if<Required>(&status);
  if (const auto* demand = std::get_if<event::Required>(&ev)) {
    if (!required) {
      Required next{Checking{}, demand->download_url, demand->min_version};
      // The Unavailable phase ignores Checking, so a build that cannot update itself does not
      // appear to search.
      if (!demand->can_self_update) next.phase.emplace<Unavailable>();
      return next;
    }
    // A repeated demand keeps the phase, so a running download goes on unless the event says the
    // build cannot update itself. Missing details do not erase known ones: with minimum 2.0
    // stored, an event without a minimum leaves 2.0 in place.
    Required next = *required;
    if (!demand->download_url.empty()) next.download_url = demand->download_url;
    if (demand->min_version) next.min_version = demand->min_version;
    if (!demand->can_self_update) next.phase.emplace<Unavailable>();
    return next;
  }
  if (const auto* lifted = std::get_if<event::NotRequired>(&ev)) {
    // Outside Required this changes nothing, so a Ready or Downloading status survives it.
    if (!required) return status;
    return lifted->can_self_update ? UpdateStatus{Idle{}} : UpdateStatus{Unavailable{}};
  }
  if (required) {
    Required next = *required;
    next.phase = next_phase(required->phase, ev);
    return next;
  }
  // The usable Unavailable is changed by nothing but a Required event.
  if (std::holds_alternative<Unavailable>(status)) return status;
  return next_usable(status, ev);
}

std::optional<std::uint64_t> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) noexcept {
  if (!total || *total == 0) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The test comes before the multiplication, which could wrap. For 1500 of 6000 bytes the result
  // is 25, for 999 of 1000 it is 99 because division rounds down, and 300 of 200 gives 150, which
  // is cut to 100.
  const std::uint64_t product = received > max / 100 ? max : received * 100;
  const std::uint64_t percent = product / *total;
  return percent > 100 ? 100 : percent;
}

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string download_form(const Downloading& d) {
  return "Downloading { version: " + quoted(d.version) + ", received: " + std::to_string(d.received) +
         ", total: " + (d.total ? std::to_string(*d.total) : std::string("None")) + " }";
}

std::string phase_form(const RequiredPhase& phase) {
  // Arms that return a literal declare std::string because std::visit needs the same type from
  // each arm. With no generic arm, a new phase without a case here fails to compile.
  return std::visit(Overloaded{
                        [](const Checking&) -> std::string { return "Checking"; },
                        [](const Downloading& d) { return download_form(d); },
                        [](const Installing& i) { return "Installing(" + quoted(i.version) + ")"; },
                        [](const Failed& f) { return "Failed(" + quoted(f.message) + ")"; },
                        [](const Unavailable&) -> std::string { return "Unavailable"; },
                    },
                    phase);
}

}  // namespace

std::string debug_form(const UpdateStatus& status) {
  return std::visit(Overloaded{
                        [](const Unavailable&) -> std::string { return "Unavailable"; },
                        [](const Idle&) -> std::string { return "Idle"; },
                        [](const Checking&) -> std::string { return "Checking"; },
                        [](const UpToDate&) -> std::string { return "UpToDate"; },
                        [](const Downloading& d) { return download_form(d); },
                        [](const Ready& r) { return "Ready(" + quoted(r.version) + ")"; },
                        [](const Failed& f) { return "Failed(" + quoted(f.message) + ")"; },
                        [](const Required& r) {
                          // A minimum that is present is quoted and a missing one is not, so None
                          // differs from the text "None".
                          return "Required { phase: " + phase_form(r.phase) + ", download_url: " +
                                 quoted(r.download_url) +
                                 ", min_version: " + (r.min_version ? quoted(*r.min_version) : std::string("None")) +
                                 " }";
                        },
                    },
                    status);
}

}  // namespace orv::update
