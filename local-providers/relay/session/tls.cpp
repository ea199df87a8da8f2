/*
 * Sets up TLS for the relay in two steps. make_relay_tls_context builds a context that can be
 * shared by many connections and checks the peer's certificate chain against its own store.
 * set_tls_peer_name must then be called on each connection's SSL before the handshake, because the
 * context alone does not check whom the certificate names.
 */
#include "local-providers/relay/session/tls.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace orv::relay {

namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};

// Adds every certificate of a PEM text to `store`; gives how many.
std::size_t add_pem_roots(X509_STORE* store, std::string_view pem) {
  // The BIO reads the caller's memory without copying it, so `pem` must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  std::size_t added = 0;
  for (;;) {
    // Takes one certificate per pass and ends at the first failure, so certificates after an
    // unreadable block are not reached.
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The store takes its own reference, so `cert` still frees ours. A null store means only
    // counting.
    if (store == nullptr || X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  // Left in the thread's error queue, it could be taken for the failure of a later TLS call.
  ERR_clear_error();  // the end of the text reads as an error
  return added;
}

}  // namespace

std::size_t built_in_root_ca_count() {
  // Parsed once, on the first call.
  static const std::size_t count = add_pem_roots(nullptr, built_in_root_cas());
  return count;
}

Result<std::shared_ptr<boost::asio::ssl::context>> make_relay_tls_context(std::string_view extra_roots) {
  // Asio's context reports failure by throwing; callers get a Result instead.
  try {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
      return fail(EngineErrorKind::Unavailable, "the TLS client could not be set up");
    }
    context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_compression);
    // A fresh store: nothing of the system's trust is loaded.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return fail(EngineErrorKind::Unavailable, "the TLS client could not be set up");
    // The context owns the store from here on and frees it, so the returns below must not.
    SSL_CTX_set_cert_store(ctx, store);
    // With no roots every handshake would fail, so this is reported at once.
    if (add_pem_roots(store, built_in_root_cas()) == 0) {
      return fail(EngineErrorKind::Unavailable, "the TLS client has no trusted roots");
    }
    if (!extra_roots.empty()) add_pem_roots(store, extra_roots);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return context;
  } catch (const std::exception&) {
    return fail(EngineErrorKind::Unavailable, "the TLS client could not be set up");
  }
}

Result<void> set_tls_peer_name(SSL* ssl, std::string_view host, bool is_ip_literal) {
  // The OpenSSL calls need a terminated string, which a string_view does not promise.
  const std::string name(host);
  if (is_ip_literal) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Matched against the certificate's IP address entries. No SNI is sent, as it carries DNS
    // names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return fail(EngineErrorKind::Unavailable, "the service's address cannot be verified");
    }
    return {};
  }
  // The first call sends the name to the server; the second makes verification demand it.
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    return fail(EngineErrorKind::Unavailable, "the service's address cannot be verified");
  }
  // Refuses a wildcard that covers part of a label, such as "w*"; one for a whole label still
  // matches.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

}  // namespace orv::relay
