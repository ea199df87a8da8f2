// Secret files, known by name and by content. The assistant never reads or
// writes them; the page's own views hide their contents.
#pragma once

#include <string_view>

namespace orv::workspace {

// After trailing dots and spaces are cut and the name is lower-cased by the
// full Unicode rules: one of the known secret names (.env, id_rsa, kubeconfig
// ...), a ".env." name, an "id_rsa"/"id_dsa"/"id_ecdsa"/"id_ed25519" prefix,
// a key or vault extension (pem, key, p12, pfx, jks, keystore, kdbx, ovpn,
// tfstate), or a name containing "secret", "credential" or "private_key".
bool is_secret_file_name(std::string_view name);

// True when any "/"-separated piece of `text` is a secret name: everything
// below a folder named "secrets" counts as secret.
bool path_has_secret_name(std::string_view text);

// True when the bytes hold a PEM or OpenPGP private-key armour line ending
// ("PRIVATE KEY-----" or "PRIVATE KEY BLOCK-----"), exact case, anywhere.
bool holds_private_key(std::string_view bytes) noexcept;

}  // namespace orv::workspace
