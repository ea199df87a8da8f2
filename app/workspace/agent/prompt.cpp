/*
 * Puts a prepared change or command to the person and turns the reply into an approval or a
 * refusal. ask_person_with_timeout bounds the wait around PersonPrompt::ask; DialogPrompt
 * implements that by building a dialog with approval_dialog and comparing the answer with the
 * approve button's text. File contents pass through text_preview, which escapes deceptive
 * characters and limits the length, and commands must pass check_command_preview. Paths that end
 * without that button's text give an error, not an approval.
 */
#include "app/workspace/agent/prompt.hpp"

#include <cstdio>

#include "local-providers/core/utf8.hpp"
#include "local-providers/runtime/race.hpp"
#include "platform/dialogs/dialog_text.hpp"

namespace orv::workspace {
namespace {

// Counted in Unicode scalars of the source text, so an escaped character counts once however long
// its escape is.
constexpr std::size_t kPreviewChars = 1200;
constexpr std::size_t kPreviewLines = 30;
constexpr std::string_view kEmptyFile = "(пустой файл)";
constexpr std::string_view kEmptyText = "(пустой текст)";
constexpr std::string_view kCommandMayWrite = "может записывать любые файлы в эту папку (включая .git)";

void append_escaped(std::string& out, char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%04X}", static_cast<unsigned>(c));
  out += hex;
}

std::string safe(std::string_view text) { return dialogs::dialog_safe_text(text); }

std::string write_body(const std::string& folder, const ApprovalRequest::Write& write) {
  const std::string lines = std::to_string(count_lines(write.content));
  // The preview may be cut, but the size and line count in the text describe the whole content.
  const std::string preview = text_preview(write.content, kEmptyFile);
  std::string body = "Папка: " + safe(folder) + "\n";
  if (write.creates) {
    body += "Ассистент создаст файл " + safe(write.path) + " (" + std::to_string(write.size_bytes) +
            " байт, строк: " + lines + ").\n\nСодержимое:\n";
  } else {
    body += "Ассистент заменит всё содержимое файла " + safe(write.path) + " (новый размер " +
            std::to_string(write.size_bytes) + " байт, строк: " + lines + ").\n\nНовое содержимое:\n";
  }
  return body + preview;
}

std::string edit_body(const std::string& folder, const ApprovalRequest::Edit& edit) {
  // Counts after invalid bytes are replaced, so the totals agree with those in the preview's cut
  // notice. "a\nb" gives 2 lines and 3 characters.
  auto counts = [](const std::string& text) {
    const std::string valid = utf8::lossy(text);
    return "строк: " + std::to_string(count_lines(valid)) + ", симв.: " + std::to_string(utf8::scalar_count(valid));
  };
  return "Папка: " + safe(folder) + "\nФайл: " + safe(edit.path) + "\n\nБыло (" + counts(edit.old_text) + "):\n" +
         text_preview(edit.old_text, kEmptyText) + "\n\nСтанет (" + counts(edit.new_text) + "):\n" +
         text_preview(edit.new_text, kEmptyText);
}

// The command parameter is the text returned by check_command_preview; exec.command is not shown
// directly.
std::string exec_body(const std::string& folder, const ApprovalRequest::Exec& exec, const std::string& command) {
  return "Папка: " + safe(folder) +
         "\nКоманда работает в песочнице внутри этой папки: она может читать и запускать файлы этой папки (включая "
         "находящиеся в ней секреты), " +
         std::string(kCommandMayWrite) +
         ", не имеет доступа к сети, не читает другие папки Вашего домашнего каталога и не открывает другие программы. "
         "Время на выполнение: " +
         std::to_string(exec.timeout_seconds) + " с.\n\nКоманда:\n" + command;
}

// Only the middle button approves, because DialogPrompt::ask compares the answer with the same
// constant.
dialogs::MessageDialog make_dialog(std::string_view title, std::string body) {
  return dialogs::MessageDialog{.title = std::string(title),
                                .message = std::move(body),
                                .level = dialogs::DialogLevel::Warning,
                                .buttons = {"Отклонить", std::string(kApproveButton), "Закрыть"},
                                .parent = "main"};
}

}  // namespace

// A final line feed ends a line and does not open another: "a\n" is 1 line, "a\nb" is 2, and an
// empty text is 0.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t feeds = 0;
  for (char c : text) feeds += c == '\n' ? 1 : 0;
  return feeds + (text.back() == '\n' ? 0 : 1);
}

std::string text_preview(std::string_view text, std::string_view placeholder) {
  if (text.empty()) return std::string(placeholder);
  const std::string valid = utf8::lossy(text);
  const std::u32string chars = utf8::scalars(valid);
  const std::size_t total_lines = count_lines(valid);
  std::string out;
  // Up to four UTF-8 bytes per shown character, plus room for the notice. This is only a size
  // hint, as escapes can make the text longer.
  out.reserve(std::min<std::size_t>(valid.size(), kPreviewChars * 4) + 128);
  std::size_t shown = 0;
  std::size_t line = 1;
  bool cut = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // Tested before the next character is taken, so a text of exactly 1200 characters is shown
    // whole and one of 1201 is cut with 1 hidden.
    if (shown == kPreviewChars) {
      cut = true;
      break;
    }
    if (c == U'\n') {
      if (line == kPreviewLines && i + 1 < chars.size()) {
        cut = true;
        break;
      }
      out += '\n';
      ++line;
    } else if (dialogs::is_deceptive_char(c)) {
      append_escaped(out, c);
    } else {
      utf8::append_scalar(out, c);
    }
    ++shown;
  }
  if (cut) {
    out += "\n[...фрагмент обрезан: показаны первые " + std::to_string(line) + " из " + std::to_string(total_lines) +
           " строк (" + std::to_string(shown) + " из " + std::to_string(chars.size()) +
           " симв.), скрыто ещё симв.: " + std::to_string(chars.size() - shown) + "]";
  }
  return out;
}

Result<dialogs::MessageDialog> approval_dialog(const ApprovalRequest& request) {
  if (const auto* write = std::get_if<ApprovalRequest::Write>(&request.change)) {
    return make_dialog(write->creates ? "Создать файл?" : "Заменить файл?", write_body(request.folder, *write));
  }
  if (const auto* edit = std::get_if<ApprovalRequest::Edit>(&request.change)) {
    return make_dialog("Изменить файл?", edit_body(request.folder, *edit));
  }
  const auto& exec = std::get<ApprovalRequest::Exec>(request.change);
  // A command that fails this check gets no dialog at all, and the error reaches the caller as a
  // refusal.
  auto command = dialogs::check_command_preview(exec.command);
  if (!command) return std::unexpected(std::move(command).error());
  return make_dialog("Выполнить команду ассистента?", exec_body(request.folder, exec, *command));
}

boost::asio::awaitable<Approval> DialogPrompt::ask(ApprovalRequest request) {
  // The local copy keeps the service alive during the wait, and no member is used after it.
  std::shared_ptr<dialogs::DialogService> service = dialogs_;
  if (!service) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kPromptNotReady));
  auto dialog = approval_dialog(request);
  if (!dialog) co_return std::unexpected(std::move(dialog).error());
  const dialogs::DialogAnswer answer = co_await dialogs::ask(*service, std::move(*dialog));
  if (answer != std::optional<std::string>(kApproveButton)) {
    co_return std::unexpected(command_error(EngineErrorKind::ToolDenied, kPersonDeclined));
  }
  co_return Approval{};
}

boost::asio::awaitable<Approval> ask_person_with_timeout(std::shared_ptr<PersonPrompt> prompt, ApprovalRequest request,
                                                         rt::Duration limit, rt::Clock& clock) {
  if (!prompt) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kPromptNotReady));
  // The outer result tells whether the wait ended with an answer; the inner one is that answer,
  // which may itself be a refusal.
  auto answer = co_await rt::with_timeout(prompt->ask(std::move(request)), limit, clock);
  if (answer) co_return std::move(*answer);
  if (answer.error() == rt::WaitError::TimedOut) {
    co_return std::unexpected(command_error(EngineErrorKind::ToolDenied, kNoAnswerInTime));
  }
  // A wait that failed for another reason than time counts as declined, so a lost question never
  // approves anything.
  co_return std::unexpected(command_error(EngineErrorKind::ToolDenied, kPersonDeclined));
}

}  // namespace orv::workspace
