// The fake Chat service (tests/relay/fake-service) as a child process: its
// commands go to its standard input, its events come back as JSON lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/relay/test_support.hpp"

namespace orv::relay::testing {

// The text of a string field, or "" when the field is absent or not a string.
inline std::string_view text_of(const boost::json::object& e, std::string_view key) {
  const auto* v = e.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}
inline bool is_event(const boost::json::object& e, std::string_view name) { return text_of(e, "event") == name; }

inline std::string fake_service_dir() { return std::string(ORV_SOURCE_DIR) + "/tests/relay/fake-service"; }

inline bool fake_service_installed() {
  return find_program("node").has_value() &&
         std::filesystem::exists(fake_service_dir() + "/node_modules/ws/package.json");
}

class FakeService {
 public:
  using Event = boost::json::object;
  using Match = std::function<bool(const Event&)>;

  explicit FakeService(std::vector<std::string> args = {}) {
    args.insert(args.begin(), fake_service_dir() + "/service.mjs");
    child_.emplace(*find_program("node"), args, fake_service_dir());
    reader_ = std::thread([this] {
      while (auto line = child_->read_line()) {
        boost::system::error_code ec;
        auto value = boost::json::parse(*line, ec);
        std::lock_guard lock(mutex_);
        if (!ec && value.is_object()) {
          events_.push_back(value.as_object());
        } else {
          events_.push_back(Event{{"event", "unreadable"}, {"line", *line}});
        }
        changed_.notify_all();
      }
    });
    if (auto listening = wait([](const Event& e) { return is_event(e, "listening"); })) {
      port_ = static_cast<std::uint16_t>(listening->at("port").as_int64());
    }
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    child_->close_stdin();
    if (reader_.joinable()) reader_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base_url(std::string_view host = "127.0.0.1", std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_);
  }

  void command(const boost::json::object& command) { child_->write(boost::json::serialize(command) + "\n"); }

  // The first event after the last one taken that matches; the wait is bounded
  // only so that a broken run fails instead of hanging.
  std::optional<Event> wait(const Match& match, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, limit, [&] {
      for (; cursor_ < events_.size(); ++cursor_) {
        if (match(events_[cursor_])) {
          found = events_[cursor_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Event> wait_event(std::string_view name) {
    return wait([name](const Event& e) { return is_event(e, name); });
  }
  // Every event so far that matches (taken or not).
  std::vector<Event> all(const Match& match) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (match(e)) out.push_back(e);
    }
    return out;
  }
  std::vector<Event> answers_to(std::string_view name) {
    return all([name](const Event& e) { return is_event(e, "answer") && text_of(e, "name") == name; });
  }
  std::vector<Event> violations() {
    return all([](const Event& e) { return is_event(e, "violation") || is_event(e, "unreadable"); });
  }

 private:
  std::optional<Child> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::size_t cursor_ = 0;
  std::uint16_t port_ = 0;
};

// The service's command that sends `body` to the desktop as request `name`.
inline boost::json::object request(std::string_view name, boost::json::object body) {
  return boost::json::object{{"cmd", "request"}, {"name", name}, {"body", std::move(body)}};
}

// The final answer to request `name`, once it came.
inline std::optional<FakeService::Event> final_answer(FakeService& service, const std::string& name) {
  return service.wait([name](const FakeService::Event& e) {
    return is_event(e, "answer") && text_of(e, "name") == name && e.at("final").as_bool();
  });
}

}  // namespace orv::relay::testing
