/*
 * Lets one process per name and folder be the first instance and passes the arguments of later
 * starts to it. A file lock decides who is first; the holder listens on a UNIX socket beside the
 * lock file, and the others connect to it. A message is a 4-byte length and a JSON body, answered
 * by one byte once it has been decoded. A thread in the first instance hears the peers and passes
 * each message to the callback, or queues it until one is set. Destroying the guard stops that
 * thread before the lock is released.
 */
#include "platform/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "local-providers/core/json.hpp"
#include "local-providers/process/fd.hpp"

namespace orv::single_instance {
namespace {

using process::UniqueFd;
using Clock = std::chrono::steady_clock;

// Sent by finish and expected by hand_over; both sides must agree on it.
constexpr char kAck = 'k';
// Peers heard at the same time; more wait in the listen backlog.
constexpr std::size_t kMaxPeers = 32;

std::unexpected<EngineError> unavailable(std::string_view message) {
  return std::unexpected(command_error(EngineErrorKind::Unavailable, message));
}

// A folder of ours: a real folder (not a link), owned by this user, closed to others.
bool is_private_folder(const std::filesystem::path& folder) {
  // lstat reports a link as a link, so a link to a private folder fails too. Mode 0700 passes,
  // while 0750 fails because 0750 & 077 is 050.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The field names must match kFields in decode, which may be run by another process.
std::string encode(const Handover& handover) {
  json::Writer w;
  w.begin_object().key("args").begin_array();
  for (const auto& arg : handover.args) w.value(arg);
  w.end_array().key("cwd").value(handover.cwd).end_object();
  return w.take();
}

// Gives nothing when the text does not parse, the record does not match or a field has the wrong
// type, so finish never delivers a partial message.
std::optional<Handover> decode(std::string_view text) {
  auto tree = json::parse_strict(text);
  if (!tree) return std::nullopt;
  static constexpr json::FieldSpec kFields[] = {{"args", false, false}, {"cwd", false, false}};
  auto fields = json::match_record(*tree, kFields, "Handover");
  if (!fields) return std::nullopt;
  auto args = json::read_string_array(*(*fields)[0]);
  auto cwd = json::read_string(*(*fields)[1]);
  if (!args || !cwd) return std::nullopt;
  return Handover{std::move(*args), std::move(*cwd)};
}

// Rounds down to whole milliseconds and stops at 0, because poll takes a negative timeout as no
// limit.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each turn, so interrupting signals do not extend the
    // wait.
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // An error or a hang-up also counts as ready; the send or receive that follows then reports
    // it.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A send may take only part of the bytes, so the rest waits for the next turn under the same
// deadline. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
// process.
bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// False also when the peer closes before `size` bytes have come; `out` may then be partly filled.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The length goes first, highest byte first: a body of 300 bytes starts with 00 00 01 2C.
// read_from puts it together in the same order.
std::string frame(std::string_view body) {
  std::string out(4, '\0');
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  out += body;
  return out;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero must fit too, so a path as long as sun_path is already refused.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Non-blocking, so that waiting happens in poll, where the deadlines apply.
UniqueFd stream_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

// One attempt to reach the first instance: connected, or why not.
enum class Reach { Done, NotListening, Failed };

// `deadline` bounds the whole exchange.
Reach hand_over(const sockaddr_un& address, const std::string& message, Clock::time_point deadline) {
  UniqueFd fd = stream_socket();
  if (!fd) return Reach::Failed;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EINPROGRESS || errno == EAGAIN) {
      int error = 0;
      socklen_t size = sizeof(error);
      if (!wait_ready(fd.get(), POLLOUT, deadline) ||
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return Reach::NotListening;
      }
    } else {
      // A missing socket file or a refused connection can mean that the first instance holds the
      // lock but does not listen yet, so claim tries again. Other errors end the attempt.
      return errno == ENOENT || errno == ECONNREFUSED ? Reach::NotListening : Reach::Failed;
    }
  }
  char ack = 0;
  // Failed rather than NotListening: the message may already have arrived, and a retry could
  // deliver it twice.
  if (!write_all(fd.get(), frame(message), deadline) || !read_exact(fd.get(), &ack, 1, deadline) || ack != kAck) {
    return Reach::Failed;
  }
  return Reach::Done;
}

}  // namespace

struct Guard::Impl {
  Options options;
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  // Held open for the guard's whole life, because closing the descriptor gives up the lock. The
  // system also closes it when the process dies.
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd stop;  // an eventfd that ends the thread
  // Identify the socket file this guard bound, for the check in the destructor.
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;

  std::mutex mutex;
  Callback callback;            // guarded by mutex
  std::deque<Handover> queued;  // guarded by mutex, until a callback exists
  std::thread thread;

  // Runs on the listening thread. The callback is copied and called without the mutex, so it may
  // itself call set_callback without a deadlock; while it runs, no other peer is heard.
  void deliver(Handover handover) {
    Callback call;
    {
      std::lock_guard lock_guard(mutex);
      if (!callback) {
        queued.push_back(std::move(handover));
        return;
      }
      call = callback;
    }
    call(std::move(handover));
  }

  // One peer being heard: its own deadline and what it sent so far.
  struct Peer {
    UniqueFd fd;
    Clock::time_point deadline;
    std::string bytes;        // the 4-byte length, then the body
    std::size_t expected = 4;  // bytes wanted in total
  };

  // Reads what the peer has sent. True while it should stay open.
  bool read_from(Peer& peer) {
    // Reads until the socket is empty, and never past the bytes expected so far, so the length
    // arrives alone before any of the body. False covers a closed peer, an error, a length over
    // the limit and a finished message.
    for (;;) {
      char buffer[4096];
      const std::size_t want = std::min(sizeof buffer, peer.expected - peer.bytes.size());
      const ssize_t n = ::recv(peer.fd.get(), buffer, want, 0);
      if (n == 0) return false;
      // An empty socket keeps the peer; after an interrupt, poll reports any unread data again.
      if (n < 0) return errno == EINTR ? true : errno == EAGAIN;
      peer.bytes.append(buffer, static_cast<std::size_t>(n));
      // Runs once the length is complete: 00 00 01 2C gives 300, so 304 bytes are expected in
      // total. The limit is checked before any of the body is stored.
      if (peer.bytes.size() == 4 && peer.expected == 4) {
        std::uint32_t length = 0;
        for (char c : peer.bytes) length = (length << 8) | static_cast<unsigned char>(c);
        if (length > options.max_message) return false;
        peer.expected = 4 + length;
      }
      if (peer.bytes.size() == peer.expected) {
        finish(peer);
        return false;
      }
    }
  }

  // A whole message: acknowledged, then delivered.
  void finish(Peer& peer) {
    auto handover = decode(std::string_view(peer.bytes).substr(4));
    // No answer is sent, so the later start sees the connection close and reports a failure.
    if (!handover) return;
    // The peer waits for this one byte; an empty socket buffer always takes it.
    if (::send(peer.fd.get(), &kAck, 1, MSG_NOSIGNAL) != 1) return;
    deliver(std::move(*handover));
  }

  // Takes one connection per round; poll reports the listener again while others wait. Peers run
  // by another user are dropped without an answer.
  void accept_peer(std::vector<Peer>& peers) {
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return;
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;
    peers.push_back(Peer{std::move(client), Clock::now() + options.io_limit, {}, 4});
  }

  // Every peer is heard at once, each within its own io_limit, so peers that
  // connect and stay silent cannot hold up a real later start.
  void run() {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      // At the peer bound the listener waits; the backlog keeps newcomers.
      const bool room = peers.size() < kMaxPeers;
      // The order matters below: entry 0 is the stop event, entry 1 the listener, and entry i + 2
      // belongs to peers[i].
      fds.push_back({stop.get(), POLLIN, 0});
      fds.push_back({listener.get(), static_cast<short>(room ? POLLIN : 0), 0});
      auto first_deadline = Clock::time_point::max();
      for (const auto& peer : peers) {
        fds.push_back({peer.fd.get(), POLLIN, 0});
        first_deadline = std::min(first_deadline, peer.deadline);
      }
      // Without peers the wait has no limit. The added millisecond makes up for the rounding down:
      // with 0.4 ms left the timeout would be 0, and the loop would spin until the deadline.
      const int timeout = peers.empty() ? -1 : remaining_ms(first_deadline) + 1;
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      const auto now = Clock::now();
      std::vector<Peer> kept;
      kept.reserve(peers.size() + 1);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const short events = fds[i + 2].revents;
        bool open = true;
        if (events & (POLLIN | POLLHUP | POLLERR)) open = read_from(peers[i]);
        // Checked after reading, so a message completed in this round still counts. New bytes do
        // not move the deadline, so a peer that trickles data is dropped as well.
        if (open && now >= peers[i].deadline) open = false;
        if (open) kept.push_back(std::move(peers[i]));
      }
      peers.swap(kept);
      // Accepting comes after the loop over the peers, because a new peer has no entry in fds yet.
      if (fds[1].revents & POLLIN) accept_peer(peers);
    }
  }

  // The write wakes poll and ends run; the join must come before the members go, since the thread
  // uses them. The guard must not be destroyed by a callback on that thread, which would then join
  // itself.
  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop.get(), &one, sizeof(one));
      thread.join();
    }
    // Remove the socket only while it is still the one this guard made.
    struct stat st {};
    // The lock is still held here, because members are destroyed after this body, so no later
    // start can claim the name in between.
    if (listener && ::lstat(socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev && st.st_ino == socket_ino) {
      ::unlink(socket_path.c_str());
    }
  }
};

Guard::Guard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Guard::~Guard() = default;

// Messages queued so far are delivered on the caller's thread, in order of arrival and outside the
// mutex.
void Guard::set_callback(Callback callback) {
  std::deque<Handover> waiting;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->callback = callback;
    waiting.swap(impl_->queued);
  }
  for (auto& handover : waiting) callback(std::move(handover));
}

const std::filesystem::path& Guard::socket_path() const noexcept { return impl_->socket_path; }

// `name` is used only for the fallback folder. A runtime folder that is relative or not private is
// passed over, not reported.
Result<std::filesystem::path> default_folder(const std::string& name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    const std::filesystem::path folder(runtime);
    if (folder.is_absolute() && is_private_folder(folder)) return folder;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path root = tmp != nullptr && std::filesystem::path(tmp).is_absolute() ? tmp : "/tmp";
  std::filesystem::path folder = root / (name + "-" + std::to_string(::geteuid()));
  // An existing folder is accepted here because an earlier start may have made it; the check that
  // follows still refuses a link, another user's folder or open permissions.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unavailable("the instance folder cannot be made");
  if (!is_private_folder(folder)) return unavailable("the instance folder is not private");
  return folder;
}

// Gives a guard to the first instance and HandedOver to a later one. On an error, `impl` goes out
// of scope and gives up whatever was opened, including the lock.
Result<Claim> claim(const std::vector<std::string>& args, const std::string& cwd, const Options& options) {
  std::filesystem::path folder;
  if (options.folder) {
    folder = *options.folder;
  } else {
    auto found = default_folder(options.name);
    if (!found) return std::unexpected(found.error());
    folder = std::move(*found);
  }
  auto impl = std::make_unique<Guard::Impl>();
  impl->options = options;
  impl->lock_path = folder / (options.name + ".lock");
  impl->socket_path = folder / (options.name + ".sock");
  const auto address = socket_address(impl->socket_path);
  if (!address) return unavailable("the instance socket path is too long");

  // The lock file is left in place at the end. If it were removed, one start could lock a new file
  // while another still held the old one.
  impl->lock = UniqueFd(::open(impl->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lock) return unavailable("the instance lock cannot be opened");
  if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return unavailable("the instance lock cannot be taken");
    // Another instance runs: hand the arguments over. It may hold the lock
    // and not listen yet, so a refused connection is tried again for a while.
    const std::string message = encode(Handover{args, cwd});
    if (message.size() > options.max_message) return unavailable("the arguments are too long to hand over");
    // One deadline covers all attempts, including the exchange within each of them.
    const auto give_up = Clock::now() + options.connect_wait;
    for (;;) {
      const Reach reach = hand_over(*address, message, give_up);
      if (reach == Reach::Done) return Claim(HandedOver{});
      if (reach == Reach::Failed || Clock::now() >= give_up) {
        return unavailable("the running instance did not take the arguments");
      }
      std::this_thread::sleep_for(options.retry_pause);
    }
  }

  // The first instance. A socket left by an instance that died is replaced.
  ::unlink(impl->socket_path.c_str());
  impl->listener = stream_socket();
  if (!impl->listener) return unavailable("the instance socket cannot be made");
  // The folder is private to this user; the peer's user is checked as well.
  const int bound = ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  // From here on, later starts can connect and wait in the backlog, even before the thread runs.
  if (bound != 0 || ::listen(impl->listener.get(), 16) != 0) return unavailable("the instance socket cannot listen");
  struct stat st {};
  if (::lstat(impl->socket_path.c_str(), &st) == 0) {
    impl->socket_dev = st.st_dev;
    impl->socket_ino = st.st_ino;
  }
  // Must exist before the thread starts, since run polls it and the destructor stops the thread
  // through it.
  impl->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop) return unavailable("the instance listener cannot start");
  // The pointer stays valid when `impl` moves into the guard, because only the owner changes and
  // not the object's address.
  Guard::Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return Claim(std::make_unique<Guard>(std::move(impl)));
}

}  // namespace orv::single_instance
