/*
 * Fetches the update manifest, downloads the package beside the program, checks its signature and
 * puts it in the program's place. The calls go in the order check, download, verify, install;
 * install does not look at the signature itself, so verify must have succeeded before it. The
 * updater keeps just its configuration and key, while the StagedPackage carries the file, its
 * descriptor and its hash from step to step. A package that is given up at any point removes its
 * file when it is destroyed.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "local-providers/core/write_all.hpp"
#include "platform/updater/install.hpp"

namespace orv::updater {
namespace asio = boost::asio;

// Takes over both the descriptor and the file at `path`. The download creates it with an empty
// hash and size and fills these in at the end.
StagedPackage::StagedPackage(std::filesystem::path path, int fd, Prehash prehash, std::uint64_t size)
    : path_(std::move(path)), fd_(fd), prehash_(prehash), size_(size) {}

StagedPackage::~StagedPackage() {
  // After an install the rename has used up this name, so there is nothing left to remove.
  if (!installed_) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The whole header must be one decimal number that fits 64 bits; "12 kB" or an overflow counts as
// no length. Callers therefore can't rely on it alone and also count the bytes they receive.
std::optional<std::uint64_t> content_length(const HttpResponse& response) {
  auto header = response.header("Content-Length");
  if (!header) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), value);
  if (ec != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

class HttpsUpdater final : public Updater {
 public:
  HttpsUpdater(UpdaterConfig config, MinisignPublicKey key) : config_(std::move(config)), key_(key) {}

  // A success without a release means there is nothing to install: either none is published or the
  // running version is the offered one.
  asio::awaitable<Result<std::optional<Release>>> check() override {
    auto client = client_for(config_.check_timeout);
    if (!client) co_return std::unexpected(client.error());
    HttpRequest request(std::move(*client), "GET", manifest_address(config_.endpoint));
    request.header("Accept", "application/json");
    auto response = co_await send_request(std::move(request));
    if (!response) co_return fail(EngineErrorKind::Unavailable, "the update manifest could not be fetched: " + response.error().detail);
    // No release is published yet.
    if (response->status() == 204 || response->status() == 404) co_return std::optional<Release>();
    if (response->status() < 200 || response->status() > 299) {
      co_return fail(EngineErrorKind::Unavailable, "the update manifest answered HTTP " + std::to_string(response->status()));
    }
    // Refuses by the announced length before reading; the check after reading covers a missing
    // header.
    if (auto length = content_length(*response); length && *length > config_.max_manifest_bytes) {
      co_return fail(EngineErrorKind::Unavailable, kMalformedManifest);
    }
    // One byte above the limit is asked for, so that a body of exactly the limit can be told from
    // a longer one.
    auto body = co_await response->read_body(config_.max_manifest_bytes + 1);
    if (!body) co_return fail(EngineErrorKind::Unavailable, "the update manifest could not be read: " + body.error().detail);
    if (body->size() > config_.max_manifest_bytes) co_return fail(EngineErrorKind::Unavailable, kMalformedManifest);
    auto release = parse_manifest(*body, config_.platform_key);
    if (!release) co_return std::unexpected(release.error());
    // Versions are compared as text, blanks at the ends aside; no order between them is worked
    // out.
    if (trimmed(release->version) == trimmed(config_.running_version)) co_return std::optional<Release>();
    co_return std::optional<Release>(std::move(*release));
  }

  asio::awaitable<Result<std::unique_ptr<StagedPackage>>> download(const Release& release, ChunkHook on_chunk) override {
    if (!starts_with_https(release.url)) co_return fail(EngineErrorKind::Unavailable, kNotHttps);
    const std::string too_large =
        "the update package is larger than " + std::to_string(config_.max_package_bytes) + " bytes";
    // No total time limit here, unlike in check: how long a package takes depends on its size and
    // the line.
    auto client = client_for(std::nullopt);
    if (!client) co_return std::unexpected(client.error());
    HttpRequest request(std::move(*client), "GET", release.url);
    request.header("Accept", "application/octet-stream");
    auto response = co_await send_request(std::move(request));
    if (!response) co_return fail(EngineErrorKind::Unavailable, "the update download failed: " + response.error().detail);
    if (response->status() < 200 || response->status() > 299) {
      co_return fail(EngineErrorKind::Unavailable, "the update download answered HTTP " + std::to_string(response->status()));
    }
    const std::optional<std::uint64_t> total = content_length(*response);
    if (total && *total > config_.max_package_bytes) co_return fail(EngineErrorKind::Unavailable, too_large);

    // A private file beside the target, so the install is one rename.
    std::string name = (config_.target.parent_path() / ("." + config_.target.filename().string() + ".update-XXXXXX")).string();
    // mkostemp writes the chosen name over the X's in `name`, so the path may be read only after
    // this call. The file starts out readable by its owner alone; replace_file gives it the
    // program's mode later.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      co_return fail(EngineErrorKind::Unavailable, std::string("the update cannot be stored: ") + std::strerror(errno));
    }
    // Owns the file from here: every failure below removes it.
    auto staged = std::make_unique<StagedPackage>(std::filesystem::path(name), fd, Prehash{}, 0);
    Blake2b512 hash;
    std::uint64_t received = 0;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return fail(EngineErrorKind::Unavailable, "the update download broke off: " + chunk.error().detail);
      // A failed read was handled above; an empty chunk value is the regular end of the body.
      if (!*chunk) break;
      const std::string& bytes = **chunk;
      // Compares with what is left, so the sum can't overflow; `received` never passes the limit.
      // With a limit of 100 and 90 received, a chunk of 10 is taken and one of 11 refused.
      if (bytes.size() > config_.max_package_bytes - received) co_return fail(EngineErrorKind::Unavailable, too_large);
      if (!write_all(fd, bytes)) {
        co_return fail(EngineErrorKind::Unavailable, std::string("the update cannot be stored: ") + std::strerror(errno));
      }
      // Hashes the same bytes that were just written, so the file need not be read again for the
      // check.
      hash.update(bytes);
      received += bytes.size();
      if (on_chunk) on_chunk(bytes.size(), total);
    }
    // A body that ends early could look like a regular end; the announced length, if there was
    // one, exposes it.
    if (total && received != *total) co_return fail(EngineErrorKind::Unavailable, "the update download broke off");
    // Reached only with the full body, so the real hash is set on complete packages alone.
    staged->complete(hash.finish(), received);
    co_return staged;
  }

  Result<void> verify(const Release& release, const StagedPackage& package) override {
    auto signature = parse_signature(release.signature);
    if (!signature) return std::unexpected(signature.error());
    // Needs the hash set by a finished download. Passing the manifest's version makes the signed
    // comment confirm it, since the manifest itself carries no signature. The qualifier is needed
    // because this member hides the free function.
    return updater::verify(key_, *signature, package.prehash(), release.version);
  }

  Result<void> install(const Release&, StagedPackage& package) override {
    auto replaced = replace_file(package.fd(), package.path(), config_.target);
    // Marked only after the rename has succeeded; otherwise the destructor still has to remove the
    // file.
    if (replaced) package.installed();
    return replaced;
  }

 private:
  // Every request gets a client of its own, because the total time limit is part of the client's
  // configuration.
  Result<HttpClient> client_for(std::optional<std::chrono::milliseconds> total) const {
    HttpClientConfig http;
    http.user_agent = config_.user_agent;
    http.connect_timeout = config_.connect_timeout;
    http.total_timeout = total;
    http.route = config_.route;
    http.ca_file = config_.ca_file;
    return make_http_client(std::move(http));
  }

  UpdaterConfig config_;
  MinisignPublicKey key_;
};

}  // namespace

// The key is parsed here, so a malformed one fails at creation and not at the first update. The
// parsed key holds its own bytes, so `config` can be moved afterwards.
Result<std::unique_ptr<Updater>> make_updater(UpdaterConfig config) {
  auto key = parse_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  return std::unique_ptr<Updater>(std::make_unique<HttpsUpdater>(std::move(config), *key));
}

}  // namespace orv::updater
