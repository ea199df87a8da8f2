// The small validity rules shared by the settings file, the preferences file
// and the provider commands.
#pragma once

#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"

namespace orv {

// 1 to 128 bytes, first an ASCII letter or digit, then ASCII letters, digits
// and "._:/@+-". Nothing is trimmed.
Result<void> check_model_id(std::string_view text);

// Unicode white space trimmed, then 1 to 48 characters none of which is a
// control character. Gives the trimmed name.
Result<std::string> check_name(std::string_view text);

// An https address with a host, or a loopback http address, at most 512 bytes
// as typed and in normal form, without user name, password, query or
// fragment. Gives the normal form: the parser's serialisation without
// trailing "/".
Result<std::string> check_server_address(std::string_view text);

// An http URL without user name or password whose host, as the parser
// serialises it, is "localhost", "127.0.0.1" or "[::1]".
bool is_loopback_http_url(std::string_view text);

// `text` is `prefix` followed by a number from 1 to 65535 written in decimal
// without a leading zero, optionally after one "+".
bool passes_number_rule(std::string_view text, std::string_view prefix) noexcept;

}  // namespace orv
