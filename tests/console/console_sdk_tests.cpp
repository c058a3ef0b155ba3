// The SDK library in serial mode against emulated consoles on a pseudo-terminal and over TCP:
// readings in the console's units, each fault ending in a failed call within the bound and a
// good reading after it, an unplugged console, threads that each keep their own console and
// wait for a device another holds (by any name), 14400 baud, one message per port and outage;
// a console's clock set to UTC and its archive read past bad pages and a damaged record; and
// the emulator's link name.
#include "consoleemu/ConsoleEmulator.h"
#include "tests/driver/SdkCalls.h"

#include <asm/termbits.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

using namespace drivertest;
using emulator::CConsoleEmulator;
using emulator::ConsoleState;
using emulator::Fault;

namespace {

using Clock = std::chrono::steady_clock;

// A failed call takes at most about 5 s; the bound leaves room for a loaded machine.
constexpr double kBoundSeconds = 8.0;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ConsoleSdk : public SdkSuite {
protected:
    static void SetUpTestSuite() { LoadSdk("sdk"); }

    void SetUp() override
    {
        m_pty = CConsoleEmulator::OnPseudoTerminal();
        m_tcp = CConsoleEmulator::OnTcp();
        ConsoleState other;
        other.nOutsideTemp = 410;
        other.nStormRain = 7;
        other.nCollector = 0x10;  // 0.2 mm a click
        m_tcp->Set(other);
        const fs::path ini = s_folder / "VantageSim.ini";
        WriteText(ini, "[Simulator]\r\nMode=serial\r\n[Ports]\r\n1=" + m_pty->Device() +
                           "\r\n2=" + m_tcp->Device() + "\r\n");
        SetEnv("PELMORA_VANTAGESIM_INI", ini.string().c_str());
    }
    void TearDown() override
    {
        s_sdk.CloseCommPort();
        SetEnv("PELMORA_VANTAGESIM_INI", "");
    }

    std::unique_ptr<CConsoleEmulator> m_pty;
    std::unique_ptr<CConsoleEmulator> m_tcp;
};

TEST_F(ConsoleSdk, reads_each_consoles_values_in_its_own_units)
{
    for (int16_t nPort : {1, 2}) {
        ASSERT_EQ(0, s_sdk.OpenCommPort(nPort, 19200)) << nPort;
        ASSERT_EQ(0, s_sdk.LoadCurrentData()) << nPort;
        UnitCodes units{9, 9, 9, 9, 9};
        s_sdk.GetUnits(&units);
        EXPECT_EQ(0, units.TempUnit);
        EXPECT_EQ(nPort == 1 ? 0 : 1, units.RainUnit);
        EXPECT_EQ(0, units.BaromUnit);
        EXPECT_EQ(0, units.WindUnit);
        EXPECT_EQ(270, s_sdk.GetWindDir());
        EXPECT_FLOAT_EQ(nPort == 1 ? 72.5f : 41.0f, s_sdk.GetOutsideTemp());
        EXPECT_EQ(65, s_sdk.GetOutsideHumidity());
        EXPECT_FLOAT_EQ(nPort == 1 ? 0.23f : 1.4f, s_sdk.GetStormRain());
        EXPECT_FLOAT_EQ(29.921f, s_sdk.GetBarometer());
        EXPECT_FLOAT_EQ(12.0f, s_sdk.GetWindSpeed());
        EXPECT_EQ(450, s_sdk.GetSolarRad());
        s_sdk.CloseCommPort();
        // Closed: the getters have no reading.
        EXPECT_EQ(VANTAGE_DASH_FLOAT, s_sdk.GetOutsideTemp());
    }
    EXPECT_EQ(1, m_pty->PacketsSent());
    EXPECT_EQ(1, m_tcp->PacketsSent());
}

TEST_F(ConsoleSdk, each_fault_fails_one_call_in_bounds_and_the_next_reads_again)
{
    const struct {
        Fault fault;
        bool bFirstCallReads;
    } kFaults[] = {
        {Fault::Silent, false}, {Fault::BadCrcAlways, false}, {Fault::CutPacket, false},
        {Fault::Slow, false},   {Fault::BadCrcOnce, true},    {Fault::JunkBeforeAck, true},
    };
    for (CConsoleEmulator *console : {m_pty.get(), m_tcp.get()}) {
        const int16_t nPort = console == m_pty.get() ? 1 : 2;
        for (const auto &f : kFaults) {
            SCOPED_TRACE(console->Device() + " fault " + std::to_string(int(f.fault)));
            ASSERT_EQ(0, s_sdk.OpenCommPort(nPort, 19200));
            console->SetFault(f.fault);
            const auto start = Clock::now();
            EXPECT_EQ(f.bFirstCallReads ? 0 : -1, s_sdk.LoadCurrentData());
            EXPECT_LT(SecondsSince(start), kBoundSeconds);
            console->SetFault(Fault::None);
            EXPECT_EQ(0, s_sdk.LoadCurrentData());
            EXPECT_EQ(270, s_sdk.GetWindDir());
            s_sdk.CloseCommPort();
        }
    }
}

TEST_F(ConsoleSdk, a_console_that_does_not_answer_leaves_the_port_closed)
{
    m_pty->SetFault(Fault::Silent);
    const auto start = Clock::now();
    EXPECT_NE(0, s_sdk.OpenCommPort(1, 19200));
    EXPECT_LT(SecondsSince(start), kBoundSeconds);
    EXPECT_NE(0, s_sdk.LoadCurrentData());
    m_pty->SetFault(Fault::None);
    EXPECT_EQ(0, s_sdk.OpenCommPort(1, 19200));
    EXPECT_EQ(0, s_sdk.LoadCurrentData());

    // No device for the port, a device that is not there, a speed a serial line has not.
    s_sdk.CloseCommPort();
    EXPECT_NE(0, s_sdk.OpenCommPort(0, 19200));
    EXPECT_NE(0, s_sdk.OpenCommPort(250, 19200));  // /dev/ttyS249
    EXPECT_NE(0, s_sdk.OpenCommPort(1, 12345));
}

TEST_F(ConsoleSdk, an_unplugged_console_fails_the_call_and_the_port_no_longer_opens)
{
    for (CConsoleEmulator *console : {m_pty.get(), m_tcp.get()}) {
        const int16_t nPort = console == m_pty.get() ? 1 : 2;
        SCOPED_TRACE(console->Device());
        ASSERT_EQ(0, s_sdk.OpenCommPort(nPort, 19200));
        console->Unplug();
        const auto start = Clock::now();
        EXPECT_EQ(-1, s_sdk.LoadCurrentData());
        EXPECT_LT(SecondsSince(start), kBoundSeconds);
        s_sdk.CloseCommPort();
        EXPECT_NE(0, s_sdk.OpenCommPort(nPort, 19200));
    }
}

TEST_F(ConsoleSdk, threads_keep_their_own_consoles)
{
    // Two stations' sequences at once, on their own threads: neither sees the other's values.
    auto station = [](int16_t nPort, float fTemp, int &nGood) {
        for (int i = 0; i < 20; ++i) {
            if (s_sdk.OpenCommPort(nPort, 19200) != 0)
                continue;
            if (s_sdk.LoadCurrentData() == 0 && s_sdk.GetOutsideTemp() == fTemp)
                ++nGood;
            s_sdk.CloseCommPort();
        }
    };
    int nGood1 = 0;
    int nGood2 = 0;
    std::thread one(station, 1, 72.5f, std::ref(nGood1));
    std::thread two(station, 2, 41.0f, std::ref(nGood2));
    one.join();
    two.join();
    EXPECT_EQ(20, nGood1);
    EXPECT_EQ(20, nGood2);

    // A console open on one thread is refused to another after the call's 5 s...
    ASSERT_EQ(0, s_sdk.OpenCommPort(1, 19200));
    int16_t nOther = 0;
    auto start = Clock::now();
    std::thread([&] { nOther = s_sdk.OpenCommPort(1, 19200); }).join();
    EXPECT_NE(0, nOther);
    EXPECT_GE(SecondsSince(start), 4.9);
    EXPECT_LT(SecondsSince(start), kBoundSeconds);

    // ...and the other waits for it while it is held, under any name of the device.
    const fs::path link = s_folder / "console-link";
    fs::remove(link);
    fs::create_symlink(m_pty->Device(), link);
    WriteText(s_folder / "VantageSim.ini", "[Simulator]\r\nMode=serial\r\n[Ports]\r\n1=" +
                                               m_pty->Device() + "\r\n3=" + link.string() + "\r\n");
    double dWaited = 0;
    std::thread other([&] {
        const auto asked = Clock::now();
        nOther = s_sdk.OpenCommPort(3, 19200);
        dWaited = SecondsSince(asked);
        if (nOther == 0)
            nOther = s_sdk.LoadCurrentData();
        s_sdk.CloseCommPort();
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    s_sdk.CloseCommPort();
    other.join();
    EXPECT_EQ(0, nOther);
    EXPECT_GE(dWaited, 0.9);
    fs::remove(link);
}

TEST_F(ConsoleSdk, each_ports_failure_is_said_once_per_outage_and_its_recovery_once)
{
    // A reading of each first, which ends whatever outage an earlier test left under the names.
    for (int16_t nPort : {1, 2}) {
        ASSERT_EQ(0, s_sdk.OpenCommPort(nPort, 19200));
        ASSERT_EQ(0, s_sdk.LoadCurrentData());
        s_sdk.CloseCommPort();
    }
    // The SDK's standard error, into a file.
    const fs::path captured = s_folder / "stderr.txt";
    std::fflush(stderr);
    const int nSaved = dup(2);
    const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
    // Two consoles failing every reading, polled in turn, then reading again.
    for (Fault fault : {Fault::BadCrcAlways, Fault::None, Fault::BadCrcAlways}) {
        m_pty->SetFault(fault);
        m_tcp->SetFault(fault);
        for (int nRound = 0; nRound < 3; ++nRound) {
            for (int16_t nPort : {1, 2}) {
                EXPECT_EQ(0, s_sdk.OpenCommPort(nPort, 19200));
                EXPECT_EQ(fault == Fault::None ? 0 : -1, s_sdk.LoadCurrentData());
                s_sdk.CloseCommPort();
            }
        }
    }
    std::fflush(stderr);
    dup2(nSaved, 2);
    close(nSaved);
    const std::string failed = ": no current data from the console\n";
    const std::string again = ": the console answers again\n";
    const std::string pty = "VantageSim: " + m_pty->Device();
    const std::string tcp = "VantageSim: " + m_tcp->Device();
    EXPECT_EQ(pty + failed + tcp + failed + pty + again + tcp + again + pty + failed + tcp + failed,
              ReadText(captured));
}

TEST_F(ConsoleSdk, a_console_at_14400_baud_is_read_and_its_line_set_to_that_speed)
{
    ASSERT_EQ(0, s_sdk.OpenCommPort(1, 14400));
    EXPECT_EQ(0, s_sdk.LoadCurrentData());
    EXPECT_FLOAT_EQ(72.5f, s_sdk.GetOutsideTemp());
    s_sdk.CloseCommPort();
    // The emulator holds the terminal open: its settings stay as the SDK left them.
    const int fd = open(m_pty->Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios2 tio{};
    ASSERT_EQ(0, ioctl(fd, TCGETS2, &tio));
    close(fd);
    EXPECT_EQ(14400u, tio.c_ospeed);
    EXPECT_EQ(14400u, tio.c_ispeed);
    EXPECT_EQ(static_cast<tcflag_t>(BOTHER), tio.c_cflag & CBAUD);
}

TEST_F(ConsoleSdk, a_consoles_clock_is_kept_on_utc_and_its_archive_read_past_bad_pages)
{
    using ReadArchive =
        int32_t(VANTAGEPRO_CALL *)(int64_t, PelmoraArchiveRecord *, int32_t, int32_t *);
    const ReadArchive read = Export<ReadArchive>(s_hModule, "PelmoraReadArchive");
    ASSERT_NE(nullptr, read);
    // A console of its own (a device whose clock was never looked at), an hour ahead. Named
    // by host name: an earlier test's console on the same reused port had its clock checked.
    const auto console = CConsoleEmulator::OnTcp();
    console->SetClockOffset(3600);
    const std::string device = console->Device();
    WriteText(s_folder / "VantageSim.ini",
              "[Simulator]\r\nMode=serial\r\n[Ports]\r\n4=tcp:localhost" +
                  device.substr(device.rfind(':')) + "\r\n");
    ASSERT_EQ(0, s_sdk.OpenCommPort(4, 19200));
    EXPECT_LE(std::llabs(console->ClockOffset()), 5);

    const int64_t nNow = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const int64_t nBase = nNow / 60 * 60 - 600;
    for (int k = 0; k < 8; ++k)
        console->AddRecord(nBase + k * 60, 3);
    const struct {
        Fault fault;
        int64_t nAfter;
        std::vector<int> expected;  // the records' k
        int32_t nSkipped;
    } kCases[] = {
        {Fault::None, nBase - 1, {0, 1, 2, 3, 4, 5, 6, 7}, 0},
        {Fault::BadPageOnce, nBase + 60, {2, 3, 4, 5, 6, 7}, 0},
        {Fault::CutPage, nBase + 60, {2, 3, 4, 5, 6, 7}, 0},
        {Fault::DamagedRecord, nBase - 1, {1, 2, 3, 4, 5, 6, 7}, 1},
        // A page that never comes whole ends the download with what was good: nothing here.
        {Fault::BadPageAlways, nBase + 60, {}, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        console->SetFault(c.fault);
        PelmoraArchiveRecord records[16] = {};
        int32_t nSkipped = -1;
        const auto start = Clock::now();
        const int32_t n = read(c.nAfter, records, 16, &nSkipped);
        EXPECT_LT(SecondsSince(start), 3 * kBoundSeconds);
        ASSERT_EQ(static_cast<int32_t>(c.expected.size()), n);
        EXPECT_EQ(c.nSkipped, nSkipped);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(nBase + c.expected[static_cast<size_t>(i)] * 60, records[i].nUtcTime);
            EXPECT_FLOAT_EQ(72.5f, records[i].fOutsideTemp);
            EXPECT_NEAR(0.762, records[i].fRain, 1e-6);  // 3 clicks of 0.01 in
            EXPECT_EQ(12, records[i].nWindCode);         // 270 degrees
        }
        // The cycle goes on.
        console->SetFault(Fault::None);
        EXPECT_EQ(0, s_sdk.LoadCurrentData());
    }

    // A daylight-saving step set on the console: its next record is stamped an hour ahead and
    // handed out at that UTC time (the connector skips it), and the next opening sets the
    // clock back rather than an hour later.
    console->SetClockOffset(3600);
    const int64_t nAhead = nNow / 60 * 60 + 3600;  // stamps have whole minutes
    console->AddRecord(nAhead);
    PelmoraArchiveRecord ahead[4] = {};
    ASSERT_EQ(1, read(nBase + 7 * 60, ahead, 4, nullptr));
    EXPECT_EQ(nAhead, ahead[0].nUtcTime);
    s_sdk.CloseCommPort();
    ASSERT_EQ(0, s_sdk.OpenCommPort(4, 19200));
    EXPECT_LE(std::llabs(console->ClockOffset()), 5);
    s_sdk.CloseCommPort();
}

TEST(ConsoleEmulatorLink, only_a_pseudo_terminals_link_is_replaced)
{
    const fs::path folder = fs::current_path() / "emulator-link";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / "Halmdrv.ini";
    WriteText(file, "[Settings]\r\n");
    const fs::path elsewhere = folder / "elsewhere";
    fs::create_symlink(file, elsewhere);
    std::string error;
    for (const fs::path &taken : {file, elsewhere, folder}) {
        EXPECT_FALSE(emulator::PlaceLink(taken.string(), "/dev/pts/7", error)) << taken;
        EXPECT_NE(std::string::npos, error.find("not replacing it")) << error;
    }
    EXPECT_EQ("[Settings]\r\n", ReadText(file));
    EXPECT_EQ(file, fs::read_symlink(elsewhere));

    // A link left by an earlier run is replaced; at the end only its own link goes.
    const fs::path link = folder / "console-1";
    fs::create_symlink("/dev/pts/999", link);
    ASSERT_TRUE(emulator::PlaceLink(link.string(), "/dev/pts/7", error)) << error;
    EXPECT_EQ("/dev/pts/7", fs::read_symlink(link).string());
    emulator::RemoveLink(link.string(), "/dev/pts/8");
    EXPECT_TRUE(fs::is_symlink(link));
    emulator::RemoveLink(link.string(), "/dev/pts/7");
    EXPECT_FALSE(fs::is_symlink(link));
    emulator::RemoveLink(file.string(), "/dev/pts/7");
    EXPECT_TRUE(fs::exists(file));
    fs::remove_all(folder);
}

}  // namespace
