// Console links on Windows: a COM port with comm time-outs, or a TCP connection through
// Winsock waited on with select.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "console/ConsoleLink.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace console {

namespace {

using Clock = std::chrono::steady_clock;

DWORD MillisecondsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

// The system's text of an error (a Winsock error among them), without its line break.
std::string Text(DWORD nError)
{
    char szText[512] = "";
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, nError,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), szText, sizeof(szText), nullptr);
    while (n > 0 && (szText[n - 1] == '\n' || szText[n - 1] == '\r' || szText[n - 1] == ' '))
        szText[--n] = '\0';
    return n > 0 ? std::string(szText) + " (" + std::to_string(nError) + ")"
                 : "error " + std::to_string(nError);
}

std::string Reason(const std::string &what, DWORD nError) { return what + ": " + Text(nError); }

class CSerialLink : public CConsoleLink {
public:
    explicit CSerialLink(HANDLE hPort) : m_hPort(hPort) {}
    ~CSerialLink() override { CloseHandle(m_hPort); }
    CSerialLink(const CSerialLink &) = delete;
    CSerialLink &operator=(const CSerialLink &) = delete;

    bool Send(const void *pBytes, size_t nLength, uint32_t nTimeoutMs) override
    {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.WriteTotalTimeoutConstant = nTimeoutMs == 0 ? 1 : nTimeoutMs;
        DWORD nWritten = 0;
        return SetCommTimeouts(m_hPort, &t) &&
               WriteFile(m_hPort, pBytes, static_cast<DWORD>(nLength), &nWritten, nullptr) &&
               nWritten == nLength;
    }

    int Receive(uint8_t *pBytes, size_t nLength, uint32_t nTimeoutMs) override
    {
        // Returns as soon as a byte is there, or after the time-out with none.
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        if (nTimeoutMs > 0) {
            t.ReadTotalTimeoutMultiplier = MAXDWORD;
            t.ReadTotalTimeoutConstant = nTimeoutMs < MAXDWORD - 1 ? nTimeoutMs : MAXDWORD - 2;
        }
        DWORD nRead = 0;
        if (!SetCommTimeouts(m_hPort, &t) ||
            !ReadFile(m_hPort, pBytes, static_cast<DWORD>(nLength), &nRead, nullptr))
            return -1;  // the adapter went away
        return static_cast<int>(nRead);
    }

    void Discard() override { PurgeComm(m_hPort, PURGE_RXCLEAR); }

private:
    HANDLE m_hPort;
};

}  // namespace

std::unique_ptr<CConsoleLink> OpenSerialLink(const std::string &device, int32_t nSpeed,
                                             std::string &error)
{
    // COM10 and above open only under the device namespace; it serves COM1 to COM9 as well.
    const std::string name = device.compare(0, 4, "\\\\.\\") == 0 ? device : "\\\\.\\" + device;
    const HANDLE hPort = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    if (hPort == INVALID_HANDLE_VALUE) {
        error = Reason(device, GetLastError());
        return nullptr;
    }
    // Every field set here, none inherited from what a previous program left on the port:
    // binary 8N1, no flow control, no byte replaced or dropped, no abort on an error.
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(hPort, &dcb)) {
        error = Reason(device, GetLastError());
        CloseHandle(hPort);
        return nullptr;
    }
    dcb = DCB{};
    dcb.DCBlength = sizeof(dcb);
    dcb.BaudRate = static_cast<DWORD>(nSpeed);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // fParity, fOutxCtsFlow, fOutxDsrFlow, fDsrSensitivity, fTXContinueOnXoff, fOutX, fInX,
    // fErrorChar, fNull and fAbortOnError stay cleared, as do the error, end and event
    // characters; XON and XOFF must differ even while unused.
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(hPort, &dcb)) {
        error = Reason(device, GetLastError());
        CloseHandle(hPort);
        return nullptr;
    }
    PurgeComm(hPort, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return std::make_unique<CSerialLink>(hPort);
}

namespace {

// Waits until s can be read (bRead) or written; false on a time-out or an error.
bool WaitFor(SOCKET s, bool bRead, DWORD nTimeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(nTimeoutMs / 1000), static_cast<long>((nTimeoutMs % 1000) * 1000)};
    const int n = select(0, bRead ? &set : nullptr, bRead ? nullptr : &set, &failed, &tv);
    return n > 0 && FD_ISSET(s, &set) && !FD_ISSET(s, &failed);
}

class CTcpLink : public CConsoleLink {
public:
    explicit CTcpLink(SOCKET s) : m_socket(s) {}
    ~CTcpLink() override
    {
        closesocket(m_socket);
        WSACleanup();
    }
    CTcpLink(const CTcpLink &) = delete;
    CTcpLink &operator=(const CTcpLink &) = delete;

    bool Send(const void *pBytes, size_t nLength, uint32_t nTimeoutMs) override
    {
        const auto end = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        const char *p = static_cast<const char *>(pBytes);
        while (nLength > 0) {
            const int n = send(m_socket, p, static_cast<int>(nLength), 0);
            if (n > 0) {
                p += n;
                nLength -= static_cast<size_t>(n);
            } else if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
                if (!WaitFor(m_socket, false, MillisecondsLeft(end)))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

    int Receive(uint8_t *pBytes, size_t nLength, uint32_t nTimeoutMs) override
    {
        if (!WaitFor(m_socket, true, nTimeoutMs))
            return 0;
        const int n =
            recv(m_socket, reinterpret_cast<char *>(pBytes), static_cast<int>(nLength), 0);
        if (n > 0)
            return n;
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
            return 0;
        return -1;  // closed or reset by the adapter
    }

    void Discard() override
    {
        char scrap[256];
        while (recv(m_socket, scrap, sizeof(scrap), 0) > 0) {
        }
    }

private:
    SOCKET m_socket;
};

}  // namespace

namespace {

// Winsock for as long as an object lives.
class CWinsock {
public:
    CWinsock() : m_bStarted(WSAStartup(MAKEWORD(2, 2), &m_wsa) == 0) {}
    ~CWinsock()
    {
        if (m_bStarted)
            WSACleanup();
    }
    CWinsock(const CWinsock &) = delete;
    CWinsock &operator=(const CWinsock &) = delete;
    bool Started() const { return m_bStarted; }

private:
    WSADATA m_wsa{};
    bool m_bStarted;
};

// A numeric address's socket address, or null (a name, or no address of this system).
addrinfo *NumericAddress(const std::string &host, const std::string &port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    return getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0 ? found : nullptr;
}

// Connects to one address before the deadline: the socket, or INVALID_SOCKET with the reason.
SOCKET ConnectTo(const addrinfo &a, const Deadline &deadline, DWORD &nError)
{
    const SOCKET s = socket(a.ai_family, a.ai_socktype, a.ai_protocol);
    if (s == INVALID_SOCKET) {
        nError = static_cast<DWORD>(WSAGetLastError());
        return s;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    nError = 0;
    if (connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) {
        nError = static_cast<DWORD>(WSAGetLastError());
        if (nError == WSAEWOULDBLOCK) {
            nError = WSAETIMEDOUT;
            // A refused connect shows in the set of failed sockets, with its reason.
            fd_set written;
            FD_ZERO(&written);
            FD_SET(s, &written);
            fd_set failed;
            FD_ZERO(&failed);
            FD_SET(s, &failed);
            const DWORD nLeft = deadline.Left(INT32_MAX);
            timeval tv{static_cast<long>(nLeft / 1000), static_cast<long>((nLeft % 1000) * 1000)};
            if (select(0, nullptr, &written, &failed, &tv) > 0) {
                int nSocketError = 0;
                int len = sizeof(nSocketError);
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&nSocketError), &len);
                nError = FD_ISSET(s, &failed) && nSocketError == 0
                             ? static_cast<DWORD>(WSAECONNREFUSED)
                             : static_cast<DWORD>(nSocketError);
            }
        }
    }
    if (nError == 0)
        return s;
    closesocket(s);
    return INVALID_SOCKET;
}

}  // namespace

bool SystemNameLookup(const std::string &host, std::vector<std::string> &addresses,
                      std::string &error)
{
    CWinsock winsock;
    if (!winsock.Started()) {
        error = "Winsock did not start";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        error = Text(static_cast<DWORD>(rc));
        return false;
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        char szAddress[NI_MAXHOST] = "";
        if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), szAddress,
                        sizeof(szAddress), nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.push_back(szAddress);
    }
    freeaddrinfo(found);
    if (addresses.empty())
        error = "no address";
    return !addresses.empty();
}

std::unique_ptr<CConsoleLink> OpenTcpLink(const std::string &device, const std::string &host,
                                          const std::string &port, const Deadline &deadline,
                                          std::string &error)
{
    // The link keeps Winsock started for as long as it lives (CTcpLink ends it).
    if (WSADATA wsa; WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        error = device + ": Winsock did not start";
        return nullptr;
    }
    // A numeric address needs no lookup; a name's is bounded by the call's deadline.
    std::vector<std::string> addresses;
    if (addrinfo *numeric = NumericAddress(host, port)) {
        freeaddrinfo(numeric);
        addresses.push_back(host);
    } else if (!LookUpWithin(host, deadline, addresses, error)) {
        error = device + ": " + error;
        WSACleanup();
        return nullptr;
    }
    for (const std::string &address : addresses) {
        addrinfo *a = NumericAddress(address, port);
        if (a == nullptr)
            continue;
        DWORD nError = 0;
        const SOCKET s = ConnectTo(*a, deadline, nError);
        freeaddrinfo(a);
        if (s != INVALID_SOCKET) {
            BOOL noDelay = TRUE;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay),
                       sizeof(noDelay));
            return std::make_unique<CTcpLink>(s);
        }
        error = Reason(device, nError);
        if (deadline.Passed())
            break;
    }
    WSACleanup();
    if (error.empty())
        error = device + ": no address";
    return nullptr;
}

std::string DeviceIdentity(const std::string &device)
{
    if (device.compare(0, 4, "tcp:") == 0)
        return device;
    // COM3, com3 and \\.\COM3 are one port.
    std::string name = device.compare(0, 4, "\\\\.\\") == 0 ? device.substr(4) : device;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

}  // namespace console
