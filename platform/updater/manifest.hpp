// The update manifest at the build's endpoint:
//   {"version": "0.3.0", "notes": "...", "pub_date": "...",
//    "url": "https://...", "signature": "<minisign signature file, base64>"}
// or, in the static form that lists several builds, "url" and "signature"
// inside "platforms" under "<target>-<arch>" ("linux-x86_64"). Other keys are
// ignored; a doubled key or a value of another type makes it malformed.
#pragma once

#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"

namespace orv::updater {

struct Release {
  std::string version;
  std::string url;
  std::string signature;
  friend bool operator==(const Release&, const Release&) = default;
};

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

// The endpoint with "{{target}}" and "{{arch}}" filled in.
std::string manifest_address(std::string_view endpoint, std::string_view target = kTarget,
                             std::string_view arch = kArch);

Result<Release> parse_manifest(std::string_view body, std::string_view platform_key);

inline constexpr std::string_view kMalformedManifest = "the update manifest is malformed";

}  // namespace orv::updater
