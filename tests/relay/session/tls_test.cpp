// The relay over TLS: the fake service serves a certificate from a test
// authority that only this test trusts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "local-providers/relay/session/tls.hpp"
#include "tests/relay/session/loop_fixture.hpp"

namespace orv::relay {
namespace {

using namespace testing;
using Kind = RelayEvent::Kind;

// A test authority and two server certificates signed by it, one for
// "localhost" (and 127.0.0.1) and one for another name.
class TestAuthority {
 public:
  TestAuthority() {
    // The process id keeps test programs running at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("orv-relay-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // The authority must exist before either server certificate can be signed with its key. The &&
    // chain stops at the first failed step and leaves ok_ false.
    ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=orv-test-ca "
              "-keyout " + d + "/ca.key -out " + d + "/ca.pem") &&
          server("good", "localhost", "DNS:localhost,IP:127.0.0.1") && server("wrong", "wrong.example", "DNS:wrong.example");
  }
  ~TestAuthority() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string ca_pem() const {
    std::ifstream in(path("ca.pem"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // The shell's exit status decides, so a machine without openssl gives false just as a failed
  // command does.
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  // Makes name.key and name.pem in two steps, a request and then its signing. The alternative
  // names go in through the .ext file at signing, and it is these names that a client matches
  // against the host.
  bool server(const std::string& name, const std::string& cn, const std::string& san) {
    const std::string d = dir_.string();
    std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=" << san << "\n";
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn + " -keyout " + d + "/" +
               name + ".key -out " + d + "/" + name + ".csr") &&
           run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
  }
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST(RelayTlsTest, TheBuiltInRootsAreASnapshotOfPublicAuthorities) {
  EXPECT_GT(built_in_root_ca_count(), 100u);
  EXPECT_TRUE(make_relay_tls_context());
}

class RelayTlsLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_service_installed()) GTEST_SKIP() << "the fake service is not installed (npm ci)";
    if (!authority.ok()) GTEST_SKIP() << "openssl could not make the test authority";
  }
  // Built before SetUp runs, so SetUp has only to ask whether it worked; its files go when the
  // fixture does.
  TestAuthority authority;
};

// Each failing case breaks one condition alone: the authority is unknown, or the name does not
// match localhost.
TEST_F(RelayTlsLoopTest, TrustedNamedPeerConnectsOthersFail) {
  struct Case {
    const char* cert;
    bool trust_test_ca;
    bool connects;
  };
  const Case cases[] = {
      {"good", true, true},
      {"good", false, false},   // an authority the program does not know
      {"wrong", true, false},   // a certificate for another name
  };
  for (const auto& c : cases) {
    FakeService service({"--tls", authority.path(std::string(c.cert) + ".pem"), authority.path(std::string(c.cert) + ".key")});
    RelayHarness relay(service.base_url("localhost", "https"));
    PairingOptions pairing;
    // Pairing trusts the test authority in every case, independently of the relay loop's roots.
    // The second case can therefore pair normally, and only the loop's own connection is refused.
    pairing.extra_ca_file = authority.path("ca.pem");
    if (std::string(c.cert) == "good") {
      ASSERT_TRUE(relay.pair(pairing)) << c.cert;
    } else {
      // The pairing client checks names too; store a record by hand.
      auto keys = make_device_keys();
      ASSERT_TRUE(keys);
      ASSERT_TRUE(save_device_record(*relay.store, "dev", filetime_to_unix_seconds(current_filetime()),
                                     keys->keys_text.view()));
    }
    RelayOptions options;
    options.timings = scaled_timings();
    // Here the roots are passed as PEM text, whereas pairing took the path of a file.
    if (c.trust_test_ca) options.extra_roots = authority.ca_pem();
    relay.start(options);
    if (c.connects) {
      ASSERT_TRUE(relay.wait(Kind::Connected)) << c.cert;
      // The suppliers event shows that messages pass over the connection, beyond the handshake
      // itself.
      ASSERT_TRUE(service.wait_event("suppliers"));
    } else {
      auto failed = relay.wait(Kind::ConnectFailed);
      ASSERT_TRUE(failed) << c.cert;
      // Status 0 means that no HTTP answer arrived: the TLS handshake failed first, so the service
      // must not have seen an upgrade request either.
      EXPECT_EQ(failed->status, 0) << c.cert;
      EXPECT_TRUE(service.all([](const FakeService::Event& e) { return is_event(e, "upgrade"); }).empty());
    }
  }
}

}  // namespace
}  // namespace orv::relay
