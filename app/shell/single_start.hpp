// The single-instance decision of a start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-providers/core/error.hpp"
#include "platform/single_instance/single_instance.hpp"

namespace orv::shell {

// This process's arguments, program path first.
std::vector<std::string> start_arguments();

// The first start gets the guard; a later one hands this process's
// arguments and working folder to the first and gets none.
Result<std::optional<std::unique_ptr<single_instance::Guard>>> claim_single_start(
    const single_instance::Options& options = {});

}  // namespace orv::shell
