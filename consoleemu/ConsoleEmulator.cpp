/*
 * Emulates a weather console on a pseudo-terminal or a loopback TCP port. OnPseudoTerminal or
 * OnTcp starts a thread that runs Run, and Run serves one peer at a time through Serve. Serve
 * gathers command lines and answers wake-ups, LOOP 1, the two EEBRD reads, GETTIME, SETTIME and
 * DMPAFT, distorting answers by the fault set with SetFault. The controlling thread changes the
 * console through setters that take m_mutex, and the serving thread copies the state under that
 * mutex before it writes. Archive records are stamped in console time, which is UTC plus the clock
 * offset. Stop wakes every wait of the thread through one byte in the stop pipe.
 */
#include "consoleemu/ConsoleEmulator.h"

#include "console/ConsoleProtocol.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <arpa/inet.h>
#include <iterator>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace emulator {

namespace {

void Put16(std::vector<uint8_t> &p, size_t offset, uint16_t value)
{
    // Little-endian: the low byte goes at offset, the high byte after it.
    p[offset] = static_cast<uint8_t>(value & 0xFF);
    p[offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::vector<uint8_t> Sealed(std::vector<uint8_t> bytes)
{
    // The CRC follows high byte first. Dump accepts a sealed block when Crc16 over all its bytes,
    // CRC included, comes out zero.
    const uint16_t crc = console::Crc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    return bytes;
}

// The acknowledgement, then the answer's bytes.
std::vector<uint8_t> Acked(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> answer(1 + bytes.size(), console::kAck);
    std::copy(bytes.begin(), bytes.end(), answer.begin() + 1);
    return answer;
}

// Junk a console line could carry (a LF CR among it), before the bytes.
std::vector<uint8_t> Junked(const std::vector<uint8_t> &bytes)
{
    static const uint8_t kJunk[] = {0x15, 0xFF, 'x', 0x0A, 0x0D, 0x00};
    std::vector<uint8_t> junked(sizeof(kJunk) + bytes.size());
    std::copy(std::begin(kJunk), std::end(kJunk), junked.begin());
    std::copy(bytes.begin(), bytes.end(), junked.begin() + sizeof(kJunk));
    return junked;
}

bool IsSocket(int fd)
{
    int type = 0;
    socklen_t len = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

bool WriteAll(int fd, const uint8_t *p, size_t n)
{
    // Sockets go through send with MSG_NOSIGNAL, so a peer that left gives an error here rather
    // than SIGPIPE. The pseudo-terminal takes plain write.
    const bool bSocket = IsSocket(fd);
    while (n > 0) {
        const ssize_t w = bSocket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
        // An interrupted call is retried. A partial write advances p and the loop sends the rest.
        // A zero-byte write counts as failure so the loop cannot spin.
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> LoopPacketOf(const ConsoleState &s)
{
    // 97 bytes, and Sealed adds two CRC bytes, giving 99. Bytes not set here stay zero.
    std::vector<uint8_t> p(97, 0);
    p[0] = 'L';
    p[1] = 'O';
    p[2] = 'O';
    p[3] = 'P';
    p[4] = 0;
    Put16(p, 5, 0x7FFF);  // next archive record: not looked at
    Put16(p, 7, s.nBarometer);
    Put16(p, 9, 712);  // inside temperature: not looked at
    p[11] = 40;
    Put16(p, 12, static_cast<uint16_t>(s.nOutsideTemp));
    p[14] = s.nWindSpeed;
    p[15] = 9;
    Put16(p, 16, s.nWindDir);
    p[33] = s.nHumidity;
    Put16(p, 44, s.nSolar);
    Put16(p, 46, s.nStormRain);
    p[95] = 0x0A;
    p[96] = 0x0D;
    return Sealed(p);
}

std::vector<uint8_t> ArchiveRecordOf(const ConsoleState &s, int64_t nConsoleSeconds,
                                     uint16_t nRainClicks)
{
    std::vector<uint8_t> r(console::kRecordSize, 0);
    uint16_t nDate = 0, nTime = 0;
    // The record carries the console-time stamp as two 16-bit words, which Dump later decodes with
    // SecondsOf to choose records.
    console::StampOf(nConsoleSeconds, nDate, nTime);
    Put16(r, 0, nDate);
    Put16(r, 2, nTime);
    // The same temperature is written into all three temperature slots.
    Put16(r, 4, static_cast<uint16_t>(s.nOutsideTemp));
    Put16(r, 6, static_cast<uint16_t>(s.nOutsideTemp));
    Put16(r, 8, static_cast<uint16_t>(s.nOutsideTemp));
    Put16(r, 10, nRainClicks);
    Put16(r, 14, s.nBarometer);
    Put16(r, 16, s.nSolar);
    r[23] = s.nHumidity;
    r[24] = s.nWindSpeed;
    r[26] = s.nWindSpeed;
    // Degrees become one of 16 sectors, and 0 degrees becomes 255. For example, 90 gives
    // lround(4.0) = 4, and 350 gives lround(15.56) = 16, which wraps to 0.
    r[27] = s.nWindDir == 0 ? 255 : static_cast<uint8_t>(std::lround(s.nWindDir / 22.5) % 16);
    // Dump's DamagedRecord fault overwrites this byte with 0x5A.
    r[42] = 0;
    return r;
}

namespace {

int64_t UtcSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The target of the symbolic link `path`; false when it is no symbolic link.
bool LinkTarget(const std::string &path, std::string &target)
{
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)))
        return false;
    target = std::filesystem::read_symlink(path, error).string();
    return !error;
}

}  // namespace

bool PlaceLink(const std::string &link, const std::string &terminal, std::string &error)
{
    std::error_code ec;
    std::string target;
    // Anything already at `link` must be a symbolic link into /dev/pts/, so no regular file or
    // other link is replaced.
    if (std::filesystem::symlink_status(link, ec).type() != std::filesystem::file_type::not_found) {
        if (!LinkTarget(link, target) || target.compare(0, 9, "/dev/pts/") != 0) {
            error = link + ": exists and is not a pseudo-terminal's link; not replacing it";
            return false;
        }
        // remove returning false without an error means the link is already gone, and creation
        // goes ahead.
        if (!std::filesystem::remove(link, ec) && ec) {
            error = link + ": " + ec.message();
            return false;
        }
    }
    std::filesystem::create_symlink(terminal, link, ec);
    if (ec)
        error = link + ": " + ec.message();
    return !ec;
}

void RemoveLink(const std::string &link, const std::string &terminal)
{
    std::string target;
    std::error_code ec;
    // The link is removed only while it still points at this terminal, so a link another emulator
    // has since placed is left alone.
    if (LinkTarget(link, target) && target == terminal)
        std::filesystem::remove(link, ec);
}

// On any failure it throws, and the unique_ptr's destructor closes each descriptor opened so far,
// since Stop does nothing before the thread exists.
std::unique_ptr<CConsoleEmulator> CConsoleEmulator::OnPseudoTerminal()
{
    std::unique_ptr<CConsoleEmulator> e(new CConsoleEmulator);
    e->m_nMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e->m_nMaster < 0 || grantpt(e->m_nMaster) != 0 || unlockpt(e->m_nMaster) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128] = "";
    if (ptsname_r(e->m_nMaster, name, sizeof(name)) != 0)
        throw std::runtime_error("no pseudo-terminal name");
    e->m_device = name;
    // Held open, raw, so the master never sees the terminal closed between two SDK opens.
    e->m_nSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (e->m_nSlave < 0 || tcgetattr(e->m_nSlave, &tio) != 0)
        throw std::runtime_error("pseudo-terminal does not open");
    cfmakeraw(&tio);
    tcsetattr(e->m_nSlave, TCSANOW, &tio);
    // The stop pipe must exist before the thread starts, because every wait of the thread polls
    // its read end.
    if (pipe2(e->m_nStopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    e->m_thread = std::thread([p = e.get()] { p->Run(); });
    return e;
}

std::unique_ptr<CConsoleEmulator> CConsoleEmulator::OnTcp(uint16_t nPort)
{
    std::unique_ptr<CConsoleEmulator> e(new CConsoleEmulator);
    e->m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Loopback only. With nPort 0 the kernel picks a port, and getsockname reads back the one
    // actually bound.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(nPort);
    socklen_t len = sizeof(a);
    if (e->m_nListen < 0 || bind(e->m_nListen, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(e->m_nListen, 4) != 0 ||
        getsockname(e->m_nListen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("no listening socket");
    // The device name takes the tcp:HOST:PORT form of the [Ports] settings.
    e->m_device = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (pipe2(e->m_nStopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    e->m_thread = std::thread([p = e.get()] { p->Run(); });
    return e;
}

CConsoleEmulator::~CConsoleEmulator()
{
    // The thread is joined before the descriptors it polls are closed.
    Stop();
    for (int fd : {m_nMaster, m_nSlave, m_nListen, m_nStopPipe[0], m_nStopPipe[1]})
        if (fd >= 0)
            close(fd);
}

void CConsoleEmulator::Stop()
{
    // A second Stop finds the thread joined and does nothing. The byte is never read, so the pipe
    // stays readable, and Stopping and every later poll see it.
    if (m_thread.joinable()) {
        const char c = 's';
        ssize_t n;
        do {
            n = write(m_nStopPipe[1], &c, 1);
        } while (n < 0 && errno == EINTR);
        m_thread.join();
    }
}

void CConsoleEmulator::Set(const ConsoleState &state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
}

void CConsoleEmulator::SetFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = fault;
}

void CConsoleEmulator::Unplug()
{
    // Set before Stop, so Run sees it after Serve returns and closes the TCP peer with a reset
    // instead of an orderly close.
    m_bUnplugged = true;
    Stop();
    // Closing the terminal and the listening socket makes the device vanish for the peer. The stop
    // pipe stays open until the destructor.
    for (int *fd : {&m_nMaster, &m_nSlave, &m_nListen}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void CConsoleEmulator::SetClockOffset(int64_t nSeconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nClockOffset = nSeconds;
}

int64_t CConsoleEmulator::ClockOffset() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nClockOffset;
}

// Reads m_nClockOffset unlocked: each caller shown here already holds m_mutex.
int64_t CConsoleEmulator::ConsoleNow() const { return UtcSeconds() + m_nClockOffset; }

void CConsoleEmulator::SetArchiveInterval(uint8_t nMinutes, bool bArchiving)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nInterval = nMinutes;
    m_bArchiving = bArchiving;
    const int64_t nStep = int64_t{nMinutes} * 60;
    // The next boundary in console time. With a 5-minute interval (step 300) and ConsoleNow 1000,
    // the result is (3 + 1) * 300 = 1200.
    m_nNextArchive = (ConsoleNow() / nStep + 1) * nStep;
}

void CConsoleEmulator::SetLineSpeed(uint32_t nBaud)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nBaud = nBaud;
}

// Each record is built from the current m_state. Dump's scan expects the stamps to be ascending.
void CConsoleEmulator::AddRecord(int64_t nConsoleSeconds, uint16_t nRainClicks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_archive.emplace_back(nConsoleSeconds, ArchiveRecordOf(m_state, nConsoleSeconds, nRainClicks));
    // At most 2560 records are kept, and the oldest is dropped first.
    if (m_archive.size() > 2560)
        m_archive.erase(m_archive.begin());
}

std::vector<int64_t> CConsoleEmulator::RecordTimes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int64_t> times;
    for (const auto &record : m_archive)
        times.push_back(record.first);
    return times;
}

// Under no lock: adds the records whose interval ended.
void CConsoleEmulator::ArchiveDue()
{
    // The stamps are gathered under the lock and the records added after it is released, because
    // AddRecord takes the non-recursive m_mutex itself.
    std::vector<int64_t> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bArchiving)
            return;
        const int64_t nStep = int64_t{m_nInterval} * 60;
        // Every boundary passed since the last call gets a record. With next 1200, step 300 and
        // now 1850, the stamps are 1200, 1500 and 1800, and next becomes 2100.
        for (; m_nNextArchive <= ConsoleNow(); m_nNextArchive += nStep)
            due.push_back(m_nNextArchive);
    }
    for (int64_t nStamp : due)
        AddRecord(nStamp);
}

bool CConsoleEmulator::ReadBytes(int fd, std::vector<uint8_t> &pending, uint8_t *p, size_t n,
                                 int nTimeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    size_t nGot = 0;
    while (nGot < n) {
        // Bytes left over from an earlier read are used first. Surplus bytes read here stay in
        // pending for Serve's next command.
        if (!pending.empty()) {
            p[nGot++] = pending.front();
            pending.erase(pending.begin());
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd q[2] = {{fd, POLLIN, 0}, {m_nStopPipe[0], POLLIN, 0}};
        // Gives up on timeout, poll error, or a stop request.
        if (left <= 0 || poll(q, 2, static_cast<int>(left)) <= 0 || (q[1].revents & POLLIN))
            return false;
        uint8_t buffer[512];
        const ssize_t r = read(fd, buffer, sizeof(buffer));
        // End of file or a read error also ends the read.
        if (r <= 0)
            return false;
        pending.insert(pending.end(), buffer, buffer + r);
    }
    return true;
}

bool CConsoleEmulator::SetTime(int fd, std::vector<uint8_t> &pending)
{
    uint8_t bytes[8];
    // Failing to write or to read the 8 time bytes within 2 s returns false, and Serve then drops
    // the peer.
    if (!WriteAll(fd, &console::kAck, 1) || !ReadBytes(fd, pending, bytes, sizeof(bytes), 2000))
        return false;
    int64_t nSeconds = 0;
    // An undecodable time gets kBadCrc, and the clock is left as it was.
    if (!console::DecodeTime(bytes, nSeconds))
        return WriteAll(fd, &console::kBadCrc, 1);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Afterwards ConsoleNow equals the time sent.
        m_nClockOffset = nSeconds - UtcSeconds();
        if (m_bArchiving) {
            const int64_t nStep = int64_t{m_nInterval} * 60;
            // Recomputed in the new clock. Otherwise setting the clock forward would add a record
            // for every interval skipped, and setting it back would delay the next record by the
            // amount set back.
            m_nNextArchive = (ConsoleNow() / nStep + 1) * nStep;
        }
    }
    return WriteAll(fd, &console::kAck, 1);
}

bool CConsoleEmulator::Dump(int fd, std::vector<uint8_t> &pending)
{
    uint8_t request[6];
    // Unlike SetTime, a request that never arrives keeps the peer connected.
    if (!WriteAll(fd, &console::kAck, 1) || !ReadBytes(fd, pending, request, sizeof(request), 2000))
        return true;
    if (console::Crc16(request, sizeof(request)) != 0)
        return WriteAll(fd, &console::kBadCrc, 1);
    // Date and time arrive little-endian. Both zero, or a stamp SecondsOf cannot decode, asks for
    // the whole archive.
    const uint16_t nDate = static_cast<uint16_t>(request[0] | (request[1] << 8));
    const uint16_t nTime = static_cast<uint16_t>(request[2] | (request[3] << 8));
    int64_t nAfter = 0;
    if ((nDate != 0 || nTime != 0) && !console::SecondsOf(nDate, nTime, nAfter))
        nAfter = 0;
    std::vector<std::vector<uint8_t>> records;
    size_t nFirst = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t i = 0;
        while (i < m_archive.size() && m_archive[i].first <= nAfter)
            ++i;
        if (i < m_archive.size()) {
            // The first page starts with older records, as the console's ring pages do.
            nFirst = i % console::kRecordsPerPage;
            for (size_t j = i - nFirst; j < m_archive.size(); ++j)
                records.push_back(m_archive[j].second);
        }
    }
    const size_t nPages =
        (records.size() + console::kRecordsPerPage - 1) / console::kRecordsPerPage;
    std::vector<uint8_t> header(4, 0);
    Put16(header, 0, static_cast<uint16_t>(nPages));
    // The header holds the page count, then the offset of the first new record within the first
    // page.
    Put16(header, 2, static_cast<uint16_t>(nPages == 0 ? 0 : nFirst));
    if (!WriteAll(fd, &console::kAck, 1))
        return false;
    header = Sealed(header);
    if (!WriteAll(fd, header.data(), header.size()))
        return false;
    // Anything other than the peer's acknowledgement abandons the dump but keeps the connection.
    uint8_t reply = 0;
    if (!ReadBytes(fd, pending, &reply, 1, 2000) || reply != console::kAck)
        return true;
    for (size_t nPage = 0; nPage < nPages;) {
        std::vector<uint8_t> page(console::kPageSize - 2, 0);
        // The sequence byte wraps after 255 pages. Slots past the last record are filled with
        // 0xFF.
        page[0] = static_cast<uint8_t>(nPage);
        for (size_t k = 0; k < console::kRecordsPerPage; ++k) {
            const size_t nRecord = nPage * console::kRecordsPerPage + k;
            uint8_t *p = page.data() + 1 + k * console::kRecordSize;
            if (nRecord < records.size())
                std::copy(records[nRecord].begin(), records[nRecord].end(), p);
            else
                std::fill(p, p + console::kRecordSize, 0xFF);
        }
        Fault fault;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fault = m_fault;
            // These three faults hit one page only and then clear. BadPageAlways stays set.
            if (fault == Fault::BadPageOnce || fault == Fault::DamagedRecord ||
                fault == Fault::CutPage)
                m_fault = Fault::None;
        }
        if (fault == Fault::DamagedRecord)
            page[1 + (nPage == 0 ? nFirst : 0) * console::kRecordSize + 42] = 0x5A;
        page = Sealed(page);
        // Flipped after sealing, so the page fails its CRC check.
        if (fault == Fault::BadPageOnce || fault == Fault::BadPageAlways)
            page.back() ^= 0x5A;
        if (fault == Fault::CutPage)
            page.resize(page.size() / 2);
        ++m_nPages;
        uint32_t nBaud = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            nBaud = m_nBaud;
        }
        if (nBaud == 0) {
            if (!WriteAll(fd, page.data(), page.size()))
                return false;
        } else {
            // In pieces of about 10 ms of line time, each when the line would have carried it.
            const size_t nPiece = std::max<size_t>(1, nBaud / 1000);
            const auto begin = std::chrono::steady_clock::now();
            for (size_t nSent = 0; nSent < page.size(); nSent += nPiece) {
                const size_t n = std::min(nPiece, page.size() - nSent);
                if (!WriteAll(fd, page.data() + nSent, n))
                    return false;
                std::this_thread::sleep_until(
                    begin + std::chrono::microseconds((nSent + n) * 10000000ull / nBaud));
            }
        }
        // Longer than a reader waits for a page it takes for cut.
        if (!ReadBytes(fd, pending, &reply, 1, 10000) || reply == console::kEscape)
            return true;
        // Acknowledgement moves to the next page. kPageAgain or 0x15 resends the same page, and
        // any other reply ends the dump.
        if (reply == console::kAck)
            ++nPage;
        else if (reply != console::kPageAgain && reply != 0x15)
            return true;
    }
    return true;
}

bool CConsoleEmulator::Stopping() const
{
    pollfd p{m_nStopPipe[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void CConsoleEmulator::Run()
{
    // A pseudo-terminal is served once, for the emulator's whole life. The held slave keeps the
    // master from seeing a hangup between peers.
    if (m_nMaster >= 0) {
        Serve(m_nMaster);
        return;
    }
    while (!Stopping()) {
        // The 500 ms poll timeout lets records be added about twice a second while no peer is
        // connected.
        ArchiveDue();  // the console archives with no peer too
        pollfd p[2] = {{m_nListen, POLLIN, 0}, {m_nStopPipe[0], POLLIN, 0}};
        const int nReady = poll(p, 2, 500);
        if (nReady < 0 || (p[1].revents & POLLIN))
            return;
        if (nReady == 0)
            continue;
        const int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // One peer at a time. Other connections wait in the backlog of 4 until this one ends.
        Serve(fd);
        if (m_bUnplugged) {
            const linger reset{1, 0};
            // A linger of zero makes close send a reset, as a pulled cable would.
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
        close(fd);
    }
}

void CConsoleEmulator::Serve(int fd)
{
    std::string line;
    std::vector<uint8_t> pending;
    for (;;) {
        ArchiveDue();
        if (pending.empty()) {
            pollfd p[2] = {{fd, POLLIN, 0}, {m_nStopPipe[0], POLLIN, 0}};
            const int nReady = poll(p, 2, 500);
            if (nReady < 0 && errno != EINTR)
                return;
            // A stop request ends the peer at once, even with bytes unread.
            if (p[1].revents & POLLIN)
                return;
            // POLLHUP or POLLERR still leads to read, which returns 0 or fails and so ends Serve.
            if (nReady <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            uint8_t buffer[256];
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0)
                return;  // the TCP peer left
            pending.assign(buffer, buffer + n);
        }
        while (!pending.empty()) {
            const char c = static_cast<char>(pending.front());
            pending.erase(pending.begin());
            if (c == '\r')
                continue;
            if (c != '\n') {
                // Over 64 characters, the line is discarded along with the overflowing character,
                // and gathering starts afresh.
                if (line.size() < 64)
                    line += c;
                else
                    line.clear();
                continue;
            }
            Fault fault;
            ConsoleState state;
            int64_t nNow = 0;
            uint8_t nInterval = 0;
            {
                // One consistent snapshot, taken so the answer is written without holding the
                // mutex.
                std::lock_guard<std::mutex> lock(m_mutex);
                fault = m_fault;
                state = m_state;
                nNow = ConsoleNow();
                nInterval = m_nInterval;
            }
            bool bPeer = true;
            // Silent answers nothing, but the line is still consumed.
            if (fault == Fault::Silent) {
            } else if (line.empty()) {
                // A bare line feed wakes the console, which answers LF CR with no acknowledgement.
                bPeer = Answer(fd, {0x0A, 0x0D}, false);
            } else if (line == "LOOP 1") {
                bPeer = Answer(fd, Acked(LoopPacketOf(state)), true);
            } else if (line == "EEBRD 2B 01") {
                bPeer = Answer(fd, Acked(Sealed({state.nCollector})), false);
            } else if (line == "EEBRD 2D 01") {
                bPeer = Answer(fd, Acked(Sealed({nInterval})), false);
            } else if (line == "GETTIME") {
                uint8_t bytes[8];
                console::EncodeTime(nNow, bytes);
                bPeer = Answer(fd, Acked(std::vector<uint8_t>(bytes, bytes + 8)), false);
            } else if (line == "SETTIME") {
                // SETTIME and DMPAFT read their further bytes through pending, which can already
                // hold them from the same read.
                bPeer = SetTime(fd, pending);
            } else if (line == "DMPAFT") {
                bPeer = Dump(fd, pending);
            }
            // Unknown commands get no answer.
            line.clear();
            if (!bPeer)
                return;
        }
    }
}

bool CConsoleEmulator::Answer(int fd, const std::vector<uint8_t> &given, bool bLoop)
{
    std::vector<uint8_t> bytes = given;
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fault = m_fault;
        // BadCrcOnce is spent only by a LOOP answer, so other answers cannot use it up.
        if (bLoop && fault == Fault::BadCrcOnce)
            m_fault = Fault::None;
    }
    // Everything but the 2-byte wake-up answer counts as a command answer and can get junk before
    // its acknowledgement.
    const bool bCommand = bytes.size() > 2;
    if (bLoop && (fault == Fault::BadCrcOnce || fault == Fault::BadCrcAlways))
        bytes.back() ^= 0x5A;
    // The acknowledgement plus half a LOOP packet.
    if (bLoop && fault == Fault::CutPacket)
        bytes.resize(1 + console::kLoopSize / 2);
    if (bCommand && fault == Fault::JunkBeforeAck)
        bytes = Junked(bytes);
    // Counted before it goes: the peer may have read it before this thread runs again.
    const bool bWholePacket = bLoop && bytes.size() == 1 + console::kLoopSize;
    if (bWholePacket)
        ++m_nPackets;
    if (fault == Fault::Slow) {
        // Byte by byte; a new request from the peer ends the answer, as it would a console's.
        for (uint8_t byte : bytes) {
            pollfd p{fd, POLLIN, 0};
            // Bytes from the peer are left for Serve to read, and the rest of this answer is never
            // sent.
            if (poll(&p, 1, 50) > 0)
                return true;
            if (!WriteAll(fd, &byte, 1))
                return false;
        }
    } else if (!WriteAll(fd, bytes.data(), bytes.size())) {
        return false;
    }
    return true;
}

}  // namespace emulator
