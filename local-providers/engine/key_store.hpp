// The credential store: every secret the application keeps between runs (API
// keys, the proxy address, the relay's device record) is saved, read and
// deleted through this interface, never in a file.
#pragma once

#include <optional>
#include <string_view>

#include "local-providers/core/error.hpp"
#include "local-providers/core/secret.hpp"

namespace orv {

struct ProviderEntry;

// One service name for every entry; the account tells them apart.
inline constexpr std::string_view key_store_service = "ai.orvesta.desktop.byok";
// The two fixed accounts besides the provider ids.
inline constexpr std::string_view proxy_account = "network:proxy";
inline constexpr std::string_view device_account = "relay:device";

// The store's failures, all of kind `Unavailable`.
inline constexpr std::string_view key_store_unavailable_message = "the credential store is unavailable";
inline constexpr std::string_view key_not_saved_message = "the key could not be saved";
inline constexpr std::string_view key_not_read_message = "the key could not be read";
inline constexpr std::string_view key_not_deleted_message = "the key could not be deleted";

// Implementations keep no state of their own between calls and may be called
// from any thread at any time; calls block on the system's credential service.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // Stores `secret` under `account`, replacing an earlier secret.
  virtual Result<void> key_store_save(std::string_view account, const SecretString& secret) = 0;
  // The stored secret, or nothing when the account has no entry.
  virtual Result<std::optional<SecretString>> key_store_read(std::string_view account) = 0;
  // Removes the account's entry; an account without one is a success.
  virtual Result<void> key_store_delete(std::string_view account) = 0;
};

// The rule every API key passes before it is stored: white space trimmed,
// then 8 to 512 bytes of visible ASCII (U+0021 to U+007E). Gives the trimmed key.
Result<SecretString> check_api_key(std::string_view text);

// The key that an entry's HTTP requests carry: an added server's saved key or
// nothing; an API-key service's (or profile's) saved key, or `AuthRequired`
// "no <title> key is saved"; nothing (and no store access) for every other entry.
Result<std::optional<SecretString>> provider_api_key(KeyStore& store, const ProviderEntry& entry);

}  // namespace orv
