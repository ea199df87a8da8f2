/*
 * Builds the launch of an Antigravity agent around a home folder of its own, and offers a version
 * check in the shape of AcpInitializeCheck, which acp_conversation can run between "initialize"
 * and the new session.
 */
#include "local-providers/antigravity/antigravity.hpp"

#include <system_error>

#include <boost/json/object.hpp>

namespace orv {
namespace js = boost::json;

std::optional<EngineError> check_antigravity_version(const js::value& initialize_result) {
  const js::object* result = initialize_result.if_object();
  if (result == nullptr) return std::nullopt;
  auto info = result->find("agentInfo");
  if (info == result->end() || !info->value().is_object()) return std::nullopt;
  auto version = info->value().get_object().find("version");
  if (version == info->value().get_object().end() || !version->value().is_string()) return std::nullopt;
  auto found = parse_version_triple(version->value().get_string());
  // The numbers are compared as numbers, major first: 1.10.0 passes because 10 is above 5, 1.5.1
  // itself passes, and 1.5.0 is refused.
  if (!found || *found >= kAntigravityMinimum) return std::nullopt;
  return new_engine_error(EngineErrorKind::Unavailable,
                          "Antigravity " + found->text() + " is older than " + kAntigravityMinimum.text());
}

Result<host::ProviderLaunchSpec> antigravity_launch(const host::ProviderHost& host,
                                                    const host::ProviderProgramEntry& entry,
                                                    const std::filesystem::path& scratch) {
  auto program = host::resolve_provider_program(host, entry);
  if (!program) return std::unexpected(std::move(program.error()));
  const std::filesystem::path home = host.data_folder / kAntigravityHome;
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  // A folder that is already there is no error to create_directories. The second test refuses a
  // path that exists but is not a folder.
  if (ec || !std::filesystem::is_directory(home, ec)) {
    return fail(EngineErrorKind::Sandbox, "Antigravity's home cannot be created");
  }
  return host::provider_environment(host, entry, *program, {"acp"}, scratch, {{"GEMINI_HOME", home.string()}});
}

}  // namespace orv
