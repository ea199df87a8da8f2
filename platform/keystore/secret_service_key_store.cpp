#include "platform/keystore/secret_service_key_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "local-providers/core/utf8.hpp"

namespace orv {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
struct PasswordFree {
  void operator()(gchar* password) const noexcept { secret_password_free(password); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Collects a GError that a call may set and frees it.
class ErrorSlot {
 public:
  GError** out() noexcept { return &raw_; }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  bool set() const noexcept { return raw_ != nullptr; }

 private:
  GError* raw_ = nullptr;
};

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    // The service name is a literal, so its view ends in a NUL.
    static_assert(key_store_service.data()[key_store_service.size()] == '\0');
    SecretSchema s{};
    s.name = key_store_service.data();
    // Match by attributes alone, so items stored by other tools with the same
    // service and account are the same entry.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

std::unexpected<EngineError> unavailable() { return fail(EngineErrorKind::Unavailable, key_store_unavailable_message); }

// The opened store and the attributes of one entry.
struct OpenEntry {
  ServicePtr service;
  TablePtr attributes;
};

// Opens the store and forms the entry for the account. Fails when there is
// no session bus or Secret Service, when its default collection is missing
// or locked, or when the account cannot be an attribute value.
Result<OpenEntry> open_entry(std::string_view account) {
  if (account.empty() || !utf8::is_valid(account) || account.find('\0') != std::string_view::npos) {
    return unavailable();
  }
  ErrorSlot error;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                                              error.out()));
  if (!service || error.set()) return unavailable();
  ErrorSlot alias_error;
  CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, alias_error.out()));
  if (!collection || alias_error.set() || secret_collection_get_locked(collection.get())) return unavailable();

  // The table owns copies of the values, so the entry can move freely.
  TablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      g_strndup(key_store_service.data(), key_store_service.size()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), g_strndup(account.data(), account.size()));
  return OpenEntry{std::move(service), std::move(attributes)};
}

}  // namespace

Result<void> SecretServiceKeyStore::key_store_save(std::string_view account, const SecretString& secret) {
  auto entry = open_entry(account);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const std::string label = "Orvesta Desktop (" + std::string(account) + ")";
  ValuePtr value(secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));
  ErrorSlot error;
  gboolean stored = secret_service_store_sync(entry->service.get(), schema(), entry->attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                              error.out());
  if (!stored || error.set()) return fail(EngineErrorKind::Unavailable, key_not_saved_message);
  return {};
}

Result<std::optional<SecretString>> SecretServiceKeyStore::key_store_read(std::string_view account) {
  auto entry = open_entry(account);
  if (!entry) return std::unexpected(std::move(entry.error()));
  ErrorSlot error;
  SecretValue* found =
      secret_service_lookup_sync(entry->service.get(), schema(), entry->attributes.get(), nullptr, error.out());
  if (error.set()) {
    if (found != nullptr) secret_value_unref(found);
    return fail(EngineErrorKind::Unavailable, key_not_read_message);
  }
  if (found == nullptr) return std::optional<SecretString>();
  // Takes the secret out of the value into libsecret's non-pageable memory;
  // secret_password_free wipes it there.
  gsize length = 0;
  PasswordPtr password(secret_value_unref_to_password(found, &length));
  if (!password) return fail(EngineErrorKind::Unavailable, key_not_read_message);
  std::string_view text(password.get(), length);
  if (!utf8::is_valid(text)) return fail(EngineErrorKind::Unavailable, key_not_read_message);
  return std::optional<SecretString>(SecretString(text));
}

Result<void> SecretServiceKeyStore::key_store_delete(std::string_view account) {
  auto entry = open_entry(account);
  if (!entry) return std::unexpected(std::move(entry.error()));
  ErrorSlot error;
  // FALSE without an error means there was nothing to delete.
  secret_service_clear_sync(entry->service.get(), schema(), entry->attributes.get(), nullptr, error.out());
  if (error.set()) return fail(EngineErrorKind::Unavailable, key_not_deleted_message);
  return {};
}

}  // namespace orv
