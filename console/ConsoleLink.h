// A byte link to a weather console: a serial device or a TCP connection to a serial-to-network
// adapter. Every call is bounded by its time-out. A link is used by one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace console {

// The end of one SDK call: every step of the call (the name lookup, the connect, the wake-up,
// the reads) takes its time from it.
class Deadline {
public:
    explicit Deadline(uint32_t nMs) : m_end(Clock::now() + std::chrono::milliseconds(nMs)) {}

    bool Passed() const { return Clock::now() >= m_end; }
    // Milliseconds left, at most nAtMost.
    uint32_t Left(uint32_t nAtMost = UINT32_MAX) const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<uint32_t>(std::min<long long>(left, nAtMost));
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_end;
};

class CConsoleLink {
public:
    virtual ~CConsoleLink() = default;

    // Sends every byte; false when the link failed or the bytes did not leave in time.
    virtual bool Send(const void *pBytes, size_t nLength, uint32_t nTimeoutMs) = 0;
    // Waits up to nTimeoutMs for bytes and reads what has arrived, at most nLength: the count,
    // 0 when none came in time, -1 when the link failed (closed, reset, unplugged).
    virtual int Receive(uint8_t *pBytes, size_t nLength, uint32_t nTimeoutMs) = 0;
    // Drops whatever has arrived and was not read yet.
    virtual void Discard() = 0;
};

// Opens `device`: "tcp:HOST:PORT" (HOST may be an IPv6 address in brackets) or a serial device
// (a path, or COMn on Windows), the latter at nSpeed, 8 data bits, no parity, 1 stop bit, no
// flow control, raw. Null with a reason in `error` (the device, then the system's text) when it
// cannot be opened before the deadline.
std::unique_ptr<CConsoleLink> OpenConsoleLink(const std::string &device, int32_t nSpeed,
                                              const Deadline &deadline, std::string &error);

// The two kinds, one implementation per system; `host` and `port` as ParseTcpDevice gives them.
std::unique_ptr<CConsoleLink> OpenSerialLink(const std::string &device, int32_t nSpeed,
                                             std::string &error);
std::unique_ptr<CConsoleLink> OpenTcpLink(const std::string &device, const std::string &host,
                                          const std::string &port, const Deadline &deadline,
                                          std::string &error);

// Splits "tcp:HOST:PORT"; false when `device` does not name a TCP link or its port is not a
// number from 1 to 65535.
bool ParseTcpDevice(const std::string &device, std::string &host, std::string &port);

// What a device is, whatever it was called: a serial device's file after links (its device
// number on Linux, "COMn" on Windows), or the TCP device's name. Two names of one console give
// one identity.
std::string DeviceIdentity(const std::string &device);

// A host name's addresses as numeric texts, or false with the reason in `error`.
using NameLookup = bool (*)(const std::string &host, std::vector<std::string> &addresses,
                            std::string &error);
// The system's resolver (one implementation per system).
bool SystemNameLookup(const std::string &host, std::vector<std::string> &addresses,
                      std::string &error);
// Puts a stand-in in the resolver's place (tests); null brings the system's back.
void SetNameLookup(NameLookup lookup);
// Looks `host` up on a thread of its own and waits for it until the deadline. A lookup that
// has not answered by then is left to finish by itself; while it runs, a lookup of the same
// host waits for it instead of starting another, so a resolver that never answers costs one
// thread per host.
bool LookUpWithin(const std::string &host, const Deadline &deadline,
                  std::vector<std::string> &addresses, std::string &error);

}  // namespace console
