#include "local-providers/workspace/secret_names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

#include "local-providers/workspace/text_scan.hpp"

namespace orv::workspace {
namespace {

constexpr std::string_view kExactNames[] = {
    ".env",   ".envrc",  ".netrc",    ".npmrc",      ".pypirc",           ".pgpass",   ".htpasswd",
    ".git-credentials", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "terraform.tfstate", "kubeconfig",
};
constexpr std::string_view kKeyPrefixes[] = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::string_view kExtensions[] = {"pem", "key", "p12", "pfx", "jks", "keystore", "kdbx", "ovpn", "tfstate"};
constexpr std::string_view kWords[] = {"secret", "credential", "private_key"};

// Full Unicode lower-casing (ICU, root locale); ill-formed input becomes U+FFFD.
std::string lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

bool is_secret_file_name(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '.' || raw.back() == ' ')) raw.remove_suffix(1);
  const std::string name = lower(raw);
  for (std::string_view exact : kExactNames) {
    if (name == exact) return true;
  }
  if (name.starts_with(".env.")) return true;
  for (std::string_view prefix : kKeyPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) {
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    for (std::string_view known : kExtensions) {
      if (extension == known) return true;
    }
  }
  for (std::string_view word : kWords) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

bool path_has_secret_name(std::string_view text) {
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('/', start);
    if (is_secret_file_name(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool holds_private_key(std::string_view bytes) noexcept {
  // Both markers are ASCII, which no invalid sequence can swallow, so the
  // raw bytes answer as their lossy text would. "PRIVATE KEY BLOCK-----"
  // does not contain the first marker, so both are looked for.
  // One pass over the bytes for the piece that both markers start with.
  constexpr std::string_view kStem = "PRIVATE KEY";
  for (std::size_t at = find_bytes(bytes, kStem); at != std::string_view::npos; at = find_bytes(bytes, kStem, at + 1)) {
    const std::string_view rest = bytes.substr(at + kStem.size());
    if (rest.starts_with("-----") || rest.starts_with(" BLOCK-----")) return true;
  }
  return false;
}

}  // namespace orv::workspace
