// Answers one request of the `orvesta-offline` scheme from the current update
// state: the update-required page while an update is required, else the
// hand-over to the chat site when it answers, else the offline page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/local_pages/pages.hpp"
#include "app/update/gate.hpp"

namespace orv::pages {

struct PageServer {
  // "https://" followed by the chat site's host.
  std::string chat_site;
  PageTexts texts;
  // How long a retry route waits for the first update check.
  std::chrono::milliseconds first_check_wait{5000};
  // The limit of the chat site's reachability probe.
  std::chrono::milliseconds probe_timeout{5000};
  ProxyRoute route = ProxyRoute::System;
  rt::Clock* clock = &rt::real_clock();
};

// The update-required page's view of the current status.
UpdatePageView update_page_view(const update::UpdateCore& core, std::string_view downloads_host);

// The answer to one request; `path_and_query` is the request's path with its
// query ("/" when it has none).
boost::asio::awaitable<PageResponse> serve_shell_page(std::string path_and_query, std::shared_ptr<update::UpdateCore> core,
                                                      const PageServer& server);

// Sends the window `main` to a fresh load of the update-required page through
// `navigate` (which ignores failures and a missing window).
void show_update_required_page(update::UpdateCore& core, const std::function<void(std::string)>& navigate);

}  // namespace orv::pages
