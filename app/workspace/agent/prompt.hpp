// Asking the person before the assistant changes a file or runs a command:
// one warning dialog per question, owned by the window `main`, with the
// buttons "Отклонить", "Применить", "Закрыть"; only "Применить" approves.
// Every text from outside is shown made safe (invisible and
// direction-changing characters escaped, long texts cut with a note).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "local-providers/core/error.hpp"
#include "local-providers/runtime/clock.hpp"
#include "platform/dialogs/dialog_service.hpp"

namespace orv::workspace {

struct WriteApproval {
  std::string path;
  std::string content;
  std::uint64_t size_bytes = 0;
  bool creates = false;  // the file is new
};
struct EditApproval {
  std::string path;
  std::string old_text;
  std::string new_text;
};
struct ExecApproval {
  std::string command;
  std::uint64_t timeout_seconds = 0;
};

struct ApprovalRequest {
  using Write = WriteApproval;
  using Edit = EditApproval;
  using Exec = ExecApproval;
  // The folder's canonical path as text.
  std::string folder;
  std::variant<Write, Edit, Exec> change;
};

inline constexpr std::string_view kApproveButton = "Применить";
inline constexpr std::string_view kPromptNotReady = "the app is not ready to ask";
inline constexpr std::string_view kPersonDeclined = "the person declined";
inline constexpr std::string_view kNoAnswerInTime = "the person did not answer in time";
inline constexpr auto kAskLimit = std::chrono::seconds(120);

// Approval, or the reason there is none.
using Approval = Result<void>;

class PersonPrompt {
 public:
  virtual ~PersonPrompt() = default;
  // Shows the question and waits for the person without limit. Starting it
  // never blocks a thread; abandoning the wait leaves the question on the
  // screen and its answer is discarded.
  virtual boost::asio::awaitable<Approval> ask(ApprovalRequest request) = 0;
};

// The prompt over the application's dialogs. Without a dialog service (the
// shell has not set it up) every question answers "the app is not ready to
// ask" at once.
class DialogPrompt final : public PersonPrompt {
 public:
  explicit DialogPrompt(std::shared_ptr<dialogs::DialogService> dialogs) : dialogs_(std::move(dialogs)) {}
  boost::asio::awaitable<Approval> ask(ApprovalRequest request) override;

 private:
  std::shared_ptr<dialogs::DialogService> dialogs_;
};

// The dialog of a question: its title, body and buttons. A command that
// cannot be shown exactly as it would run gives the preview check's error.
Result<dialogs::MessageDialog> approval_dialog(const ApprovalRequest& request);

// Asks and waits at most `limit` from the call: the prompt's answer, or
// tool_denied "the person did not answer in time" (the question stays shown;
// a later answer is ignored).
boost::asio::awaitable<Approval> ask_person_with_timeout(std::shared_ptr<PersonPrompt> prompt, ApprovalRequest request,
                                                         rt::Duration limit = kAskLimit,
                                                         rt::Clock& clock = rt::real_clock());

// Line feeds, plus one when the text does not end with one; 0 when empty.
std::size_t count_lines(std::string_view text);

// At most 30 lines and 1200 characters of the text, deceptive characters
// written as \u{XXXX}, with a note of what was cut; the placeholder for an
// empty text.
std::string text_preview(std::string_view text, std::string_view placeholder);

}  // namespace orv::workspace
