#include "broker/amqp/tls.h"

#include <amqp_ssl_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "wire/tls_trust.h"

namespace kz::broker::amqp {

using kz::Status;

namespace {

Status refuse(const std::string& why) { return Status::failed(KZRC_NOT_AUTHORIZED, why); }

std::string setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The first refusal of the chain, for the text: rabbitmq-c only says the
// handshake failed.
int note_refusal(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* note = ssl ? static_cast<int*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
    if (note && *note == X509_V_OK) *note = X509_STORE_CTX_get_error(store);
  }
  return ok;
}

}  // namespace

Status read_tls_settings(const std::string& server, TlsSettings& out) {
  out = TlsSettings{};
  if (Status st = kz::read_authorities(server, out.ca_file, out.ca_pem); !st.ok()) return st;
  return kz::read_client_certificate(kCertFileVariable, kKeyFileVariable, out);
}

bool plain_allowed_setting() { return setting(kAllowPlainVariable) == "1"; }

Status plain_refused(const std::string& where, const std::string& instead) {
  return refuse(where + " is beyond loopback: the password would cross the network in the clear; " +
                "use " + instead + ", or set " + kAllowPlainVariable +
                "=1 on a network protected otherwise");
}

bool plain_route_allowed(const std::string& host, bool allowed) {
  return allowed || !kz::resolves_beyond_loopback(host);
}

Status tls_socket(amqp_connection_state_t state, const TlsSettings& settings,
                  const std::string& host, int* verify_error, amqp_socket_t*& out) {
  out = nullptr;
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  auto* ctx = socket ? static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)) : nullptr;
  if (!ctx) return Status::failed(KZRC_RESOURCE_PROBLEM, "cannot make a TLS broker connection");
  if (Status st = kz::trust_authorities(ctx, settings.ca_pem, settings.ca_file); !st.ok())
    return st;
  // OpenSSL's check of the name, which knows IP entries, in the handshake;
  // rabbitmq-c's own would only run after it.
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  if (!kz::expect_host(SSL_CTX_get0_param(ctx), host))
    return refuse("TLS cannot check the host " + host);
  *verify_error = X509_V_OK;
  SSL_CTX_set_app_data(ctx, verify_error);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, note_refusal);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (settings.client_certificate()) {
    if (Status st = kz::show_client_certificate(ctx, settings); !st.ok()) return st;
  }
  out = socket;
  return {};
}

std::string verify_error_text(int verify_error) {
  return X509_verify_cert_error_string(verify_error);
}

}  // namespace kz::broker::amqp
