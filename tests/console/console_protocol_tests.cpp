// The console protocol on a scripted link: the CRC, the LOOP packet's fields and dash values,
// the rain collector, junk skipped, and a bad packet asked for once more; and a session over a
// real TCP link with the system's sockets (Winsock under Wine), its name lookup bounded by the
// call's one deadline.
#include "platform/win32.h"
#include "console/ConsoleProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace console;

namespace {

// A LOOP packet as a console sends it, CRC (0xA8CA) included; the CRC was computed with
// Python's binascii.crc_hqx(bytes, 0). Barometer 29.921 inHg, 72.5 deg F, 12 mph from 270
// degrees, 65 %, 450 W/m2, 23 clicks of storm rain.
const std::vector<uint8_t> kPacket = {
    0x4C, 0x4F, 0x4F, 0x50, 0x00, 0xFF, 0x7F, 0xE1, 0x74, 0xC8, 0x02, 0x28, 0xD5, 0x02, 0x0C,
    0x09, 0x0E, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2,
    0x01, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x0D, 0xA8, 0xCA};

// Answers each Send with the next of its answers; a read with nothing left fails the link,
// so a call that waits for more than the script holds ends at once.
class ScriptedLink : public CConsoleLink {
public:
    // Each Send queues the next scripted answer, so the answers must be listed in the order the
    // session sends its commands.
    explicit ScriptedLink(std::vector<std::vector<uint8_t>> answers) : m_answers(std::move(answers))
    {
    }

    // Keeps every byte sent for Sent() to check, and queues the answer whose index is this send's
    // count; sends past the end of the script queue nothing but still succeed. The deadline is
    // ignored.
    bool Send(const void *p, size_t n, uint32_t) override
    {
        m_sent.append(static_cast<const char *>(p), n);
        if (m_nSends < m_answers.size())
            m_pending.insert(m_pending.end(), m_answers[m_nSends].begin(),
                             m_answers[m_nSends].end());
        ++m_nSends;
        return true;
    }
    // Hands out up to n queued bytes and returns -1 once the queue is empty, never 0. A session
    // that waits for a byte the script does not hold therefore fails at once instead of blocking.
    int Receive(uint8_t *p, size_t n, uint32_t) override
    {
        if (m_pending.empty())
            return -1;
        size_t i = 0;
        for (; i < n && !m_pending.empty(); ++i) {
            p[i] = m_pending.front();
            m_pending.pop_front();
        }
        return static_cast<int>(i);
    }
    // Leaves queued bytes in place, so anything not read stays ahead of the next answer.
    void Discard() override {}

    // All sends joined in order. For example, "\nLOOP 1\n" is one wake-up newline followed by one
    // LOOP request.
    const std::string &Sent() const { return m_sent; }

private:
    // Indexed by the count of sends so far, so answers[0] answers the first Send.
    std::vector<std::vector<uint8_t>> m_answers;
    size_t m_nSends = 0;
    // Bytes queued by Send and not yet taken by Receive.
    std::deque<uint8_t> m_pending;
    std::string m_sent;
};

// Builds junk, then kAck, then the payload. Ack(kPacket, {0x15, 0xFF, 0x0A}) gives those three
// bytes, the acknowledgement, and then the 99 bytes of the packet.
std::vector<uint8_t> Ack(std::vector<uint8_t> bytes, std::vector<uint8_t> junk = {})
{
    junk.push_back(kAck);
    junk.insert(junk.end(), bytes.begin(), bytes.end());
    return junk;
}

// The exact two-byte answer the session takes as awake; the same two bytes in the other order do
// not count, as the asleep case below shows.
const std::vector<uint8_t> kAwake = {0x0A, 0x0D};

}  // namespace

// The value for "123456789" is the usual CRC-16/XMODEM check value. The CRC is stored high byte
// first after the 97 data bytes, so running the CRC over all 99 bytes gives zero. The third
// argument seeds the CRC, so it can run over a packet in two pieces.
TEST(ConsoleCrc, is_xmodem_and_a_sealed_answer_sums_to_zero)
{
    const std::string check = "123456789";
    EXPECT_EQ(0x31C3, Crc16(reinterpret_cast<const uint8_t *>(check.data()), check.size()));
    EXPECT_EQ(0xA8CA, Crc16(kPacket.data(), 97));
    EXPECT_EQ(0, Crc16(kPacket.data(), kPacket.size()));
    EXPECT_EQ(0, Crc16(kPacket.data() + 50, 49, Crc16(kPacket.data(), 50)));
}

TEST(ConsoleLoop, the_written_packet_decodes_and_a_damaged_one_is_refused)
{
    LoopPacket p;
    ASSERT_EQ(PacketResult::Ok, ParseLoop(kPacket.data(), p));
    EXPECT_EQ(29921, p.nBarometer);
    EXPECT_EQ(725, p.nOutsideTemp);
    EXPECT_EQ(12, p.nWindSpeed);
    EXPECT_EQ(270, p.nWindDir);
    EXPECT_EQ(65, p.nHumidity);
    EXPECT_EQ(450, p.nSolar);
    EXPECT_EQ(23, p.nStormRain);

    // Bytes 0, 13, 96 and 98 cover the header, the data, the last data byte and the CRC. Even the
    // header flip is reported as BadCrc, not NotLoop, so the CRC is checked before the header.
    for (size_t i : {0u, 13u, 96u, 98u}) {
        std::vector<uint8_t> bad = kPacket;
        bad[i] ^= 0x01;
        EXPECT_EQ(PacketResult::BadCrc, ParseLoop(bad.data(), p)) << "byte " << i;
    }
    // A sound CRC over bytes that are no LOOP packet.
    std::vector<uint8_t> other = kPacket;
    // Only byte 4 changes and the CRC is recomputed and stored high byte first, so just the header
    // check can refuse it.
    other[4] = 1;
    const uint16_t crc = Crc16(other.data(), 97);
    other[97] = static_cast<uint8_t>(crc >> 8);
    other[98] = static_cast<uint8_t>(crc & 0xFF);
    EXPECT_EQ(PacketResult::NotLoop, ParseLoop(other.data(), p));
}

TEST(ConsoleLoop, values_come_in_the_consoles_units_with_dash_values_for_what_is_missing)
{
    LoopPacket p;
    ASSERT_EQ(PacketResult::Ok, ParseLoop(kPacket.data(), p));
    // The second argument is the rain collector byte. With 0x00, 23 clicks come back as 0.23.
    ConsoleValues v = ValuesOf(p, 0x00);
    EXPECT_EQ(270, v.nWindDir);
    EXPECT_FLOAT_EQ(72.5f, v.fOutsideTemp);
    EXPECT_EQ(65, v.nHumidity);
    EXPECT_FLOAT_EQ(0.23f, v.fStormRain);
    EXPECT_FLOAT_EQ(29.921f, v.fBarometer);
    EXPECT_FLOAT_EQ(12.0f, v.fWindSpeed);
    EXPECT_EQ(450, v.nSolar);
    EXPECT_EQ(0, v.units.TempUnit);
    EXPECT_EQ(0, v.units.RainUnit);
    EXPECT_EQ(0, v.units.BaromUnit);
    EXPECT_EQ(0, v.units.WindUnit);

    // The collector's size in bits 4 and 5; the other bits do not count.
    const struct {
        uint8_t nByte;
        float fRain;
        int8_t nRainUnit;
    } kCollectors[] = {{0x00, 0.23f, 0},
                       {0xCF, 0.23f, 0},
                       {0x10, 4.6f, 1},
                       {0x20, 2.3f, 1},
                       {0x30, VANTAGE_DASH_FLOAT, 1}};
    // Only bits 4 and 5 choose the collector, so 0xCF reads like 0x00. 0x10 and 0x20 scale the
    // same 23 clicks to 4.6 and 2.3 with rain unit 1, and 0x30 gives a dash.
    for (const auto &c : kCollectors) {
        v = ValuesOf(p, c.nByte);
        EXPECT_FLOAT_EQ(c.fRain, v.fStormRain) << int(c.nByte);
        EXPECT_EQ(c.nRainUnit, v.units.RainUnit) << int(c.nByte);
    }

    // Every field is set to the value that stands for a missing reading. A barometer of 0 counts
    // as missing.
    LoopPacket none = p;
    none.nBarometer = 0;
    none.nOutsideTemp = 32767;
    none.nWindSpeed = 255;
    none.nWindDir = 32767;
    none.nHumidity = 255;
    none.nSolar = 32767;
    v = ValuesOf(none, 0);
    EXPECT_EQ(VANTAGE_DASH_WINDDIR, v.nWindDir);
    EXPECT_EQ(VANTAGE_DASH_FLOAT, v.fOutsideTemp);
    EXPECT_EQ(VANTAGE_DASH_SHORT, v.nHumidity);
    EXPECT_EQ(VANTAGE_DASH_FLOAT, v.fBarometer);
    EXPECT_EQ(VANTAGE_DASH_FLOAT, v.fWindSpeed);
    EXPECT_EQ(VANTAGE_DASH_SHORT, v.nSolar);
    // A direction of 0, or one above 360, comes back as a dash just like 32767, while 270 passed
    // above.
    for (uint16_t nDir : {0, 361, 65535}) {
        none.nWindDir = nDir;
        EXPECT_EQ(VANTAGE_DASH_WINDDIR, ValuesOf(none, 0).nWindDir) << nDir;
    }
    // Temperature is signed tenths of a degree, so -123 becomes -12.3.
    none.nOutsideTemp = -123;  // below zero Fahrenheit
    EXPECT_FLOAT_EQ(-12.3f, ValuesOf(none, 0).fOutsideTemp);
}

// The first answer carries bytes, including a reversed pair, before the real wake-up answer. The
// second carries three bytes before the acknowledgement. Both runs of junk are skipped.
TEST(ConsoleSession, wakes_skips_junk_and_reads_a_packet)
{
    // Junk before the wake-up answer and before the acknowledgement.
    ScriptedLink link({{'?', 0x0D, 0x0A, 0x0A, 0x0D}, Ack(kPacket, {0x15, 0xFF, 0x0A})});
    LoopPacket p;
    ASSERT_TRUE(CConsoleSession(link).ReadLoop(p));
    EXPECT_EQ(725, p.nOutsideTemp);
    EXPECT_EQ(std::string("\nLOOP 1\n"), link.Sent());
}

// A packet that fails its CRC is requested exactly once more.
TEST(ConsoleSession, a_bad_packet_is_asked_for_once_more)
{
    std::vector<uint8_t> bad = kPacket;
    bad[20] ^= 0x80;
    LoopPacket p;
    ScriptedLink once({kAwake, Ack(bad), Ack(kPacket)});
    ASSERT_TRUE(CConsoleSession(once).ReadLoop(p));
    EXPECT_EQ(std::string("\nLOOP 1\nLOOP 1\n"), once.Sent());

    // With two bad packets the session sends its second LOOP and then gives up; the fourth
    // scripted answer is never requested.
    ScriptedLink twice({kAwake, Ack(bad), Ack(bad), Ack(kPacket)});
    EXPECT_FALSE(CConsoleSession(twice).ReadLoop(p));
    EXPECT_EQ(std::string("\nLOOP 1\nLOOP 1\n"), twice.Sent());

    // A cut packet, a missing acknowledgement or no wake-up answer fail the call.
    ScriptedLink cut({kAwake, Ack({kPacket.begin(), kPacket.begin() + 60})});
    EXPECT_FALSE(CConsoleSession(cut).ReadLoop(p));
    ScriptedLink noAck({kAwake, {0x21, 0x21}});
    EXPECT_FALSE(CConsoleSession(noAck).ReadLoop(p));
    // The single answer is the wake-up pair reversed, which is not taken as awake.
    ScriptedLink asleep({{0x0D, 0x0A}});
    EXPECT_FALSE(CConsoleSession(asleep).ReadLoop(p));
}

// EEBRD 2B 01 gets one byte plus a two-byte CRC; the answer is accepted only while that CRC holds.
TEST(ConsoleSession, reads_the_collector_byte_under_its_crc)
{
    uint8_t nCollector = 0xEE;
    ScriptedLink good({kAwake, Ack({0x10, 0x12, 0x31})});
    ASSERT_TRUE(CConsoleSession(good).ReadCollector(nCollector));
    EXPECT_EQ(0x10, nCollector);
    EXPECT_EQ(std::string("\nEEBRD 2B 01\n"), good.Sent());

    // Changing the last CRC byte from 0x31 to 0x30 makes the call fail, even though a further
    // answer is scripted.
    ScriptedLink bad({kAwake, Ack({0x10, 0x12, 0x30}), Ack({0x20, 0x00, 0x00})});
    EXPECT_FALSE(CConsoleSession(bad).ReadCollector(nCollector));
}

// A TCP device needs a host that is not empty and a port made of digits in 1..65535. Brackets
// around an IPv6 host are stripped, and serial names are refused. Host and port are only checked
// when the parse succeeds.
TEST(ConsoleDevice, tcp_devices_name_a_host_and_a_port)
{
    const struct {
        const char *szDevice;
        bool bTcp;
        const char *szHost;
        const char *szPort;
    } kCases[] = {
        {"tcp:192.0.2.7:4001", true, "192.0.2.7", "4001"},
        {"tcp:logger.local:22222", true, "logger.local", "22222"},
        {"tcp:[::1]:4001", true, "::1", "4001"},
        {"tcp:host:0", false, "", ""},
        {"tcp:host:65536", false, "", ""},
        {"tcp:host:", false, "", ""},
        {"tcp::4001", false, "", ""},
        {"tcp:host:40x1", false, "", ""},
        {"/dev/ttyUSB0", false, "", ""},
        {"COM3", false, "", ""},
    };
    for (const auto &c : kCases) {
        std::string host, port;
        ASSERT_EQ(c.bTcp, ParseTcpDevice(c.szDevice, host, port)) << c.szDevice;
        if (c.bTcp) {
            EXPECT_EQ(c.szHost, host);
            EXPECT_EQ(c.szPort, port);
        }
    }
}

namespace {

// A console behind a loopback TCP port that answers one connection's wake-ups, collector read
// and LOOP requests, then closes.
class TcpConsole {
public:
    // Binding port 0 lets the system pick a free loopback port, which getsockname reads back. The
    // serving thread starts only after m_nPort is set.
    TcpConsole()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        m_listen = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof(a);
        bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(m_listen, 1);
        getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
        m_nPort = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // Joining comes first, and accept blocks until a client connects, so the destructor returns
    // only after one connection has been served or closed.
    ~TcpConsole()
    {
        m_thread.join();
        closesocket(m_listen);
        WSACleanup();
    }
    TcpConsole(const TcpConsole &) = delete;
    TcpConsole &operator=(const TcpConsole &) = delete;

    std::string Device() const { return "tcp:127.0.0.1:" + std::to_string(m_nPort); }

private:
    // Reads one byte at a time and answers each newline-ended line. EEBRD and LOOP get their
    // acknowledged answers; any other line, including the empty wake-up line, gets kAwake. A
    // session doing ReadCollector then ReadLoop sends four lines ("", EEBRD, "", LOOP), so the
    // server answers four times and closes.
    void Serve()
    {
        const SOCKET s = accept(m_listen, nullptr, nullptr);
        std::string line;
        char c = 0;
        int nAnswers = 0;
        while (nAnswers < 4 && recv(s, &c, 1, 0) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            std::vector<uint8_t> answer = kAwake;
            if (line == "EEBRD 2B 01")
                answer = Ack({0x10, 0x12, 0x31});
            else if (line == "LOOP 1")
                answer = Ack(kPacket);
            send(s, reinterpret_cast<const char *>(answer.data()), static_cast<int>(answer.size()),
                 0);
            line.clear();
            ++nAnswers;
        }
        closesocket(s);
    }

    SOCKET m_listen = INVALID_SOCKET;
    unsigned short m_nPort = 0;
    std::thread m_thread;
};

}  // namespace

TEST(ConsoleTcpLink, reads_a_console_and_reports_its_going_away)
{
    std::string error;
    std::unique_ptr<CConsoleLink> link;
    {
        TcpConsole console;
        // One five-second deadline bounds the whole open.
        link = OpenConsoleLink(console.Device(), 19200, Deadline(5000), error);
        ASSERT_TRUE(link) << error;
        CConsoleSession session(*link);
        uint8_t nCollector = 0;
        ASSERT_TRUE(session.ReadCollector(nCollector));
        EXPECT_EQ(0x10, nCollector);
        LoopPacket p;
        ASSERT_TRUE(session.ReadLoop(p));
        EXPECT_EQ(29921, p.nBarometer);
    }
    // The console closed its side: the link fails instead of waiting.
    uint8_t byte = 0;
    // The console's socket is closed once it goes out of scope, so Receive fails at once rather
    // than waiting the 5000 ms.
    EXPECT_EQ(-1, link->Receive(&byte, 1, 5000));

    // Nobody listens on the port any more.
    const std::string device = "tcp:127.0.0.1:1";
    // Port 1 refuses the connection, and the error text starts with the device name.
    EXPECT_FALSE(OpenConsoleLink(device, 19200, Deadline(5000), error));
    EXPECT_EQ(0u, error.find(device)) << error;
}

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A resolver that never answers, until the test lets it go.
std::mutex g_lookupMutex;
std::condition_variable g_lookupLetGo;
bool g_bLetGo = false;
int g_nLookups = 0;

// Counts each call, then blocks until the test sets g_bLetGo. This stands for a lookup that would
// hang forever.
bool NeverAnswers(const std::string &, std::vector<std::string> &, std::string &error)
{
    std::unique_lock<std::mutex> lock(g_lookupMutex);
    ++g_nLookups;
    g_lookupLetGo.wait(lock, [] { return g_bLetGo; });
    error = "let go";
    return false;
}

// Takes 600 ms of a deadline before answering with a loopback address.
bool AnswersLate(const std::string &, std::vector<std::string> &addresses, std::string &)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    addresses = {"127.0.0.1"};
    return true;
}

}  // namespace

// The open must end near its one-second deadline, between 0.9 and 3 s, even though the lookup
// thread stays blocked.
TEST(ConsoleTcpLink, a_name_lookup_that_never_answers_ends_the_open_by_its_deadline)
{
    SetNameLookup(NeverAnswers);
    const std::string device = "tcp:console.invalid:4106";
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OpenConsoleLink(device, 19200, Deadline(1000), error));
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_EQ(device + ": no answer from the name lookup of console.invalid in time", error);
    // Meanwhile another open waits for the lookup under way, and a numeric address needs none.
    EXPECT_FALSE(OpenConsoleLink(device, 19200, Deadline(100), error));
    EXPECT_FALSE(OpenConsoleLink("tcp:127.0.0.1:1", 19200, Deadline(5000), error));
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        EXPECT_EQ(1, g_nLookups);
        // Releases the blocked lookup so its thread can end before the hook is cleared.
        g_bLetGo = true;
    }
    g_lookupLetGo.notify_all();
    SetNameLookup(nullptr);
}

// The deadline is 1.5 s. The lookup uses 0.6 s of it and the reads get what remains, so the call
// ends near 1.5 s and not near 2.1 s.
TEST(ConsoleTcpLink, one_deadline_covers_the_lookup_the_connect_and_the_reads)
{
    // A console that takes the connection and never says a word.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const SOCKET listening = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(a);
    // Port 0 again; the chosen port is read back and put into the device name.
    ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    listen(listening, 1);
    getsockname(listening, reinterpret_cast<sockaddr *>(&a), &len);

    SetNameLookup(AnswersLate);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const Deadline deadline(1500);
    const auto link = OpenConsoleLink("tcp:console.test:" + std::to_string(ntohs(a.sin_port)),
                                      19200, deadline, error);
    ASSERT_TRUE(link) << error;
    uint8_t nCollector = 0;
    EXPECT_FALSE(CConsoleSession(*link).ReadCollector(nCollector, deadline));
    EXPECT_GE(SecondsSince(start), 1.4);
    EXPECT_LT(SecondsSince(start), 2.5);  // not 0.6 s of lookup and 1.5 s of reads
    SetNameLookup(nullptr);
    closesocket(listening);
    WSACleanup();
}

namespace {

// Stores the value low byte first. For example, 29921 (0x74E1) becomes 0xE1 then 0x74.
void Put(std::vector<uint8_t> &bytes, size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// A 52-byte record: stamp, 72.5 deg F, 3 clicks, 29.921 inHg, 450 W/m2, 65 %, 12 mph, code 12.
std::vector<uint8_t> Record(uint16_t nDate, uint16_t nTime, uint8_t nType = 0)
{
    // Every byte not set below stays 0, and r[42] takes the type argument, which can mark the
    // record as damaged.
    std::vector<uint8_t> r(kRecordSize, 0);
    Put(r, 0, nDate);
    Put(r, 2, nTime);
    Put(r, 4, 725);
    Put(r, 10, 3);
    Put(r, 14, 29921);
    Put(r, 16, 450);
    r[23] = 65;
    r[24] = 12;
    r[27] = 12;
    r[42] = nType;
    return r;
}

}  // namespace

// Stamps and CRCs computed with Python (calendar.timegm, binascii.crc_hqx).
TEST(ConsoleArchive, dump_requests_and_clock_bytes_are_the_consoles)
{
    // A stamp of 0 asks for the whole archive; the other bytes were computed with Python, as noted
    // above.
    const struct {
        int64_t nAfter;
        std::vector<uint8_t> bytes;
    } kRequests[] = {
        {0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},                // the whole archive
        {946684800, {0x21, 0x00, 0x00, 0x00, 0x41, 0xFA}},        // 2000-01-01 00:00
        {1772323140 + 59, {0x5C, 0x34, 0x37, 0x09, 0x2E, 0x47}},  // 2026-02-28 23:59:59
        {1797163500, {0x8D, 0x35, 0xB5, 0x04, 0x6B, 0x97}},       // 2026-12-13 12:05
    };
    for (const auto &r : kRequests) {
        uint8_t bytes[6];
        DumpRequest(r.nAfter, bytes);
        EXPECT_EQ(r.bytes, std::vector<uint8_t>(bytes, bytes + 6)) << r.nAfter;
    }
    uint8_t time[8];
    // Encoding then decoding must return the same second, and time[3] is covered by the CRC.
    EncodeTime(1797163530, time);  // 2026-12-13 12:05:30
    EXPECT_EQ(std::vector<uint8_t>({0x1E, 0x05, 0x0C, 0x0D, 0x0C, 0x7E, 0x6E, 0x27}),
              std::vector<uint8_t>(time, time + 8));
    int64_t nSeconds = 0;
    ASSERT_TRUE(DecodeTime(time, nSeconds));
    EXPECT_EQ(1797163530, nSeconds);
    time[3] = 31;  // 31 December: the CRC no longer holds
    EXPECT_FALSE(DecodeTime(time, nSeconds));
}

TEST(ConsoleArchive, a_page_gives_its_records_after_the_index_skipping_a_damaged_one)
{
    // 2026-12-13: records at 12:00 (older, before the index), 12:05, a damaged one, 12:15,
    // then an unused one: the archive's end.
    const uint16_t nDate = 13 + 12 * 32 + 26 * 512;
    std::vector<uint8_t> page = {7};
    for (const auto &r : {Record(nDate, 1200), Record(nDate, 1205), Record(nDate, 1210, 0x5A),
                          Record(nDate, 1215), std::vector<uint8_t>(kRecordSize, 0xFF)})
        page.insert(page.end(), r.begin(), r.end());
    page.insert(page.end(), 4, 0);
    // One leading byte, five 52-byte records and four padding bytes make 265 bytes, with the two
    // CRC bytes still to come.
    ASSERT_EQ(kPageSize - 2, page.size());
    const uint16_t crc = Crc16(page.data(), page.size());
    page.push_back(static_cast<uint8_t>(crc >> 8));
    page.push_back(static_cast<uint8_t>(crc & 0xFF));
    ASSERT_EQ(0, Crc16(page.data(), page.size()));

    Download download;
    // Index 1 skips the 12:00 record. 12:05 and 12:15 are taken, the damaged 12:10 is counted in
    // nSkipped, and the all-0xFF record sets bEnd.
    TakePage(page.data(), 1, 100, download);
    ASSERT_EQ(2u, download.records.size());
    EXPECT_EQ(1797163500, download.records[0].nSeconds);
    EXPECT_EQ(1797163500 + 600, download.records[1].nSeconds);
    const ArchiveRecord &r = download.records[0];
    EXPECT_EQ(725, r.nOutsideTemp);
    EXPECT_EQ(3, r.nRain);
    EXPECT_EQ(29921, r.nBarometer);
    EXPECT_EQ(450, r.nSolar);
    EXPECT_EQ(65, r.nHumidity);
    EXPECT_EQ(12, r.nWindSpeed);
    EXPECT_EQ(12, r.nWindCode);
    EXPECT_EQ(1u, download.nSkipped);
    EXPECT_TRUE(download.bEnd);

    // Stamps going backwards end the download too; so does its limit.
    Download limited;
    // nLast is 12:01, so the 12:00 record at index 0 goes backwards from it and ends the download
    // with nothing taken.
    limited.nLast = 1797163500 + 60;
    TakePage(page.data(), 0, 100, limited);
    EXPECT_TRUE(limited.records.empty());
    EXPECT_TRUE(limited.bEnd);
    Download one;
    // A limit of one stops after the 12:05 record without marking the archive's end.
    TakePage(page.data(), 1, 1, one);
    EXPECT_EQ(1u, one.records.size());
    EXPECT_FALSE(one.bEnd);
}
