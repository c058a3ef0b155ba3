/*
 * Implements the console's wire protocol: the CRC, the codecs between seconds and the console's
 * time and archive stamps, the parsing of LOOP packets and archive records, and CConsoleSession's
 * exchanges over a CConsoleLink. The free functions only convert bytes and numbers; the session
 * methods build on them. Each single-answer read wakes the console, sends a command, waits for its
 * ACK, reads a fixed-size answer and checks the CRC, asking once more after a bad CRC. DumpAfter
 * runs the paging handshake and hands each good page to TakePage, which carries nLast and bEnd in
 * the shared Download from page to page.
 */
#include "console/ConsoleProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace console {

uint16_t Crc16(const uint8_t *pBytes, size_t nLength, uint16_t crc)
{
    for (size_t i = 0; i < nLength; ++i) {
        // The byte enters the high end of the register and is shifted out most significant bit
        // first, which is why the appended CRC goes high byte first.
        crc = static_cast<uint16_t>(crc ^ (pBytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
    }
    return crc;
}

namespace {

uint16_t Word(const uint8_t *p, size_t offset)
{
    // Little-endian: the byte at offset is the low half.
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counts the year from March, so a leap day falls at the end of the shifted year and
    // February's length never shifts the later months.
    y -= m <= 2;
    // Floors the division for negative years so that yoe stays in 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year: (153 × month index + 2) / 5 sums the month lengths before it;
    // January (index 10) gives 1532 / 5 = 306.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Uses the same offset that CivilOf adds back, so the two functions are inverses.
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t nYear;
    unsigned nMonth, nDay, nHour, nMinute, nSecond;
};

Civil CivilOf(int64_t nSeconds)
{
    // Floors toward minus infinity, so nRest stays in 0..86399; -1 gives z = -1 and nRest = 86399.
    int64_t z = (nSeconds >= 0 ? nSeconds : nSeconds - 86399) / 86400;
    const int64_t nRest = nSeconds - z * 86400;
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Removes the leap days already passed in the era before dividing by 365, so the last day of a
    // leap year still counts in that year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    Civil c;
    c.nDay = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    c.nMonth = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next civil year.
    c.nYear = yoe + era * 400 + (c.nMonth <= 2);
    c.nHour = static_cast<unsigned>(nRest / 3600);
    c.nMinute = static_cast<unsigned>(nRest % 3600 / 60);
    c.nSecond = static_cast<unsigned>(nRest % 60);
    return c;
}

// Seconds of a civil time; false when the fields name no time.
bool SecondsOfCivil(int64_t nYear, unsigned nMonth, unsigned nDay, unsigned nHour, unsigned nMinute,
                    unsigned nSecond, int64_t &nSeconds)
{
    // February allows 29 here, and the leap test below rejects the 29th in other years.
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > kDays[nMonth - 1] || nHour > 23 ||
        nMinute > 59 || nSecond > 59)
        return false;
    const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    if (nMonth == 2 && nDay == 29 && !bLeap)
        return false;
    nSeconds = DaysFromCivil(nYear, nMonth, nDay) * 86400 + int64_t{nHour} * 3600 +
               int64_t{nMinute} * 60 + nSecond;
    return true;
}

// The buffer needs nLength + 2 bytes; the CRC goes high byte first, so a Crc16 over all of them
// gives 0.
void PutCrc(uint8_t *pBytes, size_t nLength)
{
    const uint16_t crc = Crc16(pBytes, nLength);
    pBytes[nLength] = static_cast<uint8_t>(crc >> 8);
    pBytes[nLength + 1] = static_cast<uint8_t>(crc & 0xFF);
}

}  // namespace

void EncodeTime(int64_t nSeconds, uint8_t (&bytes)[8])
{
    const Civil c = CivilOf(nSeconds);
    bytes[0] = static_cast<uint8_t>(c.nSecond);
    bytes[1] = static_cast<uint8_t>(c.nMinute);
    bytes[2] = static_cast<uint8_t>(c.nHour);
    bytes[3] = static_cast<uint8_t>(c.nDay);
    bytes[4] = static_cast<uint8_t>(c.nMonth);
    // One byte holds year − 1900, so only years 1900 to 2155 fit.
    bytes[5] = static_cast<uint8_t>(c.nYear - 1900);
    PutCrc(bytes, 6);
}

bool DecodeTime(const uint8_t (&bytes)[8], int64_t &nSeconds)
{
    // A Crc16 over the data and its CRC is 0 when the answer is intact; the fields are still
    // checked, so an intact answer that names an impossible time fails.
    return Crc16(bytes, 8) == 0 && SecondsOfCivil(1900 + bytes[5], bytes[4], bytes[3], bytes[2],
                                                  bytes[1], bytes[0], nSeconds);
}

void StampOf(int64_t nSeconds, uint16_t &nDate, uint16_t &nTime)
{
    const Civil c = CivilOf(nSeconds);
    // The year field holds year − 2000 in 7 bits (0..127); a time outside that range gets the zero
    // stamp instead.
    if (c.nYear < 2000 || c.nYear > 2127) {
        nDate = 0;
        nTime = 0;
        return;
    }
    // Day in bits 0–4, month in 5–8, year in 9–15: day 5, month 2 and year offset 1 give 5 + 64 +
    // 512 = 581.
    nDate = static_cast<uint16_t>(c.nDay + c.nMonth * 32 + (c.nYear - 2000) * 512);
    nTime = static_cast<uint16_t>(c.nHour * 100 + c.nMinute);
}

bool SecondsOf(uint16_t nDate, uint16_t nTime, int64_t &nSeconds)
{
    // A zero stamp decodes as month 0, which SecondsOfCivil rejects.
    return SecondsOfCivil(2000 + (nDate >> 9), (nDate >> 5) & 15, nDate & 31, nTime / 100,
                          nTime % 100, 0, nSeconds);
}

void DumpRequest(int64_t nAfter, uint8_t (&bytes)[6])
{
    uint16_t nDate = 0, nTime = 0;
    // nAfter of 0 or less keeps the zero stamp, which asks for the whole archive; StampOf gives
    // the same zero stamp for times outside its years.
    if (nAfter > 0)
        StampOf(nAfter, nDate, nTime);
    bytes[0] = static_cast<uint8_t>(nDate & 0xFF);
    bytes[1] = static_cast<uint8_t>(nDate >> 8);
    bytes[2] = static_cast<uint8_t>(nTime & 0xFF);
    bytes[3] = static_cast<uint8_t>(nTime >> 8);
    PutCrc(bytes, 4);
}

RecordResult ParseRecord(const uint8_t *p, ArchiveRecord &record)
{
    // The first 4 bytes are the stamp; all ones or all zeros mark a slot never written.
    const bool bOnes = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF;
    const bool bZeros = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    if (bOnes || bZeros)
        return RecordResult::Unused;
    // Byte 42 is the record type; any nonzero type, or a stamp that names no time, counts as
    // damaged.
    if (p[42] != 0 || !SecondsOf(Word(p, 0), Word(p, 2), record.nSeconds))
        return RecordResult::Damaged;
    record.nOutsideTemp = static_cast<int16_t>(Word(p, 4));
    record.nRain = Word(p, 10);
    record.nBarometer = Word(p, 14);
    record.nSolar = Word(p, 16);
    record.nHumidity = p[23];
    record.nWindSpeed = p[24];
    record.nWindCode = p[27];
    return RecordResult::Ok;
}

void TakePage(const uint8_t *pPage, size_t nFirst, size_t nMax, Download &download)
{
    // Record i starts at 1 + i × kRecordSize because the page begins with a sequence byte.
    for (size_t i = nFirst; i < kRecordsPerPage && !download.bEnd; ++i) {
        // Checked before parsing, so the download never holds more than nMax records.
        if (download.records.size() >= nMax)
            return;
        ArchiveRecord record;
        switch (ParseRecord(pPage + 1 + i * kRecordSize, record)) {
        case RecordResult::Unused: download.bEnd = true; break;
        // A damaged record is counted and skipped without ending the download.
        case RecordResult::Damaged: ++download.nSkipped; break;
        case RecordResult::Ok:
            // Older stamps after newer ones: the ring's oldest records, already seen.
            if (record.nSeconds <= download.nLast) {
                download.bEnd = true;
                break;
            }
            download.records.push_back(record);
            download.nLast = record.nSeconds;
            break;
        }
    }
}

PacketResult ParseLoop(const uint8_t *p, LoopPacket &packet)
{
    // The CRC covers all 99 bytes, the trailing CRC included, so an intact packet gives 0.
    if (Crc16(p, kLoopSize) != 0)
        return PacketResult::BadCrc;
    if (std::memcmp(p, "LOO", 3) != 0 || p[4] != 0 || p[95] != 0x0A || p[96] != 0x0D)
        return PacketResult::NotLoop;
    packet.nBarometer = Word(p, 7);
    packet.nOutsideTemp = static_cast<int16_t>(Word(p, 12));
    packet.nWindSpeed = p[14];
    packet.nWindDir = Word(p, 16);
    packet.nHumidity = p[33];
    packet.nSolar = Word(p, 44);
    packet.nStormRain = Word(p, 46);
    return PacketResult::Ok;
}

ConsoleValues ValuesOf(const LoopPacket &packet, uint8_t nCollectorByte)
{
    ConsoleValues v;
    // Direction 0 is the console's "no direction" (calm): no reading, like its dash value.
    if (packet.nWindDir >= 1 && packet.nWindDir <= 360)
        v.nWindDir = static_cast<int16_t>(packet.nWindDir);
    // The sentinels leave ConsoleValues' dash defaults in place.
    if (packet.nOutsideTemp != 32767)
        v.fOutsideTemp = static_cast<float>(packet.nOutsideTemp / 10.0);
    if (packet.nHumidity != 255)
        v.nHumidity = packet.nHumidity;
    if (packet.nBarometer != 0)
        v.fBarometer = static_cast<float>(packet.nBarometer / 1000.0);
    if (packet.nWindSpeed != 255)
        v.fWindSpeed = packet.nWindSpeed;
    if (packet.nSolar < 32767)
        v.nSolar = static_cast<int16_t>(packet.nSolar);
    // The collector's size: 0.01 in a click (rain code 0, inches), 0.2 mm or 0.1 mm (code 1).
    switch ((nCollectorByte >> 4) & 3) {
    case 0:
        v.units.RainUnit = 0;
        v.fStormRain = static_cast<float>(packet.nStormRain * 0.01);
        break;
    case 1:
        v.units.RainUnit = 1;
        v.fStormRain = static_cast<float>(packet.nStormRain * 0.2);
        break;
    case 2:
        v.units.RainUnit = 1;
        v.fStormRain = static_cast<float>(packet.nStormRain * 0.1);
        break;
    // fStormRain keeps its dash value.
    default: v.units.RainUnit = 1; break;  // a size the console does not define: no rain
    }
    return v;
}

bool CConsoleSession::WakeUp(const Deadline &deadline)
{
    static const uint8_t kLf = 0x0A;
    for (uint32_t nTry = 0; nTry < kWakeTries && !deadline.Passed(); ++nTry) {
        // Stale bytes are dropped first, so an old LF CR cannot count as this wake-up's answer.
        m_link.Discard();
        if (!m_link.Send(&kLf, 1, deadline.Left(kCallBudgetMs)))
            return false;
        // An awake console answers LF CR; anything before it is skipped.
        const Deadline wait(deadline.Left(kWakeWaitMs));
        uint8_t previous = 0;
        while (!wait.Passed()) {
            uint8_t byte = 0;
            // Receive returns a negative count when the link fails and 0 when nothing has arrived
            // yet.
            const int n = m_link.Receive(&byte, 1, wait.Left());
            if (n < 0)
                return false;
            if (n == 0)
                continue;
            // Only an LF directly followed by CR counts; previous carries the byte before.
            if (previous == 0x0A && byte == 0x0D)
                return true;
            previous = byte;
        }
    }
    return false;
}

bool CConsoleSession::Command(const char *szCommand, const Deadline &deadline)
{
    // Dropping pending bytes first keeps an ACK from an earlier exchange from being taken for this
    // one.
    m_link.Discard();
    const std::string line = std::string(szCommand) + "\n";
    if (!m_link.Send(line.data(), line.size(), deadline.Left()))
        return false;
    // Junk before the acknowledgement is skipped.
    while (!deadline.Passed()) {
        uint8_t byte = 0;
        const int n = m_link.Receive(&byte, 1, deadline.Left());
        if (n < 0)
            return false;
        // Any byte other than ACK is read and ignored until the deadline.
        if (n == 1 && byte == kAck)
            return true;
    }
    return false;
}

bool CConsoleSession::ReadExactly(uint8_t *pBytes, size_t nLength, const Deadline &deadline)
{
    size_t nGot = 0;
    while (nGot < nLength && !deadline.Passed()) {
        // Reads may arrive in pieces; a 0-byte read just loops until the deadline.
        const int n = m_link.Receive(pBytes + nGot, nLength - nGot, deadline.Left());
        if (n < 0)
            return false;
        nGot += static_cast<size_t>(n);
    }
    return nGot == nLength;
}

bool CConsoleSession::ReadEeprom(const char *szCommand, uint8_t &nByte, const Deadline &deadline)
{
    if (!WakeUp(deadline))
        return false;
    // A second attempt follows only a bad CRC; a link failure or time-out fails at once.
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        uint8_t answer[3];
        if (!Command(szCommand, deadline) || !ReadExactly(answer, sizeof(answer), deadline))
            return false;
        // The answer is the byte and its 2-byte CRC.
        if (Crc16(answer, sizeof(answer)) == 0) {
            nByte = answer[0];
            return true;
        }
    }
    return false;
}

bool CConsoleSession::ReadCollector(uint8_t &nCollectorByte, const Deadline &deadline)
{
    return ReadEeprom("EEBRD 2B 01", nCollectorByte, deadline);
}

bool CConsoleSession::ReadArchiveInterval(uint8_t &nMinutes, const Deadline &deadline)
{
    return ReadEeprom("EEBRD 2D 01", nMinutes, deadline);
}

bool CConsoleSession::SendByte(uint8_t nByte, const Deadline &deadline)
{
    return m_link.Send(&nByte, 1, deadline.Left());
}

bool CConsoleSession::ReadTime(int64_t &nSeconds, const Deadline &deadline)
{
    if (!WakeUp(deadline))
        return false;
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        uint8_t answer[8];
        if (!Command("GETTIME", deadline) || !ReadExactly(answer, sizeof(answer), deadline))
            return false;
        if (DecodeTime(answer, nSeconds))
            return true;
    }
    return false;
}

bool CConsoleSession::SetTime(int64_t nSeconds, const Deadline &deadline)
{
    if (!WakeUp(deadline) || !Command("SETTIME", deadline))
        return false;
    uint8_t bytes[8];
    EncodeTime(nSeconds, bytes);
    if (!m_link.Send(bytes, sizeof(bytes), deadline.Left()))
        return false;
    uint8_t answer = 0;
    // SETTIME is acknowledged twice: once for the command, once after the 8 time bytes.
    return ReadExactly(&answer, 1, deadline) && answer == kAck;
}

bool CConsoleSession::DumpAfter(int64_t nAfter, size_t nMax, Download &download)
{
    download = Download();
    // Starting nLast at nAfter makes TakePage stop at records not newer than the request.
    download.nLast = nAfter;
    {
        // One budget covers the wake-up, the request and the header; each page gets its own below.
        const Deadline deadline(kCallBudgetMs);
        uint8_t request[6];
        DumpRequest(nAfter, request);
        uint8_t answer = 0;
        if (!WakeUp(deadline) || !Command("DMPAFT", deadline) ||
            !m_link.Send(request, sizeof(request), deadline.Left()) ||
            !ReadExactly(&answer, 1, deadline) || answer != kAck)
            return false;
        uint8_t header[6];
        // The header holds the page count, the index of the first new record in the first page,
        // and a CRC.
        if (!ReadExactly(header, sizeof(header), deadline) || Crc16(header, sizeof(header)) != 0)
            return false;
        const uint16_t nPages = Word(header, 0);
        size_t nFirst = Word(header, 2);
        // Escape ends the exchange without pages; the end is reached only when no pages exist, not
        // when nMax is 0.
        if (nPages == 0 || nMax == 0) {
            download.bEnd = nPages == 0;
            SendByte(kEscape, deadline);
            return true;
        }
        // The ACK after the header asks the console to start sending pages.
        if (!SendByte(kAck, deadline))
            return false;
        for (uint16_t nPage = 0; nPage < nPages; ++nPage) {
            uint8_t page[kPageSize];
            bool bGood = false;
            for (uint32_t nTry = 0; nTry < kPageTries && !bGood; ++nTry) {
                const Deadline pageDeadline(kCallBudgetMs);
                // A retry drops what is left of the bad page before asking for it again.
                if (nTry > 0) {
                    m_link.Discard();
                    if (!SendByte(kPageAgain, pageDeadline))
                        return true;
                }
                bGood =
                    ReadExactly(page, sizeof(page), pageDeadline) && Crc16(page, sizeof(page)) == 0;
            }
            if (!bGood) {
                SendByte(kEscape, Deadline(kCallBudgetMs));
                return true;
            }
            // The first-record index applies only to the first page; an index out of range reads
            // that page from its start.
            TakePage(page, nFirst < kRecordsPerPage ? nFirst : 0, nMax, download);
            nFirst = 0;
            const bool bLast = nPage + 1 == nPages;
            if (download.bEnd || download.records.size() >= nMax) {
                // Escape is sent only when more pages would follow; after the last page nothing
                // needs ending.
                if (!bLast)
                    SendByte(kEscape, Deadline(kCallBudgetMs));
                return true;
            }
            if (!bLast && !SendByte(kAck, Deadline(kCallBudgetMs)))
                return true;
        }
        // Every page was read without reaching an unused or older record.
        download.bEnd = true;
    }
    return true;
}

bool CConsoleSession::ReadLoop(LoopPacket &packet, const Deadline &deadline)
{
    if (!WakeUp(deadline))
        return false;
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        uint8_t bytes[kLoopSize];
        if (!Command("LOOP 1", deadline) || !ReadExactly(bytes, sizeof(bytes), deadline))
            return false;
        if (ParseLoop(bytes, packet) == PacketResult::Ok)
            return true;
    }
    return false;
}

bool ParseTcpDevice(const std::string &device, std::string &host, std::string &port)
{
    if (device.compare(0, 4, "tcp:") != 0)
        return false;
    const std::string rest = device.substr(4);
    // The last colon splits host from port, so an IPv6 host keeps its own colons:
    // "tcp:[::1]:22222" gives host "::1" and port "22222".
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // At most 5 digits and nothing else, so stol cannot throw or overflow; "tcp:host:0" still
    // fails the range check.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long nPort = std::stol(port);
    return nPort >= 1 && nPort <= 65535 && !host.empty();
}

std::unique_ptr<CConsoleLink> OpenConsoleLink(const std::string &device, int32_t nSpeed,
                                              const Deadline &deadline, std::string &error)
{
    // Any device without the "tcp:" prefix is opened as a serial port, and the deadline is used
    // only for TCP.
    if (device.compare(0, 4, "tcp:") != 0)
        return OpenSerialLink(device, nSpeed, error);
    std::string host, port;
    if (!ParseTcpDevice(device, host, port)) {
        error = device + ": not tcp:HOST:PORT";
        return nullptr;
    }
    return OpenTcpLink(device, host, port, deadline, error);
}

}  // namespace console
