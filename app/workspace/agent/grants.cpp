/*
 * Asks the person whether the assistant may use an open folder, records the grant and reports the
 * grants state to the page. workspace_agent_grant looks up the folder, claims the single asking
 * slot, shows the dialog, and only then grants and starts the event stream. The registry holds the
 * shared state, and the page number read before the dialog ties both the grant and the stream to
 * the page that asked.
 */
#include "app/workspace/agent/grants.hpp"

#include "local-providers/core/utf8.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/dialogs/dialog_text.hpp"

namespace orv::workspace {
namespace {

// This promise to the person is kept by the ReadOnly checks in run_agent_call, so the two must
// change together.
constexpr std::string_view kReadOnlyText =
    "Режим: только чтение.\nАссистент сможет просматривать, искать и читать файлы этой папки, кроме секретов (.env, "
    "ключей и паролей). Изменять файлы и выполнять команды он не сможет.";
// The button name is quoted as plain text and has to be edited by hand if the approval window's
// label changes.
constexpr std::string_view kAskText =
    "Режим: с подтверждением.\nАссистент сможет просматривать, искать и читать файлы этой папки, кроме секретов (.env, "
    "ключей и паролей). Каждое изменение файла и каждую команду он выполнит только после того, как Вы нажмёте "
    "«Применить» в отдельном окне. Команды запускаются в песочнице внутри этой папки: они могут читать и запускать "
    "файлы этой папки (включая находящиеся в ней секреты), могут записывать любые файлы в эту папку (включая .git), "
    "не имеют доступа к сети, не читают другие папки Вашего домашнего каталога и не открывают другие программы.";

// Lowers the asking flag however the command ends, also when its task is
// dropped while the dialog is open.
struct AskingGuard {
  WorkspaceRegistry& registry;
  ~AskingGuard() { registry.end_asking(); }
};

}  // namespace

dialogs::MessageDialog grant_dialog(const OpenFolder& folder, GrantMode mode) {
  std::string message = "Папка: ";
  // A path may hold bytes that are not valid UTF-8, so it is converted before it is made safe to
  // show.
  message += dialogs::dialog_safe_text(utf8::lossy(folder.root.native()));
  message += '\n';
  // A mode other than Ask gets the read-only text.
  message += mode == GrantMode::Ask ? kAskText : kReadOnlyText;
  message += "\n\nОтключить доступ можно в любой момент на панели «Файлы».";
  return dialogs::MessageDialog{.title = std::string(kGrantTitle),
                                .message = std::move(message),
                                .level = dialogs::DialogLevel::Warning,
                                .buttons = {"Отклонить", std::string(kGrantButton), "Закрыть"},
                                .parent = "main"};
}

boost::asio::awaitable<Result<std::string>> workspace_agent_grant(WorkspaceContext context, std::uint32_t id,
                                                                  GrantMode mode, EventsSink events) {
  auto folder = context.registry->find(id);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  // Read before the wait: after the dialog the counter could already name a different page.
  const std::uint64_t asking_page = context.page_counter->load();
  // The refusal returns before the guard exists, so this call cannot lower the flag of the one
  // that is asking.
  if (!context.registry->begin_asking()) {
    co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kAlreadyAsking));
  }
  dialogs::DialogAnswer answer;
  {
    // The inner block lowers the flag as soon as the dialog is answered, before the grant is made.
    AskingGuard guard{*context.registry};
    if (context.dialogs) {
      dialogs::MessageDialog dialog = grant_dialog(**folder, mode);
      answer = co_await dialogs::ask(*context.dialogs, std::move(dialog));
    }
  }
  // The dialog text was the last use of the folder; the steps below go by id.
  folder->reset();
  // Only the grant button's text counts. The default answer left when there is no dialog service
  // ends here too.
  if (answer != std::optional<std::string>(kGrantButton)) {
    co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kNotGranted));
  }
  if (auto granted = context.registry->grant(id, mode, *context.page_counter, asking_page); !granted) {
    co_return std::unexpected(std::move(granted).error());
  }
  // Without a current runtime the grant still stands and is answered, but no changes are streamed.
  if (rt::Runtime* runtime = rt::Runtime::current()) {
    auto stream = grants_events_task(context.registry->subscribe_grants(), context.page_counter, asking_page, std::move(events));
    (void)runtime->spawn(std::move(stream));
  }
  co_return grants_json(context.registry->grants_snapshot());
}

Result<std::string> workspace_agent_revoke(const WorkspaceContext& context, std::uint32_t id) {
  context.registry->revoke_grant(id);
  return grants_json(context.registry->grants_snapshot());
}

// Takes its arguments by value because it is spawned and outlives the command that started it.
boost::asio::awaitable<void> grants_events_task(rt::WatchReceiver<GrantsState> state,
                                                std::shared_ptr<std::atomic<std::uint64_t>> page_counter,
                                                std::uint64_t asking_page, EventsSink events) {
  for (;;) {
    const GrantsState now = state.borrow_and_update();
    // Checked after each wake-up: if page 4 asked and the counter is now 5, the task ends without
    // sending. Until a change arrives it stays waiting.
    if (page_counter->load() != asking_page) co_return;
    // An empty sink is treated like a closed channel, as calling an empty std::function would
    // throw.
    if (!events || !events(grants_json(now))) co_return;
    if (!co_await state.changed()) co_return;
  }
}

}  // namespace orv::workspace
