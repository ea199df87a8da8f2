/*
 * Gives each page call a single answer. Copies of a Resolver share one State, whose atomic flag
 * lets the first resolve, reject or refusal through to the Deliver function. When the last copy
 * goes without an answer, the State's destructor sends a refusal itself.
 */
#include "platform/webview/ipc.hpp"

#include <mutex>

#include <boost/json/serialize.hpp>

namespace orv::webview {

namespace {
std::string json_string(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}
// Names from the page are echoed only while short; the registry's longest is
// 23 bytes.
std::string shown_name(std::string_view command) {
  constexpr std::size_t kLongest = 64;
  // A name of 64 bytes is shown whole; one of 70 becomes its first 64 bytes and "...", 67 in all.
  return command.size() <= kLongest ? std::string(command) : std::string(command.substr(0, kLongest)) + "...";
}
}  // namespace

std::string not_allowed_text(std::string_view command) { return "command " + shown_name(command) + " not allowed"; }
std::string not_found_text(std::string_view command) { return "command " + shown_name(command) + " not found"; }

struct Resolver::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    // An empty Deliver is skipped because calling an empty std::function throws, and a throw that
    // leaves a destructor ends the program.
    if (!done.exchange(true) && deliver) deliver(false, json_string("the command ended without an answer"));
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void answer(bool ok, std::string json) {
    // Two threads may answer at once; exchange lets only the one that finds false go on.
    if (done.exchange(true)) return;
    if (deliver) deliver(ok, std::move(json));
  }

  Deliver deliver;
  std::atomic<bool> done{false};
};

Resolver::Resolver(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Resolver::resolve_json(std::string json) const {
  if (state_) state_->answer(true, std::move(json));
}
void Resolver::reject_json(std::string json) const {
  if (state_) state_->answer(false, std::move(json));
}
void Resolver::refuse(std::string_view text) const { reject_json(json_string(text)); }
bool Resolver::answered() const noexcept { return state_ && state_->done.load(); }

bool Channel::send(const boost::json::value& value) const { return send(boost::json::serialize(value)); }

}  // namespace orv::webview
