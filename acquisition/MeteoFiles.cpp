/*
 * Writes each station's daily measurement and debug text files, keeps a small file with the last
 * reading's time and rain, and converts between SYSTEMTIME and Unix seconds. File names join a
 * report folder (from ReportFolderFromLogPath), the station number and the reading's date, so each
 * day gets its own files. Every append opens the file without sharing, seeks to its end, writes,
 * and closes again, and a short write is cut back. The last-reading file is replaced as a whole
 * through a ".new" file and a rename. Failures show in return values and in the thread's last
 * error.
 */
#include "acquisition/MeteoFiles.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "service/Log.h"

namespace {

#if defined(__GNUC__)
// Lets the compiler check each call's arguments against its format: parameter 1 is the format, and
// the variadic arguments start at 2.
#define PELMORA_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define PELMORA_PRINTF(f, a)
#endif

// Bounded formatting into a string of whatever length the text needs.
PELMORA_PRINTF(1, 2) std::string Format(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, on a copy, because a va_list can be consumed once; args is
    // kept for the real write. A length of 0, or a negative result on an encoding error, leaves
    // the text empty.
    const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        // One more byte for the terminating null that vsnprintf writes; assign then takes the n
        // characters without it.
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), pszFormat, args);
        text.assign(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return text;
}

#ifdef _WIN32
constexpr char FolderSeparator = '\\';
#else
constexpr char FolderSeparator = '/';
#endif

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Names of 260 characters and more do not fit the file-name buffers of the design; they are
// refused as if the open had failed.
constexpr size_t MaxFileName = MAX_PATH - 1;

HANDLE OpenForAppend(const std::string &name, const char *pszFailure)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    // Preset so that a name that is too long logs this error without CreateFileA being called.
    DWORD dwError = ERROR_FILENAME_EXCED_RANGE;
    if (name.size() <= MaxFileName) {
        // Share mode 0 keeps other opens out while the line is written; OPEN_ALWAYS creates the
        // day's file on its first line.
        h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        dwError = GetLastError();
    }
    if (h == INVALID_HANDLE_VALUE) {
        if (TraceLevel != 0) {
            WriteLog(Format("%s %s (%lu)", pszFailure, name.c_str(),
                            static_cast<unsigned long>(dwError)));
        }
        return INVALID_HANDLE_VALUE;
    }
    SetFilePointer(h, 0, nullptr, FILE_END);
    return h;
}

// A failed write is cut back, so that the next line does not join a part of this one.
bool WriteText(HANDLE h, const std::string &text)
{
    DWORD dwWritten = 0;
    LONG high = 0;
    // The position before the write is kept so that a failure can truncate back to it; high
    // carries the upper 32 bits for files past 4 GB.
    const DWORD low = SetFilePointer(h, 0, &high, FILE_CURRENT);
    if (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &dwWritten, nullptr) &&
        dwWritten == text.size()) {
        return true;
    }
    const DWORD dwError = GetLastError();
    if (low != INVALID_SET_FILE_POINTER || GetLastError() == 0) {
        SetFilePointer(h, static_cast<LONG>(low), &high, FILE_BEGIN);
        SetEndOfFile(h);
    }
    // The error saved after WriteFile is restored, because the truncation calls may overwrite it;
    // a short write that set no error code reports ERROR_WRITE_FAULT.
    SetLastError(dwError != 0 ? dwError : ERROR_WRITE_FAULT);
    return false;
}

}  // namespace

// Trims spaces and tabs at both ends and adds the platform's separator unless the text already
// ends in either slash, so " C:\log " gives "C:\log\". A blank path gives "", which makes the file
// names relative.
std::string ReportFolderFromLogPath(const char *pszLogPath)
{
    std::string folder(pszLogPath);
    size_t first = 0;
    while (first < folder.size() && IsBlank(folder[first])) {
        ++first;
    }
    size_t last = folder.size();
    while (last > first && IsBlank(folder[last - 1])) {
        --last;
    }
    folder = folder.substr(first, last - first);
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') {
        folder += FolderSeparator;
    }
    return folder;
}

std::string FormatTimeStamp(const SYSTEMTIME &st)
{
    return Format("%04hu%02hu%02hu %02hu:%02hu:%02hu", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
}

// For station 7 this is the folder, then "7_Meteo", then the date as yyyymmdd, then ".txt".
std::string MeasurementFileName(const std::string &report, DWORD nStationID, const SYSTEMTIME &st)
{
    return Format("%s%lu_Meteo%04hu%02hu%02hu.txt", report.c_str(),
                  static_cast<unsigned long>(nStationID), st.wYear, st.wMonth, st.wDay);
}

std::string DebugFileName(const std::string &report, DWORD nStationID, const SYSTEMTIME &st)
{
    return Format("%s%lu_Debug%04hu%02hu%02hu.txt", report.c_str(),
                  static_cast<unsigned long>(nStationID), st.wYear, st.wMonth, st.wDay);
}

// Nine tab-separated values with one decimal: the mean and spread of the wind direction come from
// slot1, all others from the reading itself.
std::string MeasurementLine(const SYSTEMTIME &st, const MeteoData &data, const AverageSlot &slot1)
{
    return Format("%s\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\r\n",
                  FormatTimeStamp(st).c_str(), data.dWindSpeed, data.dWindDir, slot1.dWindMeanDir,
                  slot1.dWindStdDir, data.dOutsideTemp, data.dHumidity, data.dRain, data.dPressure,
                  data.dSolar);
}

std::string DebugLine(const SYSTEMTIME &st, int v, const AverageSlot &slot)
{
    const std::string stamp = FormatTimeStamp(st);
    // An empty slot gives only the stamp and the slot's index.
    if (slot.nCount == 0) {
        return Format("%s\t%i\r\n", stamp.c_str(), v);
    }
    // Each quantity's sum holds only the samples that carried it.
    return Format("%s\t%i\t%lu\t%.1f\t%.1f\t%.2f\t%.3f\t%.3f\t%.1f\t%.0f\t%.1f\t%.1f\t%.1f\r\n",
                  stamp.c_str(), v, static_cast<unsigned long>(slot.nCount), slot.dWindMeanDir,
                  slot.dWindStdDir, SlotAverage(slot.dSumWindSpeed, slot.nCount),
                  SlotAverage(slot.dSumCos, slot.nCountDir),
                  SlotAverage(slot.dSumSin, slot.nCountDir),
                  SlotAverage(slot.dSumOutsideTemp, slot.nCountOutsideTemp),
                  SlotAverage(slot.dSumHumidity, slot.nCountHumidity),
                  SlotAverage(slot.dSumRain, slot.nCountRain),
                  SlotAverage(slot.dSumPressure, slot.nCountPressure),
                  SlotAverage(slot.dSumSolar, slot.nCountSolar));
}

bool WriteMeasurementFile(const std::string &report, DWORD nStationID, const SYSTEMTIME &st,
                          const MeteoData &data, const AverageSlot &slot1)
{
    HANDLE h =
        OpenForAppend(MeasurementFileName(report, nStationID, st), "Error creating datafile");
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The error is taken before CloseHandle can change it, and it is cleared on success so that
    // callers see 0.
    const bool bOK = WriteText(h, MeasurementLine(st, data, slot1));
    const DWORD dwError = GetLastError();
    CloseHandle(h);
    SetLastError(bOK ? 0 : dwError);
    return bOK;
}

void WriteDebugFile(const std::string &report, DWORD nStationID, const SYSTEMTIME &st,
                    const AverageSlot *block)
{
    HANDLE h = OpenForAppend(DebugFileName(report, nStationID, st), "Error creating debug file");
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    // One line per slot index; a failed write is not reported, but WriteText has already cut it
    // back.
    for (int v = 0; v < USED_SLOTS; ++v) {
        WriteText(h, DebugLine(st, v, block[v]));
    }
    CloseHandle(h);
}

std::string LastReadingFileName(const std::string &report, DWORD nStationID)
{
    return Format("%s%lu_Last.txt", report.c_str(), static_cast<unsigned long>(nStationID));
}

bool ReadLastReading(const std::string &report, DWORD nStationID, LastReading &last)
{
    FILE *f = std::fopen(LastReadingFileName(report, nStationID).c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char szLine[80] = "";
    const bool bLine = std::fgets(szLine, sizeof(szLine), f) != nullptr;
    std::fclose(f);
    char *pEnd = nullptr;
    const long long nUtc = bLine ? std::strtoll(szLine, &pEnd, 10) : 0;
    // Needs positive seconds followed at once by a tab: "100\t2.5" gives 100 and 2.5. Anything
    // else leaves last untouched and returns false; the CRLF after the rain is ignored by strtod.
    const bool bRead = nUtc > 0 && pEnd != nullptr && *pEnd == '\t';
    const double dRain = bRead ? std::strtod(pEnd + 1, nullptr) : 0.0;
    if (bRead) {
        last.nUtc = nUtc;
        last.dRain = dRain;
    }
    return bRead;
}

bool WriteLastReading(const std::string &report, DWORD nStationID, const LastReading &last)
{
    const std::string path = LastReadingFileName(report, nStationID);
    const std::string fresh = path + ".new";
    // With %.17g the rain reads back as the same double.
    const std::string text =
        Format("%lld\t%.17g\r\n", static_cast<long long>(last.nUtc), last.dRain);
    HANDLE h = CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD dwWritten = 0;
    // The flush puts the data on disk before the rename makes this file the current one.
    bool bOK = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &dwWritten, nullptr) &&
               dwWritten == text.size() && FlushFileBuffers(h);
    DWORD dwError = GetLastError();
    CloseHandle(h);
    // Renamed whole over the old one: a crash leaves the old time or the new, never half.
    if (bOK) {
        bOK = MoveFileExA(fresh.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
        dwError = GetLastError();
    }
    SetLastError(bOK ? 0 : dwError);
    return bOK;
}

int64_t UtcSeconds(const SYSTEMTIME &st)
{
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    const uint64_t n = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks since 1601; dividing by 10^7 gives whole seconds (the
    // fraction is dropped), and subtracting the seconds from 1601 to 1970 gives Unix time. If the
    // conversion fails, ft stays zero.
    return static_cast<int64_t>(n / 10000000u) - 11644473600LL;
}

SYSTEMTIME UtcTimeOf(int64_t nSeconds)
{
    // The inverse: seconds move back to the 1601 base and are scaled to ticks, so times before
    // 1601 cannot be represented.
    const uint64_t n = static_cast<uint64_t>(nSeconds + 11644473600LL) * 10000000u;
    FILETIME ft{static_cast<DWORD>(n & 0xFFFFFFFFu), static_cast<DWORD>(n >> 32)};
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    return st;
}
