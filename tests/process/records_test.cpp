// Launch records: written form, encoding limit and the strict readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "local-providers/core/base64.hpp"
#include "local-providers/process/container.hpp"
#include "local-providers/process/records.hpp"
#include "tests/process/helpers.hpp"

namespace orv::process {
namespace {

// The quotes and the newline in the second argument force JSON escaping, so both the written form
// and the round trip exercise it.
ContainerLaunch sample() {
  return {"ai.orvesta.desktop.sandbox.0123", {{"/w", true}, {"/r", false}}, "/bin/sh", {"-c", "echo \"q\"\n"},
          std::nullopt, false, true};
}

TEST(Records, WrittenFormIsCompactWithEveryKeyInOrder) {
  // raw, console and network are written out even though null, false and true are what the reader
  // fills in when they are absent. Comparing the whole string pins key order and spacing as well.
  EXPECT_EQ(*container_launch_json(sample()),
            R"({"container":"ai.orvesta.desktop.sandbox.0123","grants":[{"path":"/w","write":true},)"
            R"({"path":"/r","write":false}],"program":"/bin/sh","args":["-c","echo \"q\"\n"],"raw":null,)"
            R"("console":false,"network":true})");
  EXPECT_EQ(*contained_run_json({"/p", {"a\x01"}, "t", true}),
            R"({"program":"/p","args":["a\u0001"],"raw":"t","console":true})");
}

TEST(Records, EncodingRoundTripsAndHasALimit) {
  const ContainerLaunch launch = sample();
  auto text = encode_container_launch(launch);
  ASSERT_TRUE(text);
  // None of these characters may appear: the text is unpadded base64url, which uses - and _ in
  // place of + and /.
  EXPECT_EQ(text->find_first_of("=+/\n"), std::string::npos);
  EXPECT_EQ(*decode_container_launch(*text), launch);

  // Grow one argument until the JSON is 22500 bytes: exactly 30000 characters.
  ContainerLaunch big = launch;
  // The empty argument goes in before measuring, so its quotes and comma are already part of base.
  // Each ASCII x then adds exactly one byte, and 22500 / 3 * 4 gives 30000.
  big.args.push_back("");
  const std::size_t base = container_launch_json(big)->size();
  big.args.back().assign(22500 - base, 'x');
  auto at_limit = encode_container_launch(big);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 30000u);
  // One byte more makes 22501, which leaves a last group of one byte; that takes two characters,
  // so the text would be 30002 long.
  big.args.back().push_back('x');
  auto over = encode_container_launch(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, EngineErrorKind::Sandbox);
  EXPECT_EQ(over.error().message, "the launch is too long for a command line");

  ContainerLaunch bad = launch;
  // 0xff never occurs in UTF-8, so the argument has no JSON form. The record is built from the
  // short launch, which keeps the length limit out of this refusal.
  bad.args.push_back("\xff");
  auto refused = encode_container_launch(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the launch cannot be encoded");
}

// A record may be an object or an array in field order: container, grants, program, args, raw,
// console, network. Only the last three may be left out, so arrays of four to seven items can
// pass; unknown or repeated keys and wrong types are refused.
TEST(Records, ReaderTable) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"object", R"({"container":"c","grants":[],"program":"p","args":[],"raw":null,"console":true,"network":false})", true},
      {"defaults", R"({"container":"c","grants":[],"program":"p","args":[]})", true},
      {"array of four", R"(["c",[],"p",["a"]])", true},
      {"array of seven", R"(["c",[],"p",[],"r",true,false])", true},
      {"array of eight", R"(["c",[],"p",[],null,false,true,1])", false},
      {"array of three", R"(["c",[],"p"])", false},
      {"extra key", R"({"container":"c","grants":[],"program":"p","args":[],"x":1})", false},
      {"program twice", R"({"container":"c","grants":[],"program":"p","program":"q","args":[]})", false},
      {"grant without write", R"({"container":"c","grants":[{"path":"/a"}],"program":"p","args":[]})", false},
      {"grant as array", R"({"container":"c","grants":[["/a",true]],"program":"p","args":[]})", true},
      {"grant with extra", R"({"container":"c","grants":[["/a",true,1]],"program":"p","args":[]})", false},
      {"trailing blanks", "{\"container\":\"c\",\"grants\":[],\"program\":\"p\",\"args\":[]} \r\n\t", true},
      {"trailing comma", R"({"container":"c","grants":[],"program":"p","args":[]},)", false},
      {"second value", R"({"container":"c","grants":[],"program":"p","args":[]} {})", false},
      {"quoted boolean", R"({"container":"c","grants":[],"program":"p","args":[],"console":"true"})", false},
      {"number boolean", R"({"container":"c","grants":[],"program":"p","args":[],"network":1})", false},
      {"non-string argument", R"({"container":"c","grants":[],"program":"p","args":[1]})", false},
      {"null program", R"({"container":"c","grants":[],"program":null,"args":[]})", false},
      {"raw number", R"({"container":"c","grants":[],"program":"p","args":[],"raw":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_container_launch(c.json).has_value(), c.ok) << c.name;

  auto defaults = read_container_launch(R"({"container":"c","grants":[],"program":"p","args":[]})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->raw, std::nullopt);
  EXPECT_FALSE(defaults->console);
  // Leaving network out means network access is on, unlike console, which is off when absent. A
  // writer that wants no network has to say so.
  EXPECT_TRUE(defaults->network);
  auto four = read_container_launch(R"(["c",[["/a",false]],"p",["x"]])");
  ASSERT_TRUE(four);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(four->grants, (std::vector<Grant>{{"/a", false}}));
  EXPECT_FALSE(four->console);
  EXPECT_TRUE(four->network);

  auto run = read_contained_run(R"(["p",["a"]])");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (ContainedRun{"p", {"a"}, std::nullopt, false}));
  // A contained run has four fields at most, so a fifth item is refused; network belongs to the
  // container launch and counts as an unknown key here.
  EXPECT_FALSE(read_contained_run(R"(["p",["a"],null,false,1])"));
  EXPECT_FALSE(read_contained_run(R"({"program":"p","args":[],"network":true})"));
}

TEST(Records, DecodingRefusesLooseBase64) {
  const std::string json = R"({"program":"p","args":[]})";
  const std::string good = base64url_encode(std::string_view(json));
  EXPECT_TRUE(decode_contained_run(good));
  // The last case is well-formed base64url: 25 bytes of JSON give 34 characters, and the added A
  // makes 35, which decode to the same JSON plus a zero byte. Since that byte is not a JSON blank,
  // checking the alphabet and padding alone would not refuse it.
  for (const std::string& bad : {good + "=", good + "\n", std::string(" ") + good, good + "+", "/" + good, good + "A"}) {
    EXPECT_FALSE(decode_contained_run(bad)) << bad;
  }
}

TEST(Records, LaunchTextRequiresUnicode) {
  EXPECT_EQ(*launch_text(std::string_view("/home/u/Проект")), "/home/u/Проект");
  // These bytes have the shape of a three-byte sequence and would yield U+D800, so checking only
  // lead and continuation bytes would let them through. UTF-8 excludes that range.
  auto bad = launch_text(std::filesystem::path("/home/u/\xed\xa0\x80"));  // an encoded surrogate
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, EngineErrorKind::Sandbox);
  EXPECT_EQ(bad.error().message, "a launch path or argument is not Unicode");
}

TEST(Records, PolicyRoundTrips) {
  // The two lists differ in length and content, so swapping them while encoding or decoding would
  // break the equality.
  const ConfinementPolicy policy{{"/r"}, {"/w", "/tmp"}, false, 3};
  EXPECT_EQ(decode_policy(encode_policy(policy)), policy);
  EXPECT_EQ(decode_policy("not base64!"), std::nullopt);
}

TEST(Records, BwrapCommandLine) {
  BwrapPlan plan;
  // An empty second member asks for a read-only bind of the path onto itself; otherwise it is a
  // link target, so /bin becomes "--symlink usr/bin /bin", target first.
  plan.system = {{"/usr", ""}, {"/bin", "usr/bin"}, {"/etc", ""}};
  // Each grant holds an open descriptor, the path inside and whether it is writable: 8 turns into
  // --bind-fd and 9 into --ro-bind-fd. The inner folder is listed first on purpose, to show that
  // the function reorders them.
  plan.grants = {{8, "/home/u/p/inner", true}, {9, "/home/u/p", false}};
  plan.network = false;
  plan.console = false;
  plan.working_folder = "/home/u/p/inner";
  // This path lies below /tmp, which the sandbox covers with an empty tmpfs. The expected command
  // therefore never mentions it and reaches the runner through descriptor 7.
  plan.self = "/tmp/build/orvesta-desktop";
  plan.runner_fd = 7;
  plan.tmp_bytes = 1000;
  plan.shm_bytes = 10;
  plan.run_record = "REC";
  plan.policy = "POL";
  // bwrap carries out mount options in the order given, and a later mount covers an earlier one.
  // The tmpfs on /tmp has to precede the grants, or it would hide a granted folder below it. Each
  // --size applies to the --tmpfs that follows.
  const std::vector<std::string> expected{
      "/usr/bin/bwrap", "--die-with-parent", "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
      "--unshare-cgroup-try", "--unshare-net", "--disable-userns", "--cap-drop", "ALL",
      // the allow-list of the system, nothing else of the host
      "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin", "--ro-bind", "/etc", "/etc", "--proc", "/proc",
      "--dev", "/dev", "--size", "1048576", "--tmpfs", "/run",
      "--ro-bind-try", "/run/systemd/resolve", "/run/systemd/resolve", "--ro-bind-try", "/run/resolvconf",
      "/run/resolvconf", "--ro-bind-try", "/run/NetworkManager/resolv.conf", "/run/NetworkManager/resolv.conf",
      "--ro-bind-try", "/run/NetworkManager/no-stub-resolv.conf", "/run/NetworkManager/no-stub-resolv.conf",
      "--ro-bind-try", "/run/connman/resolv.conf", "/run/connman/resolv.conf",
      "--size", "1000", "--tmpfs", "/tmp", "--size", "1000", "--tmpfs", "/var/tmp", "--size", "10", "--tmpfs",
      "/dev/shm",
      // the runner at its fixed path, wherever the executable lies
      "--ro-bind-fd", "7", "/run/orvesta-desktop/runner",
      // the outer folder first, so the inner writable grant stays on top
      "--ro-bind-fd", "9", "/home/u/p", "--bind-fd", "8", "/home/u/p/inner", "--new-session", "--chdir",
      "/home/u/p/inner", "--setenv", "ORVESTA_SANDBOX_POLICY", "POL", "--", "/run/orvesta-desktop/runner",
      "--orvesta-sandbox-run", "REC"};
  EXPECT_EQ(bwrap_arguments(plan), expected);

  // Started as root: nobody's ids inside, root-only files and folders hidden.
  plan.as_root = true;
  // The trailing slash marks a folder, which is covered by a small tmpfs with the slash dropped;
  // an entry without one is a file and gets /dev/null bound over it. root_only_entries returns its
  // paths in this same form.
  plan.hidden = {"/etc/shadow", "/etc/ssl/private/"};
  const auto as_root = bwrap_arguments(plan);
  // std::search needs each part as an unbroken run, so an option separated from its values fails,
  // while its place in the whole command is left open.
  for (const std::vector<std::string>& part :
       {std::vector<std::string>{"--uid", "65534", "--gid", "65534"},
        std::vector<std::string>{"--ro-bind", "/dev/null", "/etc/shadow"},
        std::vector<std::string>{"--size", "4096", "--tmpfs", "/etc/ssl/private"}}) {
    EXPECT_NE(std::search(as_root.begin(), as_root.end(), part.begin(), part.end()), as_root.end()) << part.front();
  }

  plan.network = true;
  plan.console = true;
  // Even with network on, the sandbox gets its own network namespace here. bwrap reports the child
  // on descriptor 5 and holds it until 6 can be read, which leaves time to connect that namespace
  // before the program runs.
  plan.user_network = std::make_pair(5, 6);
  const auto user_network = bwrap_arguments(plan);
  EXPECT_EQ(std::count(user_network.begin(), user_network.end(), "--new-session"), 0);
  const std::vector<std::string> sync{"--unshare-net", "--info-fd", "5", "--block-fd", "6"};
  EXPECT_NE(std::search(user_network.begin(), user_network.end(), sync.begin(), sync.end()), user_network.end());
}

TEST(Records, RootOnlyEntriesAreFound) {
  const std::filesystem::path base = test::fresh_folder("etc");
  // fresh_folder returns an empty path on failure, and the folders below would then be created
  // relative to the working folder.
  ASSERT_FALSE(base.empty());
  std::filesystem::create_directories(base / "open" / "closed");
  std::filesystem::create_directories(base / "open" / "deeper");
  // Mode 0640 still lets the group read, yet the file must be found: what counts is that others
  // have no access. write_file sets the mode with chmod, so the umask cannot change it.
  test::write_file(base / "open" / "deeper" / "secret", "s", 0640);
  test::write_file(base / "open" / "deeper" / "public", "p", 0644);
  test::write_file(base / "shadow", "s", 0600);
  ::chmod((base / "open" / "closed").c_str(), 0700);
  ::symlink("/etc/shadow", (base / "link").c_str());
  // The closed folder is reported with a slash, the world-readable file is left out, and the link
  // is not reported although its target is usually closed to others. Order matters in this
  // comparison.
  EXPECT_EQ(root_only_entries(base.string()),
            (std::vector<std::string>{(base / "open" / "closed").string() + "/",
                                      (base / "open" / "deeper" / "secret").string(), (base / "shadow").string()}));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace orv::process
