#include "app/browser/panel.hpp"

#include <utility>

namespace orv::browser {

namespace {

// Whole texts, as the page shows them.
std::unexpected<EngineError> deny(EngineErrorKind kind, std::string_view message) {
  return std::unexpected(command_error(kind, message));
}

// What the main thread decided for one action; the external action leaves
// an address to open once it is back on the runtime.
struct ControlOutcome {
  Result<void> result;
  std::optional<std::string> open_outside;
};

ControlOutcome apply(PanelHost& host, const Control& control) {
  using enum Action;
  if (!host.has_panel()) {
    if (control.action == Hide || control.action == Close) return {{}, std::nullopt};
    return {deny(EngineErrorKind::InvalidRequest, kNotOpen), std::nullopt};
  }
  const auto refused = [](const Result<void>& r) -> Result<void> {
    if (!r) return deny(EngineErrorKind::Unavailable, kCouldNotDoThat);
    return {};
  };
  switch (control.action) {
    case Navigate: {
      auto address = page_address(control.url);
      if (!address) return {deny(EngineErrorKind::InvalidRequest, kOnlyWebPages), std::nullopt};
      return {refused(host.navigate(*address)), std::nullopt};
    }
    case Back:
      return {refused(host.evaluate("history.back()")), std::nullopt};
    case Forward:
      return {refused(host.evaluate("history.forward()")), std::nullopt};
    case Reload:
      return {refused(host.reload()), std::nullopt};
    case SetBounds: {
      auto rect = physical_rect(control.bounds);
      if (!rect) return {std::unexpected(rect.error()), std::nullopt};
      // The size follows only a position that was taken.
      if (auto moved = host.set_position(rect->x, rect->y); !moved) return {refused(moved), std::nullopt};
      return {refused(host.set_size(rect->width, rect->height)), std::nullopt};
    }
    case Show:
      return {refused(host.set_visible(true)), std::nullopt};
    case Hide:
      return {refused(host.set_visible(false)), std::nullopt};
    case External: {
      auto current = host.current_url();
      auto address = current ? page_address(*current) : std::nullopt;
      if (!address) return {deny(EngineErrorKind::InvalidRequest, kOnlyWebPages), std::nullopt};
      return {{}, std::move(address)};
    }
    case Close:
      host.close();
      return {{}, std::nullopt};
  }
  return {deny(EngineErrorKind::Unavailable, kCouldNotDoThat), std::nullopt};
}

}  // namespace

void close_browser_panel(PanelHost& host) {
  if (host.has_panel()) host.close();
}

boost::asio::awaitable<Result<void>> open_in_system_browser(const opener::OpenerService& opener, std::string url) {
  auto opened = co_await opener.open_uri(std::move(url));
  if (!opened) co_return deny(EngineErrorKind::Unavailable, kCouldNotOpen);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> browser_open(PanelServices services, std::string url, Bounds bounds,
                                                  webview::Channel events) {
  auto address = page_address(url);
  if (!address) co_return deny(EngineErrorKind::InvalidRequest, kOnlyWebPages);
  auto rect = physical_rect(bounds);
  if (!rect) co_return std::unexpected(rect.error());
  if (!services.main_thread || !services.host || !services.page_counter) co_return deny(EngineErrorKind::Unavailable, kCouldNotDoThat);

  struct Job {
    std::shared_ptr<PanelHost> host;
    std::shared_ptr<const std::atomic<std::uint64_t>> page_counter;
    std::uint64_t page;
    std::string address;
    webview::Rect rect;
    webview::Channel events;
  };
  auto job = std::make_shared<Job>(
      Job{services.host, services.page_counter, services.page_counter->load(), std::move(*address), *rect, std::move(events)});
  // Held by a pointer: GCC 12 copies a lambda handed to a coroutine bytewise,
  // which a string kept in place would not survive.
  auto make = [job]() -> Result<void> {
    PanelHost& host = *job->host;
    close_browser_panel(host);
    if (!host.has_main_window()) return deny(EngineErrorKind::Unavailable, kMainWindowGone);
    if (!host.create(job->address, job->rect, job->events)) return deny(EngineErrorKind::Unavailable, kCouldNotDoThat);
    // Read on the main thread, where the main page's loads are counted: a
    // load since the page asked means the panel belongs to a page that is
    // gone. A load after this closes the panel by itself.
    if (job->page_counter->load() != job->page) {
      close_browser_panel(host);
      return deny(EngineErrorKind::InvalidRequest, kAskingPageGone);
    }
    return {};
  };
  auto made = co_await rt::on_main_thread(*services.main_thread, std::move(make));
  if (!made) co_return deny(EngineErrorKind::Unavailable, kMainWindowGone);
  co_return std::move(*made);
}

boost::asio::awaitable<Result<void>> browser_control(PanelServices services, Control control) {
  if (!services.main_thread || !services.host) co_return deny(EngineErrorKind::Unavailable, kCouldNotDoThat);
  auto job = std::make_shared<std::pair<std::shared_ptr<PanelHost>, Control>>(services.host, std::move(control));
  auto act = [job]() -> ControlOutcome { return apply(*job->first, job->second); };
  auto outcome = co_await rt::on_main_thread(*services.main_thread, std::move(act));
  if (!outcome) co_return deny(EngineErrorKind::Unavailable, kCouldNotDoThat);
  if (!outcome->result || !outcome->open_outside) co_return std::move(outcome->result);
  if (!services.opener) co_return deny(EngineErrorKind::Unavailable, kCouldNotOpen);
  co_return co_await open_in_system_browser(*services.opener, std::move(*outcome->open_outside));
}

}  // namespace orv::browser
