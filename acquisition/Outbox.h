// The outbox of a station: every accepted reading as one line, flushed to disk before the
// connector's cycle goes on, and handed to the station's database sender oldest first.
//
// The lines sit in append-only segment files "<id>_Outbox_<n>.txt" in the report folder; a
// segment is deleted once all its lines were delivered, and how far the oldest one was
// delivered is kept in "<id>_Outbox.pos", written once per portion. Nothing waiting is ever
// rewritten, so a crash at any moment leaves every line either waiting or delivered (a line
// delivered again is harmless: the database keeps a reading once). A line is
// "<record>\t#<checksum>\r\n"; a segment whose last line was cut by a crash is never appended
// to again, and the cut bytes are set aside in "<id>_Rejected.txt". A backlog file of an
// earlier version, "<id>_Backlog.txt", is delivered first.
//
// A reading that cannot be written (a full disk) is kept in memory, up to MemoryLimit readings
// (the oldest dropped beyond that, and counted), written before the next reading once the
// disk takes it again, and meanwhile handed to the sender after the file's lines.
//
// Thread-safety: one appender (the connector) and one reader (the sender) at once. The appender
// never waits for the reader's file or database work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

class COutbox {
public:
    static constexpr size_t MemoryLimit = 10000;
    static constexpr DWORD SegmentBytes = 1 << 20;

    // Finds what earlier runs left in folder; the first append starts a new segment.
    COutbox(std::string folder, DWORD nStationID);
    ~COutbox();

    COutbox(const COutbox &) = delete;
    COutbox &operator=(const COutbox &) = delete;

    // Appends one record (text without a line end), after the readings kept in memory. False
    // when it could not be written and flushed: it is then kept in memory, and dwError tells
    // why (0 when it went to disk).
    bool Append(const std::string &record, DWORD &dwError);

    struct Line {
        std::string text;  // the record of a valid line, else the line as found
        bool valid;
    };
    // Up to nMax waiting lines from the oldest on; Delivered(n) then takes the first n away.
    std::vector<Line> Peek(size_t nMax);
    // The first n lines of the last Peek are done with (sent or set aside). False when the
    // position could not be recorded (they would be sent once more after a restart).
    bool Delivered(size_t n);

    size_t Waiting();
    size_t InMemory();
    uint64_t DroppedFromMemory();

    // The folder's files of a station, for tests and the README's names.
    static std::string SegmentName(DWORD nStationID, uint32_t nSegment);

private:
    struct Segment {
        uint32_t nNumber;
        std::string path;
        uint64_t nBytes;  // complete lines only
        size_t nLines;    // complete lines from the start
        bool bOpen;       // the one appends go to
    };
    struct Ticket {
        bool bMemory;
        uint64_t nEnd;  // file: the byte after the line in the front segment; memory: its id
    };

    void Load();
    void SetAside(const std::string &text, const std::string &why);
    bool OpenNewSegment();
    bool WriteLine(const std::string &line);
    // Takes the segments read to their end off the list (m_lock held); their files are
    // deleted outside the lock.
    std::vector<std::string> TakeDeliveredSegments();
    static void DeleteFiles(const std::vector<std::string> &paths);
    bool SavePosition();

    std::string m_folder;
    DWORD m_nStationID;
    std::string m_posPath;

    // Everything below is guarded by m_lock; file reads and the position's write are done
    // outside it.
    std::mutex m_lock;
    std::deque<Segment> m_segments;
    uint64_t m_nReadOffset = 0;  // in the front segment
    size_t m_nReadLines = 0;     // lines of the front segment before m_nReadOffset
    size_t m_nFileWaiting = 0;
    struct Kept {
        uint64_t nId;
        std::string line;
    };
    std::deque<Kept> m_memory;
    uint64_t m_nNextId = 1;
    uint64_t m_nDropped = 0;
    std::vector<Ticket> m_tickets;
    uint32_t m_nPositionGeneration = 0;

    // The appender's own.
    HANDLE m_hAppend = INVALID_HANDLE_VALUE;
    uint32_t m_nNextSegment = 1;
};

// Appends text to a file and flushes it to disk; false on failure (GetLastError tells why).
// A failed write is cut back, so that no part of it stays in the file.
bool AppendDurably(const std::string &path, const std::string &text);

// The checksum an outbox line carries: FNV-1a over the record's bytes.
unsigned long OutboxChecksum(const std::string &record);
