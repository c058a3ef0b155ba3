/*
 * Hands a station's readings from the connector to the database. Add appends each row to the
 * outbox, publishes the counters and wakes the sender thread. Run loops on that thread, sending
 * portions oldest first and recording each portion with Delivered. The thread has two modes. Live
 * mode sends up to 16 rows at a time. Replay mode, used after a failure or when an earlier run
 * left rows, sends up to PortionRows rows in one transaction and expires rows past BacklogDays
 * once a minute. A failed delivery pauses sending for the database's retry time, while damaged or
 * refused rows go to the rejected file and count as done. Stop sets the flag and wakes the thread,
 * which drains until its time is spent.
 */
#include "acquisition/OutboxSender.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "acquisition/Counters.h"
#include "service/Log.h"
#include "win32/Exception.h"

namespace {

// The system's text without its line end.
std::string SystemText(DWORD dwError)
{
    std::string text = Tarnwick::Win32::ErrorText(dwError);
    // Trailing CR, LF and spaces are stripped so the text sits inside one log line; an empty text
    // stays empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A row's time "yyyy-mm-d hh:mm:ss" as 100-ns units; 0 when it cannot be read.
uint64_t RowTime(const std::string &time)
{
    // Six numbers are read in turn, and each but the last must be followed by its own separator
    // ('-', '-', ' ', ':', ':'). A field above 65535, a missing digit or a wrong separator gives
    // 0, and text after the seconds is ignored.
    SYSTEMTIME st{};
    WORD *const parts[] = {&st.wYear, &st.wMonth, &st.wDay, &st.wHour, &st.wMinute, &st.wSecond};
    const char separators[] = "-- ::";
    const char *p = time.c_str();
    for (size_t i = 0; i < 6; ++i) {
        char *end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 10);
        if (end == p || value > 0xFFFF || (i < 5 && *end != separators[i])) {
            return 0;
        }
        *parts[i] = static_cast<WORD>(value);
        p = end + (i < 5 ? 1 : 0);
    }
    FILETIME ft{};
    // SystemTimeToFileTime also refuses out-of-range fields such as month 13, which then gives 0
    // as well.
    if (!SystemTimeToFileTime(&st, &ft)) {
        return 0;
    }
    // The two halves form one 64-bit count, so row times compare as plain integers.
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Rows age slowly: a look for aged rows once a minute is enough.
constexpr DWORD ExpiryPeriodMs = 60000;

}  // namespace

COutboxSender::COutboxSender(LONG nIndex, DWORD nStationID, const char *pszFNINI,
                             const std::string &folder)
    : m_nIndex(nIndex),
      m_nStationID(nStationID),
      m_folder(folder),
      m_outbox(folder, nStationID),
      m_db(nStationID, pszFNINI)
{
    // Auto-reset event: a SetEvent from Add or Stop stays pending while the thread is busy and
    // wakes its next wait once.
    m_hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Counted before the thread exists, so Run can tell rows left by an earlier run from rows
    // added since.
    m_nLeftByEarlierRun = m_outbox.Waiting();
    Publish();
}

COutboxSender::~COutboxSender()
{
    // A drain of 0 makes the thread leave at its next stop check; with no thread started this
    // returns at once.
    Stop(0, 5000);
    if (m_hWake != nullptr) {
        CloseHandle(m_hWake);
    }
}

bool COutboxSender::Start()
{
    unsigned nThreadId = 0;
    // _beginthreadex gives 0 on failure, which becomes a null handle and a false result.
    const uintptr_t h = _beginthreadex(nullptr, 0, ThreadProc, this, 0, &nThreadId);
    m_hThread = reinterpret_cast<HANDLE>(h);
    return m_hThread != nullptr;
}

unsigned __stdcall COutboxSender::ThreadProc(void *param)
{
    // No exception may leave the thread function; one thrown by Run ends only the sender, and its
    // rows stay in the outbox.
    try {
        static_cast<COutboxSender *>(param)->Run();
    } catch (...) {
        WriteLogF(
            "ERROR ThreadMeteoConnector(Station-ID=%lu): the database sender ended unexpectedly",
            static_cast<unsigned long>(static_cast<COutboxSender *>(param)->m_nStationID));
    }
    return 0;
}

void COutboxSender::Add(const DbRow &row)
{
    const uint64_t nTime = RowTime(row.time);
    // m_nNewest only rises, so a late, older row leaves the expiry reference alone; an unreadable
    // time is 0 and never raises it.
    if (nTime > m_nNewest.load()) {
        m_nNewest.store(nTime);
    }
    DWORD dwError = 0;
    // On failure the outbox itself keeps the row in memory, so nothing here retries it.
    const bool bWritten = m_outbox.Append(row.Text(), dwError);
    const unsigned long id = m_nStationID;
    if (!bWritten) {
        if (m_nIndex >= 0 && m_nIndex < STATION_BLOCKS) {
            StationStats[m_nIndex].writeErrors.fetch_add(1, std::memory_order_relaxed);
        }
        // One log line per stretch of failed writes and one when writes succeed again; the counter
        // still counts every failure.
        if (!m_bWriteFailing) {
            WriteLogF(
                "ERROR ThreadMeteoConnector(Station-ID=%lu): cannot write the reading of %s to "
                "the outbox in %s (%lu: %s); readings are kept in memory until it takes them",
                id, row.time.c_str(), m_folder.c_str(), static_cast<unsigned long>(dwError),
                SystemText(dwError).c_str());
        }
        m_bWriteFailing = true;
    } else if (m_bWriteFailing) {
        m_bWriteFailing = false;
        WriteLogF("ThreadMeteoConnector(Station-ID=%lu): the outbox takes readings again", id);
    }
    Publish();
    // Wakes the thread so a live row goes out without waiting for the one-second poll.
    SetEvent(m_hWake);
}

void COutboxSender::Publish()
{
    if (m_nIndex < 0 || m_nIndex >= STATION_BLOCKS) {
        return;
    }
    StationCounters &stats = StationStats[m_nIndex];
    stats.dbWaiting.store(m_outbox.Waiting(), std::memory_order_relaxed);
    stats.inMemory.store(m_outbox.InMemory(), std::memory_order_relaxed);
    stats.memoryDropped.store(m_outbox.DroppedFromMemory(), std::memory_order_relaxed);
}

bool COutboxSender::DrainOver() const
{
    // Unsigned tick difference stays right across GetTickCount's wrap; before Stop this is always
    // false.
    return Stopping() && GetTickCount() - m_dwStopTick.load() >= m_dwDrainMs.load();
}

bool COutboxSender::Stop(DWORD dwDrainMs, DWORD dwGraceMs)
{
    // A second Stop after one that returned true finds no thread and returns true at once.
    if (m_hThread == nullptr) {
        return true;
    }
    // Drain and tick are stored before the flag, so a thread that sees the flag reads this stop's
    // values.
    m_dwDrainMs.store(dwDrainMs);
    m_dwStopTick.store(GetTickCount());
    m_bStop.store(true);
    SetEvent(m_hWake);
    // The extra 500 ms leaves time to finish the current row and disconnect after the drain.
    if (WaitForSingleObject(m_hThread, dwDrainMs + 500) != WAIT_OBJECT_0) {
        // A statement that outlasts the drain (a lock, a server that does not answer).
        m_db.Cancel();
        if (WaitForSingleObject(m_hThread, dwGraceMs) != WAIT_OBJECT_0) {
            WriteLogF(
                "ThreadMeteoConnector(Station-ID=%lu): the database sender did not end in time",
                static_cast<unsigned long>(m_nStationID));
            // The handle stays set, so a later Stop, such as the destructor's, waits for the
            // thread again.
            return false;
        }
    }
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    return true;
}

void COutboxSender::Run()
{
    m_db.SetUp();
    const unsigned long id = m_nStationID;
    // A failed first connection is the start of an outage: said once, tried again later.
    bool bPaused = m_db.OpenOutage();
    // The pause is measured from here, so a failed first connection waits one retry interval
    // before the first send.
    DWORD dwPauseStart = GetTickCount();
    // Rows left by an earlier run are a replay from the start.
    bool bReplay = m_nLeftByEarlierRun > 0;
    if (bReplay) {
        WriteLogF("ThreadMeteoConnector(Station-ID=%lu): readings waiting in the outbox: %lu", id,
                  static_cast<unsigned long>(m_nLeftByEarlierRun));
    }
    // A failed first connection also counts as replay, so the rows gathered during the outage go
    // in portions.
    bReplay = bReplay || bPaused;
    if (m_nIndex >= 0 && m_nIndex < STATION_BLOCKS) {
        StationStats[m_nIndex].dbFailing.store(bPaused, std::memory_order_relaxed);
    }
    // Expiry is due on the first pass, then once per ExpiryPeriodMs.
    bool bExpireDue = true;
    DWORD dwLastExpire = GetTickCount();
    for (;;) {
        Publish();
        if (GetTickCount() - dwLastExpire >= ExpiryPeriodMs) {
            bExpireDue = true;
        }
        // Only rows kept back by a failure age; the others are on their way.
        if (bExpireDue && bReplay) {
            // For example, 1000 rows expired of 1000 peeked runs another pass straight away; 400
            // means the head is young now, and the next look comes a minute later.
            dwLastExpire = GetTickCount();
            // A full portion may have more behind it.
            bExpireDue = ExpirePortion() == PortionRows;
            continue;
        }
        const DWORD dwRetry = m_db.RetryMs();
        const DWORD dwPast = GetTickCount() - dwPauseStart;
        // Rest of the pause: for example, RetryMs 30000 with 12000 past gives 18000; it is 0 when
        // not paused or once the retry time is over.
        const DWORD dwPauseLeft = bPaused && dwPast < dwRetry ? dwRetry - dwPast : 0;
        if (Stopping()) {
            const DWORD dwStopped = GetTickCount() - m_dwStopTick.load();
            // Drain left: for example, a 10000 ms drain with 4000 past gives 6000; it is 0 once
            // spent.
            const DWORD dwDrainLeft =
                dwStopped < m_dwDrainMs.load() ? m_dwDrainMs.load() - dwStopped : 0;
            // What cannot be delivered within the drain waits for the next start.
            if (m_outbox.Waiting() == 0 || dwDrainLeft == 0 || dwPauseLeft >= dwDrainLeft ||
                !m_db.Configured()) {
                break;
            }
        }
        // Sends only when rows wait, no pause runs and a database is configured; otherwise the
        // loop falls to the wait.
        if (m_outbox.Waiting() > 0 && dwPauseLeft == 0 && m_db.Configured()) {
            if (SendPortion(bReplay)) {
                bPaused = false;
                // Replay ends only when nothing waits, so rows added during a replay still go in
                // portions.
                if (bReplay && m_outbox.Waiting() == 0) {
                    bReplay = false;
                    WriteLogF("ThreadMeteoConnector(Station-ID=%lu): the outbox is empty again",
                              id);
                }
            } else {
                // A failure turns replay on, so the backlog it leaves goes out in portions after
                // the pause.
                bPaused = true;
                bReplay = true;
                dwPauseStart = GetTickCount();
            }
            continue;
        }
        // Waits the rest of the pause while rows wait behind a failure, otherwise up to a second;
        // Add and Stop cut the wait short.
        WaitForSingleObject(m_hWake, m_outbox.Waiting() > 0 && bPaused ? dwPauseLeft : 1000);
    }
    Publish();
    m_db.Disconnect();
    if (m_nIndex >= 0 && m_nIndex < STATION_BLOCKS) {
        StationStats[m_nIndex].dbConnected.store(false, std::memory_order_relaxed);
    }
}

bool COutboxSender::IsExpired(const DbRow &row) const
{
    // 100-ns units per day are 10,000,000 × 86,400 = 864,000,000,000, times BacklogDays; for
    // example, 7 days give 6,048,000,000,000.
    const uint64_t nAge = 10000000ULL * 86400ULL * m_db.BacklogDays();
    const uint64_t nNewest = m_nNewest.load();
    const uint64_t nTime = RowTime(row.time);
    // nNewest > nAge keeps the subtraction from wrapping, and a row whose time cannot be read
    // never expires.
    return nNewest > nAge && nTime != 0 && nTime < nNewest - nAge;
}

size_t COutboxSender::ExpirePortion()
{
    const std::vector<COutbox::Line> lines = m_outbox.Peek(PortionRows);
    size_t nOld = 0;
    // Rows are in time order, so the old ones are the first.
    for (const COutbox::Line &line : lines) {
        DbRow row;
        // The run stops at the first damaged, unparseable or still young row, so only a contiguous
        // head is rejected.
        if (!line.valid || !DbRow::FromText(line.text, row) || !IsExpired(row)) {
            break;
        }
        Reject(line.text, "-\tolder than BacklogDays");
        ++nOld;
    }
    // Takes exactly the rejected head rows off; with 0 nothing is taken.
    m_outbox.Delivered(nOld);
    if (nOld > 0) {
        WriteLogF(
            "ERROR ThreadMeteoConnector(Station-ID=%lu): %lu readings older than %lu days "
            "moved from the backlog to %s%lu_Rejected.txt",
            static_cast<unsigned long>(m_nStationID), static_cast<unsigned long>(nOld),
            static_cast<unsigned long>(m_db.BacklogDays()), m_folder.c_str(),
            static_cast<unsigned long>(m_nStationID));
    }
    return nOld;
}

bool COutboxSender::SendPortion(bool bReplay)
{
    StationCounters *stats =
        m_nIndex >= 0 && m_nIndex < STATION_BLOCKS ? &StationStats[m_nIndex] : nullptr;
    // Replay peeks up to PortionRows rows, live sending 16.
    const std::vector<COutbox::Line> lines = m_outbox.Peek(bReplay ? PortionRows : 16);
    size_t nDone = 0;
    size_t nSent = 0;
    bool bFailed = false;
    // A replay sends its portion in one transaction, up to the first row that is not for the
    // database; any failure rolls it back, and the rows then go one by one, which finds the
    // row at fault.
    const bool bPortion = bReplay && lines.size() > 1 && m_db.Configured();
    // If the transaction cannot begin but the connection is up, bFailed stays false and the rows
    // go one by one below.
    if (bPortion && !m_db.BeginPortion()) {
        // No connection: the rows wait.
        bFailed = !m_db.Connected();
    } else if (bPortion) {
        std::vector<DbRow> rows;
        rows.reserve(lines.size());
        for (const COutbox::Line &line : lines) {
            DbRow row;
            if (!line.valid || !DbRow::FromText(line.text, row) || IsExpired(row)) {
                break;
            }
            rows.push_back(std::move(row));
        }
        size_t nBatch = 0;
        bool bBatchFailed = false;
        // DrainOver can cut the batch short; the rows already delivered are still committed, and
        // nBatch counts them.
        while (nBatch < rows.size() && !DrainOver()) {
            const size_t n = std::min(rows.size() - nBatch, CMeteoDatabase::ArrayRows);
            if (m_db.DeliverArray(&rows[nBatch], n) != DbOutcome::Sent) {
                bBatchFailed = true;
                break;
            }
            nBatch += n;
        }
        if (!bBatchFailed && m_db.CommitPortion()) {
            nDone = nSent = nBatch;
            if (stats) {
                stats->dbCalls.fetch_add(nBatch, std::memory_order_relaxed);
            }
        } else {
            // After an abort nDone stays 0, so the loop resends the whole portion one row at a
            // time.
            m_db.AbortPortion();
        }
    }
    // Each row ends as done (sent, refused or set aside) or stops the loop. A Failed row is not
    // counted, so it and those after it keep waiting; for example, a failure at the sixth of 16
    // rows leaves nDone 5.
    for (size_t i = nDone; i < lines.size() && !bFailed; ++i) {
        const COutbox::Line &line = lines[i];
        if (DrainOver()) {
            break;
        }
        DbRow row;
        if (!line.valid || !DbRow::FromText(line.text, row)) {
            Reject(line.text, "-\tdamaged line of the outbox");
        } else if (bReplay && IsExpired(row)) {
            Reject(line.text, "-\tolder than BacklogDays");
        } else {
            const DbOutcome outcome = m_db.Deliver(row, !bReplay);
            if (stats) {
                stats->dbCalls.fetch_add(1, std::memory_order_relaxed);
                if (outcome != DbOutcome::Sent) {
                    stats->dbFailures.fetch_add(1, std::memory_order_relaxed);
                }
                stats->dbConnected.store(m_db.Connected(), std::memory_order_relaxed);
            }
            if (outcome == DbOutcome::Failed) {
                bFailed = true;
                break;
            }
            if (outcome == DbOutcome::Rejected) {
                // A row refused for its data goes aside with the server's state and text, and
                // counts as done but not as sent.
                Reject(line.text, m_db.LastState() + "\t" + m_db.LastText());
            } else {
                ++nSent;
            }
        }
        ++nDone;
    }
    const unsigned long id = m_nStationID;
    // Recorded even after a failure, so the rows done before it are not sent again.
    if (!m_outbox.Delivered(nDone)) {
        const DWORD dwError = GetLastError();
        if (!m_bPositionFailing) {
            WriteLogF(
                "ERROR ThreadMeteoConnector(Station-ID=%lu): cannot record the outbox's "
                "position in %s (%lu: %s); delivered readings may be sent again after a restart",
                id, m_folder.c_str(), static_cast<unsigned long>(dwError),
                SystemText(dwError).c_str());
        }
        m_bPositionFailing = true;
        if (stats) {
            stats->writeErrors.fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        m_bPositionFailing = false;
    }
    if (stats) {
        stats->dbFailing.store(bFailed, std::memory_order_relaxed);
    }
    // Progress is logged only in replay, where it shows the backlog shrinking.
    if (bReplay && nSent > 0) {
        WriteLogF(
            "ThreadMeteoConnector(Station-ID=%lu): %lu readings sent from the outbox, %lu waiting",
            id, static_cast<unsigned long>(nSent), static_cast<unsigned long>(m_outbox.Waiting()));
    }
    // A Failed outcome, or a begin without a connection, returns false, which pauses the thread.
    return !bFailed;
}

void COutboxSender::Reject(const std::string &record, const std::string &reason)
{
    const std::string path = m_folder + std::to_string(m_nStationID) + "_Rejected.txt";
    const unsigned long id = m_nStationID;
    // One line per row, however many lines the server's message has.
    std::string why = reason;
    for (char &c : why) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    if (AppendDurably(path, record + "\t" + why + "\r\n")) {
        m_bRejectFailing = false;
        // Reasons starting "-\t" are the sender's own (damaged or expired lines) and get no line
        // each here; only database refusals are logged per row.
        if (reason.compare(0, 2, "-\t") != 0) {
            WriteLogF(
                "ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): reading refused by the "
                "database, written to %s: %s",
                id, path.c_str(), record.c_str());
        }
        return;
    }
    const DWORD dwError = GetLastError();
    if (m_nIndex >= 0 && m_nIndex < STATION_BLOCKS) {
        StationStats[m_nIndex].writeErrors.fetch_add(1, std::memory_order_relaxed);
    }
    // The record goes into this log line; further failures in the same stretch are counted but not
    // logged, until a write succeeds again.
    if (!m_bRejectFailing) {
        WriteLogF(
            "ERROR ThreadMeteoConnector(Station-ID=%lu): cannot write %s (%lu: %s); reading "
            "set aside: %s",
            id, path.c_str(), static_cast<unsigned long>(dwError), SystemText(dwError).c_str(),
            record.c_str());
    }
    m_bRejectFailing = true;
}
