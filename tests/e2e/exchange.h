// One request on a fresh connection, the exact reply it must get, and how the connection must
// end; plus the replies of the service that several tests expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// Joins a status line, header lines and a body into a reply, every head line ending in CR LF.
std::string Reply(std::string_view statusLine, const std::vector<std::string>& fields,
                  std::string_view body = "");

inline const std::string kDate = "Date: " + std::string(kMaskedDate);
inline const std::string kJsonType = "Content-Type: application/json; charset=utf-8";
inline const std::string kHealthBody = "{\"status\":\"ok\"}\n";
inline const std::string kHelloBody = "{\"message\":\"hello\"}\n";

// GET /health and GET / over HTTP/1.1 on a connection that stays open.
inline const std::string kHealth =
    Reply("HTTP/1.1 200 OK", {kJsonType, kDate, "Content-Length: 16"}, kHealthBody);
inline const std::string kHello =
    Reply("HTTP/1.1 200 OK", {kJsonType, kDate, "Content-Length: 20"}, kHelloBody);
// The same replies when the connection closes after them.
inline const std::string kHealthClose = Reply(
    "HTTP/1.1 200 OK", {kJsonType, kDate, "Content-Length: 16", "Connection: close"}, kHealthBody);

// The router's 405 to an HTTP/1.1 request; `connectionLine` is appended when not empty.
std::string MethodNotAllowed(std::string_view statusVersion = "HTTP/1.1",
                             std::string_view connectionLine = "");

// The replies written straight onto the connection for heads that cannot be read.
inline constexpr std::string_view kPlain400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
inline constexpr std::string_view k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view k501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nUnsupported transfer encoding";
inline constexpr std::string_view k505 =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "505 HTTP Version Not Supported: unsupported protocol version";
inline constexpr std::string_view kMissingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: missing required Host header";
inline constexpr std::string_view kMalformedHost =
    "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: malformed Host header";

// A request whose reply is kHealth; sent after a reply to show the connection is still usable.
inline constexpr std::string_view kHealthRequest = "GET /health HTTP/1.1\r\nHost: e2e\r\n\r\n";

// Requests to 127.0.0.1 with "Host: e2e": a GET with extra header lines (each ending in CR LF),
// and a POST with header lines and a body.
std::string GetRequest(std::string_view target, std::string_view extra = "");
std::string PostRequest(std::string_view target, std::string_view fields,
                        std::string_view body = "");

// Connects to 127.0.0.1:port; a failure fails the test (and Ok() is false).
Conn Connect(uint16_t port);

// How the connection must end after the reply.
enum class After {
  kStaysOpen,  // a further request on it is answered
  kCloses,     // EOF right after the reply, the socket gone at once
  kLingers,    // EOF right after the reply (half-close), the socket gone about 500 ms later
  kEof,        // EOF right after the reply; how soon the socket goes is not fixed
};

struct Exchange {
  std::string name;
  std::string request;
  std::string reply;  // with every Date value written as kMaskedDate
  After after = After::kStaysOpen;
};

// Sends x.request on a new connection to 127.0.0.1:port and checks the reply and the ending.
void ExpectExchange(uint16_t port, const Exchange& x);
// The same for every row, all at once, each on its own connection: rows whose connection
// lingers before it closes take as long as one.
void ExpectExchangesAtOnce(uint16_t port, const std::vector<Exchange>& rows);

// Checks how `conn` ends after the reply has been read in full.
void ExpectEnding(Conn& conn, After after);

}  // namespace e2e
