/*
 * Carries an open or reveal request from a runtime task to the main thread and brings its result
 * back. The request is posted with the sending half of a one-shot inside it, and the task suspends
 * on the receiving half; open_uri_now skips the hop and calls the opener directly.
 */
#include "platform/opener/opener.hpp"

#include "local-providers/runtime/oneshot.hpp"

namespace orv::opener {
namespace {

using Ask = std::move_only_function<void(Opener&, Done)>;

boost::asio::awaitable<Result<void>> ask_on_main(std::shared_ptr<Opener> opener, std::shared_ptr<rt::MainThreadHop> hop, Ask ask) {
  auto [tx, rx] = rt::oneshot<Result<void>>();
  // The job holds its own share of the opener and the sender, so a cancelled wait does not
  // withdraw a request already posted.
  const bool queued = hop->post([opener = std::move(opener), ask = std::move(ask), tx = std::move(tx)]() mutable {
    ask(*opener, [tx = std::move(tx)](Result<void> result) mutable { tx.send(std::move(result)); });
  });
  if (!queued) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, "the main loop is gone"));
  auto answer = co_await rx.recv();
  if (!answer) {
    // A cancelled wait only ends here; the caller's task is being torn down.
    co_return std::unexpected(command_error(EngineErrorKind::Unavailable,
                                            answer.error() == rt::WaitError::Cancelled ? "cancelled" : "the main loop is gone"));
  }
  co_return std::move(*answer);
}

}  // namespace

OpenerService::OpenerService(std::shared_ptr<Opener> opener, std::shared_ptr<rt::MainThreadHop> main_thread)
    : opener_(std::move(opener)), main_thread_(std::move(main_thread)) {}

boost::asio::awaitable<Result<void>> OpenerService::open_uri(std::string uri) const {
  // Not a coroutine itself: copies of both shared pointers and the moved address go into
  // ask_on_main's frame, so the returned awaitable does not refer to this object.
  return ask_on_main(opener_, main_thread_, [uri = std::move(uri)](Opener& o, Done done) mutable {
    o.open_uri(uri, std::move(done));
  });
}

boost::asio::awaitable<Result<void>> OpenerService::reveal(std::filesystem::path path) const {
  return ask_on_main(opener_, main_thread_, [path = std::move(path)](Opener& o, Done done) mutable {
    o.reveal(path, std::move(done));
  });
}

void OpenerService::open_uri_now(const std::string& uri) const {
  opener_->open_uri(uri, [](Result<void>) {});
}

}  // namespace orv::opener
