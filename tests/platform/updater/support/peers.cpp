/*
 * Plays the far side of the updater's tests with real programs: minisign and openssl run through
 * the shell, and their keys, signatures and certificates are read back from temporary folders. The
 * HTTPS server takes its certificate from the authority shared by the whole process, and one
 * background thread accepts connections in turn and answers them from a table. That table and the
 * log of requested paths are shared with the test under one mutex. Failed setup programs throw,
 * while a network error ends just the connection it happened on.
 */
#include "tests/platform/updater/support/peers.hpp"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "local-providers/core/base64.hpp"

namespace orv::test {
namespace asio = boost::asio;
using asio::ip::tcp;

TempFolder::TempFolder() {
  // Only an absolute TMPDIR is used; unset, empty or relative values fall back to /tmp. mkdtemp
  // then writes the chosen name over the six X's in place.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/orv-update-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An existing file is rewritten in place, so it keeps its mode and inode.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// system() returns a wait status, so an exit code of 1 arrives as 256 on Linux; a death by signal
// or a failed start is not 0 either.
bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

MinisignKey::MinisignKey(const std::filesystem::path& folder)
    : secret_(folder / "signer.key"), public_(folder / "signer.pub") {
  // -W leaves out the password so that signing never prompts, and -f overwrites older key files.
  // The paths stand in single quotes: they may hold spaces but no single quote.
  if (!run_shell("minisign -G -W -f -p '" + public_.string() + "' -s '" + secret_.string() + "' >/dev/null 2>&1")) {
    throw std::runtime_error("minisign -G failed");
  }
  public_key_ = read_file(public_);
}

std::string MinisignKey::sign(const std::filesystem::path& file, const std::string& trusted_comment) const {
  // Signing "package" writes "package.minisig" beside it, replaced by the next call; texts
  // returned earlier are copies and stay valid.
  const std::filesystem::path out = file.string() + ".minisig";
  if (!run_shell("minisign -S -s '" + secret_.string() + "' -m '" + file.string() + "' -x '" + out.string() +
                 "' -t '" + trusted_comment + "' >/dev/null 2>&1")) {
    throw std::runtime_error("minisign -S failed");
  }
  return read_file(out);
}

std::string base64(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

const TestAuthority& test_authority() {
  // The first call makes it, and C++ lets other threads wait for that. The folder is static too,
  // because the returned paths point into it until the process ends.
  static const TestAuthority made = [] {
    static TempFolder folder;
    const auto& d = folder.path();
    TestAuthority a{d / "ca.pem", d / "server.pem", d / "server.key"};
    const std::string q = "'";
    // The order matters: the CA's key signs the server's request, using the extension file written
    // just before. Clients match the address against subjectAltName, so it must list the IP
    // 127.0.0.1.
    const bool ok =
        run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + q +
                  (d / "ca.key").string() + q + " -out " + q + a.ca.string() + q +
                  " -subj '/CN=Orvesta update test CA' -addext 'basicConstraints=critical,CA:TRUE'"
                  " -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null") &&
        run_shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + q + a.key.string() +
                  q + " -out " + q + (d / "server.csr").string() + q + " -subj '/CN=127.0.0.1' 2>/dev/null") &&
        run_shell("printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " +
                  q + (d / "server.ext").string() + q) &&
        run_shell("openssl x509 -req -in " + q + (d / "server.csr").string() + q + " -CA " + q + a.ca.string() + q +
                  " -CAkey " + q + (d / "ca.key").string() + q + " -CAcreateserial -days 2 -out " + q +
                  a.cert.string() + q + " -extfile " + q + (d / "server.ext").string() + q + " 2>/dev/null");
    if (!ok) throw std::runtime_error("the test authority could not be made");
    return a;
  }();
  return made;
}

struct HttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::vector<std::string> seen;

  // Handles one exchange: only the request's head is read, and the socket closes when the stream
  // goes out of scope.
  void serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    asio::streambuf buffer;
    asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) return;
    std::istream head(&buffer);
    std::string method, target;
    // "GET /pkg HTTP/1.1" gives the target "/pkg". It is looked up whole, so a query string would
    // count as part of the path.
    head >> method >> target;
    Reply reply{404, "not found", "text/plain"};
    {
      // The reply is copied under the lock and sent after it, so a slow client does not hold up
      // set() or requests().
      std::lock_guard lock(mutex);
      seen.push_back(target);
      if (auto it = replies.find(target); it != replies.end()) reply = it->second;
    }
    std::ostringstream out;
    out << "HTTP/1.1 " << reply.status << " X\r\nContent-Type: " << reply.content_type << "\r\nConnection: close\r\n";
    if (reply.chunked) {
      out << "Transfer-Encoding: chunked\r\n\r\n";
      // Pieces of at most 64 KiB, as a streaming server would send them.
      for (std::size_t at = 0; at < reply.body.size(); at += 65536) {
        // A body of 300,011 bytes goes out as four pieces headed 10000 and one headed 93eb (37,867
        // bytes). An empty body sends only the closing 0.
        const std::string piece = reply.body.substr(at, 65536);
        out << std::hex << piece.size() << std::dec << "\r\n" << piece << "\r\n";
      }
      out << "0\r\n\r\n";
    } else {
      out << "Content-Length: " << reply.declared_length.value_or(reply.body.size()) << "\r\n\r\n" << reply.body;
    }
    const std::string bytes = out.str();
    asio::write(stream, asio::buffer(bytes), ec);
    stream.shutdown(ec);
  }
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  const TestAuthority& authority = test_authority();
  impl_->tls.use_certificate_chain_file(authority.cert.string());
  impl_->tls.use_private_key_file(authority.key.string(), asio::ssl::context::pem);
  // Port 0 lets the kernel pick a free one, which is read back after bind. Listening starts before
  // the thread does, so early clients simply queue.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([impl = impl_.get()] {
    while (!impl->stopping.load()) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      // The flag is looked at again because the connection just accepted may be the destructor's
      // wake-up call.
      if (ec || impl->stopping.load()) return;
      impl->serve(std::move(socket));
    }
  });
}

HttpsServer::~HttpsServer() {
  // The flag must be set before the connection is made, or the thread could take it for a client
  // and wait for a handshake that never comes. The join then lets a reply in progress finish
  // before impl_ is freed.
  impl_->stopping.store(true);
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::set(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace orv::test
