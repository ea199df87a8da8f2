// Starting a provider's sign-in. Claude Code and Kimi Code (and their
// profiles) sign in with their own command in a terminal that the page opens:
// the answer is that command line. Codex and Antigravity sign in through the
// person's browser: their confined sign-in runs in the background (at most
// the sign-in bound), and the address they print for the browser is opened
// with the application's opener, since nothing inside the sandbox can reach
// the person's display or session bus.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local-providers/engine/provider_engine.hpp"

namespace orv {

// {"mode":"terminal_command","command":…} or {"mode":"browser"}.
struct LoginRoute {
  bool browser = false;
  std::string command;  // the terminal route's command line
  std::string json() const;
};

// Opens an address in the person's browser; failures are not reported.
using AddressOpener = std::function<void(const std::string& address)>;

// The terminal line for a sign-in command: the entry's home variable set to
// the profile's folder for a POSIX shell (a "'" inside written as '\''),
// then the command; the command alone for an entry without a profile folder.
std::string terminal_login_command(const ProviderEntry& entry);

// The first https address at the start of a line of `output`, when it is a
// plain printable address of at most 8 KiB.
std::optional<std::string> sign_in_address(std::string_view output);

boost::asio::awaitable<Result<LoginRoute>> start_provider_login(ProviderEngine engine, std::string provider_id,
                                                                AddressOpener opener);

}  // namespace orv
