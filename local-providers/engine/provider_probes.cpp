/*
 * Builds the close report of one provider: probe_account looks the id up in the catalogue and
 * splits on what the entry is. An endpoint gets a health check and, only when that ends Ready and
 * the entry has a balance path, a second request through read_balance. Other entries are looked
 * for as a program on the host and handed to probe_agent when found. A balance that cannot be read
 * leaves the account out, while health and models are still reported. The remaining functions turn
 * single JSON values into bounded fields and answer nothing for a value they cannot use; they keep
 * no state between calls.
 */
#include "local-providers/engine/provider_probes.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "local-providers/core/utf8.hpp"
#include "local-providers/engine/provider_agent_probes.hpp"
#include "local-providers/engine/program_entry.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv {
namespace {

constexpr std::size_t max_account_text_bytes = 120;
// At this bound the amount has 10^14 cents, far inside a signed 64-bit integer, and its
// two-decimal text has 16 characters, so the buffer in balance_cents has room to spare.
constexpr double max_balance = 1e12;

// An integer literal: digits with an optional leading "-", no fraction or exponent.
bool is_integer_literal(std::string_view literal) {
  if (literal.starts_with('-')) literal.remove_prefix(1);
  return !literal.empty() && literal.find_first_not_of("0123456789") == std::string_view::npos;
}

// Works on the number's literal text, so no digit is lost through a double. A null pointer is
// accepted, which lets callers pass the result of json_member directly. "1.0" and "1e3" give
// nothing although their values are whole, and so does a literal outside the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const json::Value* value) {
  if (value == nullptr || value->as_number() == nullptr) return std::nullopt;
  const std::string& literal = value->as_number()->literal;
  if (!is_integer_literal(literal)) return std::nullopt;
  std::int64_t n = 0;
  auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (error != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return n;
}

// Each failure on the way (no key, store error, refused request, unexpected JSON) gives nothing
// instead of an error. Both references must outlive the suspended coroutine; probe_account ensures
// this by awaiting it directly while its own frame holds them.
boost::asio::awaitable<std::optional<AccountBalance>> read_balance(const ProviderEngine& engine,
                                                                    const ProviderEntry& entry) {
  const LaunchEndpoint* endpoint = entry.endpoint();
  if (endpoint == nullptr || !entry.balance_path || !engine.key_store || !engine.proxy || !engine.http) {
    co_return std::nullopt;
  }
  // The entry is captured by copy and the store by its own handle, so the job does not lean on
  // this frame's references when it runs elsewhere.
  auto job = [store = engine.key_store, entry] { return provider_api_key(*store, entry); };
  std::optional<Result<std::optional<SecretString>>> key;
  // The key read may block, so it goes through run_blocking when there is a runtime. Without one
  // it runs right here and holds up the calling thread.
  if (engine.runtime != nullptr) {
    auto read = co_await engine.runtime->run_blocking(std::move(job));
    if (!read) co_return std::nullopt;
    key = std::move(*read);
  } else {
    key = job();
  }
  // Two layers are opened: the outer test is a failed key read, the inner one a read that worked
  // but found no key. Only after both may the secret be moved out below.
  if (!*key || !**key) co_return std::nullopt;
  EndpointTarget target{.base = endpoint->base, .path = *entry.balance_path, .api_key = std::move(**key)};
  auto answer = co_await fetch_endpoint_json(*engine.proxy, *engine.http, target);
  if (!answer) co_return std::nullopt;
  // Expects {"data":{"available_balance":12.5}}, which ends as 1250 cents. The pointers lead into
  // `answer`, which stays in the frame until the amount is converted.
  const json::Value* data = json_member(*answer, "data");
  const json::Value* available = data ? json_member(*data, "available_balance") : nullptr;
  if (available == nullptr) co_return std::nullopt;
  auto cents = balance_cents(*available);
  if (!cents) co_return std::nullopt;
  co_return AccountBalance{*cents, "USD"};
}

}  // namespace

// The result points into `value` and is valid only as long as that stays alive and unchanged. A
// value that is not an object gives null, the same as a missing key.
const json::Value* json_member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return nullptr;
  for (const auto& member : *object) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::optional<AccountLimit> read_limit_window(const json::Value& value) {
  const json::Value* used = json_member(value, "usedPercent");
  if (used == nullptr || used->as_number() == nullptr || !is_integer_literal(used->as_number()->literal)) {
    return std::nullopt;
  }
  const std::string& literal = used->as_number()->literal;
  AccountLimit limit;
  // A negative percentage counts as 0 without being parsed, so its length does not matter: "-5"
  // and a minus sign with forty digits give the same.
  if (literal.starts_with('-')) {
    limit.used_percent = 0;
  } else {
    // Any unsigned value above 100 is 100; digits beyond what fits still count as large.
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
    if (error == std::errc::result_out_of_range) return std::nullopt;  // beyond the largest signed value
    if (error != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    limit.used_percent = static_cast<std::uint8_t>(n > 100 ? 100 : n);
  }
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would become 0. A
  // negative or too large duration leaves window_minutes unset and keeps the rest of the window.
  if (auto minutes = signed_integer(json_member(value, "windowDurationMins"));
      minutes && *minutes >= 0 && *minutes < (std::int64_t{1} << 32)) {
    limit.window_minutes = static_cast<std::uint32_t>(*minutes);
  }
  limit.resets_at = signed_integer(json_member(value, "resetsAt"));
  return limit;
}

std::optional<std::string> clean_account_text(const json::Value* value) {
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  std::string text = strip_control_characters(utf8::trim_white_space(*value->as_string()));
  // Tested after the control characters are gone, so a text made only of them counts as absent.
  if (text.empty()) return std::nullopt;
  truncate_at_char_boundary(text, max_account_text_bytes);
  return text;
}

std::optional<std::int64_t> balance_cents(const json::Value& value) {
  const json::Number* number = value.as_number();
  if (number == nullptr) return std::nullopt;
  double amount = 0;
  const std::string& literal = number->literal;
  // Exponents are accepted here, unlike in the integer readers: 1e3 gives 100000 cents. A literal
  // too large for a double is reported as an error and gives nothing.
  auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), amount);
  if (error != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  if (!std::isfinite(amount) || std::fabs(amount) > max_balance) return std::nullopt;
  char text[64];
  const int written = std::snprintf(text, sizeof text, "%.2f", amount);
  if (written <= 0 || static_cast<std::size_t>(written) >= sizeof text) return std::nullopt;
  std::string digits;
  for (int i = 0; i < written; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  std::int64_t cents = 0;
  auto [digits_end, digits_error] = std::from_chars(digits.data(), digits.data() + digits.size(), cents);
  if (digits_error != std::errc() || digits_end != digits.data() + digits.size()) return std::nullopt;
  return cents;
}

// Engine and id are taken by value, so the coroutine frame owns them across its suspensions
// whatever the caller does with its own.
boost::asio::awaitable<Result<ProviderInfo>> probe_account(ProviderEngine engine, std::string id) {
  if (!engine.catalogue) co_return fail(EngineErrorKind::InvalidRequest, "unknown provider");
  auto entry = find_provider(*engine.catalogue, id);
  if (!entry) co_return std::unexpected(entry.error());

  if (entry->is_endpoint()) {
    auto [health, models] = co_await endpoint_health(engine, *entry, true);
    std::optional<ProviderAccount> account;
    // The balance is asked for only after a Ready health, which spares a second request to an
    // endpoint that has just failed. `account` stays empty unless a balance was read.
    if (health.state == ProviderHealth::State::Ready && entry->balance_path) {
      if (auto balance = co_await read_balance(engine, *entry)) {
        account.emplace();
        account->balance = std::move(*balance);
      }
    }
    co_return assemble_provider_info(engine, *entry, std::move(health), std::move(models), std::move(account));
  }

  // A missing host is treated like a missing program. The report then carries the models listed in
  // the catalogue entry, since no agent was asked.
  if (!engine.host || !host::find_program(*engine.host, program_entry(*entry))) {
    co_return assemble_provider_info(engine, *entry, ProviderHealth::of(ProviderHealth::State::NotInstalled),
                                     entry->models, std::nullopt);
  }
  co_return co_await probe_agent(engine, std::move(*entry));
}

}  // namespace orv
