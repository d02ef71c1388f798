#pragma once
// HTTP/2 on one accepted connection of the LAN server, with libnghttp2 driven
// over the connection's TLS stream; the server alone uses it.
//
// Every stream runs its request through the server's router as a task of its
// own, on the connection's strand. Request bodies are held to the flow-control
// windows: the window reopens only as the handler takes the bytes, so an
// upload never waits in memory beyond its window. Answers go out as DATA
// frames; a streamed answer without a length.
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lan/server.hpp"

namespace lv::lan {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// What an HTTP/2 client sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Received body bytes held for one stream, and for the whole connection,
// before the handler takes them.
inline constexpr std::size_t kHttp2StreamWindow = 16 << 20;
inline constexpr std::size_t kHttp2ConnectionWindow = 32 << 20;

class Http2Connection {
 public:
  // `stream` must outlive serve(); the streams' tasks may outlive it and
  // touch the connection's state only.
  // `seat` hears whether a request of the connection is being worked on, or
  // every one waits on the client (for its body, or to take its answer).
  static std::shared_ptr<Http2Connection> make(TlsStream& stream, std::shared_ptr<const Router> router,
                                               const ServerOptions& options, tcp::endpoint peer,
                                               std::shared_ptr<Seat> seat);
  virtual ~Http2Connection() = default;

  // Serves until the connection ends; `already` is what was read of it so
  // far (the preface, or its start).
  virtual asio::awaitable<void> serve(std::string already) = 0;

  // On the strand: every stream's task is cancelled and its reads fail; the
  // caller closes the socket.
  virtual void drop() = 0;
};

}  // namespace lv::lan
