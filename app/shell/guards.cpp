/*
 * Decides what the main window may load, which addresses go to the person's browser, and where a
 * download is saved. The navigation, new-window and download decisions are functions that take the
 * addresses, the hosts and the update flag as arguments. Guards runs them for each window event,
 * using one shared State that its hooks keep alive. An address passes from text through parsing to
 * a verdict, and Guards then either answers the window or calls the opener. A download goes
 * through the source check first and the naming step after it, because naming creates a file on
 * disk.
 */
#include "app/shell/guards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "app/commands/gate.hpp"
#include "app/update/desktop_config.hpp"
#include "local-providers/core/utf8.hpp"
#include "orv/app_settings.hpp"

namespace orv::shell {
namespace {

bool is_https_to(const url::Url& url, std::string_view host) {
  const std::string_view hosts[] = {host};
  return commands::is_allowed_https_url(url, hosts);
}

// Lowercases by the root locale, so the person's language cannot change the result: under Turkish
// rules "PIF" would get a dotless i and miss its entry in the list.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Device names on Windows, kept in lower case because the lookup lowercases only its input. The
// array size must match the list: a size too large leaves empty entries at the end, and an empty
// stem would then match one.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Lower case and without the dot, as is_risky_extension compares them. The size must match here
// too, for the same reason.
constexpr std::array<std::string_view, 44> kRiskyExtensions = {
    "app", "appref-ms", "applescript", "appx", "bat", "cmd", "com", "command", "cpl", "dll", "dmg",
    "exe", "hta", "img", "inf", "iso", "jar", "js", "jse", "library-ms", "lnk", "mpkg",
    "msc", "msi", "msix", "pif", "pkg", "ps1", "psm1", "reg", "scf", "scpt", "scr",
    "settingcontent-ms", "sh", "sys", "terminal", "tool", "url", "vbe", "vbs", "vhd", "vhdx", "wsf"};

bool is_risky_extension(std::string_view extension) {
  const std::string lower = unicode_lower(extension);
  return std::find(kRiskyExtensions.begin(), kRiskyExtensions.end(), lower) != kRiskyExtensions.end();
}

// Characters a file name must not hold: controls, the characters other
// systems forbid, and the marks that reverse how a name reads.
bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
    case 0x200E: case 0x200F:
      return true;
    default:
      return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  }
}

// Decodes one scalar of valid UTF-8 at `i`, advancing it.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and the top bits, and each further byte adds six. For "é" (C3
  // A9) the length is 2, C3 leaves 3, and 3 << 6 with 0x29 gives U+00E9. No bounds are checked, so
  // the text must be valid up to its end; the caller gets that from utf8::lossy.
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Trims Unicode white space and "." from both ends until neither is left.
std::string trim_space_and_dots(std::string_view text) {
  // One pass is not enough for mixed ends: " . a" loses its space, then its dot, and only the
  // second pass takes the space that the dot was hiding. A pass that removes nothing ends the
  // loop.
  for (;;) {
    const std::size_t before = text.size();
    text = utf8::trim_white_space(text);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.size() == before) return std::string(text);
  }
}

// The longest prefix of whole characters within `limit` bytes.
std::string cut_to_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character, so it moves back: "aé" cut to 2 bytes gives "a". The index is valid because the
  // text is longer than the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// lstat looks at the link itself, so a link whose target is gone still counts as taken.
bool lstat_succeeds(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Takes the name for the download by making the file, empty, where nothing
// is (never through a link): a name that appears meanwhile is simply taken,
// so nothing the person has is overwritten.
bool reserve_fails(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Any failure counts as taken, not just an existing file. In a folder that is absent or not
  // writable every try fails, and unique_download_path ends with none.
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace

GuardHosts GuardHosts::of_this_build() {
  return {std::string(app_build::kChatHost), std::string(app_build::kSignInHost), std::string(app_build::kDownloadsHost)};
}

std::optional<url::Url> parse_bounded_url(std::string_view text) {
  // The length is checked before parsing, so an overlong text costs no parse.
  if (text.size() > kMaxOutsideUrlBytes) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  // IP addresses are of another host kind and stop here, so the name tests below see only domains.
  if (parsed->host_kind() != url::HostKind::Domain) return std::nullopt;
  // "localhost." and "nas.local." name the same hosts as without the dot.
  std::string_view host = parsed->hostname();
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
      host.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  if (parsed->scheme() != "https" || !parsed->username().empty() || !parsed->password().empty()) return std::nullopt;
  return std::move(*parsed);
}

bool is_offline_host(const url::Url& url) noexcept {
  // The scheme is not one of the URL standard's special ones, so its host parses as Opaque and not
  // as Domain, even for "localhost".
  return url.scheme() == "orvesta-offline" && !url.has_credentials() && url.host_kind() == url::HostKind::Opaque &&
         url.hostname() == "localhost";
}

NavigationVerdict navigation_allowed(const url::Url& url, bool update_required, const GuardHosts& hosts) {
  // While an update is required even the chat and sign-in hosts are refused; only the two update
  // pages load, and only an accepted download address leaves for the browser.
  if (update_required) {
    if (is_offline_host(url)) {
      const std::string path = url.pathname();
      if (path == "/update-required" || path == "/update-required/retry") return Allow{};
    }
    if (update::check_download_url(url, hosts.downloads)) return OpenOutside{url.href()};
    return Refuse{};
  }
  if (is_https_to(url, hosts.chat) || is_https_to(url, hosts.sign_in) || is_offline_host(url)) return Allow{};
  if (url.scheme() == "about") {
    const std::string path = url.pathname();
    if (path == "blank" || path == "srcdoc") return Allow{};
  }
  // The bound applies to the serialized address, which can be longer than the typed one once
  // characters are percent-encoded.
  if (auto outside = parse_bounded_url(url.href())) return OpenOutside{outside->href()};
  return Refuse{};
}

NavigationVerdict navigation_allowed(std::string_view text, bool update_required, const GuardHosts& hosts) {
  auto parsed = url::parse(text);
  if (!parsed) return Refuse{};
  return navigation_allowed(*parsed, update_required, hosts);
}

// No verdict here lets a window open inside the application: a chat address that passes the bounds
// also goes to the browser.
std::optional<std::string> new_window_target(std::string_view text, bool update_required, const GuardHosts& hosts) {
  auto target = parse_bounded_url(text);
  if (!target) return std::nullopt;
  if (update_required && !update::check_download_url(*target, hosts.downloads)) return std::nullopt;
  return target->href();
}

bool download_source_allowed(std::string_view source, const GuardHosts& hosts) {
  auto parsed = url::parse(source);
  if (!parsed) return false;
  if (parsed->scheme() == "blob") {
    // The blob's own address names the origin that made it.
    auto inner = url::parse(parsed->pathname());
    return inner && is_https_to(*inner, hosts.chat);
  }
  return parsed->scheme() == "https" && is_https_to(*parsed, hosts.chat);
}

std::optional<std::filesystem::path> unique_download_path(const std::filesystem::path& folder,
                                                          const std::filesystem::path& proposed,
                                                          const PathTaken& taken) {
  // The last component, as text; the path's own "/" already split it, and a
  // "\" that other systems read as a separator splits it again.
  std::string name = utf8::lossy(proposed.filename().native());
  // This must come before the replacement below, which would turn "\" into "_" and keep the folder
  // part: "a\b.txt" becomes "b.txt".
  if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);

  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = next_scalar(name, i);
    if (is_replaced(c)) {
      cleaned.push_back('_');
    } else {
      cleaned.append(name, start, i - start);
    }
  }
  const std::string trimmed = trim_space_and_dots(cleaned);

  std::string stem = trimmed;
  std::optional<std::string> extension;
  std::size_t limit = 200;
  if (const auto dot = trimmed.rfind('.'); dot != std::string::npos && dot != 0) {
    const std::string_view after = std::string_view(trimmed).substr(dot + 1);
    // A risky extension longer than the usual bound ("settingcontent-ms")
    // still counts as one, so that it is made harmless below.
    if ((!after.empty() && after.size() <= 16) || is_risky_extension(after)) {
      stem = trimmed.substr(0, dot);
      extension = std::string(after);
      // Stem, dot and extension together stay within 200 bytes: "pdf" leaves 196 for the stem. The
      // "_", " (n)" and ".txt" added later are not counted, so the whole name can reach 211 bytes.
      limit = 199 - extension->size();
    }
  }
  // Trimmed again because splitting or cutting can expose a new end: "notes..pdf" splits into
  // "notes." and "pdf", and the stem becomes "notes".
  stem = trim_space_and_dots(cut_to_bytes(stem, limit));

  // Only the part before the first dot is compared, so "con.tar.gz", with the stem "con.tar", is
  // saved as "_con.tar.gz".
  std::string_view first = stem;
  if (const auto dot = first.find('.'); dot != std::string_view::npos) first = first.substr(0, dot);
  const std::string reserved = unicode_lower(utf8::trim_white_space(first));
  if (std::find(kReservedNames.begin(), kReservedNames.end(), reserved) != kReservedNames.end()) stem.insert(0, "_");
  if (stem.empty()) stem = "download";
  // "setup.exe" is saved as "setup.exe.txt", so its last extension is a plain text one.
  if (extension && is_risky_extension(*extension)) *extension += ".txt";

  const PathTaken& exists = taken ? taken : PathTaken(lstat_succeeds);
  // Tries "a.txt", then "a (1).txt" up to "a (999).txt". The check may have a side effect: with
  // reserve_fails, the first free candidate already exists as an empty file when it is returned.
  for (int n = 0; n <= 999; ++n) {
    std::string file = stem;
    if (n > 0) file += " (" + std::to_string(n) + ")";
    if (extension) file += "." + *extension;
    std::filesystem::path candidate = folder / file;
    if (!exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// Shared by all copies of a Guards. The flag is read anew at each event, so a change takes effect
// without making new hooks.
struct Guards::State {
  std::shared_ptr<std::atomic<bool>> update_required;
  GuardHosts hosts;
  OpenOutsideFn open_outside;
  DownloadFolder download_folder;
};

// The flag pointer must not be null, since each handler loads it unchecked. The two functions may
// be empty: then nothing is opened outside, or downloads are refused.
Guards::Guards(std::shared_ptr<std::atomic<bool>> update_required, GuardHosts hosts, OpenOutsideFn open_outside,
               DownloadFolder download_folder)
    : state_(std::make_shared<State>(
          State{std::move(update_required), std::move(hosts), std::move(open_outside), std::move(download_folder)})) {}

// True lets the window load the address. An address opened outside gives false, so the page stays
// where it is.
bool Guards::on_navigation(const std::string& url) const {
  const auto verdict = navigation_allowed(url, state_->update_required->load(), state_->hosts);
  if (const auto* outside = std::get_if<OpenOutside>(&verdict)) {
    if (state_->open_outside) state_->open_outside(outside->url);
    return false;
  }
  return std::holds_alternative<Allow>(verdict);
}

void Guards::on_new_window(const std::string& url) const {
  if (auto target = new_window_target(url, state_->update_required->load(), state_->hosts)) {
    if (state_->open_outside) state_->open_outside(*target);
  }
}

bool Guards::on_download(webview::DownloadEvent& event) const {
  if (state_->update_required->load()) return false;
  // A finished download keeps its destination; going on would reserve a second name for it.
  if (event.stage == webview::DownloadEvent::Stage::Finished) return true;
  const auto folder = state_->download_folder ? state_->download_folder() : std::nullopt;
  if (!folder || !folder->is_absolute()) return false;
  // Checked before the name is reserved, so a refused source leaves no empty file behind.
  if (!download_source_allowed(event.source_url, state_->hosts)) return false;
  auto path = unique_download_path(*folder, event.destination, reserve_fails);
  if (!path) return false;
  event.destination = path->string();
  event.reserved = true;
  return true;
}

// Each hook captures a copy of the Guards and so shares its state; it stays usable after the
// original object is gone.
webview::NavigationHook Guards::navigation_hook() const {
  return [self = *this](const std::string& url) { return self.on_navigation(url); };
}
webview::NewWindowHook Guards::new_window_hook() const {
  return [self = *this](const std::string& url) { self.on_new_window(url); };
}
webview::DownloadHook Guards::download_hook() const {
  return [self = *this](webview::DownloadEvent& event) { return self.on_download(event); };
}

}  // namespace orv::shell
