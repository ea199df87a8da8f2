// The guards of the window `main`: where it may go, what leaves the
// application for the person's browser, and where downloads are saved.
//
// The decisions are plain functions of their inputs so that tables can test
// them; `Guards` binds them to the shared update-required flag, the opener
// and the download folder, and the set-up hook hands its three handlers to
// the window.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "local-providers/url/url.hpp"
#include "platform/webview/app.hpp"

namespace orv::shell {

// The hosts the guards know, this build's by default.
struct GuardHosts {
  std::string chat;
  std::string sign_in;
  std::string downloads;
  static GuardHosts of_this_build();
};

struct Allow {
  friend bool operator==(const Allow&, const Allow&) = default;
};
struct OpenOutside {
  std::string url;  // the address to give the person's browser
  friend bool operator==(const OpenOutside&, const OpenOutside&) = default;
};
struct Refuse {
  friend bool operator==(const Refuse&, const Refuse&) = default;
};
using NavigationVerdict = std::variant<Allow, OpenOutside, Refuse>;

// The longest URL text that may be handed to the person's browser.
inline constexpr std::size_t kMaxOutsideUrlBytes = 2048;

// The URL when it may be handed to the default browser: at most 2048 bytes,
// https without user data (any port), a domain that looks public (one
// trailing dot dropped first; not "localhost", "*.localhost", "*.local", and
// holding a "."). Otherwise none.
std::optional<url::Url> parse_bounded_url(std::string_view text);

// The application's local pages: "orvesta-offline://localhost" without user
// data. The http form other systems use is not ours: here it would reach
// whatever listens on loopback port 80.
bool is_offline_host(const url::Url& url) noexcept;

NavigationVerdict navigation_allowed(const url::Url& url, bool update_required, const GuardHosts& hosts);
// The same for an address text; what does not parse is refused.
NavigationVerdict navigation_allowed(std::string_view text, bool update_required, const GuardHosts& hosts);

// The address a new-window request sends to the browser, if any.
std::optional<std::string> new_window_target(std::string_view text, bool update_required, const GuardHosts& hosts);

// A download may come only from the chat site: https there, or a blob of
// that origin.
bool download_source_allowed(std::string_view source, const GuardHosts& hosts);

// The name a proposed download is saved under, cleaned and unique in
// `folder`: none when 1000 tries are all taken. `exists` asks the file system
// about a path without following links (a failed question counts as free).
using PathTaken = std::function<bool(const std::filesystem::path&)>;
std::optional<std::filesystem::path> unique_download_path(const std::filesystem::path& folder,
                                                          const std::filesystem::path& proposed,
                                                          const PathTaken& taken = {});

// Where the window's downloads go: the person's download folder, or none.
using DownloadFolder = std::function<std::optional<std::filesystem::path>()>;
// Opens an address outside; main thread, answer ignored.
using OpenOutsideFn = std::function<void(const std::string& url)>;

class Guards {
 public:
  Guards(std::shared_ptr<std::atomic<bool>> update_required, GuardHosts hosts, OpenOutsideFn open_outside,
         DownloadFolder download_folder);

  // The window hooks (main thread).
  bool on_navigation(const std::string& url) const;
  void on_new_window(const std::string& url) const;
  bool on_download(webview::DownloadEvent& event) const;

  webview::NavigationHook navigation_hook() const;
  webview::NewWindowHook new_window_hook() const;
  webview::DownloadHook download_hook() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace orv::shell
