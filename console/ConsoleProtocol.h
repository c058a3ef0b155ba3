// The console's serial protocol: the wake-up, the LOOP packet of current readings, the reads
// of the rain collector's size and the archive interval from the console's EEPROM, its clock,
// the download of its archive in pages, and the CRC that seals every answer.
// The console's values are kept in its own units; ConsoleValues hands them out as the SDK's
// getters return them.
#pragma once

#include "console/ConsoleLink.h"
#include "console/VantagePro.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace console {

constexpr size_t kLoopSize = 99;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kPageAgain = 0x21;  // a page whose CRC failed is asked for again
constexpr uint8_t kBadCrc = 0x18;     // the console's answer to a request with a bad CRC
constexpr uint8_t kEscape = 0x1B;     // ends a download
constexpr size_t kRecordSize = 52;
constexpr size_t kPageSize = 267;  // sequence byte, 5 records, 4 unused bytes, CRC
constexpr size_t kRecordsPerPage = 5;
constexpr uint32_t kPageTries = 3;
// A whole SDK call (opening the link, the wake-up and the answer) gives up after this long.
constexpr uint32_t kCallBudgetMs = 5000;
constexpr uint32_t kWakeTries = 3;
constexpr uint32_t kWakeWaitMs = 1200;

// CRC-16-CCITT as XMODEM uses it (polynomial 0x1021, start 0, no reflection, no final XOR),
// continued from `crc`. An answer with its CRC appended, high byte first, sums to 0.
uint16_t Crc16(const uint8_t *pBytes, size_t nLength, uint16_t crc = 0);

// The fields of a LOOP packet that the SDK's getters report, in the packet's units.
struct LoopPacket {
    uint16_t nBarometer = 0;   // inHg x 1000; 0: none
    int16_t nOutsideTemp = 0;  // deg F x 10; 32767: none
    uint8_t nWindSpeed = 0;    // mph; 255: none
    uint16_t nWindDir = 0;     // degrees 1 to 360; 0: no direction; 32767: none
    uint8_t nHumidity = 0;     // %; 255: none
    uint16_t nSolar = 0;       // W/m2; 32767: none
    uint16_t nStormRain = 0;   // rain collector clicks
};

enum class PacketResult { Ok, BadCrc, NotLoop };

// Checks and decodes the 99 bytes of a LOOP answer: its CRC first, then "LOO", packet type 0
// and the LF CR before the CRC.
PacketResult ParseLoop(const uint8_t *pPacket, LoopPacket &packet);

// The getters' values of one packet, given the EEPROM byte that holds the collector size.
struct ConsoleValues {
    int16_t nWindDir = VANTAGE_DASH_WINDDIR;
    float fOutsideTemp = VANTAGE_DASH_FLOAT;
    int16_t nHumidity = VANTAGE_DASH_SHORT;
    float fStormRain = VANTAGE_DASH_FLOAT;
    float fBarometer = VANTAGE_DASH_FLOAT;
    float fWindSpeed = VANTAGE_DASH_FLOAT;
    int16_t nSolar = VANTAGE_DASH_SHORT;
    UnitCodes units{0, 0, 0, 0, 0};
};
ConsoleValues ValuesOf(const LoopPacket &packet, uint8_t nCollectorByte);

// A console time (its clock keeps no zone: seconds since 1970 as if it were UTC) as the
// 6 bytes of GETTIME and SETTIME: seconds, minutes, hour, day, month, year - 1900; then the
// CRC, high byte first.
void EncodeTime(int64_t nSeconds, uint8_t (&bytes)[8]);
// False when the CRC fails or the bytes name no time.
bool DecodeTime(const uint8_t (&bytes)[8], int64_t &nSeconds);

// The archive's stamps: date = day + month x 32 + (year - 2000) x 512, time = hour x 100 +
// minute. 0 and 0 for a time before 2000.
void StampOf(int64_t nSeconds, uint16_t &nDate, uint16_t &nTime);
// False when the stamp names no time.
bool SecondsOf(uint16_t nDate, uint16_t nTime, int64_t &nSeconds);

// The 6 bytes sent after DMPAFT: the stamp of nAfter (console time; 0 asks for the whole
// archive), little-endian, then the CRC over those 4 bytes, high byte first.
void DumpRequest(int64_t nAfter, uint8_t (&bytes)[6]);

// The fields of an archive record the SDK reports, in the console's units.
struct ArchiveRecord {
    int64_t nSeconds = 0;          // console time: the end of the record's interval
    int16_t nOutsideTemp = 32767;  // deg F x 10; 32767: none
    uint16_t nRain = 0;            // collector clicks in the interval
    uint16_t nBarometer = 0;       // inHg x 1000; 0: none
    uint16_t nSolar = 32767;       // W/m2; 32767: none
    uint8_t nHumidity = 255;       // %; 255: none
    uint8_t nWindSpeed = 255;      // mph; 255: none
    uint8_t nWindCode = 255;       // 0 = N ... 15 = NNW; 255: none
};

enum class RecordResult { Ok, Unused, Damaged };
// One 52-byte record: unused when its first 4 bytes are all 0xFF or all 0x00, damaged when
// its type is not 0 or its stamp names no time.
RecordResult ParseRecord(const uint8_t *pRecord, ArchiveRecord &record);

// What a download gathered.
struct Download {
    std::vector<ArchiveRecord> records;  // oldest first, each newer than the one before
    int64_t nLast = 0;                   // console time of the newest record taken
    uint32_t nSkipped = 0;               // damaged records
    bool bEnd = false;                   // the archive's end was reached
};

// Takes the records of one 267-byte page (its CRC checked by the caller) from nFirst on: ends
// the download at an unused record or a stamp not newer than the last one taken, and when
// the download holds nMax records.
void TakePage(const uint8_t *pPage, size_t nFirst, size_t nMax, Download &download);

// One conversation with a console over a link: each call ends by its deadline (by default
// kCallBudgetMs from its start) and fails at once when the link fails.
class CConsoleSession {
public:
    explicit CConsoleSession(CConsoleLink &link) : m_link(link) {}

    // Wakes the console and reads the EEPROM byte that holds the rain collector's size.
    bool ReadCollector(uint8_t &nCollectorByte, const Deadline &deadline = Deadline(kCallBudgetMs));
    // Wakes the console and reads one LOOP packet (asked once more after a bad CRC).
    bool ReadLoop(LoopPacket &packet, const Deadline &deadline = Deadline(kCallBudgetMs));
    // Wakes the console and reads its archive interval in minutes (EEPROM byte 0x2D).
    bool ReadArchiveInterval(uint8_t &nMinutes, const Deadline &deadline = Deadline(kCallBudgetMs));
    // Wakes the console and reads or sets its clock (console time).
    bool ReadTime(int64_t &nSeconds, const Deadline &deadline = Deadline(kCallBudgetMs));
    bool SetTime(int64_t nSeconds, const Deadline &deadline = Deadline(kCallBudgetMs));
    // Downloads the records after nAfter (console time) until the archive's end or nMax
    // records. Each step (the request, each page) has kCallBudgetMs of its own. A page whose
    // CRC fails is asked for again up to kPageTries times, then the download ends with what
    // was good. False when the console did not take the request.
    bool DumpAfter(int64_t nAfter, size_t nMax, Download &download);

private:
    bool WakeUp(const Deadline &deadline);
    bool Command(const char *szCommand, const Deadline &deadline);
    bool ReadExactly(uint8_t *pBytes, size_t nLength, const Deadline &deadline);
    bool ReadEeprom(const char *szCommand, uint8_t &nByte, const Deadline &deadline);
    bool SendByte(uint8_t nByte, const Deadline &deadline);

    CConsoleLink &m_link;
};

}  // namespace console
