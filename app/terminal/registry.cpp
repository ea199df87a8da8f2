/*
 * Keeps the open terminal sessions in a map behind one mutex and hands out their ids. Opening
 * starts the session first and registers it afterwards, so the limit and the page are tested again
 * at that point. Sessions are taken out of the map under the lock but closed after it is released,
 * because closing joins threads and would hold up calls for other terminals.
 */
#include "app/terminal/registry.hpp"

namespace orv::terminal {

namespace {
Result<void> no_such_terminal() { return fail(EngineErrorKind::InvalidRequest, "no such terminal"); }
}  // namespace

std::size_t TerminalRegistry::size() const {
  std::lock_guard guard(lock_);
  return terminals_.size();
}

// Reserves nothing: another terminal may take the last place before `add`, which tests again under
// its own lock.
Result<void> TerminalRegistry::check_room() const {
  if (size() >= max_) return fail(EngineErrorKind::InvalidRequest, "too many terminals are open");
  return {};
}

Result<std::uint32_t> TerminalRegistry::add(std::unique_ptr<TerminalSession> session, const PageCounter& pages,
                                            std::uint64_t asking_page) {
  std::unique_lock guard(lock_);
  const char* refusal = nullptr;
  // A terminal asked for by page load 3 is refused once the counter reads 4. A null counter skips
  // this test.
  if (pages && pages->load() != asking_page) {
    refusal = "the page that asked for this terminal is gone";
  } else if (terminals_.size() >= max_) {
    refusal = "too many terminals are open";
  }
  if (refusal != nullptr) {
    guard.unlock();
    session->close();
    return fail(EngineErrorKind::InvalidRequest, refusal);
  }
  // fetch_add gives the old value, so the first id is 0 + 1 = 1.
  const std::uint32_t id = next_id_.fetch_add(1) + 1;
  // A new id has an empty slot and `replaced` stays null. Should the 32-bit counter wrap round to
  // a live id, the old session is closed outside the lock.
  std::unique_ptr<TerminalSession> replaced = std::exchange(terminals_[id], std::move(session));
  guard.unlock();
  if (replaced) replaced->close();
  return id;
}

// The lock keeps the session from being removed during the call. It is held only briefly, since
// the session just queues the bytes for its input thread.
Result<void> TerminalRegistry::write(std::uint32_t id, std::string bytes) {
  std::lock_guard guard(lock_);
  const auto found = terminals_.find(id);
  if (found == terminals_.end()) return no_such_terminal();
  if (bytes.size() > kMaxInputBytes) return fail(EngineErrorKind::InvalidRequest, "the input is too long");
  return found->second->write(std::move(bytes));
}

Result<void> TerminalRegistry::resize(std::uint32_t id, TerminalSize size) {
  std::lock_guard guard(lock_);
  const auto found = terminals_.find(id);
  if (found == terminals_.end()) return no_such_terminal();
  return found->second->resize(size);
}

std::optional<std::filesystem::path> TerminalRegistry::folder_of(std::uint32_t id) const {
  std::lock_guard guard(lock_);
  const auto found = terminals_.find(id);
  if (found == terminals_.end()) return std::nullopt;
  return found->second->folder();
}

void TerminalRegistry::remove_and_close(std::uint32_t id) {
  std::unique_ptr<TerminalSession> taken;
  {
    std::lock_guard guard(lock_);
    const auto found = terminals_.find(id);
    if (found == terminals_.end()) return;
    // Once moved out, the session belongs to this call alone: a second call with the same id finds
    // nothing.
    taken = std::move(found->second);
    terminals_.erase(found);
  }
  taken->close();
}

std::vector<std::unique_ptr<TerminalSession>> TerminalRegistry::take_all() {
  std::map<std::uint32_t, std::unique_ptr<TerminalSession>> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(terminals_);
  }
  std::vector<std::unique_ptr<TerminalSession>> out;
  // The map is ordered, so the sessions come out by rising id.
  for (auto& [id, session] : taken) out.push_back(std::move(session));
  return out;
}

void TerminalRegistry::close_all() {
  std::map<std::uint32_t, std::unique_ptr<TerminalSession>> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(terminals_);
  }
  // One after another, so the waits of slow sessions add up.
  for (auto& [id, session] : taken) session->close();
}

Result<OpenedTerminal> open_terminal(TerminalRegistry& registry, const TerminalConfig& config,
                                     const std::filesystem::path& folder, TerminalSize size,
                                     std::optional<std::string> command, EventSink events, const PageCounter& pages,
                                     std::uint64_t asking_page) {
  // The output thread is already running when this returns, so `events` may be called before the
  // caller learns the id.
  auto session = TerminalSession::open(config, folder, size, std::move(command), std::move(events));
  if (!session) return std::unexpected(session.error());
  // Copied now, because the session is moved into `add` on the next line.
  std::filesystem::path canonical = (*session)->folder();
  auto id = registry.add(std::move(*session), pages, asking_page);
  if (!id) return std::unexpected(id.error());
  return OpenedTerminal{*id, std::move(canonical)};
}

}  // namespace orv::terminal
