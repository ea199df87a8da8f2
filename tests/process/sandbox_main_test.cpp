// The executable's roles, decided from the command line alone.
#include <gtest/gtest.h>

#include "local-providers/core/base64.hpp"
#include "tests/process/helpers.hpp"

namespace orv::process::test {
namespace {

// The tests run without a display, where the application role cannot build
// its window and says so in one sentence.
constexpr std::string_view kAppMessage = "Orvesta Desktop could not start: no display is available.\n";

// The script goes in as the argument of `sh -c`, so a test picks the program's exit code or signal
// with a line of shell; `exit 3`, for example, must come back as code 3 from the executable
// itself.
std::string run_record(const std::string& script) {
  return *encode_contained_run({"/bin/sh", {"-c", script}, std::nullopt, false});
}

struct RoleCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  bool app_role;  // the application role's message on standard error
};

TEST(SandboxMain, RoleTable) {
  const std::string exit3 = run_record("exit 3");
  const std::string launch = *encode_container_launch({"c", {}, "/bin/sh", {"-c", "exit 5"}, std::nullopt, false, false, std::nullopt});
  const std::string json_text = R"({"program":"/bin/true","args":[]})";
  // The JSON text is 33 bytes, a multiple of three, so its encoding ends on a full group. The
  // added space makes 34 bytes and leaves a partial last group, which is where base64 padding can
  // occur at all.
  const std::string padded = base64url_encode(std::string_view(json_text + " ")) + "=";
  // Plus and slash belong to the ordinary base64 alphabet; the URL form uses minus and underscore
  // in their place.
  const std::string plus = base64url_encode(std::string_view(json_text)) + "+";
  const std::string slash = "/" + base64url_encode(std::string_view(json_text));
  std::string broken_line = base64url_encode(std::string_view(json_text));
  // The break sits after eight characters, inside the text, so a decoder that skips white space
  // would accept this record.
  broken_line.insert(8, "\n");
  // Only an exact switch as the first argument selects a sandbox role; a near miss in letter case,
  // suffix or appended value falls through to the application role. Once a sandbox role is
  // selected, bad input ends with code 1 and no words, and never turns into an application start.
  const std::vector<RoleCase> cases{
      {"no argument", {}, 1, true},
      {"an application option", {"--minimized"}, 1, true},
      {"a deep link", {"orvesta://open"}, 1, true},
      {"other letter case", {"--Orvesta-Sandbox", launch}, 1, true},
      {"switch with a value appended", {"--orvesta-sandbox=" + launch}, 1, true},
      {"run switch with a suffix", {"--orvesta-sandbox-runx", exit3}, 1, true},
      {"launch switch alone", {"--orvesta-sandbox"}, 1, false},
      {"run switch alone", {"--orvesta-sandbox-run"}, 1, false},
      {"launch with two arguments", {"--orvesta-sandbox", launch, "x"}, 1, false},
      {"run with two arguments", {"--orvesta-sandbox-run", exit3, exit3}, 1, false},
      {"padding", {"--orvesta-sandbox-run", padded}, 1, false},
      {"plus sign", {"--orvesta-sandbox-run", plus}, 1, false},
      {"slash", {"--orvesta-sandbox-run", slash}, 1, false},
      {"line break", {"--orvesta-sandbox-run", broken_line}, 1, false},
      {"not a record", {"--orvesta-sandbox-run", base64url_encode(std::string_view("[1,2]"))}, 1, false},
      {"launch record given to the runner", {"--orvesta-sandbox-run", launch}, 1, false},
      {"run record given to the launcher", {"--orvesta-sandbox", exit3}, 1, false},
      {"program exits with 3", {"--orvesta-sandbox-run", exit3}, 3, false},
      {"program killed by a signal", {"--orvesta-sandbox-run", run_record("kill -9 $$")}, 1, false},
      {"raw tail refused",
       {"--orvesta-sandbox-run", *encode_contained_run({"/bin/sh", {"-c", "exit 0"}, "x", false})},
       1,
       false},
      {"missing program", {"--orvesta-sandbox-run", *encode_contained_run({"/nonexistent/p", {}, {}, false})}, 1, false},
      {"launcher passes the code", {"--orvesta-sandbox", launch}, 5, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Captured r = run_program(argv);
    // A run that did not finish has no meaningful code or output, so the test stops here instead
    // of comparing them.
    ASSERT_TRUE(r.finished) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.app_role) {
      // A search instead of an equality check, since other text on standard error may surround the
      // message.
      EXPECT_NE(r.err.find(kAppMessage), std::string::npos) << c.name << ": " << r.err;
    } else {
      // The sandbox roles stay silent even when they refuse their input, so standard error holds
      // only what the contained program writes.
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
}

TEST(SandboxMain, StandardStreamsReachTheProgram) {
  const std::string launch = *encode_container_launch(
      {"c", {}, "/bin/sh", {"-c", "read line; echo \"out:$line\"; echo err >&2"}, std::nullopt, false, false, std::nullopt});
  SpawnOptions s;
  s.program = kExe;
  s.args = {"--orvesta-sandbox", launch};
  s.stdin_mode = Stdio::Pipe;
  s.stdout_mode = Stdio::Pipe;
  s.stderr_mode = Stdio::Pipe;
  auto child = spawn(std::move(s));
  ASSERT_TRUE(child);
  // The line break completes the line that the shell's `read` waits for.
  ASSERT_EQ(::write(child->stdin_pipe.get(), "hello\n", 6), 6);
  // Closing this end gives the program an end of input, so nothing in the chain can wait for more.
  child->stdin_pipe.reset();
  const Captured r = capture(*child);
  EXPECT_EQ(r.code, 0);
  // The prefix proves that the line went in through standard input and came back out of the
  // script, not from an echo on the way.
  EXPECT_EQ(r.out, "out:hello\n");
  EXPECT_EQ(r.err, "err\n");
}

}  // namespace
}  // namespace orv::process::test
