/*
 * Keeps a station's records durably until they are delivered. Append adds each record as a line
 * "record\t#xxxxxxxx\r\n" (eight hex digits of OutboxChecksum) to numbered segment files. When a
 * write fails, the line is held in a bounded memory queue that the next Append flushes first, so
 * order is kept. Peek hands out up to nMax lines, from the oldest segment or, once no file line
 * waits, from memory, and records one ticket per line. Delivered(n) then applies the first n
 * tickets, deletes closed segments that are fully delivered, and saves the read position in two
 * alternating checksummed slots. The constructor's Load rebuilds all of this from the folder after
 * a restart or crash.
 */
#include "acquisition/Outbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr const char *LineEnd = "\r\n";
constexpr size_t PositionSlot = 64;

// Splits off the record of a complete line (without its line end); false when the checksum
// is missing or wrong.
bool RecordOf(const std::string &line, std::string &record)
{
    // The checksum field is "\t#" plus eight hex digits, so it is exactly 10 characters:
    // "abc\t#1a2b3c4d" has 13 characters with the tab at 3, and 13 - 3 = 10.
    const size_t tab = line.rfind("\t#");
    if (tab == std::string::npos || line.size() - tab != 10) {
        return false;
    }
    char *end = nullptr;
    const unsigned long sum = std::strtoul(line.c_str() + tab + 2, &end, 16);
    // All eight characters must be hex digits; a stray character stops strtoul early and rejects
    // the line.
    if (end != line.c_str() + line.size()) {
        return false;
    }
    record = line.substr(0, tab);
    return sum == OutboxChecksum(record);
}

bool WriteAll(HANDLE h, const std::string &text)
{
    DWORD dwWritten = 0;
    // A short write counts as failure even when WriteFile reports success.
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &dwWritten, nullptr) &&
           dwWritten == text.size();
}

bool Seek(HANDLE h, uint64_t nOffset)
{
    LONG high = static_cast<LONG>(nOffset >> 32);
    const DWORD low =
        SetFilePointer(h, static_cast<LONG>(nOffset & 0xFFFFFFFFu), &high, FILE_BEGIN);
    // The low word of a large offset can legitimately equal INVALID_SET_FILE_POINTER, so only a
    // nonzero last error marks failure.
    return low != INVALID_SET_FILE_POINTER || GetLastError() == 0;
}

uint64_t SizeOf(HANDLE h)
{
    DWORD high = 0;
    const DWORD low = GetFileSize(h, &high);
    // Same ambiguity as in Seek; a size that cannot be read is taken as 0.
    if (low == INVALID_FILE_SIZE && GetLastError() != 0) {
        return 0;
    }
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Writes text at the end of the open file and flushes it; a failure cuts the file back to
// where it was, so that no part of the text stays.
bool AppendAndFlush(HANDLE h, uint64_t nEnd, const std::string &text)
{
    // Writes at the caller's known end rather than the file's current end, so a tail left by an
    // earlier failed append is overwritten.
    if (!Seek(h, nEnd)) {
        return false;
    }
    if (WriteAll(h, text) && FlushFileBuffers(h)) {
        return true;
    }
    // The error is saved first because the seek and SetEndOfFile that follow can overwrite it;
    // ERROR_WRITE_FAULT covers a short write that set no error.
    const DWORD dwError = GetLastError();
    if (Seek(h, nEnd)) {
        SetEndOfFile(h);
    }
    SetLastError(dwError != 0 ? dwError : ERROR_WRITE_FAULT);
    return false;
}

// Reads length bytes from offset; false on a read error.
bool ReadRange(const std::string &path, uint64_t nOffset, uint64_t nLength, std::string &out)
{
    out.clear();
    // Sharing write access lets a segment be read while its append handle is still open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool bOK = Seek(h, nOffset);
    out.resize(static_cast<size_t>(nLength));
    size_t nDone = 0;
    while (bOK && nDone < out.size()) {
        DWORD dwRead = 0;
        // Reads at most 1 MiB per call, since ReadFile takes a DWORD count.
        const DWORD dwWant = static_cast<DWORD>(std::min<size_t>(out.size() - nDone, 1 << 20));
        // A read of 0 bytes means the file ended before nLength, which counts as failure.
        bOK = ReadFile(h, &out[nDone], dwWant, &dwRead, nullptr) != FALSE && dwRead > 0;
        nDone += dwRead;
    }
    CloseHandle(h);
    // Trimmed to what was actually read, so after a failure out holds only the bytes before it.
    out.resize(nDone);
    return bOK;
}

}  // namespace

unsigned long OutboxChecksum(const std::string &record)
{
    // Each byte is XORed into the sum, which is then multiplied and cut to 32 bits, so the result
    // is the same whatever the width of unsigned long.
    unsigned long sum = 2166136261UL;
    for (const char c : record) {
        sum = ((sum ^ static_cast<unsigned char>(c)) * 16777619UL) & 0xFFFFFFFFUL;
    }
    return sum;
}

bool AppendDurably(const std::string &path, const std::string &text)
{
    // OPEN_ALWAYS creates the file if it is missing; the text goes at its current size.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool bOK = AppendAndFlush(h, SizeOf(h), text);
    // Taken before CloseHandle can change it; on success the last error is cleared, so a caller
    // can always read it.
    const DWORD dwError = GetLastError();
    CloseHandle(h);
    SetLastError(bOK ? 0 : dwError);
    return bOK;
}

std::string COutbox::SegmentName(DWORD nStationID, uint32_t nSegment)
{
    char szName[64];
    // Zero-padded to ten digits, which gives names of fixed length (Load expects prefix + 14
    // characters) that sort in number order.
    std::snprintf(szName, sizeof(szName), "%lu_Outbox_%010lu.txt",
                  static_cast<unsigned long>(nStationID), static_cast<unsigned long>(nSegment));
    return szName;
}

COutbox::COutbox(std::string folder, DWORD nStationID)
    : m_folder(std::move(folder)), m_nStationID(nStationID)
{
    // The folder is joined by plain concatenation, so it must be empty or end in a separator.
    m_posPath = m_folder + std::to_string(nStationID) + "_Outbox.pos";
    Load();
}

COutbox::~COutbox()
{
    if (m_hAppend != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hAppend);
    }
}

void COutbox::SetAside(const std::string &text, const std::string &why)
{
    std::string line = text;
    // CR and LF become spaces so that each rejected entry stays on one line of the file.
    for (char &c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    AppendDurably(m_folder + std::to_string(m_nStationID) + "_Rejected.txt",
                  line + "\t-\t" + why + LineEnd);
}

void COutbox::Load()
{
    const std::string id = std::to_string(m_nStationID);
    const std::string prefix = id + "_Outbox_";
    std::vector<std::pair<uint32_t, std::string>> found;
    std::error_code ec;
    const fs::path folder = m_folder.empty() ? fs::path(".") : fs::path(m_folder);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The backlog file gets number 0, below every segment number Load accepts, so it sorts
        // first and is read first.
        if (name == id + "_Backlog.txt") {
            found.emplace_back(0, m_folder + name);
        } else if (name.size() == prefix.size() + 14 &&
                   name.compare(0, prefix.size(), prefix) == 0 &&
                   name.compare(name.size() - 4, 4, ".txt") == 0) {
            char *end = nullptr;
            const unsigned long n = std::strtoul(name.c_str() + prefix.size(), &end, 10);
            // Zero is kept for the backlog, and the upper bound keeps m_nNextSegment = number + 1
            // from wrapping to 0.
            if (end == name.c_str() + name.size() - 4 && n > 0 && n < 0xFFFFFFFFul) {
                found.emplace_back(static_cast<uint32_t>(n), m_folder + name);
            }
        }
    }
    std::sort(found.begin(), found.end());
    for (const auto &f : found) {
        // New segments are numbered after the highest one found, so CREATE_NEW in OpenNewSegment
        // does not hit an existing file.
        m_nNextSegment = std::max(m_nNextSegment, f.first + 1);
        std::string content;
        HANDLE h = CreateFileA(f.second.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            continue;
        }
        const uint64_t nSize = SizeOf(h);
        CloseHandle(h);
        if (!ReadRange(f.second, 0, nSize, content)) {
            continue;
        }
        // complete is the byte count up to and including the last '\n'; with no '\n' at all, the
        // whole content is a cut line.
        const size_t complete =
            content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1;
        if (complete < content.size()) {
            // Cut by a crash in the middle of an append; the segment takes no more lines.
            SetAside(content.substr(complete), "cut line of the outbox");
        }
        const size_t nLines = static_cast<size_t>(std::count(
            content.begin(), content.begin() + static_cast<std::ptrdiff_t>(complete), '\n'));
        // A segment with no complete line holds nothing to deliver and is deleted.
        if (nLines == 0) {
            DeleteFileA(f.second.c_str());
            continue;
        }
        // Loaded segments are closed (bOpen false), so Append never adds to one; the first Append
        // opens a new segment.
        m_segments.push_back(Segment{f.first, f.second, complete, nLines, false});
        m_nFileWaiting += nLines;
    }

    // The delivered position: the valid one of two slots with the higher generation.
    std::string slots;
    // Each slot is PositionSlot bytes; a file shorter than two slots leaves the loop only the
    // complete ones to check.
    if (!m_segments.empty() && ReadRange(m_posPath, 0, 2 * PositionSlot, slots)) {
        bool bFound = false;
        unsigned long nBestSegment = 0;
        unsigned long long nBestOffset = 0;
        for (size_t i = 0; i + PositionSlot <= slots.size(); i += PositionSlot) {
            // "<segment> <offset> <generation> #<checksum of what stands before>"
            const std::string slot = slots.substr(i, PositionSlot);
            const size_t sumAt = slot.find(" #");
            if (sumAt == std::string::npos || std::strtoul(slot.c_str() + sumAt + 2, nullptr, 16) !=
                                                  OutboxChecksum(slot.substr(0, sumAt))) {
                continue;
            }
            char *end = nullptr;
            const unsigned long nSegment = std::strtoul(slot.c_str(), &end, 10);
            const unsigned long long nOffset = std::strtoull(end, &end, 10);
            const unsigned long nGeneration = std::strtoul(end, &end, 10);
            // strtoul skips the single spaces between the three numbers, and the third number must
            // end exactly at " #"; anything else rejects the slot.
            if (end != slot.c_str() + sumAt) {
                continue;
            }
            // The first valid slot is always taken and a later one replaces it only with a higher
            // generation. Continuing from that generation makes the next save use the other slot:
            // with generations 6 and 7, 7 wins, and generation 8 is written at offset 0, over the
            // slot that held 6.
            if (!bFound || nGeneration > m_nPositionGeneration) {
                bFound = true;
                m_nPositionGeneration = static_cast<uint32_t>(nGeneration);
                nBestSegment = nSegment;
                nBestOffset = nOffset;
            }
        }
        // Segments before the recorded one were all delivered; the crash came before their
        // deletion.
        while (bFound && !m_segments.empty() && m_segments.front().nNumber < nBestSegment) {
            m_nFileWaiting -= m_segments.front().nLines;
            DeleteFileA(m_segments.front().path.c_str());
            m_segments.pop_front();
        }
        // The offset must lie within the segment's complete lines and fall just after a line end;
        // otherwise it is ignored and reading starts where m_nReadOffset already stands.
        if (bFound && !m_segments.empty() && m_segments.front().nNumber == nBestSegment &&
            nBestOffset <= m_segments.front().nBytes) {
            std::string head;
            if (ReadRange(m_segments.front().path, 0, nBestOffset, head) &&
                (head.empty() || head.back() == '\n')) {
                m_nReadOffset = nBestOffset;
                // Lines before the offset were delivered, so they no longer count as waiting.
                m_nReadLines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
                m_nFileWaiting -= m_nReadLines;
            }
        }
    }
}

bool COutbox::OpenNewSegment()
{
    // Closing the previous segment lets TakeDeliveredSegments remove it once it has been read to
    // its end.
    if (m_hAppend != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hAppend);
        m_hAppend = INVALID_HANDLE_VALUE;
    }
    if (!m_segments.empty()) {
        m_segments.back().bOpen = false;
    }
    const uint32_t nNumber = m_nNextSegment;
    const std::string path = m_folder + SegmentName(m_nStationID, nNumber);
    // CREATE_NEW fails if the name already exists, so a segment is never overwritten; the number
    // advances only on success, and the next attempt tries it again.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    ++m_nNextSegment;
    m_hAppend = h;
    m_segments.push_back(Segment{nNumber, path, 0, 0, true});
    return true;
}

bool COutbox::WriteLine(const std::string &line)
{
    // The size is checked before the write, so the last line may take a segment past SegmentBytes.
    if (m_segments.empty() || !m_segments.back().bOpen ||
        m_segments.back().nBytes >= SegmentBytes) {
        if (!OpenNewSegment()) {
            return false;
        }
    }
    Segment &segment = m_segments.back();
    if (!AppendAndFlush(m_hAppend, segment.nBytes, line)) {
        const DWORD dwError = GetLastError();
        // A tail that could not be cut back is never followed by another line.
        HANDLE h = m_hAppend;
        // If cutting the file back failed, its size no longer matches nBytes; the segment is
        // closed so that no later line follows the partial tail, which Load sets aside on the next
        // start.
        if (SizeOf(h) != segment.nBytes) {
            CloseHandle(h);
            m_hAppend = INVALID_HANDLE_VALUE;
            segment.bOpen = false;
        }
        SetLastError(dwError);
        return false;
    }
    segment.nBytes += line.size();
    segment.nLines += 1;
    m_nFileWaiting += 1;
    return true;
}

bool COutbox::Append(const std::string &record, DWORD &dwError)
{
    char szSum[16];
    // Builds the 10-character field that RecordOf expects: tab, '#', and eight hex digits.
    std::snprintf(szSum, sizeof(szSum), "\t#%08lx", OutboxChecksum(record));
    const std::string line = record + szSum + LineEnd;
    dwError = 0;
    std::lock_guard<std::mutex> guard(m_lock);
    // Readings kept in memory go first, in their order.
    while (!m_memory.empty() && WriteLine(m_memory.front().line)) {
        m_memory.pop_front();
    }
    // The new line is written only once memory is empty; otherwise it is queued behind the lines
    // still there.
    if (m_memory.empty() && WriteLine(line)) {
        return true;
    }
    dwError = GetLastError();
    if (dwError == 0) {
        dwError = ERROR_WRITE_FAULT;
    }
    // Memory holds at most MemoryLimit lines; a full queue gives up its oldest line, which
    // m_nDropped counts.
    if (m_memory.size() >= MemoryLimit) {
        m_memory.pop_front();
        ++m_nDropped;
    }
    // Ids only grow, so a ticket from Peek finds its line even after older lines were dropped
    // ahead of it.
    m_memory.push_back(Kept{m_nNextId++, line});
    return false;
}

std::vector<std::string> COutbox::TakeDeliveredSegments()
{
    std::vector<std::string> paths;
    // Only closed segments that were read to their end are taken; the open segment stays even when
    // fully read, because appends continue in it.
    while (!m_segments.empty() && !m_segments.front().bOpen &&
           m_nReadOffset >= m_segments.front().nBytes) {
        paths.push_back(m_segments.front().path);
        m_segments.pop_front();
        // The position starts over at the beginning of the next segment.
        m_nReadOffset = 0;
        m_nReadLines = 0;
    }
    return paths;
}

void COutbox::DeleteFiles(const std::vector<std::string> &paths)
{
    for (const std::string &p : paths) {
        DeleteFileA(p.c_str());
    }
}

std::vector<COutbox::Line> COutbox::Peek(size_t nMax)
{
    std::vector<Line> lines;
    std::string path;
    uint64_t nOffset = 0;
    uint64_t nEnd = 0;
    std::vector<Kept> kept;
    std::vector<std::string> deleted;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Tickets from an earlier Peek are discarded, so Delivered always refers to the latest
        // Peek.
        m_tickets.clear();
        deleted = TakeDeliveredSegments();
        // File lines go first; memory lines are offered only when no file line waits, since they
        // are newer than every file line.
        if (!m_segments.empty() && m_nReadOffset < m_segments.front().nBytes) {
            path = m_segments.front().path;
            nOffset = m_nReadOffset;
            nEnd = m_segments.front().nBytes;
        } else if (m_nFileWaiting == 0) {
            for (size_t i = 0; i < m_memory.size() && i < nMax; ++i) {
                kept.push_back(m_memory[i]);
            }
        }
    }
    // Files are deleted after the lock is released, so appends do not wait on the file system.
    DeleteFiles(deleted);
    for (const Kept &k : kept) {
        Line line{std::string(), false};
        // Removes the CR LF that Append added.
        const std::string text = k.line.substr(0, k.line.size() - 2);
        line.valid = RecordOf(text, line.text);
        lines.push_back(line);
        m_tickets.push_back(Ticket{true, k.nId});
    }
    // Only as much of the segment is read as the lines asked for need.
    std::string content;
    uint64_t nAt = nOffset;
    // Reads 256 KiB at a time and stops as soon as nMax lines are collected.
    while (!path.empty() && lines.size() < nMax && nAt < nEnd) {
        std::string chunk;
        const uint64_t nWant = std::min<uint64_t>(nEnd - nAt, uint64_t{256} * 1024);
        if (!ReadRange(path, nAt, nWant, chunk) || chunk.empty()) {
            break;
        }
        content += chunk;
        nAt += chunk.size();
        size_t begin = 0;
        for (;;) {
            // Lines are split at CR LF; a line cut at the end of a chunk stays in content and is
            // completed by the next chunk.
            const size_t end = content.find(LineEnd, begin);
            if (end == std::string::npos || lines.size() >= nMax) {
                break;
            }
            Line line{std::string(), false};
            const std::string text = content.substr(begin, end - begin);
            line.valid = RecordOf(text, line.text);
            // An invalid line carries its raw text, so the caller sees what stood in the file.
            if (!line.valid) {
                line.text = text;
            }
            lines.push_back(std::move(line));
            // The ticket holds the file offset just past this line: from offset 100, a 40-byte
            // line including CR LF gives 140.
            nOffset += end + 2 - begin;
            m_tickets.push_back(Ticket{false, nOffset});
            begin = end + 2;
        }
        // Drops the lines already taken and keeps any partial line for the next chunk.
        content.erase(0, begin);
    }
    return lines;
}

bool COutbox::Delivered(size_t n)
{
    std::vector<std::string> deleted;
    bool bMoved = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Tickets are applied in Peek's order; an n larger than the ticket count is clipped.
        for (size_t i = 0; i < n && i < m_tickets.size(); ++i) {
            const Ticket &t = m_tickets[i];
            if (t.bMemory) {
                for (auto it = m_memory.begin(); it != m_memory.end(); ++it) {
                    // For memory tickets, nEnd holds the line's id rather than an offset.
                    if (it->nId == t.nEnd) {
                        m_memory.erase(it);
                        break;
                    }
                }
            } else {
                m_nReadOffset = t.nEnd;
                m_nReadLines += 1;
                m_nFileWaiting -= m_nFileWaiting > 0 ? 1 : 0;
                bMoved = true;
            }
        }
        // Lines that were peeked but not acknowledged are offered again by the next Peek.
        m_tickets.clear();
        deleted = TakeDeliveredSegments();
    }
    DeleteFiles(deleted);
    // The position is written only when file lines moved; delivering memory lines alone changes
    // nothing on disk.
    return !bMoved || SavePosition();
}

bool COutbox::SavePosition()
{
    unsigned long nSegment = 0;
    unsigned long long nOffset = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With no segment left, "0 0" is saved; on a later start, Load uses it only if a segment 0
        // (the backlog) exists.
        if (!m_segments.empty()) {
            nSegment = m_segments.front().nNumber;
            nOffset = m_nReadOffset;
        }
    }
    ++m_nPositionGeneration;
    char szText[PositionSlot + 1];
    std::snprintf(szText, sizeof(szText), "%lu %llu %lu", nSegment, nOffset,
                  static_cast<unsigned long>(m_nPositionGeneration));
    std::string slot = szText;
    std::snprintf(szText, sizeof(szText), " #%08lx", OutboxChecksum(slot));
    slot += szText;
    // Padded with spaces to 62 bytes so that, with CR LF, every slot fills exactly PositionSlot
    // bytes; the checksum's digits end before the padding, so strtoul stops at the first space.
    slot.resize(PositionSlot - 2, ' ');
    slot += LineEnd;
    HANDLE h = CreateFileA(m_posPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Two slots taken in turn: a write cut by a crash leaves the other one valid.
    const uint64_t nAt = (m_nPositionGeneration % 2) * PositionSlot;
    const bool bOK = Seek(h, nAt) && WriteAll(h, slot) && FlushFileBuffers(h);
    const DWORD dwError = GetLastError();
    CloseHandle(h);
    SetLastError(bOK ? 0 : dwError);
    return bOK;
}

size_t COutbox::Waiting()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Undelivered file lines plus lines held in memory.
    return m_nFileWaiting + m_memory.size();
}

size_t COutbox::InMemory()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_memory.size();
}

uint64_t COutbox::DroppedFromMemory()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nDropped;
}
