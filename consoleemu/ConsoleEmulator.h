// A weather console played on a pseudo-terminal or a TCP port on loopback, for trying the
// serial mode without a console and for tests: it answers the wake-up, "LOOP 1",
// "EEBRD 2B 01" and "EEBRD 2D 01" with answers built from the values it is given, keeps a
// clock (GETTIME, SETTIME) and an archive (DMPAFT), and on request misbehaves.
// It serves one peer at a time on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace emulator {

// The values of a LOOP packet in the console's units, and the EEPROM byte of the rain
// collector's size (bits 4 and 5: 0 = 0.01 in, 1 = 0.2 mm, 2 = 0.1 mm).
struct ConsoleState {
    uint16_t nBarometer = 29921;  // inHg x 1000
    int16_t nOutsideTemp = 725;   // deg F x 10
    uint8_t nWindSpeed = 12;      // mph
    uint16_t nWindDir = 270;
    uint8_t nHumidity = 65;
    uint16_t nSolar = 450;
    uint16_t nStormRain = 23;  // clicks
    uint8_t nCollector = 0x00;
};

enum class Fault {
    None,
    Silent,         // answers nothing at all
    BadCrcOnce,     // the next LOOP packet has a wrong CRC, the ones after it are good
    BadCrcAlways,   // every LOOP packet has a wrong CRC
    CutPacket,      // LOOP packets stop after half their bytes
    JunkBeforeAck,  // junk bytes come before each acknowledgement
    Slow,           // each byte of an answer 50 ms after the one before
    BadPageOnce,    // the next archive page has a wrong CRC, the ones after it are good
    BadPageAlways,  // every archive page has a wrong CRC
    DamagedRecord,  // the next archive page's first record sent has a bad record type
    CutPage,        // the next archive page stops after half its bytes
};

// One archive record as the console stores it, and the console time it is stamped with.
std::vector<uint8_t> ArchiveRecordOf(const ConsoleState &state, int64_t nConsoleSeconds,
                                     uint16_t nRainClicks);

// A LOOP packet with its CRC, as the console sends it.
std::vector<uint8_t> LoopPacketOf(const ConsoleState &state);

// The name by which a pseudo-terminal's console is reached: `link` made a symbolic link to
// `terminal`. Only a link to a pseudo-terminal (/dev/pts/N, one an emulator made earlier) is
// replaced; any other file, link or folder of that name is left alone and refused, with the
// reason in `error`.
bool PlaceLink(const std::string &link, const std::string &terminal, std::string &error);
// Removes `link` when it is still the link to `terminal`, and nothing else.
void RemoveLink(const std::string &link, const std::string &terminal);

class CConsoleEmulator {
public:
    // A console on a new pseudo-terminal; Device() is its terminal's path.
    static std::unique_ptr<CConsoleEmulator> OnPseudoTerminal();
    // A console behind a TCP port on 127.0.0.1 (0: any free one); Device() is
    // "tcp:127.0.0.1:PORT".
    static std::unique_ptr<CConsoleEmulator> OnTcp(uint16_t nPort = 0);
    ~CConsoleEmulator();
    CConsoleEmulator(const CConsoleEmulator &) = delete;
    CConsoleEmulator &operator=(const CConsoleEmulator &) = delete;

    const std::string &Device() const { return m_device; }
    void Set(const ConsoleState &state);
    void SetFault(Fault fault);
    // LOOP packets answered whole (bad CRC or slow included).
    int PacketsSent() const { return m_nPackets; }
    // The clock: console time = UTC + offset seconds; Jump moves it (a daylight-saving step).
    void SetClockOffset(int64_t nSeconds);
    int64_t ClockOffset() const;
    // The archive interval (EEPROM byte 0x2D), in minutes; with bArchiving the console adds a
    // record at the end of every interval of its clock from now on.
    void SetArchiveInterval(uint8_t nMinutes, bool bArchiving);
    // Adds a record stamped at console time nConsoleSeconds (the ring keeps 2,560).
    void AddRecord(int64_t nConsoleSeconds, uint16_t nRainClicks = 0);
    // The console times of the records held, oldest first.
    std::vector<int64_t> RecordTimes() const;
    // Archive pages go out at this line speed (bits per second, 10 bits a byte); 0: at once.
    void SetLineSpeed(uint32_t nBaud);
    // Archive pages sent (bad CRC and cut included).
    int PagesSent() const { return m_nPages; }
    // Pulls the plug: the terminal goes away (its path with it) or the TCP peer is reset,
    // and the console stays gone.
    void Unplug();

private:
    CConsoleEmulator() = default;
    void Run();
    void Stop();
    bool Stopping() const;
    void Serve(int fd);
    // Sends an answer as the fault says; false when the peer went away.
    bool Answer(int fd, const std::vector<uint8_t> &bytes, bool bLoop);
    // Reads exactly n bytes within nTimeoutMs, taking first what `pending` holds.
    bool ReadBytes(int fd, std::vector<uint8_t> &pending, uint8_t *p, size_t n, int nTimeoutMs);
    bool SetTime(int fd, std::vector<uint8_t> &pending);
    bool Dump(int fd, std::vector<uint8_t> &pending);
    void ArchiveDue();
    int64_t ConsoleNow() const;

    std::string m_device;
    int m_nMaster = -1;  // the pseudo-terminal's master, or -1
    int m_nSlave = -1;   // its terminal, held open by the emulator
    int m_nListen = -1;  // the TCP listening socket, or -1
    int m_nStopPipe[2] = {-1, -1};
    std::atomic<int> m_nPackets{0};
    std::atomic<bool> m_bUnplugged{false};
    std::atomic<int> m_nPages{0};
    mutable std::mutex m_mutex;
    int64_t m_nClockOffset = 0;
    uint8_t m_nInterval = 5;
    uint32_t m_nBaud = 0;
    bool m_bArchiving = false;
    int64_t m_nNextArchive = 0;  // console time of the next record when archiving
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> m_archive;
    ConsoleState m_state;
    Fault m_fault = Fault::None;
    std::thread m_thread;
};

}  // namespace emulator
