// The KeyStore on the Secret Service of the desktop session (libsecret).
//
// Every entry is an item with the attributes service = "ai.orvesta.desktop.byok"
// and account = <account>, in the default collection, so that
//   secret-tool lookup service ai.orvesta.desktop.byok account byok:openai
// finds what the application saved. There is no fallback to a file: without a
// Secret Service on the session bus, or with its default collection missing
// or locked, every operation fails with "the credential store is unavailable".
// A locked collection is not unlocked from here (that would block the calling
// thread on a prompt).
#pragma once

#include "local-providers/engine/key_store.hpp"

namespace orv {

class SecretServiceKeyStore final : public KeyStore {
 public:
  Result<void> key_store_save(std::string_view account, const SecretString& secret) override;
  Result<std::optional<SecretString>> key_store_read(std::string_view account) override;
  Result<void> key_store_delete(std::string_view account) override;
};

}  // namespace orv
