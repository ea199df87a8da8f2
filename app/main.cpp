// The executable's entry. The sandbox roles are decided before anything of
// the application exists; the application role follows.
#include "app/shell/run_app.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/process/sandbox_main.hpp"

namespace {

// Returns only when the application cannot be built.
orv::Result<void> run_app() { return std::unexpected(orv::shell::run_app()); }

}  // namespace

int main(int argc, char** argv) { return orv::process::sandbox_main(argc, argv, run_app); }
