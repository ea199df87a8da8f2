/*
 * Starts a headless Chromium under a throwaway profile and exchanges DevTools messages with it
 * over two pipes. Both command forms hand their message to queue, which numbers it, stores the
 * caller's reply sender in waiting_ and writes the text. One reader thread splits the incoming
 * bytes into messages and deliver matches each reply to its sender by id, so replies may come back
 * in another order than the commands. mutex_ guards the id counter, the map and the writing end.
 * The constructor simply stops at the first step that fails, so callers check started() before
 * sending.
 */
#include "tests/cdp/support/test_chrome.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/json.hpp>

#include "local-providers/core/json.hpp"
#include "local-providers/runtime/race.hpp"

namespace orv::cdp::test {

std::optional<std::filesystem::path> chromium_program() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return std::filesystem::path(path);
  }
  return std::nullopt;
}

// The suffix begins with a dot, so "a.fixture-host.com" gets an address while the bare
// "fixture-host.com" is unreachable like other names. The address is packed with its first part in
// the top byte: 0x5D, 0xB8, 0xD8, 0x22 are 93, 184, 216, 34.
HostResolver fixture_resolver() {
  return [](std::string host,
            std::uint16_t) -> boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> {
    if (host.ends_with(kFixtureSuffix)) co_return std::vector<IpAddress>{IpAddress(std::uint32_t{0x5DB8D822})};
    co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  };
}

TestChrome::TestChrome() {
  auto program = chromium_program();
  if (!program) return;
  // mkdtemp writes the final name over the X's, so this must be a writable array. profile_ is set
  // only once the directory exists, and the destructor removes nothing while it is empty.
  char pattern[] = "/tmp/bcalls-chrome-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  profile_ = pattern;
  int in[2];   // Chrome reads fd 3
  int out[2];  // Chrome writes fd 4
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  // Chrome's two ends are locals, so this process closes its copies when the constructor returns.
  // If it kept the writing end, read_loop would never see the end of the pipe and the destructor
  // would hang in join.
  process::UniqueFd chrome_reads(in[0]);
  to_chrome_ = process::UniqueFd(in[1]);
  from_chrome_ = process::UniqueFd(out[0]);
  process::UniqueFd chrome_writes(out[1]);

  process::SpawnOptions options;
  options.program = program->string();
  options.args = {"--headless=new",
                  "--remote-debugging-pipe",
                  "--user-data-dir=" + profile_.string(),
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-gpu",
                  "--password-store=basic",
                  "--window-size=1000,800",
                  "--host-resolver-rules=MAP *.fixture-host.com 127.0.0.1"};
  // Chrome refuses to start as root with its sandbox on.
  if (::geteuid() == 0) options.args.push_back("--no-sandbox");
  options.args.push_back("about:blank");
  options.stdout_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Null;
  options.stdin_mode = process::Stdio::Null;
  options.extra_fds = {{chrome_reads.get(), 3}, {chrome_writes.get(), 4}};
  options.new_process_group = true;
  auto child = process::spawn(std::move(options));
  if (!child) return;
  child_ = std::move(*child);
  // Started last, because the thread reads from_chrome_ at once. After an early return there is no
  // thread, hence the joinable() test in the destructor.
  reader_ = std::thread([this] { read_loop(); });
}

// Chrome has to be gone before the join: its exit closes the writing end of the pipe, and that
// ends the blocking read in read_loop. The profile goes last, when Chrome no longer writes to it.
TestChrome::~TestChrome() {
  child_.kill();
  child_.wait();
  to_chrome_.reset();
  if (reader_.joinable()) reader_.join();
  std::error_code ignored;
  if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
}

void TestChrome::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(from_chrome_.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Messages end in a NUL byte, and one read may hold several or only part of one. With
    // "A\0B\0C" in the buffer, A and B are delivered, start ends at 4, and the erase leaves "C" to
    // be completed by the next read.
    for (std::size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1) {
      deliver(std::string_view(buffer).substr(start, end - start));
    }
    buffer.erase(0, start);
  }
  // Nobody can answer the remaining commands now. Without this failure command_blocking, which has
  // no time limit, would wait forever.
  std::lock_guard lock(mutex_);
  for (auto& [id, reply] : waiting_) reply.send(fail(EngineErrorKind::Unavailable, "the local browser has closed"));
  waiting_.clear();
}

void TestChrome::deliver(std::string_view message) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(message, ec);
  if (ec || !parsed.is_object()) return;
  const auto& object = parsed.as_object();
  const auto* id = object.if_contains("id");
  // Events carry no id and are dropped here; only replies go on.
  if (id == nullptr || !id->is_number()) return;
  const auto key = id->to_number<std::uint64_t>(ec);
  if (ec) return;
  rt::OneshotSender<Result<boost::json::value>> reply;
  {
    // The sender is taken out under the lock and used after it is released. Erasing the entry
    // means a second message with the same id finds nothing.
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(key);
    if (found == waiting_.end()) return;
    reply = std::move(found->second);
    waiting_.erase(found);
  }
  if (const auto* error = object.if_contains("error")) {
    const auto* text = json::find_path(*error, {"message"});
    std::string said = text != nullptr && text->is_string() ? std::string(text->get_string()) : "an unknown error";
    reply.send(fail(EngineErrorKind::Unavailable, "the browser refused: " + said));
    return;
  }
  const auto* result = object.if_contains("result");
  reply.send(result != nullptr ? *result : boost::json::value(nullptr));
}

std::uint64_t TestChrome::queue(std::string method, boost::json::object params, std::optional<std::string> session_id,
                                rt::OneshotSender<Result<boost::json::value>> reply) {
  // Held until the whole message is written, so the bytes of two callers cannot mix. deliver needs
  // the same mutex, so even a very fast reply finds its entry in waiting_.
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  boost::json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (session_id) message["sessionId"] = *session_id;
  std::string text = boost::json::serialize(message);
  text.push_back('\0');
  waiting_.emplace(id, std::move(reply));
  // write may take only part of the text, so each turn continues after the bytes already sent.
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(to_chrome_.get(), text.data() + sent, text.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

boost::asio::awaitable<Result<boost::json::value>> TestChrome::command(std::string method, boost::json::object params,
                                                                       std::optional<std::string> session_id) {
  auto [tx, rx] = rt::oneshot<Result<boost::json::value>>();
  queue(std::move(method), std::move(params), std::move(session_id), std::move(tx));
  auto answer = co_await rt::with_timeout(rx.recv(), std::chrono::seconds(10));
  if (!answer) co_return fail(EngineErrorKind::Unavailable, "the local browser did not answer in time");
  co_return std::move(*answer);
}

// Must not be called on the reader thread, which would then wait for a reply that only it can
// deliver.
Result<boost::json::value> TestChrome::command_blocking(std::string method, boost::json::object params,
                                                        std::optional<std::string> session_id) {
  auto [tx, rx] = rt::oneshot<Result<boost::json::value>>();
  queue(std::move(method), std::move(params), std::move(session_id), std::move(tx));
  auto answer = rx.recv_blocking();
  if (!answer) return fail(EngineErrorKind::Unavailable, "the local browser has closed");
  return std::move(*answer);
}

Result<std::string> TestChrome::open_page() {
  auto made = command_blocking("Target.createTarget", boost::json::object{{"url", "about:blank"}});
  if (!made) return std::unexpected(made.error());
  // Flat mode puts the tab's traffic on this same pipe, told apart by the sessionId that queue
  // adds to a message.
  auto attached = command_blocking(
      "Target.attachToTarget",
      boost::json::object{{"targetId", made->at("targetId")}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  return std::string(attached->at("sessionId").as_string());
}

}  // namespace orv::cdp::test
