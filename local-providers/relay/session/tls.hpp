// The relay's TLS client settings: TLS 1.2 and 1.3 only, trust in a fixed
// list of public root certification authorities built into the program (the
// system's certificate store is not consulted), and explicit host-name
// verification with SNI on every connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "local-providers/core/error.hpp"

namespace orv::relay {

// The built-in roots as PEM text, a snapshot taken when the program was built.
std::string_view built_in_root_cas() noexcept;
// How many certificates the snapshot holds.
std::size_t built_in_root_ca_count();

// A client context trusting the built-in roots and, when given, the PEM
// certificates of `extra_roots` as well (a test's own authority).
Result<std::shared_ptr<boost::asio::ssl::context>> make_relay_tls_context(std::string_view extra_roots = {});

// Requires the peer's certificate to name `host` (a DNS name or an IP
// literal) and sends `host` as SNI when it is a DNS name.
Result<void> set_tls_peer_name(SSL* ssl, std::string_view host, bool is_ip_literal);

}  // namespace orv::relay
