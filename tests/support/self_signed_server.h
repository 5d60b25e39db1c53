#pragma once

// An HTTPS server on 127.0.0.1 whose certificate nobody vouches for: made on the spot and
// signed by its own key. A client that verifies certificates must refuse it.

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/canned_server.h"
#include "support/loopback_acceptor.h"

namespace pelk_desktop::testing {

class SelfSignedServer {
public:
    SelfSignedServer() {
        context_ = SSL_CTX_new(TLS_server_method());
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate, name);
        X509_sign(certificate, key, EVP_sha256());
        const bool ready = context_ && key && SSL_CTX_use_certificate(context_, certificate) == 1 &&
                           SSL_CTX_use_PrivateKey(context_, key) == 1;
        X509_free(certificate);
        EVP_PKEY_free(key);
        if (!ready) throw std::runtime_error("self-signed server: cannot make a certificate");

        acceptor_ = std::make_unique<LoopbackAcceptor>([this](int connection) { serve(connection); });
    }

    ~SelfSignedServer() {
        acceptor_.reset();
        SSL_CTX_free(context_);
    }

    SelfSignedServer(const SelfSignedServer&) = delete;
    SelfSignedServer& operator=(const SelfSignedServer&) = delete;

    std::string url(std::string_view path = "/") const {
        return fmt::format("https://127.0.0.1:{}{}", acceptor_->port(), path);
    }

private:
    // Completes the handshake when the client lets it and answers one JSON request.
    void serve(int connection) {
        SSL* tls = SSL_new(context_);
        SSL_set_fd(tls, connection);
        if (SSL_accept(tls) == 1) {
            const std::string answer = json_response(200, R"({"balance":1})");
            SSL_write(tls, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(tls);
        }
        SSL_free(tls);
        ::close(connection);
    }

    SSL_CTX* context_ = nullptr;
    // Started once the certificate is in place.
    std::unique_ptr<LoopbackAcceptor> acceptor_;
};

}  // namespace pelk_desktop::testing
