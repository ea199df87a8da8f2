// The local browser's only way out, with a real Chromium: a pinned host is
// reached only at its checked address even when its next lookup answers
// 127.0.0.1, and loopback or private hosts are never reached.
#include "local-providers/cdp/browser/browser_lifecycle.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "local-providers/process/scratch.hpp"

namespace orv::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kGood = 0x7f000002;    // 127.0.0.2: the "public" fixture
constexpr std::uint32_t kSecret = 0x7f000001;  // 127.0.0.1: what rebinding aims at

// A plain HTTP server on one loopback address that counts its requests.
class PageServer {
 public:
  // Port 0 lets the system choose a free one. If bind or listen fails, fd_ becomes -1 and no
  // thread starts, which listening() reports.
  PageServer(std::uint32_t address, std::uint16_t port, std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Read back from the socket, since with port 0 the real number is known only after the bind.
    port_ = ntohs(a.sin_port);
    // Started last, when the socket and body are ready. Connections are served one after another,
    // and any request gets the same answer.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The accept fails once the destructor has shut the socket down, and that ends the thread.
        if (c < 0) return;
        char buffer[4096];
        (void)::read(c, buffer, sizeof buffer);
        // Counted before the answer is written, so whoever has received the page also finds its
        // hit counted.
        hits.fetch_add(1);
        // The answer carries no length; closing the connection marks the end of the body.
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body_;
        (void)::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~PageServer() {
    // The shutdown wakes the blocked accept. The descriptor is closed only after the join, so the
    // thread never uses a number that has been given to something else.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::atomic<int> hits{0};

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string body_;
  std::thread thread_;
};

// The lookups of the test's names: the first answer for "rebind." is the
// fixture address, every later one 127.0.0.1.
struct FakeDns {
  // The resolver runs on the runtime while the test thread reads the counts.
  std::mutex mutex;
  std::map<std::string, int> calls;
  // The returned function keeps a pointer to this object, so the FakeDns must outlive the browser
  // that holds the resolver.
  cdp::HostResolver resolver() {
    return [this](std::string host, std::uint16_t) -> boost::asio::awaitable<std::expected<std::vector<cdp::IpAddress>, std::error_code>> {
      int n = 0;
      {
        std::lock_guard lock(mutex);
        // A new name starts at 0, so its first lookup gives n = 1, the only one for which
        // "rebind." gets the fixture address.
        n = ++calls[host];
      }
      if (host == "rebind.fixture-host.com" && n == 1) co_return std::vector<cdp::IpAddress>{kGood};
      co_return std::vector<cdp::IpAddress>{kSecret};
    };
  }
  int count(const std::string& host) {
    std::lock_guard lock(mutex);
    return calls[host];
  }
};

TEST(PageProxy, ChromiumReachesAPinnedHostOnlyAtItsCheckedAddress) {
  StartOptions o;
  o.launch.search.search_path = "/usr/bin";
  if (!cdp::find_chrome(o.launch.search)) GTEST_SKIP() << "no Chromium on this machine";
  PageServer secret(kSecret, 0, "SECRET");
  ASSERT_TRUE(secret.listening());
  // Takes the same port on the other address. One URL can then reach either server, and only the
  // address the proxy connects to decides between "GOOD PAGE" and "SECRET".
  PageServer good(kGood, secret.port(), "GOOD PAGE");
  ASSERT_TRUE(good.listening());
  const std::string port = std::to_string(secret.port());

  char name[] = "/tmp/bcore-proxy-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const fs::path root = name;
  rt::Runtime runtime;
  FakeDns dns;
  auto browser = std::make_shared<LocalBrowser>(dns.resolver());
  o.launch.profile_root = root;
  o.launch.as_root = ::geteuid() == 0;
  o.launch.environment = cdp::current_environment();
  o.launch.extra_arguments = {"--headless=new", "--disable-gpu", "--disable-background-networking",
                              "--disable-component-update"};
  o.shutdown.own_exit = 100ms;
  // The fixture address stands in for a public one; 127.0.0.1 stays private.
  o.proxy_options.reachable = [](const cdp::IpAddress& a) {
    // The type is tested first, since std::get throws on an address of the other kind; such an
    // address counts as unreachable.
    return std::holds_alternative<std::uint32_t>(a) && std::get<std::uint32_t>(a) == kGood;
  };
  auto started = runtime.spawn([&]() -> boost::asio::awaitable<Result<void>> {
    auto starting = start_local_browser(browser, o);
    co_return co_await std::move(starting);
  }).wait_blocking();
  ASSERT_TRUE(started->has_value()) << started->error();
  auto session = current_session(*browser);
  ASSERT_NE(session, nullptr);

  // What the guard does before a navigation: one lookup, checked, pinned.
  auto checked = runtime.spawn([&]() -> boost::asio::awaitable<std::vector<cdp::IpAddress>> {
    // Uses up the single good answer, so any later lookup of this name would lead to 127.0.0.1.
    auto looking = browser->resolver("rebind.fixture-host.com", secret.port());
    auto found = co_await std::move(looking);
    co_return found ? *found : std::vector<cdp::IpAddress>{};
  }).wait_blocking();
  ASSERT_EQ(*checked, std::vector<cdp::IpAddress>{kGood});
  // Pinned in mixed case but opened in lower case below, so the pin has to match whatever the
  // case.
  pin_checked_host(*session, "Rebind.Fixture-Host.com", *checked);

  // Opens `url` in a new tab and gives its text once loaded.
  auto page_text = [&](const std::string& url) {
    // Creates a tab, attaches to it and polls its text. A failure at any step comes back as a text
    // of its own, so it shows up in the comparison that follows.
    auto r = runtime.spawn([&, url]() -> boost::asio::awaitable<std::string> {
      boost::json::object create;
      create["url"] = url;
      auto creating = send_cdp_command(*session, "Target.createTarget", std::move(create));
      auto created = co_await std::move(creating);
      if (!created) co_return "create: " + created.error().message;
      boost::json::object attach;
      attach["targetId"] = created->at("targetId");
      // Flat mode gives a session id with which later commands address the tab over the same
      // connection.
      attach["flatten"] = true;
      auto attaching = send_cdp_command(*session, "Target.attachToTarget", std::move(attach));
      auto attached = co_await std::move(attaching);
      if (!attached) co_return "attach: " + attached.error().message;
      const std::string page(attached->at("sessionId").as_string());
      // Up to 200 tries with 50 ms between them, so at least ten seconds pass before giving up.
      for (int i = 0; i < 200; ++i) {
        boost::json::object evaluate;
        // A new tab's about:blank is already complete, so it is excluded by address. The empty
        // string means not yet.
        evaluate["expression"] = "document.readyState === 'complete' && location.href !== 'about:blank' ? document.body.innerText : ''";
        evaluate["returnByValue"] = true;
        auto asking = send_cdp_command(*session, "Runtime.evaluate", std::move(evaluate), page);
        auto answer = co_await std::move(asking);
        // A failed evaluation is simply tried again, as it can happen while the navigation
        // replaces the document.
        if (answer) {
          const auto* value = answer->as_object().at("result").as_object().if_contains("value");
          if (value && value->is_string() && !value->as_string().empty()) co_return std::string(value->as_string());
        }
        co_await rt::real_clock().sleep_for(50ms);
      }
      co_return "never loaded";
    }).wait_blocking();
    return r ? *r : std::string("failed");
  };

  EXPECT_EQ(page_text("http://rebind.fixture-host.com:" + port + "/"), "GOOD PAGE");
  EXPECT_GE(good.hits.load(), 1);  // the page, and perhaps its icon
  EXPECT_EQ(dns.count("rebind.fixture-host.com"), 1) << "the proxy looked the pinned host up again";
  // Unpinned names are looked up by the proxy; loopback is refused in any form.
  for (const std::string host : {"private.fixture-host.com", "localhost", "127.0.0.1", "[::1]", "0x7f.1"}) {
    const std::string text = page_text("http://" + host + ":" + port + "/");
    // The browser may show any error page here; what counts is that the secret body is not on it.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << host;
  }
  // Shows that this name really got as far as a lookup and was refused on the address it gave.
  EXPECT_GE(dns.count("private.fixture-host.com"), 1);
  // Stronger than the text check: it also catches a request that reached the server without its
  // answer being shown.
  EXPECT_EQ(secret.hits.load(), 0) << "a loopback server was reached";

  session.reset();
  // The browser is stopped while the resolver and both servers still exist, and before its profile
  // root is removed.
  runtime.spawn([&]() -> boost::asio::awaitable<void> { co_await stop_local_browser(browser, o.shutdown); }).wait_blocking();
  process::remove_tree_no_follow(root);
}

}  // namespace
}  // namespace orv::browser
