// An opener that opens nothing: it records each request, in order, and
// answers with a scripted failure when one is set. Any thread may read it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener/opener.hpp"

namespace orv::opener {

class RecordingOpener final : public Opener {
 public:
  struct Request {
    enum class Kind { Open, Reveal } kind;
    std::string target;  // the address, or the path
    friend bool operator==(const Request&, const Request&) = default;
  };

  void open_uri(const std::string& uri, Done done) override { record({Request::Kind::Open, uri}, std::move(done)); }
  void reveal(const std::filesystem::path& path, Done done) override {
    record({Request::Kind::Reveal, path.string()}, std::move(done));
  }

  // Every later request fails with `error` (none: they succeed again).
  void fail_with(std::optional<EngineError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The addresses asked to be opened, in order.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) {
      if (r.kind == Request::Kind::Open) out.push_back(r.target);
    }
    return out;
  }

 private:
  void record(Request request, Done done) {
    std::optional<EngineError> failure;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      failure = failure_;
    }
    if (failure) {
      done(std::unexpected(std::move(*failure)));
    } else {
      done({});
    }
  }

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::optional<EngineError> failure_;
};

}  // namespace orv::opener
