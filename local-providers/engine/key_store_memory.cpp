/*
 * Keeps secrets in a map by account name and answers save, read and delete from it. Each of these
 * first goes through `failure_for`, which counts the call and may hand back a planned error that
 * ends it before the entries are touched. One mutex guards the entries, the planned errors and the
 * counters, and each public method takes it. Secrets are cloned on the way in and out, so a caller
 * never shares an object with the map.
 */
#include "local-providers/engine/key_store_memory.hpp"

#include <utility>

namespace orv {

// Takes no lock, so the caller must already hold `mutex_`. The planned error is copied out and
// stays in place for later calls.
std::optional<EngineError> MemoryKeyStore::failure_for(Operation operation) {
  ++calls_[operation];
  if (auto it = failures_.find(operation); it != failures_.end()) return it->second;
  return std::nullopt;
}

Result<void> MemoryKeyStore::key_store_save(std::string_view account, const SecretString& secret) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_for(Operation::Save)) return std::unexpected(std::move(*failure));
  auto copy = secret.clone();
  if (auto it = entries_.find(account); it != entries_.end()) {
    it->second = std::move(copy);
  } else {
    entries_.emplace(std::string(account), std::move(copy));
  }
  return {};
}

Result<std::optional<SecretString>> MemoryKeyStore::key_store_read(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_for(Operation::Read)) return std::unexpected(std::move(*failure));
  auto it = entries_.find(account);
  // An unknown account is a success with an empty optional, not an error.
  if (it == entries_.end()) return std::optional<SecretString>();
  return std::optional<SecretString>(it->second.clone());
}

Result<void> MemoryKeyStore::key_store_delete(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_for(Operation::Delete)) return std::unexpected(std::move(*failure));
  // Deleting an absent account succeeds too.
  if (auto it = entries_.find(account); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemoryKeyStore::fail(Operation operation, EngineError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(operation, std::move(error));
}

void MemoryKeyStore::make_unavailable() {
  auto error = new_engine_error(EngineErrorKind::Unavailable, key_store_unavailable_message);
  std::lock_guard lock(mutex_);
  for (auto operation : {Operation::Save, Operation::Read, Operation::Delete}) {
    failures_.insert_or_assign(operation, error);
  }
}

void MemoryKeyStore::heal() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

bool MemoryKeyStore::contains(std::string_view account) const {
  std::lock_guard lock(mutex_);
  return entries_.find(account) != entries_.end();
}

std::size_t MemoryKeyStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t MemoryKeyStore::calls(Operation operation) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(operation);
  // Looked up with `find`, so asking about an operation never called gives 0 and adds no counter.
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace orv
