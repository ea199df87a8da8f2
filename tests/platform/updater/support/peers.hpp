// Test peers of the updater: a key pair and signatures made by Debian's
// minisign, a throw-away certificate authority made by the openssl program,
// and a loopback HTTPS server that answers from a table of paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Runs a shell command; true when it exits with 0.
bool run_shell(const std::string& command);

// A minisign key pair without a password.
class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path& folder);
  // The public key file's text.
  const std::string& public_key() const noexcept { return public_key_; }
  // The signature file's text for `file`, with this trusted comment.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment) const;

 private:
  std::filesystem::path secret_;
  std::filesystem::path public_;
  std::string public_key_;
};

std::string base64(std::string_view bytes);

// A CA and a server certificate for 127.0.0.1, made once per process.
struct TestAuthority {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};
const TestAuthority& test_authority();

struct Reply {
  Reply(int status_code = 200, std::string bytes = {}, std::string type = "application/octet-stream",
        bool in_chunks = false, std::optional<std::uint64_t> declared = std::nullopt)
      : status(status_code), body(std::move(bytes)), content_type(std::move(type)), chunked(in_chunks),
        declared_length(declared) {}
  int status;
  std::string body;
  std::string content_type;
  // Chunked coding (no Content-Length) instead of a declared length.
  bool chunked;
  // A Content-Length that differs from the body (a lying server).
  std::optional<std::uint64_t> declared_length;
};

// HTTPS on 127.0.0.1 at a free port, one connection at a time, each
// answered from the reply set for its path (404 for other paths).
class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  void set(const std::string& path, Reply reply);
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace orv::test
