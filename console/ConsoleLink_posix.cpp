// Console links on Linux: a serial device set up through the kernel's termios2 (which takes
// any speed, 14400 among them, where <termios.h> knows only its constants), or a TCP
// connection; both are descriptors waited on with poll.
#include "console/ConsoleLink.h"

// The kernel's terminal structures; <termios.h> would define them a second time.
#include <asm/termbits.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace console {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd; false on a time-out, an error or a hang-up.
bool WaitFor(int fd, short events, int nTimeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = poll(&p, 1, nTimeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && (p.revents & events) != 0;
    }
}

class CDescriptorLink : public CConsoleLink {
public:
    CDescriptorLink(int fd, bool bSocket) : m_fd(fd), m_bSocket(bSocket) {}
    ~CDescriptorLink() override
    {
        if (!m_bSocket)
            ioctl(m_fd, TIOCNXCL);  // the next opener of the device is not refused
        close(m_fd);
    }
    CDescriptorLink(const CDescriptorLink &) = delete;
    CDescriptorLink &operator=(const CDescriptorLink &) = delete;

    bool Send(const void *pBytes, size_t nLength, uint32_t nTimeoutMs) override
    {
        const auto end = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        const char *p = static_cast<const char *>(pBytes);
        while (nLength > 0) {
            const ssize_t n =
                m_bSocket ? send(m_fd, p, nLength, MSG_NOSIGNAL) : write(m_fd, p, nLength);
            if (n > 0) {
                p += n;
                nLength -= static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(m_fd, POLLOUT, MillisecondsLeft(end)))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

    int Receive(uint8_t *pBytes, size_t nLength, uint32_t nTimeoutMs) override
    {
        pollfd p{m_fd, POLLIN, 0};
        int n = 0;
        do {
            n = poll(&p, 1, static_cast<int>(nTimeoutMs));
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        if ((p.revents & POLLIN) == 0)
            return -1;  // hung up or failed with nothing left to read
        const ssize_t got = read(m_fd, pBytes, nLength);
        if (got > 0)
            return static_cast<int>(got);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return -1;  // the peer closed, or the device went away (EIO)
    }

    void Discard() override
    {
        if (!m_bSocket)
            ioctl(m_fd, TCFLSH, TCIFLUSH);
        uint8_t scrap[256];
        while (read(m_fd, scrap, sizeof(scrap)) > 0) {
        }
    }

private:
    int m_fd;
    bool m_bSocket;
};

// The speed's constant where the kernel has one, else BOTHER with the speed itself.
bool SpeedOf(int32_t nSpeed, tcflag_t &flag)
{
    static const struct {
        int32_t nBaud;
        tcflag_t flag;
    } kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},
                   {9600, B9600},   {14400, BOTHER}, {19200, B19200},
                   {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const auto &s : kSpeeds) {
        if (s.nBaud == nSpeed) {
            flag = s.flag;
            return true;
        }
    }
    return false;
}

// strerror_r, since the stations' threads open their consoles at the same time.
std::string Text(int nError)
{
    char szText[128] = "";
    return strerror_r(nError, szText, sizeof(szText));
}

std::string Reason(const std::string &what) { return what + ": " + Text(errno); }

// A serial device the account may not open: the group that may (dialout, as a rule).
std::string PermissionHint(const std::string &device)
{
    std::string name = "dialout";
    struct stat st {};
    char buffer[1024];
    struct group entry {};
    struct group *found = nullptr;
    if (stat(device.c_str(), &st) == 0 &&
        getgrgid_r(st.st_gid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
        name = found->gr_name;
    return " (the device is for the group " + name + ": add the service's account to it, " +
           "e.g. usermod -aG " + name + " pelmora, then restart the service)";
}

}  // namespace

std::unique_ptr<CConsoleLink> OpenSerialLink(const std::string &device, int32_t nSpeed,
                                             std::string &error)
{
    tcflag_t speed = 0;
    if (!SpeedOf(nSpeed, speed)) {
        error = device + ": unsupported speed " + std::to_string(nSpeed) +
                " (1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200)";
        return nullptr;
    }
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int nError = errno;
        error = device + ": " + Text(nError);
        if (nError == EACCES || nError == EPERM)
            error += PermissionHint(device);
        return nullptr;
    }
    // Raw (as cfmakeraw), 8N1, no flow control, reads that never wait.
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        error = Reason(device);
        close(fd);
        return nullptr;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &=
        ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CLOCAL | CREAD | speed | (speed << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(nSpeed);
    tio.c_ospeed = static_cast<speed_t>(nSpeed);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        error = Reason(device);
        close(fd);
        return nullptr;
    }
    // Another program opening the console meanwhile would steal its answers.
    ioctl(fd, TIOCEXCL);
    ioctl(fd, TCFLSH, TCIOFLUSH);
    return std::make_unique<CDescriptorLink>(fd, false);
}

namespace {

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

// Connects to one address before the deadline: the descriptor, or -1 with the errno.
int ConnectTo(const addrinfo &a, const Deadline &deadline, int &nError)
{
    const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) {
        nError = errno;
        return -1;
    }
    nError = 0;
    if (connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
        nError = errno;
        if (nError == EINPROGRESS) {
            nError = ETIMEDOUT;
            const uint32_t nLeft = deadline.Left(INT_MAX);
            if (WaitFor(fd, POLLOUT, static_cast<int>(nLeft))) {
                socklen_t len = sizeof(nError);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &len);
            }
        }
    }
    if (nError == 0)
        return fd;
    close(fd);
    return -1;
}

}  // namespace

bool SystemNameLookup(const std::string &host, std::vector<std::string> &addresses,
                      std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? Text(errno) : gai_strerror(rc);
        return false;
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        char szAddress[NI_MAXHOST] = "";
        if (getnameinfo(a->ai_addr, a->ai_addrlen, szAddress, sizeof(szAddress), nullptr, 0,
                        NI_NUMERICHOST) == 0)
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
    // A numeric address needs no lookup; a name's is bounded by the call's deadline.
    std::vector<std::string> addresses;
    if (addrinfo *numeric = NumericAddress(host, port)) {
        freeaddrinfo(numeric);
        addresses.push_back(host);
    } else if (!LookUpWithin(host, deadline, addresses, error)) {
        error = device + ": " + error;
        return nullptr;
    }
    for (const std::string &address : addresses) {
        addrinfo *a = NumericAddress(address, port);
        if (a == nullptr)
            continue;
        int nError = 0;
        const int fd = ConnectTo(*a, deadline, nError);
        freeaddrinfo(a);
        if (fd >= 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return std::make_unique<CDescriptorLink>(fd, true);
        }
        error = device + ": " + (nError == ETIMEDOUT ? "no connection in time" : Text(nError));
        if (deadline.Passed())
            break;
    }
    if (error.empty())
        error = device + ": no address";
    return nullptr;
}

std::string DeviceIdentity(const std::string &device)
{
    struct stat st {};
    if (device.compare(0, 4, "tcp:") == 0 || stat(device.c_str(), &st) != 0)
        return device;
    if (S_ISCHR(st.st_mode))
        return "char " + std::to_string(major(st.st_rdev)) + ":" +
               std::to_string(minor(st.st_rdev));
    char *real = realpath(device.c_str(), nullptr);
    std::string path = real != nullptr ? real : device;
    std::free(real);
    return path;
}

}  // namespace console
