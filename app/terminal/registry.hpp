// The open terminals by id (the first is 1; ids are not reused), at most a
// fixed number at once, each tied to the page load that asked for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/terminal/session.hpp"

namespace orv::terminal {

inline constexpr std::size_t kMaxTerminals = 8;

using PageCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct OpenedTerminal {
  std::uint32_t id = 0;
  std::filesystem::path folder;  // canonical
};

class TerminalRegistry {
 public:
  explicit TerminalRegistry(std::size_t max_terminals = kMaxTerminals) : max_(max_terminals) {}
  ~TerminalRegistry() { close_all(); }
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  std::size_t size() const;
  // The early test, before a picker or a shell start: "too many terminals are open".
  Result<void> check_room() const;

  // Registers a started session, or closes it and refuses: the page that
  // asked was replaced since `asking_page`, or the registry is full.
  Result<std::uint32_t> add(std::unique_ptr<TerminalSession> session, const PageCounter& pages,
                            std::uint64_t asking_page);

  Result<void> write(std::uint32_t id, std::string bytes);
  Result<void> resize(std::uint32_t id, TerminalSize size);
  std::optional<std::filesystem::path> folder_of(std::uint32_t id) const;
  // Takes the terminal out and closes it; an unknown id is no error.
  void remove_and_close(std::uint32_t id);
  // Takes every terminal out; dropping one closes it.
  std::vector<std::unique_ptr<TerminalSession>> take_all();
  // Takes every terminal out and closes each (a page load, the exit).
  void close_all();

 private:
  mutable std::mutex lock_;
  std::map<std::uint32_t, std::unique_ptr<TerminalSession>> terminals_;
  std::atomic<std::uint32_t> next_id_{0};
  std::size_t max_;
};

// Opens a terminal in `folder` and registers it: the session's errors, or
// the registry's refusal (after which nothing of the terminal is left).
Result<OpenedTerminal> open_terminal(TerminalRegistry& registry, const TerminalConfig& config,
                                     const std::filesystem::path& folder, TerminalSize size,
                                     std::optional<std::string> command, EventSink events, const PageCounter& pages,
                                     std::uint64_t asking_page);

}  // namespace orv::terminal
