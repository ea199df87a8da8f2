/*
 * Keeps the open folders and the grants on them in two maps, each with its own mutex, and
 * publishes the grants to watchers. A folder must be registered before it can be granted, and
 * closing it revokes its grant. Where both mutexes are needed, folders_mutex_ is taken first and
 * grants_mutex_ second; the reverse order could deadlock. Each grant carries a flag that is set to
 * true when the grant ends, so holders of an earlier copy can notice.
 */
#include "local-providers/workspace/registry.hpp"

#include <algorithm>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/host/shell_launch.hpp"

namespace orv::workspace {
namespace {

std::unexpected<EngineError> refused(std::string_view message) {
  return std::unexpected(command_error(EngineErrorKind::InvalidRequest, message));
}

}  // namespace

// Any value other than Ask reads as the narrower "read_only".
std::string_view grant_mode_name(GrantMode mode) noexcept { return mode == GrantMode::Ask ? "ask" : "read_only"; }

std::optional<GrantMode> parse_grant_mode(std::string_view name) noexcept {
  if (name == "read_only") return GrantMode::ReadOnly;
  if (name == "ask") return GrantMode::Ask;
  return std::nullopt;
}

// For one grant and no acting folder the text is
// {"grants":[{"workspace":3,"name":"proj","mode":"ask"}],"acting":null}. The name comes from the
// disk and must be escaped; the mode is one of two fixed words.
std::string grants_json(const GrantsState& state) {
  std::string out = "{\"grants\":[";
  for (std::size_t i = 0; i < state.grants.size(); ++i) {
    const GrantView& g = state.grants[i];
    if (i) out += ',';
    out += "{\"workspace\":";
    out += std::to_string(g.workspace);
    out += ",\"name\":";
    json::append_escaped(out, g.name);
    out += ",\"mode\":\"";
    out += grant_mode_name(g.mode);
    out += "\"}";
  }
  out += "],\"acting\":";
  out += state.acting ? std::to_string(*state.acting) : "null";
  out += '}';
  return out;
}

// A closed flag counts as revoked whatever its last value was, so losing the sender never leaves
// access standing.
bool access_revoked(const RevokedFlag& flag) { return flag.is_closed() ? true : flag.snapshot(); }

WorkspaceRegistry::WorkspaceRegistry(std::size_t max_folders)
    : max_folders_(max_folders), grants_state_(rt::watch_channel<GrantsState>(GrantsState{}).first) {}

std::size_t WorkspaceRegistry::open_count() const {
  std::lock_guard lock(folders_mutex_);
  return folders_.size();
}

// The caller shares ownership, so the folder object stays valid even if it is closed meanwhile.
Result<std::shared_ptr<const OpenFolder>> WorkspaceRegistry::find(std::uint32_t id) const {
  std::lock_guard lock(folders_mutex_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return refused(kNoSuchFolder);
  return it->second;
}

Result<Registered> WorkspaceRegistry::insert(OpenFolder folder, const std::atomic<std::uint64_t>& page_counter,
                                             std::uint64_t asking_page) {
  std::lock_guard lock(folders_mutex_);
  // Compared while the lock is held, and clear() takes the same lock. If the counter is raised
  // before clear() is called, a late insert either sees the new number or has its folder removed
  // by that clear().
  if (page_counter.load() != asking_page) return refused(kPageGone);
  if (folders_.size() >= max_folders_) return refused(kTooManyFolders);
  // Taken after both refusals, so a refused insert uses up no id.
  folder.id = id_counter_.fetch_add(1) + 1;
  // The answer and the id must be copied out before `folder` is moved into the map.
  Registered answer{folder.id, folder.name, utf8::lossy(folder.root.native())};
  const std::uint32_t id = folder.id;
  folders_[id] = std::make_shared<const OpenFolder>(std::move(folder));
  return answer;
}

void WorkspaceRegistry::close(std::uint32_t id) {
  // Declared before the lock, so it is destroyed after the unlock; if this was the last reference,
  // the folder is freed outside the mutex.
  std::shared_ptr<const OpenFolder> removed;
  std::lock_guard lock(folders_mutex_);
  if (auto it = folders_.find(id); it != folders_.end()) {
    removed = std::move(it->second);
    folders_.erase(it);
  }
  // Called with folders_mutex_ still held, so grant() cannot add a grant for this id between the
  // removal and the revocation. An unknown id still publishes the grants again.
  revoke_grant(id);
}

void WorkspaceRegistry::clear() {
  std::map<std::uint32_t, std::shared_ptr<const OpenFolder>> taken;
  {
    // The folders and their grants go under one hold of the lock; the folder objects in `taken`
    // are released after this block.
    std::lock_guard lock(folders_mutex_);
    taken.swap(folders_);
    revoke_all_grants();
  }
}

Result<void> WorkspaceRegistry::grant(std::uint32_t id, GrantMode mode, const std::atomic<std::uint64_t>& page_counter,
                                      std::uint64_t asking_page) {
  std::lock_guard folders_lock(folders_mutex_);
  if (page_counter.load() != asking_page) return refused(kPageGone);
  auto it = folders_.find(id);
  if (it == folders_.end()) return refused(kNoSuchFolder);
  // The grant shares ownership of the folder and starts with a fresh flag that is not revoked.
  FolderGrant fresh{it->second, rt::watch_channel<bool>(false).first, mode};
  std::lock_guard grants_lock(grants_mutex_);
  if (auto old = grants_.find(id); old != grants_.end()) {
    // Granting again, even just to change the mode, ends the earlier grant. The flag must be sent
    // before the assignment below replaces its sender, or holders of the old grant would not be
    // told.
    old->second.revoked.send(true);
    old->second = std::move(fresh);
  } else {
    grants_.emplace(id, std::move(fresh));
  }
  publish_grants_locked();
  return {};
}

void WorkspaceRegistry::revoke_grant(std::uint32_t id) {
  std::lock_guard lock(grants_mutex_);
  if (auto it = grants_.find(id); it != grants_.end()) {
    it->second.revoked.send(true);
    grants_.erase(it);
  }
  publish_grants_locked();
}

void WorkspaceRegistry::revoke_all_grants() {
  // Declared before the lock so that the grants are destroyed after it is released.
  std::map<std::uint32_t, FolderGrant> taken;
  std::lock_guard lock(grants_mutex_);
  taken.swap(grants_);
  for (auto& [id, g] : taken) g.revoked.send(true);
  publish_grants_locked();
}

void WorkspaceRegistry::publish_grants() {
  std::lock_guard lock(grants_mutex_);
  publish_grants_locked();
}

// The caller must hold grants_mutex_. Methods that already hold it use this one, since
// publish_grants would lock it a second time.
void WorkspaceRegistry::publish_grants_locked() {
  std::vector<GrantView> views;
  views.reserve(grants_.size());
  // The map is ordered by id, ascending.
  for (const auto& [id, g] : grants_) views.push_back({id, g.folder->name, g.mode});
  // Replaces the list alone and leaves `acting` as it was; set_acting does the opposite.
  grants_state_.send_modify([&](GrantsState& state) { state.grants = std::move(views); });
}

GrantsState WorkspaceRegistry::grants_snapshot() const { return grants_state_.snapshot(); }

void WorkspaceRegistry::set_acting(std::optional<std::uint32_t> folder) {
  grants_state_.send_modify([&](GrantsState& state) { state.acting = folder; });
}

std::optional<ActiveGrant> WorkspaceRegistry::active_grant(std::uint32_t id) const {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(id);
  if (it == grants_.end()) return std::nullopt;
  // A copy that stays usable after the lock is gone. Its mode is fixed at this moment, so a later
  // revocation shows only through the subscribed flag, which access_revoked reads.
  return ActiveGrant{it->second.folder, it->second.mode, it->second.revoked.subscribe()};
}

Result<Registered> register_workspace(const std::filesystem::path& picked, const std::filesystem::path& home,
                                      host::SandboxKind sandbox, WorkspaceRegistry& registry,
                                      const std::atomic<std::uint64_t>& page_counter, std::uint64_t asking_page) {
  // The sandbox's folder check runs first, and a refusal leaves the registry untouched.
  auto root = host::check_terminal_sandbox_folder(picked, home);
  if (!root) return std::unexpected(std::move(root).error());
  OpenFolder folder;
  // Must be read before the root is moved on the next line. For "/home/u/proj" the name is "proj".
  folder.name = utf8::lossy(root->filename().native());
  folder.root = std::move(*root);
  folder.picked = picked;
  folder.home = home;
  folder.sandbox = std::move(sandbox);
  return registry.insert(std::move(folder), page_counter, asking_page);
}

}  // namespace orv::workspace
