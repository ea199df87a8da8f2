#include "local-providers/cdp/launch/chrome_launch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "local-providers/runtime/race.hpp"
#include "platform/sandbox/pidfd.hpp"

extern char** environ;

namespace orv::cdp {
namespace asio = boost::asio;

namespace {

// Ends a start that failed after Chrome ran: the group is killed and the
// leader reaped (the job), the folder removed once as its holder drops.
void end_failed_start(ChromeJob& job, ProfileFolder& profile) {
  job.close();
  ProfileFolder gone = std::move(profile);
}

}  // namespace

EnvList current_environment() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

asio::awaitable<void> wait_process_end(int pidfd) {
  const int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) co_return;
  asio::posix::stream_descriptor fd(co_await asio::this_coro::executor, copy);
  // A pidfd turns readable when its process has ended.
  co_await fd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<LaunchedChrome>> launch_chrome(rt::Runtime& runtime, LaunchOptions options,
                                                      std::function<void()> before_start) {
  auto program = find_chrome(options.search);
  if (!program) co_return std::unexpected(program.error());
  if (before_start) before_start();
  auto profile = make_profile_folder(options.profile_root);
  if (!profile) co_return std::unexpected(profile.error());

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, kChromeNotStarted));
  }
  process::UniqueFd ours(pair[0]);
  process::UniqueFd theirs(pair[1]);

  process::SpawnOptions spawn;
  spawn.program = program->string();
  spawn.args = chrome_arguments(profile->path(), options.as_root);
  // The first page stays last.
  std::string first_page = std::move(spawn.args.back());
  spawn.args.pop_back();
  for (auto& a : options.extra_arguments) spawn.args.push_back(std::move(a));
  spawn.args.push_back(std::move(first_page));
  spawn.env = chrome_environment(options.environment);
  spawn.stdin_mode = process::Stdio::Null;
  spawn.stdout_mode = process::Stdio::Null;
  spawn.stderr_mode = process::Stdio::Null;
  // Chrome reads DevTools messages on 3 and writes its answers on 4; one
  // socket carries both directions.
  spawn.extra_fds = {{theirs.get(), 3}, {theirs.get(), 4}};
  spawn.new_session = true;
  spawn.kill_with_parent = true;
  auto child = process::spawn(std::move(spawn));
  theirs.reset();
  if (!child) co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, kChromeNotStarted));

  auto group = process::confine_group_in_job(*child);
  if (!group) co_return std::unexpected(group.error());  // the child is killed as it drops
  // A description of its own for the watcher (the leader is not reaped
  // before the job closes, so the pid still names Chrome).
  process::UniqueFd exit_fd(platform::pidfd_open(child->pid()));
  ChromeJob job(std::move(*group), std::move(*child));
  if (!exit_fd) {
    end_failed_start(job, *profile);
    co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, kChromeNotStarted));
  }

  DevToolsPipe pipe;
  pipe.from_chrome = process::UniqueFd(::fcntl(ours.get(), F_DUPFD_CLOEXEC, 3));
  pipe.to_chrome = std::move(ours);
  WireLimits first = options.wire;
  first.answer_bound = options.ready_bound;
  auto wire = open_cdp_wire(runtime, std::move(pipe), options.wire);
  // The first answer shows Chrome is up; its end first means it closed.
  wire->limits = first;
  auto asking = send_cdp_command(*wire, "Browser.getVersion", boost::json::object{});
  auto ending = wait_process_end(exit_fd.get());
  auto raced = co_await rt::race(std::move(asking), std::move(ending));
  wire->limits = options.wire;
  std::string_view failure;
  if (raced.index() == 1) {
    failure = kChromeClosedEarly;
  } else if (const auto& answer = std::get<0>(raced); !answer) {
    failure = answer.error().message == kBrowserNoAnswer ? kChromeTooSlow : kChromeClosedEarly;
  }
  if (!failure.empty()) {
    wire.reset();
    end_failed_start(job, *profile);
    co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, failure));
  }
  LaunchedChrome launched;
  launched.job = std::move(job);
  launched.profile = std::move(*profile);
  launched.wire = std::move(wire);
  launched.exit_fd = std::move(exit_fd);
  co_return launched;
}

}  // namespace orv::cdp
