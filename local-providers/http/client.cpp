/*
 * Runs HTTP requests as coroutines on curl's multi-socket interface. Curl's sockets and a timer
 * sit in one epoll set, and Asio waits on that set's descriptor alone. HttpExchange::drive passes
 * the ready events to curl, whose callbacks fill the status, the headers and a queue of body
 * chunks. send_request drives until the headers are complete, then hands the exchange to an
 * HttpResponse, whose next_chunk drives it on as the reader asks for more. An exchange has no
 * lock, so only one coroutine may use it at a time.
 */
#include "local-providers/http/client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv {
namespace asio = boost::asio;

namespace {

bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  // Runs the global set-up once even if the first clients are made on several threads; a failure
  // is remembered and not tried again.
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Folds ASCII letters only and ignores the locale, which suits header names.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership: the destructor sees -1 and closes nothing.
  int release() noexcept { return std::exchange(fd, -1); }
};

// Frees a header list after wiping every line (lines may hold the bearer key).
void free_header_list(curl_slist* list) noexcept {
  // Curl's list holds its own copy of each line, so wiping the caller's string would not be
  // enough. The wipe has to come before the list is freed.
  for (curl_slist* node = list; node != nullptr; node = node->next) {
    if (node->data != nullptr) secure_wipe(node->data, std::strlen(node->data));
  }
  curl_slist_free_all(list);
}

bool proxy_url_acceptable(const SecretString& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool ok = false;
  // The flag lets curl parse schemes it has no transfer support for, so the list below decides
  // what is accepted. A text without a scheme is refused.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view s(scheme);
      ok = (s == "http" || s == "https" || s == "socks5" || s == "socks5h") && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);  // curl wipes nothing: the parsed parts are freed
  return ok;
}

}  // namespace

Result<HttpClient> make_http_client(HttpClientConfig config) {
  if (!curl_ready()) return fail(EngineErrorKind::Unavailable, "the HTTP client could not start");
  if (config.route == ProxyRoute::Custom && !proxy_url_acceptable(config.proxy_url)) {
    return fail(EngineErrorKind::Unavailable, "the HTTP client could not start");
  }
  // Only the custom route reads the proxy address, so on the other routes the client does not keep
  // it, nor any password in it.
  if (config.route != ProxyRoute::Custom) config.proxy_url.reset();
  return HttpClient(std::move(config));
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
  return *this;
}

HttpRequest& HttpRequest::sensitive_header(std::string_view name, SecretString value) {
  sensitive_.push_back({std::string(name), std::move(value)});
  return *this;
}

// Replaces an earlier body. An empty string still counts as a body, unlike a request on which this
// was not called.
HttpRequest& HttpRequest::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

// Gives out the names alone; the secret values stay inside the request.
std::vector<std::string> HttpRequest::sensitive_header_names() const {
  std::vector<std::string> names;
  for (const auto& s : sensitive_) names.push_back(s.name);
  return names;
}

// One request on its own curl multi handle. All curl calls happen on the
// coroutine that owns the exchange, between its waits.
class HttpExchange {
 public:
  // The exchange owns the request because curl keeps bare pointers to the body bytes and the
  // client's settings must stay readable during the transfer.
  explicit HttpExchange(HttpRequest request) : request_(std::move(request)) {}
  // Curl's callbacks hold this object's address, so it may be neither copied nor moved; its owners
  // pass a unique_ptr around instead.
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // The order matters. The easy handle leaves the multi handle before either is freed, and the
  // header list goes after the easy handle that points to it. The descriptors close last, because
  // curl may still call on_socket and on_timer while it cleans up. Each part is tested first,
  // since start can fail halfway.
  ~HttpExchange() {
    if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    free_header_list(header_list_);
    if (waiter_) {
      boost::system::error_code ignored;
      waiter_->close(ignored);  // closes the epoll descriptor
    } else if (epoll_fd_ >= 0) {
      ::close(epoll_fd_);
    }
    if (timer_fd_ >= 0) ::close(timer_fd_);
  }

  // Sets up the handles and queues the transfer; curl starts it on the first drive.
  bool start(const asio::any_io_executor& executor) {
    // Until release is called below, these guards close both descriptors on an early return.
    Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    Fd tf(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (ep.fd < 0 || tf.fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The stored descriptor is how drive tells the timer from curl's sockets.
    ev.data.fd = tf.fd;
    if (::epoll_ctl(ep.fd, EPOLL_CTL_ADD, tf.fd, &ev) != 0) return false;
    waiter_.emplace(executor);
    boost::system::error_code ec;
    waiter_->assign(ep.fd, ec);
    // A failed assign leaves the descriptor with its guard, so the empty waiter is dropped and the
    // guard does the closing.
    if (ec) {
      waiter_.reset();
      return false;
    }
    // From here waiter_ owns the epoll descriptor; epoll_fd_ only keeps its number for the epoll
    // calls.
    epoll_fd_ = ep.release();
    timer_fd_ = tf.release();

    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    // The failures from here on free nothing themselves: the destructor releases whatever was
    // already made.
    if (multi_ == nullptr || easy_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpExchange::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpExchange::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (!configure()) return false;
    // The callbacks must be in place by now, because adding the handle makes curl ask for a
    // timeout through on_timer. That timer is what wakes the first drive and starts the transfer.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return false;
    added_ = true;
    return true;
  }

  // Whether curl's sockets or its timer have something pending.
  bool pending() const noexcept {
    // An epoll descriptor is itself readable while one of its members has an event, so a poll with
    // no waiting time answers without consuming anything.
    pollfd p{epoll_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Waits until something is pending. The reactor reports readiness as edges,
  // so the wait is queued first and the descriptor checked after: an edge that
  // came before the wait was queued is then seen by the check, which ends the
  // wait at once.
  template <class Token>
  auto async_wait_pending(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          waiter_->async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
          if (pending()) {
            // This cancel and one from outside both arrive as operation_aborted; the flag tells
            // them apart in drive, so it is set before cancelling.
            woke_early_ = true;
            boost::system::error_code ignored;
            waiter_->cancel(ignored);
          }
        },
        token);
  }

  // Waits until curl has something to do, then lets it do it.
  asio::awaitable<bool> drive() {
    // Skips the wait if events are already there. The result is false only when the wait failed or
    // was cancelled from outside; a failed transfer still gives true and shows in finished and
    // failed.
    if (!pending()) {
      // A flag left from an earlier wait would make a real cancellation look like an early
      // wake-up.
      woke_early_ = false;
      auto [ec] = co_await async_wait_pending(asio::as_tuple(asio::use_awaitable));
      if (ec && !(ec == asio::error::operation_aborted && woke_early_)) co_return false;
    }
    std::array<epoll_event, 16> events{};
    // Does not block. Events beyond the 16 slots stay pending in the level-triggered set for the
    // next drive, and a failed call returns -1, which skips the loop.
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
    bool timeout = false;
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == timer_fd_) {
        std::uint64_t expirations = 0;
        // Reading the count makes the timer unreadable again; otherwise the set would stay pending
        // and drive would spin.
        [[maybe_unused]] auto r = ::read(timer_fd_, &expirations, sizeof expirations);
        timeout = true;
        continue;
      }
      int mask = 0;
      std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      if (what & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (what & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      // An error or hang-up is passed on as a flag, and curl finds the cause itself on the socket.
      if (what & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(multi_, fd, mask, &running);
    }
    // The timeout is reported after the sockets, so curl has already taken in the data that
    // arrived with it.
    if (timeout) {
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    // Curl announces a finished transfer only through its message queue, so the queue is read
    // after each round of events.
    collect_done();
    co_return true;
  }

  bool headers_done() const noexcept { return headers_done_; }
  bool finished() const noexcept { return finished_; }
  bool has_chunk() const noexcept { return !chunks_.empty(); }
  // Needs a queued chunk: callers test has_chunk first, because front on an empty deque is
  // undefined.
  std::string take_chunk() {
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    // Keeps read_ahead_ equal to the bytes still queued. With a limit of 1000, a paused transfer
    // resumes once 500 or fewer are left.
    read_ahead_ -= c.size();
    // Resumed once half is taken, not at every chunk: each resume is a curl
    // call. Curl hands over what it kept back from within this call.
    if (paused_ && read_ahead_ <= request_.client_.config().max_read_ahead / 2) {
      // Cleared before the call, because on_body can run inside it and pause again; clearing it
      // afterwards would lose that pause and the transfer would never be resumed.
      paused_ = false;
      if (CURLcode resumed = curl_easy_pause(easy_, CURLPAUSE_CONT); resumed != CURLE_OK) {
        // A failed resume ends the exchange, yet chunks already queued are still handed out before
        // next_chunk reports the error.
        finished_ = true;
        result_ = resumed;
      }
    }
    return c;
  }
  std::size_t read_ahead() const noexcept { return read_ahead_; }
  std::uint16_t status() const noexcept { return status_; }
  // Moves the headers out, so a second call would find none; the HttpResponse constructor takes
  // them once.
  std::vector<HttpHeader> take_headers() { return std::move(response_headers_); }

  HttpError error(bool after_headers, bool cancelled = false) const {
    HttpError e;
    e.after_headers = after_headers;
    // After a cancelled wait the transfer has no result of its own and result_ may still say
    // CURLE_OK, so a fixed text is used.
    if (cancelled) {
      e.failure = HttpFailure::Unreachable;
      e.detail = "cancelled";
      return e;
    }
    e.failure = result_ == CURLE_OPERATION_TIMEDOUT ? HttpFailure::TimedOut : HttpFailure::Unreachable;
    e.detail = curl_easy_strerror(result_);
    return e;
  }
  // Concerns the transfer alone: an answer with status 404 or 500 that arrives whole is not a
  // failure here.
  bool failed() const noexcept { return finished_ && result_ != CURLE_OK; }

 private:
  bool configure() {
    const HttpClientConfig& config = request_.client_.config();
    bool ok = true;
    // After the first option that fails, the later ones are skipped and ok stays false, so the one
    // result at the end covers them all.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK; };
    set(CURLOPT_URL, request_.url_.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_USERAGENT, config.user_agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    // Without a total timeout only connecting is limited, and a long stream may run on.
    if (config.total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(config.total_timeout->count()));
    set(CURLOPT_BUFFERSIZE, 65536L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (config.ca_file) set(CURLOPT_CAINFO, config.ca_file->c_str());
    switch (config.route) {
      case ProxyRoute::Direct:
        // An empty proxy also switches off the proxy variables curl would
        // otherwise read from the environment.
        set(CURLOPT_PROXY, "");
        break;
      case ProxyRoute::Custom:
        set(CURLOPT_PROXY, config.proxy_url.c_str());
        // No host bypasses the person's proxy, whatever no_proxy says.
        set(CURLOPT_NOPROXY, "");
        break;
      // Curl's own defaults apply, including the proxy variables in the environment.
      case ProxyRoute::System:
        break;
    }
    set(CURLOPT_OPENSOCKETFUNCTION, &HttpExchange::open_socket);
    set(CURLOPT_OPENSOCKETDATA, this);
    set(CURLOPT_WRITEFUNCTION, &HttpExchange::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &HttpExchange::on_header);
    set(CURLOPT_HEADERDATA, this);

    const std::string& method = request_.method_;
    if (method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Curl does not copy the body, so the pointer must stay valid for the whole transfer, which
    // request_ ensures. The explicit size lets the body contain zero bytes.
    if (request_.body_) {
      // For a method such as PUT, CURLOPT_POST makes curl send the body while the custom request
      // supplies the method name.
      if (method != "POST") set(CURLOPT_POST, 1L);
      if (method != "POST" && method != "GET" && method != "HEAD") set(CURLOPT_CUSTOMREQUEST, method.c_str());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body_->size()));
      set(CURLOPT_POSTFIELDS, request_.body_->data());
    } else if (method == "POST") {
      // An empty body: without one, curl would read the body from stdin.
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      set(CURLOPT_POSTFIELDS, "");
    }

    // No "Expect: 100-continue" round trip for larger bodies.
    if (!append_header("Expect:")) return false;
    for (const auto& h : request_.headers_) {
      std::string line = h.name + ": " + h.value;
      if (!append_header(line.c_str())) return false;
    }
    for (const auto& s : request_.sensitive_) {
      // Reserves the exact length, the 2 being the colon and the space: a name of 13 bytes and a
      // value of 20 need 35. The line is temporary, as curl copies it into the list, where
      // free_header_list later wipes that copy.
      SecretString line = SecretString::with_capacity(s.name.size() + 2 + s.value.size());
      if (!line.append(s.name) || !line.append(": ") || !line.append(s.value.view())) return false;
      if (!append_header(line.c_str())) return false;
    }
    set(CURLOPT_HTTPHEADER, header_list_);
    return ok;
  }

  bool append_header(const char* line) {
    curl_slist* next = curl_slist_append(header_list_, line);
    // On failure curl leaves the old list as it was; header_list_ still points to it, so the
    // destructor can wipe and free it.
    if (next == nullptr) return false;
    header_list_ = next;
    return true;
  }

  void collect_done() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      // The result is valid only for a DONE message, and it is copied at once because the message
      // belongs to curl.
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
  }

  static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    // Close-on-exec keeps child processes started meanwhile from inheriting the connection. A
    // failed call returns -1, which curl reads as a bad socket.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<HttpExchange*>(user);
    // Tested first, since it is a request to forget the socket and not a set of directions to
    // watch.
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = socket;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    // Tries to change the entry and adds it only if epoll does not know the socket, so no separate
    // list of registered sockets is needed.
    if (::epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, socket, &ev);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<HttpExchange*>(user);
    itimerspec spec{};
    // An all-zero time would switch the timer off, so "at once" becomes 1 nanosecond. A negative
    // value, curl's request to drop the timer, leaves the zeros and does switch it off. 1500 ms
    // becomes 1 s and 500,000,000 ns. The interval stays zero, so the timer fires once.
    if (timeout_ms == 0) {
      spec.it_value.tv_nsec = 1;
    } else if (timeout_ms > 0) {
      spec.it_value.tv_sec = timeout_ms / 1000;
      spec.it_value.tv_nsec = (timeout_ms % 1000) * 1'000'000L;
    }
    ::timerfd_settime(self->timer_fd_, 0, &spec, nullptr);
    return 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<HttpExchange*>(user);
    std::size_t n = size * count;
    if (n == 0) return 0;
    // Curl keeps a refused piece and hands it over again once resumed; with
    // nothing held back the reader always has a chunk to take first.
    if (!self->chunks_.empty() && self->read_ahead_ >= self->request_.client_.config().max_read_ahead) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A piece is taken whole if the queue was below the limit before it, so the limit can be
    // passed by one piece: with a limit of 100,000 and 90,000 queued, a piece of 16,384 brings it
    // to 106,384.
    self->chunks_.emplace_back(data, n);
    self->read_ahead_ += n;
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<HttpExchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The blank line closes a header block. An informational answer such as 103 does not count as
    // the end, so send_request keeps waiting for the final one.
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code < 100) {
        self->headers_done_ = true;
        // A code that does not fit the 16-bit status is stored as 0.
        self->status_ = static_cast<std::uint16_t>(code < 0 || code > 65535 ? 0 : code);
      }
      return n;
    }
    if (line.starts_with("HTTP/")) {
      self->response_headers_.clear();  // a new answer (after an informational one)
      return n;
    }
    // Only the first colon separates, so "X-Time:  10:30" gives "X-Time" and "10:30". A line
    // without a colon is ignored.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      self->response_headers_.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return n;
  }

  HttpRequest request_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  std::optional<asio::posix::stream_descriptor> waiter_;
  std::deque<std::string> chunks_;
  // The total size of chunks_, kept up to date by on_body and take_chunk.
  std::size_t read_ahead_ = 0;
  // Set while curl holds back a refused piece; take_chunk has to resume it, as no socket event
  // will.
  bool paused_ = false;
  std::vector<HttpHeader> response_headers_;
  std::uint16_t status_ = 0;
  bool headers_done_ = false;
  bool finished_ = false;
  // Tells the outcome only once finished_ is set.
  CURLcode result_ = CURLE_OK;
  bool woke_early_ = false;
};

// Expects an exchange whose headers are complete, as the status and headers are taken here once;
// the exchange stays on to supply the body.
HttpResponse::HttpResponse(std::unique_ptr<HttpExchange> exchange) : exchange_(std::move(exchange)) {
  status_ = exchange_->status();
  headers_ = exchange_->take_headers();
}
// The special members are defined here, where HttpExchange is a complete type, because destroying
// the unique_ptr needs that.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::optional<std::string_view> HttpResponse::header(std::string_view name) const noexcept {
  // If a header is repeated, the first one is returned. The view points into this response and
  // ends with it.
  for (const auto& h : headers_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> HttpResponse::next_chunk() {
  HttpExchange& ex = *exchange_;
  // Queued chunks go out before an error or the end is reported, so data received ahead of a
  // broken connection still reaches the reader. An empty optional marks the normal end. The call
  // must not be made on a moved-from response, which has no exchange.
  while (!ex.has_chunk() && !ex.finished()) {
    if (!co_await ex.drive()) co_return std::unexpected(ex.error(true, true));
  }
  if (ex.has_chunk()) co_return std::optional<std::string>(ex.take_chunk());
  if (ex.failed()) co_return std::unexpected(ex.error(true));
  co_return std::optional<std::string>();
}

std::size_t HttpResponse::read_ahead_bytes() const noexcept { return exchange_->read_ahead(); }

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::read_body(std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    body.append(**chunk);
  }
  // The last chunk may overshoot: with a limit of 10, two chunks of 6 give 12 bytes, cut back to
  // 10. The caller gets no sign that the body was cut, and an error on the way discards what was
  // read.
  if (body.size() > limit) body.resize(limit);
  co_return body;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(HttpRequest request) {
  auto exchange = std::make_unique<HttpExchange>(std::move(request));
  auto executor = co_await asio::this_coro::executor;
  if (!exchange->start(executor)) {
    co_return std::unexpected(HttpError{HttpFailure::Unreachable, false, "the request could not be set up"});
  }
  // Stops at the complete headers and leaves the body to the reader.
  while (!exchange->headers_done() && !exchange->finished()) {
    if (!co_await exchange->drive()) co_return std::unexpected(exchange->error(false, true));
  }
  // Headers are tested before the result, so a transfer that broke after them still gives a
  // response, and next_chunk reports the error later.
  if (!exchange->headers_done()) co_return std::unexpected(exchange->error(false));
  co_return HttpResponse(std::move(exchange));
}

// Returns views of string literals, so the result stays valid for the whole program. A status not
// in the list, such as 299, gives the placeholder text.
std::string_view status_reason(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace orv
