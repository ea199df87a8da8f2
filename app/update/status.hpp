// The self-update status and the events that change it.
//
// The first seven status variants mean the application is usable; `Required`
// means the service no longer accepts this version. Every change of the
// status is one `UpdateEvent` applied by `apply_update_event`, a pure table;
// `set_update_status` (gate.hpp) is the one place that stores the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orv::update {

// Data shared by the usable status and the required phase.
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Downloading {
  std::string version;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Ready {
  std::string version;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Installing {
  std::string version;
  friend bool operator==(const Installing&, const Installing&) = default;
};

// What a required update is doing, in declared order.
using RequiredPhase = std::variant<Checking, Downloading, Installing, Failed, Unavailable>;

struct Required {
  RequiredPhase phase;
  // The address the update-required page offers for a manual download.
  std::string download_url;
  // The minimum as the service sent it; none when it came from an HTTP 426.
  std::optional<std::string> min_version;
  friend bool operator==(const Required&, const Required&) = default;
};

// In declared order; all but the last are usable.
using UpdateStatus = std::variant<Unavailable, Idle, Checking, UpToDate, Downloading, Ready, Failed, Required>;

inline bool is_required(const UpdateStatus& status) noexcept { return std::holds_alternative<Required>(status); }

namespace event {
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct NoUpdate {
  friend bool operator==(const NoUpdate&, const NoUpdate&) = default;
};
struct Found {
  std::string version;
  friend bool operator==(const Found&, const Found&) = default;
};
struct Progress {
  std::optional<std::uint64_t> total;
  std::uint64_t chunk = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
struct Downloaded {
  friend bool operator==(const Downloaded&, const Downloaded&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Required {
  std::string download_url;
  std::optional<std::string> min_version;
  bool can_self_update = false;
  friend bool operator==(const Required&, const Required&) = default;
};
struct NotRequired {
  bool can_self_update = false;
  friend bool operator==(const NotRequired&, const NotRequired&) = default;
};
struct Installing {
  std::string version;
  friend bool operator==(const Installing&, const Installing&) = default;
};
struct Ready {
  std::string version;
  friend bool operator==(const Ready&, const Ready&) = default;
};
}  // namespace event

using UpdateEvent = std::variant<event::Checking, event::NoUpdate, event::Found, event::Progress, event::Downloaded,
                                 event::Failed, event::Required, event::NotRequired, event::Installing, event::Ready>;

// The message of the required phase when the update endpoint offers nothing.
inline constexpr std::string_view kNoNewerRelease = "update endpoint has no newer release yet";

// The transition rule: the status after `event`. No side effects.
UpdateStatus apply_update_event(const UpdateStatus& status, const UpdateEvent& event);

// received × 100 / total (the product saturating), at most 100; none when the
// total is unknown or 0.
std::optional<std::uint64_t> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) noexcept;

// A short debug form, e.g. `Required { phase: Failed("x"), ... }`, for test output.
std::string debug_form(const UpdateStatus& status);

}  // namespace orv::update
