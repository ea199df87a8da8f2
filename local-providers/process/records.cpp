/*
 * Converts launch and run records to base64url JSON and back. Encoding checks the texts, writes
 * the JSON and bounds the encoded length; decoding bounds the length, undoes the base64url and
 * hands the JSON to a strict reader, which matches it against a field table and picks the fields
 * by position. Both directions stop at the first failure: a JSON writer gives no value, which the
 * encoder turns into a Sandbox error, and a reader returns an error text. Writers, tables and
 * reader indexes therefore have to change together.
 */
#include "local-providers/process/records.hpp"

#include <array>

#include "local-providers/core/base64.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"

namespace orv::process {
namespace {

using json::FieldSpec;

// The order counts: read_container_launch takes the matched fields by index, from f[0] for
// "container" to f[7] for "forward". An entry inserted in the middle shifts every index after it,
// and container_launch_json writes its keys in this same order.
constexpr std::array<FieldSpec, 8> kLaunchFields{{
    {"container", false, false},
    {"grants", false, false},
    {"program", false, false},
    {"args", false, false},
    {"raw", true, true},
    {"console", false, true},
    {"network", false, true},
    {"forward", true, true},
}};
constexpr std::array<FieldSpec, 4> kRunFields{{
    {"program", false, false},
    {"args", false, false},
    {"raw", true, true},
    {"console", false, true},
}};
constexpr std::array<FieldSpec, 2> kGrantFields{{
    {"path", false, false},
    {"write", false, false},
}};

bool all_valid(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (!utf8::is_valid(t)) return false;
  }
  return true;
}

// Writes the run of four keys that both records share. They sit at indexes 2 to 5 of kLaunchFields
// and 0 to 3 of kRunFields, so a key added here belongs in both tables and both readers. An absent
// raw is written as null, while an empty one is written as an empty string, which keeps the two
// apart.
void write_common(json::Writer& w, const std::string& program, const std::vector<std::string>& args,
                  const std::optional<std::string>& raw, bool console) {
  w.key("program").value(program);
  w.key("args").begin_array();
  for (const auto& a : args) w.value(a);
  w.end_array();
  w.key("raw");
  if (raw) {
    w.value(*raw);
  } else {
    w.null();
  }
  w.key("console").value(console);
}

// The limit counts encoded characters, not JSON bytes. Base64url makes 4 characters of 3 bytes, so
// under the default limit of 30000 a JSON text of 22500 bytes just fits, and one of 22501 bytes
// gives 30002 characters and fails.
Result<std::string> encode_json(std::optional<std::string> text, std::size_t limit) {
  if (!text) return fail(EngineErrorKind::Sandbox, "the launch cannot be encoded");
  std::string encoded = base64url_encode(std::string_view(*text));
  if (encoded.size() > limit) return fail(EngineErrorKind::Sandbox, "the launch is too long for a command line");
  return encoded;
}

std::expected<std::string, std::string> text_of(const json::Value* v) {
  if (v == nullptr) return std::unexpected(std::string("missing text"));
  return json::read_string(*v);
}

// Unlike text_of, a field without a value is no error here and reads as no raw text.
std::expected<std::optional<std::string>, std::string> raw_of(const json::Value* v) {
  if (v == nullptr) return std::optional<std::string>();
  auto text = json::read_string(*v);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The fallback stands in only for a field without a value; one that is present but cannot be read
// as a boolean is an error.
std::expected<bool, std::string> flag_of(const json::Value* v, bool fallback) {
  if (v == nullptr) return fallback;
  return json::read_bool(*v);
}

std::expected<std::vector<std::string>, std::string> args_of(const json::Value* v) {
  if (v == nullptr) return std::unexpected(std::string("missing args"));
  return json::read_string_array(*v);
}

// Neither field has a default: a grant that does not say whether it is writable is refused, not
// taken as read-only.
std::expected<Grant, std::string> read_grant(const json::Value& value) {
  auto fields = json::match_record(value, kGrantFields, "Grant");
  if (!fields) return std::unexpected(fields.error());
  auto path = text_of((*fields)[0]);
  if (!path) return std::unexpected(path.error());
  auto write = (*fields)[1] == nullptr ? std::expected<bool, std::string>(std::unexpected(std::string("missing write")))
                                       : json::read_bool(*(*fields)[1]);
  if (!write) return std::unexpected(write.error());
  return Grant{std::move(*path), *write};
}

// T cannot be deduced from the message, so each caller names the record it was reading.
template <class T>
std::expected<T, std::string> fail_read(std::string why) {
  return std::unexpected(std::move(why));
}

}  // namespace

// No partial record leaves this function: a grant path found invalid halfway drops the writer and
// what it holds. Only the texts are checked; the rules for the forwarded port are applied by
// read_container_launch, so a launch with port 0 encodes but does not decode.
std::optional<std::string> container_launch_json(const ContainerLaunch& launch) {
  if (!utf8::is_valid(launch.container) || !utf8::is_valid(launch.program) || !all_valid(launch.args) ||
      (launch.raw && !utf8::is_valid(*launch.raw))) {
    return std::nullopt;
  }
  json::Writer w;
  w.begin_object();
  w.key("container").value(launch.container);
  w.key("grants").begin_array();
  for (const auto& g : launch.grants) {
    if (!utf8::is_valid(g.path)) return std::nullopt;
    w.begin_object().key("path").value(g.path).key("write").value(g.write).end_object();
  }
  w.end_array();
  write_common(w, launch.program, launch.args, launch.raw, launch.console);
  w.key("network").value(launch.network);
  w.key("forward");
  if (launch.loopback_forward) {
    w.value(static_cast<std::uint64_t>(*launch.loopback_forward));
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::optional<std::string> contained_run_json(const ContainedRun& run) {
  if (!utf8::is_valid(run.program) || !all_valid(run.args) || (run.raw && !utf8::is_valid(*run.raw))) {
    return std::nullopt;
  }
  json::Writer w;
  w.begin_object();
  write_common(w, run.program, run.args, run.raw, run.console);
  w.end_object();
  return w.take();
}

// A limit above kMaxLaunchText can produce a text that decode_text then refuses.
Result<std::string> encode_container_launch(const ContainerLaunch& launch, std::size_t limit) {
  return encode_json(container_launch_json(launch), limit);
}

Result<std::string> encode_contained_run(const ContainedRun& run, std::size_t limit) {
  return encode_json(contained_run_json(run), limit);
}

std::expected<ContainerLaunch, std::string> read_container_launch(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail_read<ContainerLaunch>(value.error());
  auto fields = json::match_record(*value, kLaunchFields, "ContainerLaunch");
  if (!fields) return fail_read<ContainerLaunch>(fields.error());
  const auto& f = *fields;
  ContainerLaunch launch;
  auto container = text_of(f[0]);
  if (!container) return fail_read<ContainerLaunch>(container.error());
  launch.container = std::move(*container);
  const json::Array* grants = f[1] == nullptr ? nullptr : f[1]->as_array();
  if (grants == nullptr) return fail_read<ContainerLaunch>("grants must be an array");
  for (const auto& g : *grants) {
    auto grant = read_grant(g);
    if (!grant) return fail_read<ContainerLaunch>(grant.error());
    launch.grants.push_back(std::move(*grant));
  }
  auto program = text_of(f[2]);
  if (!program) return fail_read<ContainerLaunch>(program.error());
  launch.program = std::move(*program);
  auto args = args_of(f[3]);
  if (!args) return fail_read<ContainerLaunch>(args.error());
  launch.args = std::move(*args);
  auto raw = raw_of(f[4]);
  if (!raw) return fail_read<ContainerLaunch>(raw.error());
  launch.raw = std::move(*raw);
  // The fallbacks repeat the initialisers of ContainerLaunch, console off and network on, so a
  // record without these fields reads like a default launch.
  auto console = flag_of(f[5], false);
  if (!console) return fail_read<ContainerLaunch>(console.error());
  launch.console = *console;
  auto network = flag_of(f[6], true);
  if (!network) return fail_read<ContainerLaunch>(network.error());
  launch.network = *network;
  // This has to come after the network field, which it tests. The bound of 65535 makes the cast to
  // 16 bits lossless, and 0 needs its own test because it lies within that bound. Port 8080 with
  // network false is refused; with network true it is kept.
  if (f[7] != nullptr) {
    auto port = json::read_unsigned(*f[7], 65535);
    if (!port) return fail_read<ContainerLaunch>(port.error());
    if (*port == 0) return fail_read<ContainerLaunch>("a forwarded port must not be 0");
    if (!launch.network) return fail_read<ContainerLaunch>("a forwarded port needs the network");
    launch.loopback_forward = static_cast<std::uint16_t>(*port);
  }
  return launch;
}

std::expected<ContainedRun, std::string> read_contained_run(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail_read<ContainedRun>(value.error());
  auto fields = json::match_record(*value, kRunFields, "ContainedRun");
  if (!fields) return fail_read<ContainedRun>(fields.error());
  const auto& f = *fields;
  ContainedRun run;
  auto program = text_of(f[0]);
  if (!program) return fail_read<ContainedRun>(program.error());
  run.program = std::move(*program);
  auto args = args_of(f[1]);
  if (!args) return fail_read<ContainedRun>(args.error());
  run.args = std::move(*args);
  auto raw = raw_of(f[2]);
  if (!raw) return fail_read<ContainedRun>(raw.error());
  run.raw = std::move(*raw);
  auto console = flag_of(f[3], false);
  if (!console) return fail_read<ContainedRun>(console.error());
  run.console = *console;
  return run;
}

namespace {
// The length is tested before the text is scanned or decoded, so an oversized argument costs no
// further work.
std::expected<std::string, std::string> decode_text(std::string_view text) {
  // The writer's bound holds for the reader too.
  if (text.size() > kMaxLaunchText) return std::unexpected(std::string("the record is too long"));
  if (!utf8::is_valid(text)) return std::unexpected(std::string("the record is not Unicode"));
  auto bytes = base64url_decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}
}  // namespace

std::expected<ContainerLaunch, std::string> decode_container_launch(std::string_view text) {
  auto json_text = decode_text(text);
  if (!json_text) return std::unexpected(json_text.error());
  return read_container_launch(*json_text);
}

std::expected<ContainedRun, std::string> decode_contained_run(std::string_view text) {
  auto json_text = decode_text(text);
  if (!json_text) return std::unexpected(json_text.error());
  return read_contained_run(*json_text);
}

// Checking a text while the launch is being put together names the cause, where the encoder could
// only say that the launch cannot be encoded.
Result<std::string> launch_text(std::string_view value) {
  if (!utf8::is_valid(value)) return fail(EngineErrorKind::Sandbox, "a launch path or argument is not Unicode");
  return std::string(value);
}

}  // namespace orv::process
