// What the page's folder commands work with: the shared registry, the
// dialogs that ask the person, and the page counter that tells whether the
// page that asked is still the one shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "local-providers/workspace/registry.hpp"
#include "platform/dialogs/dialog_service.hpp"

namespace orv::workspace {

struct WorkspaceContext {
  std::shared_ptr<WorkspaceRegistry> registry;
  std::shared_ptr<dialogs::FolderPicker> picker;
  std::shared_ptr<dialogs::DialogService> dialogs;
  std::shared_ptr<std::atomic<std::uint64_t>> page_counter;
};

}  // namespace orv::workspace
