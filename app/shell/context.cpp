/*
 * Assembles the application's fixed description from build constants: configuration, plugin
 * settings, package data and command permissions. The version text is parsed into numbers first,
 * and the command authority is then derived from the permission and capability lists. Failure in
 * either step returns the error instead of a partly filled context.
 */
#include "app/shell/context.hpp"

#include <charconv>

#include <boost/json/array.hpp>

#include "orv/app_settings.hpp"

namespace orv::shell {

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return std::unexpected(command_error(EngineErrorKind::Protocol, "the version does not parse"));
    const std::string_view part = text.substr(pos, end - pos);
    // "0" is a valid part, but "01" and an empty part, as in "1..3", are refused.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::unexpected(command_error(EngineErrorKind::Protocol, "the version does not parse"));
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // Catches numbers too large for 64 bits as well as parts where parsing stops before the end.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::unexpected(command_error(EngineErrorKind::Protocol, "the version does not parse"));
    pos = end + 1;
  }
  return v;
}

std::string chat_site_address() { return "https://" + std::string(app_build::kChatHost); }

Result<AppContext> build_context() {
  AppContext ctx;
  ctx.config.product_name = "Orvesta";
  ctx.config.identifier = "ai.orvesta.desktop";
  ctx.config.capabilities = {"chat-origin"};
  ctx.config.bundle_icons = {"icons/icon.icns", "icons/icon.png", "icons/icon.ico"};

  boost::json::object deep_link;
  deep_link["desktop"] = boost::json::object{{"schemes", boost::json::array{"orvesta"}}};
  boost::json::object updater;
  updater["endpoints"] = boost::json::array{boost::json::string(app_build::kUpdaterEndpoint)};
  updater["pubkey"] = boost::json::string(app_build::kUpdaterPubkey);
  updater["requireSignedVersion"] = true;
  updater["windows"] = boost::json::object{{"installMode", "passive"}};
  ctx.config.plugins["deep-link"] = std::move(deep_link);
  ctx.config.plugins["updater"] = std::move(updater);

  auto version = parse_semver(app_build::kVersion);
  if (!version) return std::unexpected(version.error());
  ctx.package = PackageInfo{
      .name = "Orvesta",
      .version = *version,
      .description = "The Orvesta desktop app for macOS and Windows: Chat's live web app in a system WebView, plus local model suppliers.",
      .package_name = "orvesta-desktop",
  };

  ctx.permissions = commands::app_permissions();
  // The capability is tied to the chat site's address, so it must be built from the same function
  // that supplies that address elsewhere.
  ctx.capabilities = {commands::chat_origin_capability(chat_site_address())};
  auto authority = commands::Authority::build(ctx.permissions, ctx.capabilities);
  if (!authority) return std::unexpected(authority.error());
  ctx.authority = std::move(*authority);
  return ctx;
}

}  // namespace orv::shell
