// The screenshot action through our DevTools client against a direct
// Page.captureScreenshot from a minimal Node client (ws) on the same Chromium
// and the same page. Chromium is started by the local browser's own launch,
// with a debugging port beside the pipe for the reference client only.
//
//   screenshot_benchmark [N]   (run from the repository root, or set
//   ORV_SOURCE_DIR; needs chromium, node and tests/relay/fake-service's ws)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "local-providers/cdp/actions/browser_actions.hpp"
#include "local-providers/cdp/browser/browser_lifecycle.hpp"
#include "local-providers/cdp/calls/browser_calls.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/cdp/support/fixture_pages.hpp"
#include "tests/cdp/support/fixture_resolver.hpp"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms = 0;
  double mean_ms = 0;
};

// Takes the samples by value, so the sort leaves the caller's vector in run order. The median is
// the element at size / 2: with 40 samples that is index 20, the upper of the two middle values,
// not their average. There must be at least one sample.
Figures figures(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], std::accumulate(times.begin(), times.end(), 0.0) / times.size()};
}

// Only the command's standard output is collected; its standard error goes straight to the
// terminal. The exit status is dropped, so a caller learns of a failure by finding the text empty
// or unusable, as main does when it parses the JSON.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 40;
  const char* source_env = std::getenv("ORV_SOURCE_DIR");
  const std::filesystem::path source = source_env != nullptr ? source_env : std::filesystem::current_path();
  const auto ws_dir = source / "tests/relay/fake-service/node_modules";
  // Checked before Chromium is started, because ws is needed only by the reference client at the
  // very end, after all the timed runs.
  if (!std::filesystem::exists(ws_dir / "ws")) {
    std::fprintf(stderr, "ws is missing: run scripts/test-setup.d/relay-fake-service.sh (from the repository root)\n");
    return 1;
  }

  rt::Runtime runtime;
  orv::test::LoopbackServer site;
  cdp::test::serve_fixture_site(site);
  auto browser = std::make_shared<browser::LocalBrowser>(cdp::test::fixture_resolver());

  char pattern[] = "/tmp/orv-bench-profiles-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern has to be a writable array and root may
  // be set from it only after the call.
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  browser::StartOptions options;
  options.launch.search.search_path = "/usr/bin";
  options.launch.profile_root = root;
  options.launch.as_root = ::geteuid() == 0;
  options.launch.environment = cdp::current_environment();
  // Port 0 lets Chromium choose a free debugging port, which it writes to DevToolsActivePort in
  // its profile directory; the reference client's URL is built from that file. The window size
  // must agree with the 1280x800 printed in the report.
  options.launch.extra_arguments = {"--headless=new", "--disable-gpu", "--disable-background-networking",
                                    "--disable-component-update", "--window-size=1280,800",
                                    "--remote-debugging-port=0",
                                    "--host-resolver-rules=MAP *.fixture-host.com 127.0.0.1"};
  options.shutdown.own_exit = std::chrono::milliseconds(100);
  options.proxy = false;  // the fixture names reach loopback through the browser's resolver rules
  auto started = runtime.spawn(browser::start_local_browser(browser, options)).wait_blocking();
  // There are two layers to test: an empty outer one means the task was cancelled, while the inner
  // one carries the launch error.
  if (!started || !*started) {
    std::fprintf(stderr, "Chromium did not start: %s\n", started ? (*started).error().text().c_str() : "cancelled");
    return 1;
  }

  // value() strips only the runtime's own layer. What is returned still has two levels, which is
  // why callers test both the result and what it points to.
  auto run_call = [&](const relay::BrowserCall& call) {
    return runtime.spawn(browser::execute_browser_call(browser, call, browser::CallLimits{})).wait_blocking().value();
  };
  const relay::BrowserCall navigate{relay::NavigateInput{"http://shop.fixture-host.com:" +
                                                         std::to_string(site.port()) + "/"}};
  auto opened = run_call(navigate);
  if (!opened || !*opened) {
    std::fprintf(stderr, "the page did not open\n");
    return 1;
  }
  auto session = browser::current_session(*browser);
  // A copy, so the session id and target id used below stay the same for both clients whatever
  // happens to the session's page.
  const browser::AttachedPage page = *session->page;

  // Our side: the action (page check, capture, strict base64 check), and the
  // whole call (lock, tab lookup, state and log updates) around it.
  const relay::BrowserCall shot{relay::EmptyInput{}};
  browser::SessionCommands commands(*session);
  cdp::ActionPage action{commands, page.session_id, browser->resolver, rt::real_clock(), cdp::ActionLimits{}, {}};
  auto one_action = [&] {
    // The lambda captures by reference, which holds because wait_blocking finishes the coroutine
    // before one_action returns.
    return runtime
        .spawn([&]() -> boost::asio::awaitable<Result<relay::BrowserResult>> {
          co_return co_await cdp::perform_browser_action(action, shot);
        })
        .wait_blocking()
        .value();
  };
  std::vector<double> action_times;
  std::vector<double> call_times;
  std::size_t image_bytes = 0;
  // Three untimed runs, so first-use costs do not land in the samples.
  for (int i = 0; i < 3; ++i) (void)one_action();
  // Each round times one bare action and then one whole call, so a slow spell of the machine
  // touches both series alike. The clock is read before the result is checked, which keeps the
  // checks out of the figures.
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto result = one_action();
    action_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!result || !result->image_jpeg) {
      std::fprintf(stderr, "the screenshot failed\n");
      return 1;
    }
    image_bytes = result->image_jpeg->size();
    const auto call_start = Clock::now();
    auto called = run_call(shot);
    call_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - call_start).count());
    if (!called || !*called) return 1;
  }

  // The reference, on the same page through Chromium's debugging port.
  std::string port;
  {
    // The profile is read under its mutex. The first line of DevToolsActivePort is the port
    // number, and only that line is needed.
    std::lock_guard lock(session->profile_mutex);
    std::ifstream file(session->profile.path() / "DevToolsActivePort");
    std::getline(file, port);
  }
  // The target id in the path makes the reference client attach to the very page our action
  // captured.
  const std::string url = "ws://127.0.0.1:" + port + "/devtools/page/" + page.target_id;
  const std::string output = run_output("node '" + (source / "benchmarks/cdp/direct_screenshot.mjs").string() + "' '" +
                                        ws_dir.string() + "' '" + url + "' " + std::to_string(count));
  // With an error code, parse reports bad text instead of throwing, so empty output from a failed
  // node run ends in the message below.
  boost::system::error_code ec;
  auto direct = boost::json::parse(output, ec);
  if (ec || !direct.is_object()) {
    std::fprintf(stderr, "the reference client failed: %s\n", output.c_str());
    return 1;
  }
  const double direct_median = direct.at("median_ms").to_number<double>();
  const double direct_mean = direct.at("mean_ms").to_number<double>();

  const Figures ours = figures(action_times);
  const Figures whole = figures(call_times);
  std::printf("screenshot of a 1280x800 page, JPEG quality 70, %zu base64 characters, %d runs each\n", image_bytes,
              count);
  std::printf("%-44s %10s %10s %8s\n", "", "median ms", "mean ms", "ratio");
  std::printf("%-44s %10.2f %10.2f %8s\n", "direct Page.captureScreenshot (node, ws)", direct_median, direct_mean, "1.00");
  // The ratio compares medians, so one stray slow run hardly moves it. For example, 11 ms against
  // a direct 10 ms prints 1.10, exactly the goal's limit.
  std::printf("%-44s %10.2f %10.2f %8.2f\n", "our screenshot action (pipe)", ours.median_ms, ours.mean_ms,
              ours.median_ms / direct_median);
  std::printf("%-44s %10.2f %10.2f %8.2f\n", "our whole browser call (lock, tab, log)", whole.median_ms,
              whole.mean_ms, whole.median_ms / direct_median);
  std::printf("goal: the action at most 1.10x the direct capture\n");

  // Lets go of this function's hold on the session before the browser is stopped; commands and
  // action must not be used after this point. The profile directory is removed only after the
  // stop, since a running Chromium still writes to it.
  session.reset();
  (void)runtime.spawn(browser::stop_local_browser(browser, options.shutdown)).wait_blocking();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
