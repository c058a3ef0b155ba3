// HTTP load on loopback: N keep-alive connections, each sending GET PATH and reading the whole
// response before the next, for D seconds. Prints "rps=... requests=... errors=... bytes=...".
// With --slow N instead: N connections of 127.0.0.1 that send one header line every 2 s and
// never end their requests, while a client of 127.0.0.2 asks PATH every 250 ms; prints how
// many slow ones stayed open and the client's slowest answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(unsigned short port, const char *source = nullptr)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A recv that waits more than 5 s fails with -1. ReadResponse then returns false, so a stalled
    // server counts as an error instead of hanging the thread.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One response read to the end of its body; false on an error or a status other than 200.
// closing tells that the server ends the connection after it (its keep-alive limit).
bool ReadResponse(int fd, std::string &buffer, bool &closing, unsigned long &bytes)
{
    // Each pass first tries to find a complete response in `buffer` and only calls recv when none
    // is there yet. Only the consumed prefix is erased, so bytes that arrive after a response stay
    // for the next call.
    for (;;) {
        const size_t end = buffer.find("\r\n\r\n");
        const size_t chunked = buffer.find("Transfer-Encoding: chunked\r\n");
        // When the header has no chunked line, find gives npos, which is never below `end`, so the
        // Content-Length branch handles the response.
        if (end != std::string::npos && chunked < end) {
            // The body ends with the chunk of size 0.
            const size_t last = buffer.find("\r\n0\r\n\r\n", end + 2);
            if (last != std::string::npos) {
                const bool ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0;
                const size_t close = buffer.find("Connection: close\r\n");
                // Connection: close counts only when it appears before the blank line, so the same
                // text inside a body is ignored.
                closing = close != std::string::npos && close < end;
                bytes += last + 7;
                buffer.erase(0, last + 7);
                return ok;
            }
        } else if (end != std::string::npos) {
            const size_t length = buffer.find("Content-Length: ");
            if (length == std::string::npos || length > end)
                return false;
            // 16 is the length of "Content-Length: ". With end=100 and a length of 50, the
            // response is complete once the buffer holds 154 bytes.
            const size_t body = std::strtoul(buffer.c_str() + length + 16, nullptr, 10);
            if (buffer.size() >= end + 4 + body) {
                const bool ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0;
                const size_t close = buffer.find("Connection: close\r\n");
                closing = close != std::string::npos && close < end;
                bytes += end + 4 + body;
                buffer.erase(0, end + 4 + body);
                return ok;
            }
        }
        char chunk[65536];
        // A result of 0 means the peer closed; -1 includes the 5 s receive time-out. Both end the
        // response as a failure.
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer.append(chunk, size_t(got));
    }
}

// The slow clients and the probe of --slow; see the top of the file.
int Slow(unsigned short port, unsigned count, double seconds, const std::string &path)
{
    // Connects that fail are skipped, so fds.size() can be below `count`. MSG_DONTWAIT keeps a
    // full send buffer from stalling the setup.
    std::vector<int> fds;
    for (unsigned i = 0; i < count; ++i) {
        const int fd = Connect(port, "127.0.0.1");
        if (fd >= 0) {
            const char start[] = "GET / HTTP/1.1\r\n";
            send(fd, start, sizeof start - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            fds.push_back(fd);
        }
    }
    std::atomic<bool> done{false};
    // Each tick appends one header line to every slow request and never sends the blank line that
    // would end it. `next` moves in fixed 2 s steps so sending time does not drift the cycle. The
    // 50 ms sleeps let the thread see `done` soon after it is set.
    std::thread trickle([&] {
        unsigned line = 0;
        auto next = Clock::now();
        while (!done) {
            next += std::chrono::seconds(2);
            char text[32];
            const int n = std::snprintf(text, sizeof text, "X-Slow-%u: 1\r\n", line++);
            for (int fd : fds)
                send(fd, text, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
            while (!done && Clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Each probe uses a new connection and asks the server to close it after the answer.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    double slowest = 0;
    unsigned long asked = 0, failed = 0;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        const auto start = Clock::now();
        const int fd = Connect(port, "127.0.0.2");
        std::string buffer;
        bool closing = false;
        unsigned long bytes = 0;
        ++asked;
        // 503 (an unhealthy service) is an answer as well.
        if (fd < 0 ||
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
            (!ReadResponse(fd, buffer, closing, bytes) && buffer.compare(0, 9, "HTTP/1.1 ") != 0))
            ++failed;
        if (fd >= 0)
            close(fd);
        // The time runs from before the connect to after the read, and leaves out the 250 ms
        // pause.
        slowest = std::max(slowest,
                           std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Which slow connections the server still holds open.
    unsigned open = 0;
    for (int fd : fds) {
        char byte;
        // EAGAIN means the connection is still open with nothing to read. A 0 (closed by the
        // server), any byte of an answer, or another error counts it as not open.
        const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        open += got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // The trickle thread is joined before the descriptors are closed, so it never sends on a
    // closed or reused descriptor.
    done = true;
    trickle.join();
    for (int fd : fds)
        close(fd);
    std::printf("slow=%zu open=%u probe_requests=%lu probe_errors=%lu probe_max_ms=%.1f\n",
                fds.size(), open, asked, failed, slowest);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"HTTP keep-alive load on loopback"};
    unsigned short port = 0;
    unsigned connections = 64;
    double seconds = 4;
    std::string path = "/api/stations/1";
    unsigned slow = 0;
    app.add_option("-p,--port", port)->required();
    app.add_option("-c,--connections", connections);
    app.add_option("-d,--seconds", seconds);
    app.add_option("--path", path);
    app.add_option("--slow", slow, "slow connections beside a probing client (see the top)");
    CLI11_PARSE(app, argc, argv);
    // With --slow set, the keep-alive load never runs.
    if (slow > 0)
        return Slow(port, slow, seconds, path);

    // The request has no Connection header, so each thread keeps reusing one connection.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<unsigned long> requests{0}, errors{0}, received{0};
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < connections; ++c) {
        // The threads share `request`, `deadline` and the atomic counters by reference. Each
        // thread keeps its own connection, buffer and byte count, and adds the count to `received`
        // once at the end.
        threads.emplace_back([&] {
            int fd = -1;
            std::string buffer;
            unsigned long bytes = 0;
            while (Clock::now() < deadline) {
                if (fd < 0) {
                    fd = Connect(port);
                    // Bytes left in the buffer belong to the old connection.
                    buffer.clear();
                    if (fd < 0) {
                        ++errors;
                        continue;
                    }
                }
                bool closing = false;
                if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                        ssize_t(request.size()) ||
                    !ReadResponse(fd, buffer, closing, bytes)) {
                    ++errors;
                    close(fd);
                    fd = -1;
                    continue;
                }
                ++requests;
                // The server closes the connection after this response, so the next pass
                // reconnects instead of failing on a dead socket.
                if (closing) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0)
                close(fd);
            received += bytes;
        });
    }
    for (std::thread &t : threads)
        t.join();
    // The rate divides by the requested duration, not by the time the threads actually took.
    std::printf("rps=%.0f requests=%lu errors=%lu bytes=%lu\n", double(requests) / seconds,
                requests.load(), errors.load(), received.load());
    return 0;
}
