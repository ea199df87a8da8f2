#include "app/local_pages/serve.hpp"

#include "app/update/config_check.hpp"
#include "local-providers/runtime/race.hpp"

namespace orv::pages {

UpdatePageView update_page_view(const update::UpdateCore& core, std::string_view downloads_host) {
  const update::UpdateStatus status = update::current_update_status(core);
  if (const auto* required = std::get_if<update::Required>(&status)) {
    return UpdatePageView{required->phase, core.version, required->download_url, required->min_version};
  }
  // The status changed after the flag was read.
  UpdatePageView view{update::Checking{}, core.version, update::default_download_url(downloads_host), std::nullopt};
  if (!core.can_self_update) view.phase.emplace<update::Unavailable>();
  return view;
}

namespace {

PageResponse update_page(const update::UpdateCore& core, const PageServer& server) {
  return page_response(update_required_page(update_page_view(core, server.texts.downloads_host), server.texts));
}

boost::asio::awaitable<PageResponse> offline_answer(std::string_view path_and_query, const PageServer& server) {
  // A named argument: g++ 12 destroys a braced temporary in a co_await twice.
  update::ReachabilityCheck probe{server.chat_site, server.probe_timeout, server.route};
  const bool reachable = co_await update::chat_site_reachable(std::move(probe));
  co_return page_response(offline_page(retry_target(path_and_query, reachable, server.chat_site), server.texts));
}

bool required(const update::UpdateCore& core) { return core.update_required->load(std::memory_order_acquire); }

}  // namespace

boost::asio::awaitable<PageResponse> serve_shell_page(std::string path_and_query,
                                                      std::shared_ptr<update::UpdateCore> core,
                                                      const PageServer& server) {
  const std::string p = path_and_query.empty() ? std::string("/") : std::move(path_and_query);
  if (is_update_retry_route(p)) {
    if (required(*core)) {
      if (core->can_self_update) update::set_update_status(*core, update::event::Checking{});
      core->retry.notify_one();
      co_return update_page(*core, server);
    }
    co_return co_await offline_answer("/retry", server);
  }
  const bool retry_route = parse_retry_route(p).has_value();
  if (retry_route) {
    // A start that would hand over before the first check could show the chat
    // to a version the service no longer accepts.
    auto done = core->first_check_done.subscribe();
    co_await rt::with_timeout(done.wait_for([](bool value) { return value; }), server.first_check_wait,
                              *server.clock);
    // The person asks again after a check that got no answer: the gate checks
    // at once instead of after its sleep.
    if (core->last_check_failed.load(std::memory_order_acquire)) core->retry.notify_one();
  }
  if (required(*core)) co_return update_page(*core, server);
  const std::string_view path = std::string_view(p).substr(0, p.find('?'));
  if (path == "update-required" || path == "/update-required") co_return co_await offline_answer("/retry", server);
  if (retry_route) co_return co_await offline_answer(p, server);
  co_return page_response(offline_page(retry_target(p, false, server.chat_site), server.texts));
}

void show_update_required_page(update::UpdateCore& core, const std::function<void(std::string)>& navigate) {
  const std::uint64_t count = core.update_page_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (navigate) navigate(update_page_address(count));
}

}  // namespace orv::pages
