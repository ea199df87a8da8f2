# Writes the built-in root certificates (a snapshot of Debian's bundle taken
# when the program is built) into a source file.
file(READ "${BUNDLE}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "${BUNDLE} holds no certificates")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "${cert}\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated when the program is built from the public root certificates.\n#include \"local-providers/relay/session/tls.hpp\"\n\nnamespace orv::relay {\n\nstd::string_view built_in_root_cas() noexcept {\n  static constexpr char pem[] = R\"PEM(${body})PEM\";\n  return {pem, sizeof pem - 1};\n}\n\n}  // namespace orv::relay\n")
file(RENAME "${OUT}.tmp" "${OUT}")
