// Feeds arbitrary bytes to the launch-record readers, both as the command-line
// text (base64url) and as the JSON bytes. Properties: an accepted text is at
// most 30000 characters; an accepted record encodes again, unless its written
// (object) form outgrows the bound, and decoding that text gives the same
// record; the written form reads back as the same record.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "local-providers/process/records.hpp"

namespace {

using namespace orv;
using namespace orv::process;

// Names the broken property before the fuzzer records the input.
void check(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property broken at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

template <class Record, class Encode, class Decode>
void round_trip(const Record& record, Encode encode, Decode decode) {
  const auto text = encode(record);
  if (!text) {
    check(text.error().kind == EngineErrorKind::Sandbox &&
          text.error().message == "the launch is too long for a command line");
    return;
  }
  check(text->size() <= kMaxLaunchText);
  const auto again = decode(*text);
  check(again.has_value() && *again == record);
  // The written text is canonical: encoding what it decodes to gives it back.
  check(encode(*again) == text);
}

void check_launch(const ContainerLaunch& launch) {
  const auto written = container_launch_json(launch);
  check(written.has_value());
  const auto read = read_container_launch(*written);
  check(read.has_value() && *read == launch);
  round_trip(launch, [](const ContainerLaunch& l) { return encode_container_launch(l); },
             [](std::string_view t) { return decode_container_launch(t); });
}

void check_run(const ContainedRun& run) {
  const auto written = contained_run_json(run);
  check(written.has_value());
  const auto read = read_contained_run(*written);
  check(read.has_value() && *read == run);
  round_trip(run, [](const ContainedRun& r) { return encode_contained_run(r); },
             [](std::string_view t) { return decode_contained_run(t); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto launch = decode_container_launch(text)) {
    check(text.size() <= kMaxLaunchText);
    check_launch(*launch);
  }
  if (const auto run = decode_contained_run(text)) {
    check(text.size() <= kMaxLaunchText);
    check_run(*run);
  }
  if (const auto launch = read_container_launch(text)) check_launch(*launch);
  if (const auto run = read_contained_run(text)) check_run(*run);
  return 0;
}
