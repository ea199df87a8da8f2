// The local browser as the page controls it. The page asks to start it
// (after the person agrees in a dialog), stops it, takes it over and hands it
// back, and receives its state on a channel for as long as the page lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local-providers/cdp/browser/browser_lifecycle.hpp"
#include "local-providers/cdp/browser/local_browser.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/core/json.hpp"
#include "platform/dialogs/dialog_service.hpp"

namespace orv::local_browser {

inline constexpr std::string_view kConsentTitle = "Локальный браузер";
inline constexpr std::string_view kConsentText =
    "Запустится отдельное окно Chrome с новым профилем: без Ваших закладок, паролей и входов на сайты. "
    "Пока окно открыто, ассистент сможет открывать в нём страницы, нажимать и вводить текст. "
    "Вы можете перехватить управление или остановить браузер в любой момент.";
inline constexpr std::string_view kConsentStart = "Запустить";
inline constexpr std::string_view kConsentCancel = "Отмена";

inline constexpr std::string_view kAlreadyAsking = "the person is already being asked to start the local browser";
inline constexpr std::string_view kNotStarted = "the person did not start the local browser";
inline constexpr std::string_view kPageGone = "the page that asked for the browser is gone";

// Sends one JSON text to the page; false once the page's channel is closed.
using EventSink = std::function<bool(std::string json)>;

// How this application starts the browser: where Chrome is looked for, the
// profile root, the environment, extra flags, the bounds.
struct BrowserSettings {
  browser::StartOptions start;
  // Runs the page-load stop; set by the shell at start-up.
  rt::Runtime* runtime = nullptr;
};

// The settings of this process: Chrome on the search path, the per-user
// temporary folder as the profile root, this environment. For tests the
// variables ORVESTA_DESKTOP_TEST_CHROME (the program) and
// ORVESTA_DESKTOP_TEST_CHROME_ARGS (extra flags, separated by spaces) are read.
Result<BrowserSettings> settings_from_process();

// What the commands need of the shell.
struct BrowserContext {
  std::shared_ptr<browser::LocalBrowser> browser;
  std::shared_ptr<std::atomic<std::uint64_t>> page_counter;
  std::shared_ptr<dialogs::DialogService> dialogs;
  std::shared_ptr<const BrowserSettings> settings;
};

// Asks for consent (one dialog at a time), starts the browser and streams its
// state on `events`; answers the state's JSON. With a browser already
// starting or running it answers the state at once, without a dialog.
boost::asio::awaitable<Result<std::string>> local_browser_start(BrowserContext context, EventSink events);

// "stop", "take_over" or "hand_back"; answers "null". Any other value is
// refused with invalid_request "invalid args `control` for command
// `local_browser_control`".
boost::asio::awaitable<Result<std::string>> local_browser_control(BrowserContext context, const json::Value& control);

// Streams each new state to `events` while the page that asked (page count
// `asking_page`) lives; ends after sending `off` or when the send fails.
boost::asio::awaitable<void> forward_browser_state(rt::WatchReceiver<browser::BrowserState> state,
                                                   std::shared_ptr<std::atomic<std::uint64_t>> page_counter,
                                                   std::uint64_t asking_page, EventSink events);

// Brings the attached page to the front (nothing when none is attached).
boost::asio::awaitable<void> bring_page_to_front(std::shared_ptr<browser::CdpSession> session);

// At the start of a page load: a browser that is not off is stopped in the
// background (the caller has raised the page count already).
void stop_for_page_load(const std::shared_ptr<browser::LocalBrowser>& browser,
                        const std::shared_ptr<const BrowserSettings>& settings);

}  // namespace orv::local_browser
