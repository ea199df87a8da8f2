// The updater over a loopback HTTPS server: manifest, streamed download into
// a private file, the size cap, and the atomic replace.
#include "platform/updater/updater.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/updater/install.hpp"
#include "tests/http/support/run.hpp"
#include "tests/platform/updater/support/peers.hpp"

namespace orv::updater {
namespace {

using test::HttpsServer;
using test::Reply;
using test::TempFolder;

// The values go in without JSON escaping, so they must hold no quotes or backslashes. The
// signature file has several lines and is therefore put in as base64.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  return "{\"version\":\"" + std::string(version) + "\",\"notes\":\"n\",\"url\":\"" + std::string(url) +
         "\",\"signature\":\"" + test::base64(signature) + "\"}";
}

// The program sits alone in bin, while the keys and the package lie one level up, so anything a
// download leaves behind shows up in leftovers(). home is declared first because signer writes
// into it.
class UpdaterTest : public ::testing::Test {
 protected:
  TempFolder home;
  test::MinisignKey signer{home.path()};
  HttpsServer server;
  std::filesystem::path program = home.path() / "bin" / "orvesta";
  std::string package = std::string(300'000, 'n') + "new program";

  // The mode 0751 is an unusual one on purpose: a fresh private file would not have it, so the
  // replace test can see that install carried it over.
  void SetUp() override {
    std::filesystem::create_directories(program.parent_path());
    test::write_file(program, "old program");
    ::chmod(program.c_str(), 0751);
    test::write_file(home.path() / "package", package);
  }

  // The default cap is 512 << 20, or 536,870,912 bytes, far above the 300,011-byte package. The
  // route is direct and the CA file is the test authority's, since no system store knows that
  // certificate.
  UpdaterConfig config(std::uint64_t cap = std::uint64_t{512} << 20) {
    UpdaterConfig c;
    // The two placeholders are filled in by the updater; the tests serve
    // /desktop/linux-x86_64/latest.json and so expect linux and x86_64.
    c.endpoint = server.base_url() + "/desktop/{{target}}-{{arch}}/latest.json";
    c.public_key = test::base64(signer.public_key());
    c.running_version = "0.2.2";
    c.target = program;
    c.max_package_bytes = cap;
    c.route = ProxyRoute::Direct;
    c.ca_file = test::test_authority().ca.string();
    return c;
  }

  std::unique_ptr<Updater> make(std::uint64_t cap = std::uint64_t{512} << 20) {
    auto made = make_updater(config(cap));
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  // Files beside the program other than the program itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(program.parent_path())) {
      if (entry.path() != program) out.push_back(entry.path().filename().string());
    }
    return out;
  }

  // The same version goes into the release and into the signed trusted comment, so verify finds
  // them equal. The signature here is the file's plain text, not base64.
  Release release(std::string version = "0.3.0") {
    return Release{version, server.base_url() + "/pkg", signer.sign(home.path() / "package", "version:" + version)};
  }
};

TEST_F(UpdaterTest, ChecksTheManifestForThisTargetAndArch) {
  const Release offered = release();
  server.set("/desktop/linux-x86_64/latest.json", Reply{200, manifest("0.3.0", offered.url, offered.signature)});
  auto updater = make();
  auto found = test::run_coroutine(updater->check());
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  // check() hands on the manifest's signature string as it stands, so the expected value is the
  // base64 form.
  EXPECT_EQ(**found, (Release{"0.3.0", offered.url, test::base64(offered.signature)}));

  // The running version is not offered; no manifest yet is no release.
  server.set("/desktop/linux-x86_64/latest.json", Reply{200, manifest("0.2.2", offered.url, offered.signature)});
  // There are two levels: the outer result says that the check worked, the inner optional being
  // empty says that there is nothing to install.
  auto same = test::run_coroutine(updater->check());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  server.set("/desktop/linux-x86_64/latest.json", Reply{404, ""});
  auto none = test::run_coroutine(updater->check());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A repeated key makes the whole manifest malformed, rather than letting one of the two versions
  // win.
  server.set("/desktop/linux-x86_64/latest.json", Reply{200, "{\"version\":\"0.3.0\",\"version\":\"9.0.0\"}"});
  auto doubled = test::run_coroutine(updater->check());
  ASSERT_FALSE(doubled);
  EXPECT_EQ(doubled.error().message, kMalformedManifest);
}

TEST_F(UpdaterTest, ReadsTheStaticManifestsPlatformEntry) {
  // Only the entry named by the second argument is used, and the version keeps its leading "v". A
  // manifest without that entry is refused instead of falling back to another platform's file.
  auto parsed = parse_manifest(
      R"({"version":"v0.3.0","platforms":{"darwin-aarch64":{"url":"https://x/mac","signature":"s1"},)"
      R"("linux-x86_64":{"url":"https://x/linux","signature":"s2"}}})",
      "linux-x86_64");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (Release{"v0.3.0", "https://x/linux", "s2"}));
  EXPECT_FALSE(parse_manifest(R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
                              "linux-x86_64"));
}

TEST_F(UpdaterTest, StreamsIntoAPrivateFileBesideTheProgramAndReplacesIt) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    // The first round has installed the new package, so the old text is put back; rewriting in
    // place keeps the mode 0751 for the second round.
    test::write_file(program, "old program");
    server.set("/pkg", Reply{200, package, "application/octet-stream", chunked});
    auto updater = make();
    const Release offered = release();
    std::uint64_t seen = 0;
    std::optional<std::uint64_t> total;
    // The callback gets the size of each piece, which must add up to 300,011. The total comes from
    // Content-Length, so it is empty for a chunked reply.
    auto staged = test::run_coroutine(updater->download(offered, [&](std::uint64_t chunk, std::optional<std::uint64_t> t) {
      seen += chunk;
      total = t;
    }));
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(seen, package.size());
    EXPECT_EQ(total, chunked ? std::nullopt : std::optional<std::uint64_t>(package.size()));
    struct stat st{};
    ASSERT_EQ(::stat((*staged)->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The staged file must share the program's folder because a rename is atomic only within one
    // filesystem.
    EXPECT_EQ((*staged)->path().parent_path(), program.parent_path());
    ASSERT_TRUE(updater->verify(offered, **staged));

    struct stat before{};
    ::stat(program.c_str(), &before);
    ASSERT_TRUE(updater->install(offered, **staged));
    // The staged object is destroyed before the checks, which shows that its cleanup does not take
    // the installed program along.
    staged->reset();
    EXPECT_EQ(test::read_file(program), package);
    struct stat after{};
    ::stat(program.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino);  // renamed over, never written in place
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(UpdaterTest, RefusesPlainHttpOversizedAndShortPackagesLeavingNothing) {
  // The cap is 300,010 bytes, one less than the package, so the limit is tested at its very edge.
  auto updater = make(/*cap=*/package.size() - 1);
  const Release offered = release();
  struct Case {
    const char* name;
    Reply reply;
    std::string url;
    std::string message;
  };
  const std::string too_large = "the update package is larger than " + std::to_string(package.size() - 1) + " bytes";
  // With a declared length the size is known from the header; the chunked reply has none, so the
  // bytes must be counted as they arrive. The last case promises 100 bytes and sends 5; its empty
  // message means that any error text will do.
  const std::vector<Case> cases = {
      {"http", Reply{200, package}, "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg", std::string(kNotHttps)},
      {"declared too large", Reply{200, package}, offered.url, too_large},
      {"streamed too large", Reply{200, package, "application/octet-stream", true}, offered.url, too_large},
      {"not found", Reply{404, "gone"}, offered.url, "the update download answered HTTP 404"},
      {"broke off", Reply{200, "short", "application/octet-stream", false, 100}, offered.url, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/pkg", c.reply);
    Release r = offered;
    r.url = c.url;
    // An empty progress callback is allowed.
    auto staged = test::run_coroutine(updater->download(r, {}));
    ASSERT_FALSE(staged);
    if (!c.message.empty()) {
      EXPECT_EQ(staged.error().message, c.message);
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(test::read_file(program), "old program");
  }
}

TEST(CanReplace, OnlyAUsersOwnFileOutsideTheSystemFolders) {
  TempFolder home;
  const auto program = home.path() / "Orvesta.AppImage";
  test::write_file(program, "x");
  EXPECT_TRUE(can_replace(program));
  EXPECT_FALSE(can_replace(home.path()));               // not a file
  EXPECT_FALSE(can_replace(home.path() / "missing"));
  EXPECT_FALSE(can_replace("/usr/bin/orvesta-desktop"));  // a package install
  // On a Debian-style x86-64 system this file exists, so there the refusal comes from its place
  // and not from its absence.
  EXPECT_FALSE(can_replace("/usr/lib/x86_64-linux-gnu/libc.so.6"));
  EXPECT_FALSE(can_replace("relative/orvesta"));
}

}  // namespace
}  // namespace orv::updater
