/*
 * Sends one HTTP/1.1 request with Connection: close over a fresh loopback connection, reads until
 * the server closes, and parses the status, headers and body. A failure to connect, send or finish
 * receiving in time returns an HttpAnswer as default-constructed. So does a reply without a status
 * line or a blank line. Header names are lowercased so that lookups ignore case, and a chunked
 * body is decoded into its plain bytes.
 */
#include "tests/system/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tests/system/loopback.h"

HttpAnswer HttpRequest(unsigned short port, const std::string &method, const std::string &path,
                       const std::string &extraHeaders, int timeoutMs)
{
    HttpAnswer answer;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return answer;
    const sockaddr_in address = LoopbackAddress(port);
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                extraHeaders + "Connection: close\r\n\r\n";
    std::string bytes;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        !SendAll(fd, request.data(), request.size()) || !ReceiveUntilEnd(fd, bytes, timeoutMs)) {
        close(fd);
        return answer;
    }
    close(fd);
    const size_t end = bytes.find("\r\n\r\n");
    if (bytes.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return answer;
    // atoi reads the digits after the status prefix; for example, "HTTP/1.1 404 Not Found" gives
    // 404.
    answer.status = std::atoi(bytes.c_str() + 9);
    // Header lines run from after the status line to the blank line at end. A line with no colon
    // before its CRLF is skipped, and a repeated name keeps its last value.
    size_t line = bytes.find("\r\n") + 2;
    while (line < end) {
        const size_t next = bytes.find("\r\n", line);
        const size_t colon = bytes.find(':', line);
        if (colon < next) {
            std::string name = bytes.substr(line, colon - line);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            size_t value = colon + 1;
            while (value < next && bytes[value] == ' ')
                ++value;
            answer.headers[name] = bytes.substr(value, next - value);
        }
        line = next + 2;
    }
    answer.body = bytes.substr(end + 4);
    // operator[] adds an empty entry when the header is absent, which compares unequal to
    // "chunked".
    if (answer.headers["transfer-encoding"] == "chunked") {
        // Each chunk: its size in hex, CR LF, the bytes, CR LF; a size of 0 ends the body.
        std::string body;
        size_t at = 0;
        for (;;) {
            // strtoul stops at the CRLF. For example, "5\r\nhello\r\n0\r\n\r\n" gives size 5 and
            // data 1, appends "hello", and sets at to 1+2+5+2 = 10, where size 0 ends the loop. A
            // truncated chunk also ends it, keeping the complete chunks before it.
            const size_t size = std::strtoul(answer.body.c_str() + at, nullptr, 16);
            const size_t data = answer.body.find("\r\n", at);
            if (data == std::string::npos || size == 0 || data + 2 + size > answer.body.size())
                break;
            body.append(answer.body, data + 2, size);
            at = data + 2 + size + 2;
        }
        answer.body = body;
    }
    return answer;
}
