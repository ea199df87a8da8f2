// Opening things with the desktop: an address in the person's default
// browser (or whatever handles its scheme), a path with its default program,
// an item shown selected in the file manager.
//
// `Opener` is the narrow platform interface; every call and every answer is
// on the GTK main thread. `OpenerService` is the handle runtime code holds:
// it hops to the main thread, asks the opener there and awaits the answer.
// Tests use `RecordingOpener` (recording_opener.hpp) in place of the desktop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "local-providers/core/error.hpp"
#include "local-providers/runtime/main_thread.hpp"

namespace orv::opener {

// Called exactly once, on the main thread.
using Done = std::move_only_function<void(Result<void>)>;

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `uri` (an absolute address such as "https://…" or "file:///…") with
  // the system's default handler for it, naming no particular program.
  // Failures are `unavailable` with the platform's reason.
  virtual void open_uri(const std::string& uri, Done done) = 0;
  // Shows `path` (absolute) in the file manager: the folder that holds it,
  // with it selected where the file manager can do that.
  virtual void reveal(const std::filesystem::path& path, Done done) = 0;
};

// The desktop's opener (GIO on Linux; see gio_opener.cpp).
std::shared_ptr<Opener> make_desktop_opener();

// The runtime's handle on an opener. Copies share the opener and the hop.
class OpenerService {
 public:
  OpenerService(std::shared_ptr<Opener> opener, std::shared_ptr<rt::MainThreadHop> main_thread);

  // Any task: runs the opener on the main thread and answers its result;
  // `unavailable` "the main loop is gone" when the main thread no longer runs,
  // and the wait ends at once when the task is cancelled.
  boost::asio::awaitable<Result<void>> open_uri(std::string uri) const;
  boost::asio::awaitable<Result<void>> reveal(std::filesystem::path path) const;

  // Main thread only: asks at once and drops the answer (the guards, which
  // open outside and never wait).
  void open_uri_now(const std::string& uri) const;

  Opener& opener() const noexcept { return *opener_; }

 private:
  std::shared_ptr<Opener> opener_;
  std::shared_ptr<rt::MainThreadHop> main_thread_;
};

}  // namespace orv::opener
