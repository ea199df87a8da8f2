/*
 * Opens, runs, feeds, resizes and closes terminals for the page. Each body first makes sure that
 * there is a registry, and the opening ones test the size and the room before a dialog appears or
 * a thread is used. The three ways to open meet in `open_on_blocking_thread`, which starts the
 * shell with the page's output channel. The page counter is read before the first wait and carried
 * along, so a change of page during that wait can be noticed.
 */
#include <cstdlib>

#include "app/commands/bodies.hpp"
#include "app/terminal/registry.hpp"
#include "app/terminal/run.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/dialogs/dialog_text.hpp"

namespace orv::commands {

namespace {

// Title of the folder dialog, Russian for "Folder for the terminal".
constexpr const char* kPickTitle = "Папка для терминала";

// `rows` and `cols` are argument indexes, not sizes; they differ between commands.
Result<terminal::TerminalSize> size_of(const CommandInput& input, std::size_t rows, std::size_t cols) {
  const std::uint64_t r = input.number(rows), c = input.number(cols);
  const terminal::TerminalSize size{static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c)};
  // The wide values are tested as well as the narrowed ones, because narrowing wraps: 65616 rows
  // would become 80 and could pass as an ordinary size.
  if (r > 0xffff || c > 0xffff || !terminal::size_in_range(size)) {
    return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "the terminal size is out of range"));
  }
  return size;
}

// The bodies dereference `terminals` without a further test, so this must come first in each of
// them.
Result<void> need_registry(const CommandInput& input) {
  if (!input.shell->terminals) return std::unexpected(command_error(EngineErrorKind::Unavailable, kNotInThisBuild));
  return {};
}

// The sink owns a copy of the channel and can be used after the command has answered. The result
// of a send is dropped, so a failed delivery is not reported to the terminal.
terminal::EventSink sink_of(const webview::Channel& channel) {
  return [channel](std::string json) { (void)channel.send(std::move(json)); };
}

// The folder goes through the JSON escaper because a path may hold quotes or backslashes. Its
// surrounding quotes are not written here but left to `append_escaped`.
std::string opened_json(const terminal::OpenedTerminal& opened) {
  std::string out = "{\"id\":" + std::to_string(opened.id) + ",\"folder\":";
  json::append_escaped(out, opened.folder.string());
  out += '}';
  return out;
}

Result<terminal::TerminalConfig> config_of(const CommandInput& input) {
  // A configuration set in the shell comes before the one read from the process. It is returned as
  // a copy, so callers may move from theirs.
  if (input.shell->terminal_config) return *input.shell->terminal_config;
  return terminal::terminal_config_from_process();
}

// The open itself, on a blocking thread: the shell start waits for the sandbox.
// With a command (a run), a page that reloaded meanwhile starts nothing.
boost::asio::awaitable<Result<terminal::OpenedTerminal>> open_on_blocking_thread(
    const CommandInput& input, terminal::TerminalConfig config, std::filesystem::path folder,
    terminal::TerminalSize size, webview::Channel output, std::uint64_t asking_page,
    std::optional<std::string> command, const char* no_result) {
  // Without a runtime there is no blocking thread to use, and the open is not tried in place; it
  // fails with the caller's own text.
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, no_result));
  // The job captures what it needs by value and does not refer back to `input`. It moves `command`
  // and `events` out when it runs, so it can serve for one run only.
  auto job = [registry = input.shell->terminals, pages = input.shell->page_counter, config = std::move(config),
              folder = std::move(folder), size, events = sink_of(output), asking_page,
              command = std::move(command)]() mutable -> Result<terminal::OpenedTerminal> {
    // Tested on the blocking thread, right before the start, to include changes made while the job
    // waited its turn. If the page asked at count 4 and the counter is now 5, nothing is run. A
    // plain open has no command and skips this test, but still hands both values to
    // `open_terminal`.
    if (command && pages->load() != asking_page) {
      return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "the page that asked has gone"));
    }
    return terminal::open_terminal(*registry, config, folder, size, std::move(command), std::move(events), pages,
                                   asking_page);
  };
  auto opened = co_await runtime->run_blocking(std::move(job));
  // This failure means that the job gave no result. An error from the open itself is inside
  // `opened` and is returned below.
  if (!opened) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, no_result));
  co_return std::move(*opened);
}

boost::asio::awaitable<Result<std::string>> open_in(CommandInput input, std::filesystem::path folder,
                                                    terminal::TerminalSize size, webview::Channel output,
                                                    std::uint64_t asking_page) {
  auto config = config_of(input);
  if (!config) co_return std::unexpected(std::move(config).error());
  // The helper takes `input` by reference; that holds because it is awaited here, while this
  // coroutine still owns the object. The empty command marks a plain shell.
  auto opened = co_await open_on_blocking_thread(input, std::move(*config), std::move(folder), size, std::move(output),
                                                 asking_page, std::nullopt, "the shell could not be started");
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return opened_json(*opened);
}

boost::asio::awaitable<Result<std::string>> open_picked(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  auto size = size_of(input, 0, 1);
  if (!size) co_return std::unexpected(size.error());
  // Asked before the dialog, so that nobody picks a folder for a terminal that has no room.
  if (auto room = input.shell->terminals->check_room(); !room) co_return std::unexpected(room.error());
  // Must be read before the dialog: read afterwards, it would be the number of whichever page is
  // there by then.
  const std::uint64_t asking_page = input.shell->page_counter->load();
  // A shell without a picker gives the same answer as a dialog closed without a choice.
  if (!input.shell->folder_picker) {
    co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "no folder was chosen"));
  }
  auto picked = co_await dialogs::pick_folder(*input.shell->folder_picker, std::string(kPickTitle));
  if (!picked) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "no folder was chosen"));
  // Function arguments may be evaluated in any order, so the channel is fetched before the call
  // that moves `input` away.
  webview::Channel output = input.channel(2);
  co_return co_await open_in(std::move(input), std::filesystem::path(*picked), *size, std::move(output), asking_page);
}

boost::asio::awaitable<Result<std::string>> open_workspace(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  auto size = size_of(input, 1, 2);
  if (!size) co_return std::unexpected(size.error());
  if (!input.shell->workspace) {
    co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "no such folder is open"));
  }
  auto open = input.shell->workspace->find(static_cast<std::uint32_t>(input.number(0)));
  if (!open) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "no such folder is open"));
  if (auto room = input.shell->terminals->check_room(); !room) co_return std::unexpected(room.error());
  const std::uint64_t asking_page = input.shell->page_counter->load();
  webview::Channel output = input.channel(3);
  // A copy of the path, so the open no longer depends on the workspace entry.
  std::filesystem::path root = (*open)->root;
  co_return co_await open_in(std::move(input), std::move(root), *size, std::move(output), asking_page);
}

boost::asio::awaitable<Result<std::string>> write_input(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  // The table declares the id as U32, a whole number up to 4294967295, so the cast loses nothing.
  auto put = input.shell->terminals->write(static_cast<std::uint32_t>(input.number(0)), input.text(1));
  if (!put) co_return std::unexpected(std::move(put).error());
  co_return std::string("null");
}

boost::asio::awaitable<Result<std::string>> resize(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  // The id is argument 0 here, so rows and cols follow at 1 and 2.
  auto size = size_of(input, 1, 2);
  if (!size) co_return std::unexpected(size.error());
  auto done = input.shell->terminals->resize(static_cast<std::uint32_t>(input.number(0)), *size);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return std::string("null");
}

boost::asio::awaitable<Result<std::string>> close(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, "the terminal could not be closed"));
  // The job passes on nothing about the id, so the answer null says only that the job ran.
  auto job = [registry = input.shell->terminals, id = static_cast<std::uint32_t>(input.number(0))] {
    registry->remove_and_close(id);
    return true;
  };
  auto closed = co_await runtime->run_blocking(std::move(job));
  if (!closed) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, "the terminal could not be closed"));
  co_return std::string("null");
}

// A command from an answer, in the folder of terminal `of`, once the person
// confirmed exactly this text; null when they did not.
boost::asio::awaitable<Result<std::string>> run(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  auto size = size_of(input, 2, 3);
  if (!size) co_return std::unexpected(size.error());
  // The text returned by this check is both shown for confirmation and later run, so the two
  // cannot differ.
  auto command = dialogs::check_command_preview(input.text(1));
  if (!command) co_return std::unexpected(std::move(command).error());
  // Copied out: closing `of` while the dialog is open does not touch the run.
  auto folder = input.shell->terminals->folder_of(static_cast<std::uint32_t>(input.number(0)));
  if (!folder) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "no such terminal"));
  if (auto room = input.shell->terminals->check_room(); !room) co_return std::unexpected(room.error());
  // Fetched before the dialog, so a configuration error is told before the person is asked
  // anything.
  auto config = config_of(input);
  if (!config) co_return std::unexpected(std::move(config).error());
  // Read before the dialog, so a reload while it is open makes the later comparison fail and the
  // command is not started.
  const std::uint64_t asking_page = input.shell->page_counter->load();
  // Declining is an ordinary answer, not an error, and no terminal has been opened by then.
  if (!co_await terminal::confirm_run_command(input.shell->dialogs.get(), *folder, *command)) {
    co_return std::string("null");
  }
  webview::Channel output = input.channel(4);
  auto opened = co_await open_on_blocking_thread(input, std::move(*config), std::move(*folder), *size,
                                                 std::move(output), asking_page, std::move(*command),
                                                 "the command could not be started");
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // The answer is the bare id, such as 7, which is valid JSON by itself; the two plain opens
  // answer an object that also names the folder.
  co_return std::to_string(opened->id);
}

}  // namespace

CommandBody terminal_command_body(std::string_view command) {
  if (command == "terminal_open") return open_picked;
  if (command == "terminal_open_workspace") return open_workspace;
  if (command == "terminal_run") return run;
  if (command == "terminal_write") return write_input;
  if (command == "terminal_resize") return resize;
  if (command == "terminal_close") return close;
  // An empty body tells the caller that the name is not a terminal command.
  return {};
}

}  // namespace orv::commands
