// TLS for the server's connections: OpenSSL through Asio's SSL stream. The
// factory made here does each accepted connection's handshake (within a
// time limit) and gives the encrypted stream the connection then runs on.
//
// Thread-safety: the factory may be called from any thread; each stream is
// used on its connection's strand only, as every Stream.
#ifndef KAVEX_HTTP_TLS_STREAM_H_
#define KAVEX_HTTP_TLS_STREAM_H_

#include <chrono>
#include <filesystem>

#include "core/kresult.h"
#include "http/stream.h"

namespace kavex::http {

// A stream factory serving the certificate chain in `cert` (PEM) with the
// private key in `key` (PEM), TLS 1.2 or later. A handshake that fails or
// does not end within `handshake_timeout` refuses the connection. Fails with
// "Failed to load the TLS certificate {}: {}" or "Failed to load the TLS key
// {}: {}" (OpenSSL's reason; a key that is not the certificate's fails so).
KResult<StreamFactory> tls_stream_factory(const std::filesystem::path& cert, const std::filesystem::path& key,
                                          std::chrono::milliseconds handshake_timeout);

}  // namespace kavex::http

#endif  // KAVEX_HTTP_TLS_STREAM_H_
