// The executable's entry. The sandbox roles are decided before anything of
// the application exists; the application role follows.
#include "local-providers/core/error.hpp"
#include "local-providers/process/sandbox_main.hpp"

namespace {

orv::Result<void> run_app() {
  return orv::fail(orv::EngineErrorKind::Unavailable, "the application window is not part of this build yet");
}

}  // namespace

int main(int argc, char** argv) { return orv::process::sandbox_main(argc, argv, run_app); }
