#pragma once
// OpenSSL's entry points for the reporter's TLS, loaded when a send first needs them: nearly every
// run of the program sends no report, and linking libssl and libcrypto made every start load them
// before its first window. The load runs on a thread of its own and is waited for with a bound,
// as a name lookup is: a program that crashed while its dynamic loader was busy (its lock then
// held for good) must still end its send.

#include <chrono>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vyx {

// The functions the reporter calls, by their OpenSSL names. SSL_CTX_ctrl and SSL_ctrl stand
// for the macros built on them (SSL_CTX_set_min_proto_version, SSL_set_tlsext_host_name).
struct TTlsLibrary
{
    decltype(&::TLS_client_method) TLS_client_method = nullptr;
    decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
    decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
    decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr;
    decltype(&::SSL_new) SSL_new = nullptr;
    decltype(&::SSL_free) SSL_free = nullptr;
    decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
    decltype(&::SSL_get0_param) SSL_get0_param = nullptr;
    decltype(&::SSL_set_fd) SSL_set_fd = nullptr;
    decltype(&::SSL_connect) SSL_connect = nullptr;
    decltype(&::SSL_get_error) SSL_get_error = nullptr;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result = nullptr;
    decltype(&::SSL_write_ex) SSL_write_ex = nullptr;
    decltype(&::SSL_read_ex) SSL_read_ex = nullptr;
    decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_host) X509_VERIFY_PARAM_set1_host = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc = nullptr;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr;
    decltype(&::ERR_get_error) ERR_get_error = nullptr;
    decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
    decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
};

// The library, loaded by the first call and kept for the process's life; null when it cannot
// be loaded, or its load was not over at Deadline (a later call waits for that load again),
// with Error saying why.
const TTlsLibrary *TlsLibrary(std::chrono::steady_clock::time_point Deadline, std::string &Error);

} // namespace vyx
