// The minisign check against signatures made by Debian's minisign.
#include "platform/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "tests/platform/updater/support/peers.hpp"

namespace orv::updater {
namespace {

using test::MinisignKey;
using test::TempFolder;

// The split falls at size / 2: the fixture's 100,003-byte package goes in as 50,001 and then
// 50,002 bytes. An empty input is two empty pieces.
Prehash hash_of(std::string_view bytes) {
  Blake2b512 hash;
  // In two pieces: the streamed hash equals the one-piece hash minisign made.
  hash.update(bytes.substr(0, bytes.size() / 2));
  hash.update(bytes.substr(bytes.size() / 2));
  return hash.finish();
}

// Replaces the trusted comment line and keeps the global signature.
std::string with_comment(const std::string& signature, const std::string& comment) {
  // The search starts with the newline because the first line's "untrusted comment: " also
  // contains "trusted comment: ". Adding 1 steps over that newline to the first letter of the line
  // to replace.
  const std::size_t start = signature.find("\ntrusted comment: ") + 1;
  const std::size_t end = signature.find('\n', start);
  return signature.substr(0, start) + "trusted comment: " + comment + signature.substr(end);
}

// Members are built in the order they are declared, so the folder exists before minisign writes
// its keys there. GoogleTest makes a new fixture for each test, so no key or package is shared
// between tests.
class Minisign : public ::testing::Test {
 protected:
  TempFolder folder;
  MinisignKey signer{folder.path()};
  std::string package = std::string(100'000, 'p') + "end";
  std::filesystem::path file = folder.path() / "package";
  void SetUp() override { test::write_file(file, package); }
};

TEST_F(Minisign, AcceptsTheSignersSignatureGivenAsFileOrBase64) {
  const std::string signature = signer.sign(file, "timestamp:1\tfile:package\tversion:0.3.0");
  // Key and signature are each given as the file's text and as base64 of that text, which makes
  // four pairings. Passing std::nullopt asks for no particular version.
  for (const std::string& key_text : {signer.public_key(), test::base64(signer.public_key())}) {
    for (const std::string& sig_text : {signature, test::base64(signature)}) {
      auto key = parse_public_key(key_text);
      auto sig = parse_signature(sig_text);
      ASSERT_TRUE(key && sig);
      EXPECT_TRUE(verify(*key, *sig, hash_of(package), "0.3.0"));
      EXPECT_TRUE(verify(*key, *sig, hash_of(package), std::nullopt));
    }
  }
}

TEST_F(Minisign, RefusesEachForgery) {
  TempFolder other_folder;
  // A second key needs its own folder: MinisignKey uses fixed file names and would overwrite the
  // first pair.
  MinisignKey other(other_folder.path());
  const std::string good = signer.sign(file, "version:0.3.0");
  std::string tampered = package;
  // Flips one bit, 'p' (0x70) to 'q' (0x71), so the length stays the same and only the hash
  // differs.
  tampered[5000] ^= 1;

  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    std::optional<std::string_view> version;
    std::string message;
  };
  // The exact message is compared so that each case proves which check refused it. The signatures
  // are made for the untouched file on disk; the tampered bytes exist only in memory.
  const std::vector<Case> cases = {
      {"tampered byte", good, tampered, "0.3.0", std::string(kBadSignature)},
      {"another key", other.sign(file, "version:0.3.0"), package, "0.3.0", std::string(kWrongKey)},
      {"altered trusted comment", with_comment(good, "version:0.4.0"), package, "0.4.0",
       std::string(kBadGlobalSignature)},
      {"signed for an older version", signer.sign(file, "version:0.2.9"), package, "0.3.0",
       "the update signature is for version 0.2.9, not 0.3.0"},
      {"no signed version", signer.sign(file, "timestamp:1 file:package"), package, "0.3.0",
       std::string(kNoSignedVersion)},
      {"two signed versions", signer.sign(file, "version:0.3.0 version:0.1.0"), package, "0.3.0",
       std::string(kNoSignedVersion)},
  };
  auto key = parse_public_key(signer.public_key());
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_signature(c.signature);
    // Every case must still parse, so the refusal below comes from verify and not from the parser.
    ASSERT_TRUE(sig);
    auto result = verify(*key, *sig, hash_of(c.package), c.version);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(Minisign, RefusesMalformedAndLegacySignatures) {
  // The -l option makes minisign sign the file itself instead of its hash, which the parser turns
  // down as malformed.
  const std::filesystem::path legacy = folder.path() / "legacy.minisig";
  ASSERT_TRUE(test::run_shell("minisign -S -l -s '" + (folder.path() / "signer.key").string() + "' -m '" +
                              file.string() + "' -x '" + legacy.string() + "' -t version:0.3.0 >/dev/null 2>&1"));
  const std::string good = signer.sign(file, "version:0.3.0");
  // Besides the legacy form: a text cut ten characters short, a single letter, nothing at all, and
  // a signature without its first line.
  for (const std::string& text : {test::read_file(legacy), good.substr(0, good.size() - 10), std::string("x"),
                                  std::string(), good.substr(good.find('\n') + 1)}) {
    auto sig = parse_signature(text);
    ASSERT_FALSE(sig) << text;
    EXPECT_EQ(sig.error().message, kMalformedSignature);
  }
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nRWQ="));
}

}  // namespace
}  // namespace orv::updater
