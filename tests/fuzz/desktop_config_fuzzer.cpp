// Feeds arbitrary bytes to the readers of the service's answers and of the
// local pages' route: the desktop configuration record, the version order and
// the retry route. Properties:
// - a record that reads writes back (object form) to a text that reads as the
//   same record; what it decides for a platform follows the version order
//   exactly, never asks a Linux build to update, and offers only a download
//   address on the downloads site under /desktop/;
// - the version order is a total order (the first three lines of the input
//   as versions), and the offered-version check agrees with it;
// - the retry route, with the chat site reachable, hands over to a page of
//   the chat site's origin only; the offline page's link is a retry route
//   that leads to the same page (or, when that page's address is too long
//   for a route, to the chat site) when it is followed.
#include <compare>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/local_pages/pages.hpp"
#include "app/update/desktop_config.hpp"
#include "app/update/version.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/url/url.hpp"

namespace {

using namespace orv;
using namespace orv::update;

constexpr std::string_view kDownloads = "downloads.orvesta.ai";
constexpr std::string_view kChat = "https://chat.orvesta.ai";

// Names the broken property before the fuzzer records the input.
void check(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property broken at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

std::string record_json(const DesktopConfig& c) {
  json::Writer w;
  w.begin_object();
  w.key("min_version_macos").value(c.min_version_macos);
  w.key("recommended_version_macos").value(c.recommended_version_macos);
  w.key("min_version_windows").value(c.min_version_windows);
  w.key("recommended_version_windows").value(c.recommended_version_windows);
  w.key("download_url_macos").value(c.download_url_macos);
  w.key("download_url_windows").value(c.download_url_windows);
  w.end_object();
  return w.take();
}

void check_download(const std::string& address) {
  if (address == default_download_url(kDownloads)) return;
  auto parsed = url::parse(address);
  check(parsed.has_value() && check_download_url(*parsed, kDownloads) && parsed->href() == address);
}

void check_decision(const DesktopConfig& config, Platform platform, std::string_view running) {
  const ConfigDecision decision = decide_from_record(config, platform, running, kDownloads);
  if (platform == Platform::Linux) {
    check(!decision.required);
    return;
  }
  const std::string& minimum = platform == Platform::MacOs ? config.min_version_macos : config.min_version_windows;
  const auto a = version_parse(running);
  const auto b = version_parse(minimum);
  const bool below = a && b && compare_versions(*a, *b) == std::strong_ordering::less;
  check(decision.required == below);
  if (decision.required) {
    check(decision.min_version == minimum);
    check_download(decision.download_url);
  }
}

std::vector<std::string_view> lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() < count) {
    const std::size_t lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::strong_ordering reversed(std::strong_ordering order) {
  if (order == std::strong_ordering::less) return std::strong_ordering::greater;
  if (order == std::strong_ordering::greater) return std::strong_ordering::less;
  return order;
}

void check_version_order(std::string_view text) {
  std::vector<VersionNumber> versions;
  std::vector<std::string_view> texts;
  for (std::string_view line : lines(text, 3)) {
    if (auto v = version_parse(line)) {
      versions.push_back(*v);
      texts.push_back(line);
    }
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    check(compare_versions(versions[i], versions[i]) == std::strong_ordering::equal);
    for (std::size_t j = 0; j < versions.size(); ++j) {
      const auto order = compare_versions(versions[i], versions[j]);
      check(order == reversed(compare_versions(versions[j], versions[i])));
      if (versions[i] == versions[j]) check(order == std::strong_ordering::equal);
      // An offer is accepted exactly when it is above what is installed.
      check(check_offered_version(texts[i], std::nullopt, texts[j]).has_value() ==
            (compare_versions(versions[j], versions[i]) == std::strong_ordering::greater));
      for (std::size_t k = 0; k < versions.size(); ++k) {
        if (order != std::strong_ordering::greater && compare_versions(versions[j], versions[k]) != std::strong_ordering::greater) {
          check(compare_versions(versions[i], versions[k]) != std::strong_ordering::greater);
        }
      }
    }
  }
}

void check_retry_route(std::string_view path_and_query) {
  if (const auto route = pages::parse_retry_route(path_and_query)) check(route->rest.starts_with('/'));
  const auto chat_origin = url::serialize_origin(*url::parse(kChat));
  const pages::RetryTarget reachable = pages::retry_target(path_and_query, true, kChat);
  if (const auto* hand_over = std::get_if<pages::HandOver>(&reachable)) {
    auto page = url::parse(hand_over->url);
    check(page.has_value() && url::serialize_origin(*page) == chat_origin && !page->fragment());
  }
  const pages::RetryTarget offline = pages::retry_target(path_and_query, false, kChat);
  const auto* page = std::get_if<pages::OfflinePage>(&offline);
  check(page != nullptr && page->link.starts_with("/retry"));
  // Following the offline page's link once the site answers.
  const pages::RetryTarget followed = pages::retry_target(page->link, true, kChat);
  if (page->link == "/retry") {
    check(std::holds_alternative<pages::HandOver>(followed));
  } else {
    check(std::holds_alternative<pages::HandOver>(reachable) && followed == reachable);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto config = parse_desktop_config(text)) {
    check(parse_desktop_config(record_json(*config)) == config);
    for (std::string_view running : {"0.2.2", "0.0.0", "999999999.999999999.999999999", "0.2.2-beta.1"}) {
      for (Platform platform : {Platform::MacOs, Platform::Windows, Platform::Linux}) {
        check_decision(*config, platform, running);
      }
    }
    // The record's own versions against each other.
    check_decision(*config, Platform::Windows, config->min_version_macos);
    check_decision(*config, Platform::MacOs, config->recommended_version_windows);
    check_download(choose_download_url(config->download_url_macos, kDownloads));
    check_download(choose_download_url(config->download_url_windows, kDownloads));
  }
  check_version_order(text);
  check_retry_route(text);
  return 0;
}
