// A small asynchronous HTTP/1.1 server: connections wait for their requests at the cost of a
// few KiB each, a request is read under a size limit and a deadline, and at most
// `inService` requests are answered at once. It knows nothing of the station table; the
// handler gives the answer. Kept apart from platform/win32.h, whose names would collide with
// the socket library's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace web {

struct HttpLimits {
    std::string bind = "127.0.0.1";
    int port = 0;
    int inService = 64;          // requests answered at once; more wait, read, for a turn
    int timeoutSeconds = 5;      // the first request's first byte, and each write
    int requestSeconds = 10;     // first byte to the end of the headers
    int idleSeconds = 2;         // a keep-alive connection between requests
    int perAddress = 64;         // open connections of one client address; more are closed
    int openConnections = 2048;  // open connections in all; more are closed
};

struct Reply {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is produced piece by piece instead (sent chunked): each call appends
    // the next piece to `out` and returns false once nothing more follows.
    std::function<bool(std::string &out)> stream;
};

// Called on the server's threads with the method ("HEAD" is passed as "GET"; the server drops
// the body) and the request target as sent. Exceptions become a bare 500.
using Handler = std::function<Reply(const std::string &method, const std::string &target)>;

// {"error":"message"} with the status.
Reply ErrorReply(int status, const char *message);

class HttpServer {
public:
    virtual ~HttpServer() = default;
    // Stops accepting and answering; connections still open are closed.
    virtual void Stop() = 0;
};

// Listening and serving, or null with the reason in `error`.
std::unique_ptr<HttpServer> StartHttp(const HttpLimits &limits, Handler handler,
                                      std::string &error);

}  // namespace web
