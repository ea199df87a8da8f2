// Relayed chat turns from end to end: N turns of D deltas each. A small model
// server on loopback streams every delta as its own write, with the moment of
// writing (CLOCK_MONOTONIC) inside the delta's text; the relay loop carries
// it through the turn engine, seals it and sends it; the fake Chat service
// (Node, the same clock) opens it and notes the moment it arrived. Prints the
// added latency per delta (model server write -> service receipt) and this
// process's CPU time per delta (the model server thread's own CPU excluded).
//
//   relay_loop_benchmark [--turns N] [--deltas D] [--gap-us G]
// G: the model server's pause between deltas (default 200 µs).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/relay/session/engine_relay.hpp"
#include "local-providers/relay/session/pairing.hpp"
#include "local-providers/relay/session/relay_loop.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/relay/session/fake_service.hpp"

namespace {

namespace net = boost::asio;
using namespace orv;
using namespace orv::relay;
using testing::FakeService;

// CLOCK_MONOTONIC is shared by all processes of the machine, so a stamp made here can be
// subtracted from the moment the Node service notes.
std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
// Counts the calling thread only, so it has to be called on the model server's own thread to give
// that thread's share.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// User and system time of all threads in this process, the model server's included. Child
// processes are not counted.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One request per connection: reads the head and body, then streams the
// deltas as server-sent events, each written on its own.
class ModelServer {
 public:
  // Port 0 takes a free port. The acceptor is already listening when the constructor returns, so
  // base_url is usable at once and a client may connect before serve reaches its first accept.
  ModelServer(int deltas, std::chrono::microseconds gap)
      : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}), deltas_(deltas), gap_(gap) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ModelServer() {
    // The flag must be set before the connection below: that connection only wakes the blocked
    // accept, and serve then has to find the flag set, or it would wait for a request that never
    // comes. A request still being streamed is finished before join returns.
    stopping_ = true;
    boost::system::error_code ignored;
    net::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  double cpu_seconds() const { return cpu_.load(); }

 private:
  // Serves one connection at a time on a single thread. Socket errors land in ec and end only the
  // current request; a failed accept ends the loop.
  void serve() {
    for (;;) {
      net::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) break;
      // Without this the system may hold back a small write to join it with the next, and that
      // wait would be counted as relay latency.
      socket.set_option(net::ip::tcp::no_delay(true), ec);
      net::streambuf buffer;
      // Returns the length up to and including the blank line, but the buffer may already hold
      // part of the body beyond it.
      const std::size_t head = net::read_until(socket, buffer, "\r\n\r\n", ec);
      if (ec) continue;
      std::string text(net::buffers_begin(buffer.data()), net::buffers_begin(buffer.data()) + static_cast<long>(head));
      std::size_t length = 0;
      if (auto at = text.find("Content-Length: "); at != std::string::npos) length = std::stoul(text.substr(at + 16));
      // Reads only what is still lacking: with a head of 150 bytes, a length of 90 and 180 bytes
      // buffered, 30 bytes of the body are there and 60 more are read.
      if (buffer.size() - head < length) net::read(socket, buffer, net::transfer_exactly(length - (buffer.size() - head)), ec);
      net::write(socket, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")), ec);
      for (int i = 0; i < deltas_ && !ec; ++i) {
        if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
        // The stamp is taken after the pause and right before the write, so the gap is not part of
        // the latency. The semicolon ends each stamp, which lets the reader split them when
        // several deltas arrive as one text.
        const std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
                                  std::to_string(monotonic_ns()) + ";\"}}]}\n\n";
        net::write(socket, net::buffer(event), ec);
      }
      net::write(socket, net::buffer(std::string("data: [DONE]\n\n")), ec);
      socket.shutdown(net::ip::tcp::socket::shutdown_both, ec);
      // The thread's total since it started, not this request's share, so main subtracts two
      // readings. It is stored once per connection, after the stream has ended.
      cpu_ = thread_cpu_seconds();
    }
  }
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  int deltas_;
  std::chrono::microseconds gap_;
  std::atomic<bool> stopping_{false};
  std::atomic<double> cpu_{0};
  // Declared last and started in the constructor's body, so the members that serve uses are all
  // initialised before the thread runs.
  std::thread thread_;
};

// The last argument is not looked at as a name, because no value could follow it; a name given
// without a value therefore leaves the fallback in place.
int argument(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argument(argc, argv, "--turns", 20);
  const int deltas = argument(argc, argv, "--deltas", 200);
  const auto gap = std::chrono::microseconds(argument(argc, argv, "--gap-us", 200));
  if (!testing::fake_service_installed()) {
    std::fprintf(stderr, "the fake service is not installed: run scripts/test-setup.d/relay-fake-service.sh\n");
    return 1;
  }
  // The service and the model server are declared before the runtime, so they are destroyed after
  // it, and work running on the runtime does not outlive its peers.
  FakeService service;
  ModelServer model(deltas, gap);
  rt::Runtime runtime;
  auto store = std::make_shared<MemoryKeyStore>();
  ProviderEngine engine = make_provider_engine(runtime, store, "0.2.2");
  auto entries = std::make_shared<std::vector<ProviderEntry>>();
  ProviderEntry local;
  local.id = "local:bench";
  local.title = "Benchmark server";
  local.kind = ProviderKind::LocalModel;
  local.launch = LaunchEndpoint{model.base_url() + "/v1", false};
  entries->push_back(std::move(local));
  engine.catalogue->publish(std::move(entries));
  auto [changed_tx, changed_rx] = rt::watch_channel<std::uint64_t>(0);
  auto relay_engine = std::make_shared<EngineRelay>(engine, nullptr, std::move(changed_rx));
  RelayCore core = make_relay_core(service.base_url(), "Orvesta-Desktop/0.2.2 Linux", relay_engine, store);

  // Pairing runs to its end before the loop is started on the same core.
  auto paired = runtime.spawn(start_device_pairing(core)).wait_blocking();
  if (!paired || !*paired) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }
  auto loop = runtime.spawn(run_relay(core));
  // The loop runs in the background, so this waits until the service reports the relay's message.
  // Requests sent earlier could find no connected device.
  if (!service.wait_event("suppliers")) {
    std::fprintf(stderr, "the relay did not connect\n");
    return 1;
  }

  std::vector<double> latencies_us;
  latencies_us.reserve(static_cast<std::size_t>(turns * deltas));
  // Both CPU readings and the wall clock start here, after pairing and connecting, so the setup is
  // not charged to the deltas.
  const double cpu_before = process_cpu_seconds();
  const double model_cpu_before = model.cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  for (int t = 0; t < turns; ++t) {
    const std::string name = "turn-" + std::to_string(t);
    boost::json::object body{{"provider", "local:bench"},
                             {"model", "bench"},
                             {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", "go"}}}},
                             {"max_output_bytes", 1048576}};
    service.command(boost::json::object{{"cmd", "request"}, {"name", name}, {"body", body}});
    // Waits for this turn's final answer before the next request goes out. Turns never overlap, so
    // no delta's latency includes waiting behind another turn.
    auto done = service.wait([&](const FakeService::Event& e) {
      return testing::is_event(e, "answer") && testing::text_of(e, "name") == name && e.at("final").as_bool();
    });
    if (!done) {
      std::fprintf(stderr, "turn %d did not finish\n", t);
      return 1;
    }
    for (const auto& answer : service.answers_to(name)) {
      if (answer.at("final").as_bool()) continue;
      const std::string text(answer.at("body").at("delta").at("text").as_string());
      const std::int64_t received = std::stoll(std::string(testing::text_of(answer, "received_ns")));
      std::size_t at = 0;
      // One answer may carry several deltas, and each stamp in it is measured against the same
      // receipt. The text "1000;2000;" received at 5000 ns gives 4.0 and 3.0 us.
      while (at < text.size()) {
        const auto semicolon = text.find(';', at);
        if (semicolon == std::string::npos) break;
        latencies_us.push_back(static_cast<double>(received - std::stoll(text.substr(at, semicolon - at))) / 1000.0);
        at = semicolon + 1;
      }
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  // The model server runs inside this process, so its thread's share is taken out of the process
  // total. The work of this main thread, such as reading the answers above, stays in.
  const double cpu = process_cpu_seconds() - cpu_before - (model.cpu_seconds() - model_cpu_before);
  // Stopped only after the readings are taken; waiting then makes sure the loop has ended before
  // the objects it uses are destroyed.
  loop.abort();
  (void)loop.wait_blocking();

  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    // Picks an existing sample by rounding the rank down, without interpolation. With 4000 timings
    // p99 is 0.99 x 3999 = 3959.01, so index 3959, and p = 1.0 is the last one. This needs the
    // sort above; an empty list gives 0.
    return latencies_us.empty() ? 0.0 : latencies_us[static_cast<std::size_t>(p * static_cast<double>(latencies_us.size() - 1))];
  };
  const double total = static_cast<double>(turns) * deltas;
  std::printf("relayed turns: %d x %d deltas (%zu delta timings), model server gap %lld us, wall %.2f s\n", turns,
              deltas, latencies_us.size(), static_cast<long long>(gap.count()), wall);
  std::printf("added latency per delta (model server write -> service receipt): p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              pct(0.5), pct(0.9), pct(0.99), pct(1.0));
  // Divides by the number of deltas asked for, not by the timings collected: 0.4 s over 4000
  // deltas prints 100.0 us.
  std::printf("desktop CPU time per delta: %.1f us (%.3f s over %.0f deltas)\n", cpu / total * 1e6, cpu, total);
  const auto violations = service.violations();
  // The figures are already printed by now, but the exit status still marks the run as failed when
  // the service objected to anything it received.
  if (!violations.empty()) {
    std::printf("the service saw %zu violations\n", violations.size());
    return 1;
  }
  return 0;
}
