// The database writer: its own ODBC connection, one stored-procedure call per reading. Used
// only by the thread that owns it: the connector itself with [odbc] Backlog=0, else the
// station's outbox sender (OutboxSender.h).
//
// A failed call drops the connection; the next call connects again. A call that finds its
// connection dead is made once more on a new one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/Odbc.h"
#include "acquisition/StationTable.h"
#include "driver/MeteoData.h"
#include "platform/win32.h"

class CODBCConnection;

// The twelve values of one call as they are bound.
struct DbRow {
    long nStationID = 0;
    std::string time;       // yyyy-mm-d hh:mm:ss
    std::string timeLocal;  // dd.mm.yyyy hh:mm:ss
    double values[9] = {};  // parameters 4 to 12

    static DbRow Of(DWORD nStationID, const SYSTEMTIME &st, const MeteoData &data,
                    const AverageSlot &slot1);
    // Tab-separated, the reals with enough digits to come back the same.
    std::string Text() const;
    static bool FromText(const std::string &text, DbRow &row);
};

// What a failed call's SQLSTATE says about the row: true when the row's own data was refused
// (classes 22 and 23), so that sending it again cannot help. Anything else (a lost connection,
// a login, a missing procedure or grant, a time-out) may pass later.
bool IsDataFailure(const std::string &state);

// How one delivery ended.
enum class DbOutcome { Sent, Rejected, Failed };

class CMeteoDatabase {
public:
    CMeteoDatabase(DWORD nStationID, const char *pszFNINI);
    ~CMeteoDatabase();

    CMeteoDatabase(const CMeteoDatabase &) = delete;
    CMeteoDatabase &operator=(const CMeteoDatabase &) = delete;

    // True when readings go through the station's outbox: a database is configured and
    // [odbc] Backlog is not 0.
    static bool OutboxConfigured(const char *pszFNINI);

    // Thread start: reads the [odbc] settings, builds the connection string and the call text,
    // and makes the first connection attempt unless [odbc] server is empty.
    void SetUp();

    // One accepted reading, under the read hold of MeteoDataGuard, after the measurement file
    // and before the debug file. slot1 is the station's 10-minute window after the reading.
    // True when the reading was stored.
    bool Call(const SYSTEMTIME &st, const MeteoData &data, const AverageSlot &slot1);

    // One row of the outbox, on its sender: a success with information counts as stored (its
    // text logged once), and failures of the same outage are logged once. bLogCall: the
    // "OK ODBC Calling" line for a reading sent as it comes.
    DbOutcome Deliver(const DbRow &row, bool bLogCall);
    // The failure's SQLSTATE and text, after Deliver.
    const std::string &LastState() const { return m_lastState; }
    const std::string &LastText() const { return m_lastText; }
    // A portion of rows in one transaction, on the sender: DeliverArray the rows between Begin
    // and Commit. Begin connects when needed and is false without a connection; Commit is false
    // when the portion was not stored (nothing of it was); Abort rolls back. Either ends the
    // transaction and returns to one commit per call.
    bool BeginPortion();
    // Up to ArrayRows rows of a portion in one execution of the call (parameter arrays: one
    // round trip for many rows where the driver can). Sent only when every row was stored;
    // nothing is logged, and the portion is then to be aborted and its rows sent one by one.
    DbOutcome DeliverArray(const DbRow *rows, size_t nRows);
    static constexpr size_t ArrayRows = 100;
    bool CommitPortion();
    void AbortPortion();
    // On the sender, after SetUp: true when its connection attempt failed; the failures that
    // follow it are then not logged again until a row was stored.
    bool OpenOutage();
    // Ends a statement that runs now, from another thread (a stop that cannot wait).
    void Cancel();

    // Thread end: disconnects an existing connection.
    void Disconnect();

    bool Configured() const { return m_bQuery; }
    DWORD RetryMs() const { return m_dwRetryMs; }
    DWORD BacklogDays() const { return m_nBacklogDays; }
    const char *Procedure() const { return szProc; }

    bool Connected() const { return m_pConnection != nullptr; }

    // How often a call chosen as a deadlock victim is executed again before it counts as
    // failed.
    static constexpr int MaxDeadlockRetries = 5;

private:
    void Connect();
    void Drop();
    // The call with a connection made when there is none, and once more on a new connection
    // when the old one turns out dead.
    DbOutcome Send(const DbRow *rows, size_t nRows);
    // One execution of the call; a failure drops the connection. bConnectionLost tells a
    // failure of the connection itself; state is the failure's SQLSTATE.
    bool Attempt(const DbRow *rows, size_t nRows, bool &bConnectionLost, std::string &state);
    bool Execute(const DbRow &row, bool &bDeadlocked, bool &bInfo);
    // The outbox's call: prepared once per connection, its parameters bound row-wise to
    // m_prepared; a success with information counts as stored.
    bool ExecutePrepared(const DbRow *rows, size_t nRows, bool &bDeadlocked, bool &bInfo);
    bool Prepare();
    // Executes the statement (prepared or direct), again at once while it is a deadlock's
    // victim outside a portion; bDeadlocked once the retries are spent.
    SQLRETURN Run(bool bPrepared, bool &bDeadlocked);
    void LogError(const std::string &text);

    DWORD m_dwRetryMs = 30000;
    DWORD m_nBacklogDays = 31;
    DWORD m_nQueryTimeout = 30;
    DWORD m_nConnectTimeout = 5;
    std::string m_connectState;
    std::string m_connectText;
    // On the outbox's sender: information counts as success, and an outage says its failure
    // once.
    bool m_bOutbox = false;
    bool m_bQuiet = false;
    bool m_bLogCall = true;
    std::string m_lastInfo;
    std::string m_lastText;   // the diagnostic of the last failed execution
    std::string m_firstText;  // the text of its first record

    DWORD m_nStationID;
    std::string m_szFNINI;

    char szDriver[261] = "";
    char szServer[261] = "";
    char szDatabase[261] = "";
    char szUID[261] = "";
    char szPWD[261] = "";
    char szProc[261] = "";
    char szOptions[261] = "";  // the driver's own attributes, after the standard ones
    int nTrustedConnection = 0;

    // Both are refused, never cut, when they do not fit.
    char szDSN[260] = "";
    bool m_bDSN = false;
    char szQuery[260] = "";
    bool m_bQuery = false;

    std::unique_ptr<CODBCConnection> m_pConnection;
    // Inside BeginPortion's transaction: a lost connection or a deadlock's victim has lost the
    // rows before it, so the call is not made again on its own.
    bool m_bInPortion = false;
    struct PreparedRow {
        SQLINTEGER station = 0;
        SQLLEN cbStation = 4;
        char szTime1[33] = "";
        char szTime[33] = "";
        SQLLEN cbTime = SQL_NTS;
        double values[9] = {};
        SQLLEN cbValues[9] = {8, 8, 8, 8, 8, 8, 8, 8, 8};
    };
    std::vector<PreparedRow> m_prepared;  // ArrayRows, bound row-wise
    std::vector<SQLUSMALLINT> m_status;   // each row's outcome of an array
    SQLULEN m_nProcessed = 0;
    SQLULEN m_nArraySize = 1;
    bool m_bArrays = false;  // the driver takes parameter arrays
    // Set and freed by the owning thread under m_stmtLock, so that Cancel never names a freed
    // statement.
    void *hstmt = nullptr;
    std::mutex m_stmtLock;
    char szErrMsg[260] = "";
    // The SQLSTATE of the last execution's first diagnostic.
    std::string m_lastState;
};
