// The content digest by which the assistant names a file's version.
#pragma once

#include <string>
#include <string_view>

namespace orv::workspace {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace orv::workspace
