// The machinery under every waiting primitive: an intrusive FIFO of pending
// waits, each holding the awaiting coroutine's completion handler, and the
// suspension that links a wait in, completes it through the handler's own
// executor, and takes it out again when the awaiting task is cancelled.
//
// Rules the primitives follow:
// - A list is only touched under its primitive's mutex.
// - A node that is linked belongs to its list; whoever unlinks it (a wake-up
//   or the cancellation handler) must complete it exactly once. Completion
//   only posts, so it is safe under the primitive's mutex.
// - The cancellation handler runs on the awaiting handler's executor (the
//   task's strand), as does the posted completion, so the two never overlap.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "local-providers/runtime/waited.hpp"

namespace orv::rt::detail {

template <class R>
class WaitList;

// One pending wait that will be completed with an R.
template <class R>
class WaitNode {
 public:
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode() = default;

  // Delivers `result` through the awaiting handler's executor. The node is
  // released by this call; it must already be unlinked.
  virtual void complete(R result) = 0;

  bool linked() const noexcept { return list_ != nullptr; }
  WaitList<R>* list() const noexcept { return list_; }

 private:
  friend class WaitList<R>;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  WaitList<R>* list_ = nullptr;
};

// Intrusive FIFO of nodes; guarded by the owning primitive's mutex.
template <class R>
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  WaitNode<R>* front() const noexcept { return head_; }

  void push_back(WaitNode<R>* node) noexcept {
    node->list_ = this;
    node->prev_ = tail_;
    node->next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = node;
    } else {
      head_ = node;
    }
    tail_ = node;
    ++size_;
  }

  void erase(WaitNode<R>* node) noexcept {
    if (node->prev_ != nullptr) {
      node->prev_->next_ = node->next_;
    } else {
      head_ = node->next_;
    }
    if (node->next_ != nullptr) {
      node->next_->prev_ = node->prev_;
    } else {
      tail_ = node->prev_;
    }
    node->prev_ = node->next_ = nullptr;
    node->list_ = nullptr;
    --size_;
  }

  // Unlinks and returns the first node, or nullptr.
  WaitNode<R>* pop_front() noexcept {
    WaitNode<R>* node = head_;
    if (node != nullptr) erase(node);
    return node;
  }

  // Unlinks every node and completes each with a copy of `result`.
  void complete_all(const R& result) {
    while (WaitNode<R>* node = pop_front()) node->complete(result);
  }

  // Unlinks every node and completes each with the error `e`.
  void fail_all(WaitError e) {
    while (WaitNode<R>* node = pop_front()) node->complete(R(std::unexpect, e));
  }

 private:
  WaitNode<R>* head_ = nullptr;
  WaitNode<R>* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A node carrying the awaiting coroutine's handler.
template <class R, class Handler>
class WaitOp final : public WaitNode<R> {
 public:
  explicit WaitOp(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void complete(R result) override {
    auto work = work_;
    boost::asio::post(work, [op = std::unique_ptr<WaitOp>(this), result = std::move(result)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(op->handler_);
      if (slot.is_connected()) slot.clear();
      Handler handler = std::move(op->handler_);
      op.reset();
      std::move(handler)(std::move(result));
    });
  }

 private:
  Handler handler_;
  decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                               boost::asio::execution::outstanding_work.tracked)) work_;
};

// Installed in the awaiting handler's cancellation slot: takes the node out of
// its list (if a wake-up has not already done so) and completes it with
// WaitError::Cancelled. Every cancellation type ends the wait: a pending wait
// has no side effect to undo.
template <class R>
class CancelWait {
 public:
  CancelWait(std::shared_ptr<void> keep, std::mutex* mutex, WaitNode<R>* node) noexcept
      : keep_(std::move(keep)), mutex_(mutex), node_(node) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    {
      std::lock_guard lock(*mutex_);
      WaitList<R>* list = node_->list();
      if (list == nullptr) return;
      list->erase(node_);
    }
    node_->complete(R(std::unexpect, WaitError::Cancelled));
  }

 private:
  std::shared_ptr<void> keep_;  // the primitive's state outlives its pending waits
  std::mutex* mutex_;
  WaitNode<R>* node_;
};

// Suspends the calling coroutine until its wait is completed. `arm` runs under
// `*mutex` with the new node: it either returns a result (the wait completes at
// once, the node stays unlinked) or links the node into a list and returns
// nullopt. `keep` holds the state that owns the mutex and lists.
template <class R, class Arm>
boost::asio::awaitable<R> suspend(std::shared_ptr<void> keep, std::mutex* mutex, Arm arm) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [keep = std::move(keep), mutex, arm = std::move(arm)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_unique<WaitOp<R, Handler>>(std::move(handler));
        WaitNode<R>* node = op.get();
        if (slot.is_connected()) slot.template emplace<CancelWait<R>>(keep, mutex, node);
        std::optional<R> now;
        {
          std::lock_guard lock(*mutex);
          now = arm(*node);
          if (!now) (void)op.release();  // the list owns it now
        }
        if (now) op.release()->complete(std::move(*now));
      },
      boost::asio::use_awaitable);
}

}  // namespace orv::rt::detail
