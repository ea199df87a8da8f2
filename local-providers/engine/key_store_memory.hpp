// A credential store held in memory, for the tests of every module that uses
// a KeyStore. It can be told to fail each operation with a chosen error.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local-providers/engine/key_store.hpp"

namespace orv {

class MemoryKeyStore final : public KeyStore {
 public:
  enum class Operation { Save, Read, Delete };

  Result<void> key_store_save(std::string_view account, const SecretString& secret) override;
  Result<std::optional<SecretString>> key_store_read(std::string_view account) override;
  Result<void> key_store_delete(std::string_view account) override;

  // From now on `operation` fails with `error` (until `heal`), changing nothing.
  void fail(Operation operation, EngineError error);
  // Every operation fails with "the credential store is unavailable", as a
  // store that cannot be reached does.
  void make_unavailable();
  // Every operation works again.
  void heal();

  // For assertions: whether the account holds an entry, how many there are,
  // and how many calls of each operation were made (failed ones included).
  bool contains(std::string_view account) const;
  std::size_t size() const;
  std::size_t calls(Operation operation) const;

 private:
  std::optional<EngineError> failure_for(Operation operation);

  mutable std::mutex mutex_;
  std::map<std::string, SecretString, std::less<>> entries_;
  std::map<Operation, EngineError> failures_;
  std::map<Operation, std::size_t> calls_;
};

}  // namespace orv
