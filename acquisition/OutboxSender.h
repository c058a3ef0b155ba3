// The database side of one station with an outbox ([odbc] Backlog not 0): the connector
// appends each accepted reading to the station's outbox and goes on; a thread of the station's
// own, with its own connection, delivers the outbox oldest first. The connector never waits for
// the database: not for a connect, a login time-out, a lock or a slow statement, and stations
// never wait for each other's database.
//
// What a delivery's failure means: a row refused for its own data (SQLSTATE classes 22 and 23)
// goes to "<id>_Rejected.txt"; any other failure (connection, login, permission, a missing
// procedure, a time-out) keeps every row waiting, is logged once per outage with the driver's
// text, and the next try comes [odbc] RetrySeconds later. Rows older than [odbc] BacklogDays
// (against the newest reading) go to the rejected file, a portion at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "acquisition/MeteoDatabase.h"
#include "acquisition/Outbox.h"
#include "platform/win32.h"

class COutboxSender {
public:
    static constexpr size_t PortionRows = 1000;

    // folder: the report folder, where the outbox and rejected files lie.
    COutboxSender(LONG nIndex, DWORD nStationID, const char *pszFNINI, const std::string &folder);
    // Stops the thread first when Stop was not called.
    ~COutboxSender();

    COutboxSender(const COutboxSender &) = delete;
    COutboxSender &operator=(const COutboxSender &) = delete;

    // Starts the thread; false when it could not be made (rows then wait on disk).
    bool Start();

    // The connector's hand-over: the row is on disk (or, on a full disk, kept in memory) when
    // this returns. Never waits for the database.
    void Add(const DbRow &row);

    // Lets the thread deliver what waits for up to dwDrainMs, then ends it; a statement still
    // running then is cancelled. False when the thread did not end within dwGraceMs more: the
    // owner must then leave this object to the process's end rather than free it under the
    // thread. The outbox keeps whatever was not delivered.
    bool Stop(DWORD dwDrainMs, DWORD dwGraceMs);

    size_t Waiting() { return m_outbox.Waiting(); }
    // The connector's: the last reading could not be written to the outbox.
    bool WriteFailing() const { return m_bWriteFailing; }

private:
    static unsigned __stdcall ThreadProc(void *param);
    void Run();
    // One portion; false when the database failed it.
    bool SendPortion(bool bReplay);
    // Moves rows past BacklogDays at the head to the rejected file, a portion at most; returns
    // how many.
    size_t ExpirePortion();
    bool IsExpired(const DbRow &row) const;
    void Reject(const std::string &record, const std::string &reason);
    void Publish();
    bool Stopping() const { return m_bStop.load(); }
    bool DrainOver() const;

    LONG m_nIndex;
    DWORD m_nStationID;
    std::string m_folder;
    COutbox m_outbox;
    CMeteoDatabase m_db;

    HANDLE m_hWake = nullptr;
    HANDLE m_hThread = nullptr;
    std::atomic<bool> m_bStop{false};
    std::atomic<DWORD> m_dwStopTick{0};
    std::atomic<DWORD> m_dwDrainMs{0};
    // The newest reading's time (100-ns units), against which rows age.
    std::atomic<uint64_t> m_nNewest{0};

    size_t m_nLeftByEarlierRun = 0;
    // The connector's: a failing outbox write is said once, and its end once.
    bool m_bWriteFailing = false;
    // The sender's own.
    bool m_bRejectFailing = false;
    bool m_bPositionFailing = false;
};
