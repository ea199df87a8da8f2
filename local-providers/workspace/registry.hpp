// The open folders and the assistant's grants of them: one registry per
// application run, shared by the page's commands and the relay's workspace
// calls, so both see the same folder ids, grant table and grants state.
//
// Lock order, everywhere: the folder table's mutex, then the grant table's
// mutex, then the grants state's own lock (inside its watch channel). A
// grant's revoked flag (a watch of its own) may be set while the grant
// table's mutex is held; nothing else is taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/runtime/watch.hpp"

namespace orv::workspace {

// One open folder, made once at registration and never changed.
struct OpenFolder {
  std::uint32_t id = 0;
  // The root's last component as text (U+FFFD for ill-formed bytes).
  std::string name;
  // The canonical path every path rule measures against; commands run here.
  std::filesystem::path root;
  // The path as the picker gave it.
  std::filesystem::path picked;
  // The person's home folder when the folder was opened.
  std::filesystem::path home;
  host::SandboxKind sandbox;
};

enum class GrantMode : std::uint8_t { ReadOnly = 0, Ask = 1 };
std::string_view grant_mode_name(GrantMode mode) noexcept;  // "read_only", "ask"
std::optional<GrantMode> parse_grant_mode(std::string_view name) noexcept;

struct GrantView {
  std::uint32_t workspace = 0;
  std::string name;
  GrantMode mode = GrantMode::ReadOnly;
  friend bool operator==(const GrantView&, const GrantView&) = default;
};

// What the page watches: the grants by folder id, and the folder an
// assistant call is working in now.
struct GrantsState {
  std::vector<GrantView> grants;
  std::optional<std::uint32_t> acting;
  friend bool operator==(const GrantsState&, const GrantsState&) = default;
};

// {"grants":[{"workspace":N,"name":"...","mode":"read_only"|"ask"}],"acting":N|null}
std::string grants_json(const GrantsState& state);

// A reader's end of a grant's revoked flag: once true, the grant is over.
using RevokedFlag = rt::WatchReceiver<bool>;
inline constexpr std::string_view kAccessRevoked = "the person turned off the assistant's access to this folder";
// The flag's current value. Work for the assistant that sees true stops and
// answers tool_denied kAccessRevoked.
bool access_revoked(const RevokedFlag& flag);

struct FolderGrant {
  std::shared_ptr<const OpenFolder> folder;
  rt::WatchSender<bool> revoked;
  GrantMode mode = GrantMode::ReadOnly;
};

// A grant as the assistant's work holds it.
struct ActiveGrant {
  std::shared_ptr<const OpenFolder> folder;
  GrantMode mode = GrantMode::ReadOnly;
  RevokedFlag revoked;
};

// What the page gets back for a folder it opened.
struct Registered {
  std::uint32_t id = 0;
  std::string name;
  std::string folder;  // the root's text (U+FFFD for ill-formed bytes)
};

inline constexpr std::string_view kNoSuchFolder = "no such folder is open";
inline constexpr std::string_view kTooManyFolders = "too many folders are open";
inline constexpr std::string_view kPageGone = "the page that asked for this folder is gone";

class WorkspaceRegistry {
 public:
  static constexpr std::size_t kMaxFolders = 4;
  explicit WorkspaceRegistry(std::size_t max_folders = kMaxFolders);

  std::size_t max_folders() const noexcept { return max_folders_; }
  std::size_t open_count() const;

  // invalid_request "no such folder is open" for an id that is not open.
  Result<std::shared_ptr<const OpenFolder>> find(std::uint32_t id) const;

  // Registers a checked folder (its id is set here): refused with "the page
  // that asked for this folder is gone" when `page_counter` moved on from
  // `asking_page`, and with "too many folders are open" when the table is
  // full; both leave the table and the id counter unchanged. Ids are never
  // given twice.
  Result<Registered> insert(OpenFolder folder, const std::atomic<std::uint64_t>& page_counter, std::uint64_t asking_page);

  // Removes the folder (if open) and revokes its grant, publishing the
  // grants state in either case.
  void close(std::uint32_t id);

  // The page-load and exit clearing: every folder out, every grant revoked.
  void clear();

  // Puts a grant on an open folder, replacing (and revoking) one it had:
  // refused with kPageGone or kNoSuchFolder, changing nothing. Holds the
  // folder table's mutex from the page test to the publish, so no grant is
  // added for a page that has been cleared.
  Result<void> grant(std::uint32_t id, GrantMode mode, const std::atomic<std::uint64_t>& page_counter,
                     std::uint64_t asking_page);
  void revoke_grant(std::uint32_t id);
  void revoke_all_grants();
  // Stores the grant table's views in the grants state.
  void publish_grants();
  GrantsState grants_snapshot() const;
  // A receiver that has seen the current version.
  rt::WatchReceiver<GrantsState> subscribe_grants() const { return grants_state_.subscribe(); }
  // The folder an assistant call works in (none when it ends).
  void set_acting(std::optional<std::uint32_t> folder);
  std::optional<ActiveGrant> active_grant(std::uint32_t id) const;

  // The one-question-at-a-time flag of the grant dialog: true when this call
  // raised it, false when a dialog is already open (the flag stays raised).
  bool begin_asking() noexcept { return !asking_.exchange(true); }
  void end_asking() noexcept { asking_.store(false); }

 private:
  void publish_grants_locked();  // the grant table's mutex is held

  const std::size_t max_folders_;
  mutable std::mutex folders_mutex_;
  std::map<std::uint32_t, std::shared_ptr<const OpenFolder>> folders_;
  std::atomic<std::uint32_t> id_counter_{0};

  mutable std::mutex grants_mutex_;
  std::map<std::uint32_t, FolderGrant> grants_;
  rt::WatchSender<GrantsState> grants_state_;

  std::atomic<bool> asking_{false};
};

// The whole registration of a picked folder: the sandbox folder check
// (before any lock), then insert. Blocking (it asks the file system).
Result<Registered> register_workspace(const std::filesystem::path& picked, const std::filesystem::path& home,
                                      host::SandboxKind sandbox, WorkspaceRegistry& registry,
                                      const std::atomic<std::uint64_t>& page_counter, std::uint64_t asking_page);

}  // namespace orv::workspace
