/*
 * Dispatches one assistant call to the matching folder operation and brings each outcome into one
 * result type. File work runs on the blocking pool through blocking(), so the coroutine only waits
 * for it. Reads end there, while writes and edits go through three steps: prepare the change, ask
 * the person, then apply it. Commands are handed to run_assistant_command, which does its own
 * asking. An error at one step ends the call before the next step starts.
 */
#include "app/workspace/agent/call.hpp"

#include "app/workspace/agent/assistant_command.hpp"

#include "local-providers/core/utf8.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/file_tools.hpp"
#include "local-providers/workspace/listing.hpp"

namespace orv::workspace {
namespace {

using Kind = EngineErrorKind;

// Runs a blocking body on the runtime's blocking pool. A body that cannot be
// run, fails to end with a result, or whose wait is dropped gives
// "the folder could not be reached".
template <class T, class F>
boost::asio::awaitable<Result<T>> blocking(F job) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) co_return std::unexpected(command_error(Kind::Unavailable, kFolderUnreachable));
  auto done = co_await runtime->run_blocking(std::move(job));
  // Two layers of failure meet here. The outer one means the body gave no result and becomes
  // kFolderUnreachable; the inner one is the body's own error and is passed on unchanged below.
  if (!done) co_return std::unexpected(command_error(Kind::Unavailable, kFolderUnreachable));
  co_return std::move(*done);
}

// Lifts a result of one concrete type into the variant, leaving an error as it is.
template <class T>
Result<AgentResult> widen(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return AgentResult(std::move(*result));
}

SearchMode search_mode(relay::SearchMode mode) {
  return mode == relay::SearchMode::Text ? SearchMode::Text : SearchMode::Files;
}

std::unexpected<EngineError> read_only() { return std::unexpected(command_error(Kind::ToolDenied, kReadOnlyGrant)); }

// Builds what the person is shown from the prepared change itself, not from the assistant's input,
// so the question and the later apply share one source.
ApprovalRequest approval_of(const OpenFolder& folder, const PreparedChange& change) {
  ApprovalRequest request;
  request.folder = utf8::lossy(folder.root.native());
  if (const auto* write = std::get_if<PreparedChange::Write>(&change.shown)) {
    request.change = ApprovalRequest::Write{change.path, write->content, write->content.size(), change.creates};
  } else {
    // std::get throws if the change is neither a write nor an edit, so a new kind of change needs
    // its own branch here.
    const auto& edit = std::get<PreparedChange::Edit>(change.shown);
    request.change = ApprovalRequest::Edit{change.path, edit.old_text, edit.new_text};
  }
  return request;
}

}  // namespace

boost::asio::awaitable<Result<Written>> apply_approved_change(PreparedChange change, ActiveGrant grant,
                                                              std::shared_ptr<const AgentHost> host) {
  // Must come before the job below, which moves change away.
  ApprovalRequest request = approval_of(*grant.folder, change);
  auto approved = co_await ask_person_with_timeout(host->prompt, std::move(request), host->ask_limit);
  if (!approved) co_return std::unexpected(std::move(approved).error());
  // The apply re-checks the grant and the file on its own thread.
  auto job = [folder = grant.folder, revoked = grant.revoked, change = std::move(change)] {
    return apply_change_task(*folder, revoked, change);
  };
  co_return co_await blocking<Written>(std::move(job));
}

boost::asio::awaitable<Result<AgentResult>> run_agent_call(ActiveGrant grant, std::shared_ptr<const AgentHost> host,
                                                           relay::AgentCall call) {
  // Copied into the jobs below, so a body still running after a dropped call keeps its folder
  // alive.
  const std::shared_ptr<const OpenFolder> folder = grant.folder;
  // The std::get calls below rely on tool() naming the type that input holds.
  switch (call.tool()) {
    case relay::AgentTool::ListFiles: {
      auto job = [folder, host, input = std::get<relay::ListInput>(std::move(call.input))] {
        return widen(list_folder(*folder, input.path, host->git));
      };
      co_return co_await blocking<AgentResult>(std::move(job));
    }
    case relay::AgentTool::SearchFiles: {
      auto job = [folder, host, input = std::get<relay::SearchInput>(std::move(call.input))] {
        return widen(search_folder(*folder, input.query, search_mode(input.mode), host->search));
      };
      co_return co_await blocking<AgentResult>(std::move(job));
    }
    case relay::AgentTool::ReadFile: {
      auto job = [folder, input = std::get<relay::PathInput>(std::move(call.input))] {
        return widen(read_file_task(*folder, input.path));
      };
      co_return co_await blocking<AgentResult>(std::move(job));
    }
    case relay::AgentTool::WriteFile:
    case relay::AgentTool::EditFile: {
      // Checked before any preparation, so a read-only grant causes neither file work nor a
      // question.
      if (grant.mode == GrantMode::ReadOnly) co_return read_only();
      Result<PreparedChange> prepared;
      if (call.tool() == relay::AgentTool::WriteFile) {
        // mutable lets the body move the captured texts out instead of copying them, which makes
        // the job good for one run.
        auto job = [folder, input = std::get<relay::WriteInput>(std::move(call.input))]() mutable {
          return prepare_write_task(*folder, input.path, std::move(input.content), std::move(input.base_sha256));
        };
        prepared = co_await blocking<PreparedChange>(std::move(job));
      } else {
        auto job = [folder, input = std::get<relay::EditInput>(std::move(call.input))]() mutable {
          return prepare_edit_task(*folder, input.path, input.base_sha256, std::move(input.old_text),
                                   std::move(input.new_text));
        };
        prepared = co_await blocking<PreparedChange>(std::move(job));
      }
      if (!prepared) co_return std::unexpected(std::move(prepared).error());
      co_return widen(co_await apply_approved_change(std::move(*prepared), std::move(grant), std::move(host)));
    }
    case relay::AgentTool::Exec: {
      // run_assistant_command does not look at the mode, so this check has to stay in front of it.
      if (grant.mode == GrantMode::ReadOnly) co_return read_only();
      co_return widen(co_await run_assistant_command(std::move(grant), std::move(host),
                                                     std::get<relay::ExecInput>(std::move(call.input))));
    }
  }
  // Reached only when tool() gives a value without a case above, since each case returns.
  co_return std::unexpected(command_error(Kind::InvalidRequest, kFolderUnreachable));
}

}  // namespace orv::workspace
