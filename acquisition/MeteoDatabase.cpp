/*
 * Stores readings through ODBC by calling a stored procedure with twelve parameters, in one of two
 * ways. Direct calls (Call) build a fresh statement per reading with ExecDirect and free it
 * afterwards. The outbox path (Deliver, DeliverArray) keeps one prepared statement with row-wise
 * parameter arrays, and can group rows into a portion: one transaction between BeginPortion and
 * CommitPortion or AbortPortion. Both paths go through Send, which connects on demand and
 * reconnects once for a connection that went stale. Send then sorts the result into Sent, Rejected
 * or Failed, and DbRow carries each reading as parameters and as tab-separated text. SetUp must
 * run before any call, and m_stmtLock guards hstmt so Cancel can reach a running statement.
 */
#include "acquisition/MeteoDatabase.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/ODBCConnection.h"
#include "service/Log.h"

namespace {

// The server's error number for a statement chosen as a deadlock victim.
constexpr SQLINTEGER DeadlockVictim = 1205;
// The message is kept from this marker on, so a driver prefix is dropped: "[A][ODBC][SQL
// Server]Bad value" becomes "[SQL Server]Bad value".
constexpr const char *ServerMarker = "[SQL Server]";

// Takes the next diagnostic record of the statement (or, without one, the connection).
// Returns true when the statement was chosen as a deadlock victim and may simply be executed
// again; text is then empty. Otherwise text is the message from the server marker on, or the
// whole message when it has none; empty when there is no record.
bool GetODBCError(SQLHDBC hdbc, SQLHSTMT hstmt, std::string &text, std::string *state = nullptr)
{
    text.clear();
    if (state) {
        state->clear();
    }
    SQLCHAR szState[6] = "";
    SQLINTEGER nNative = 0;
    SQLCHAR szMessage[512] = "";
    SQLSMALLINT cbMessage = 0;
    const SQLRETURN rc = OdbcCalls.Error(SQL_NULL_HENV, hdbc, hstmt, szState, &nNative, szMessage,
                                         static_cast<SQLSMALLINT>(sizeof(szMessage)), &cbMessage);
    // Any other return, SQL_NO_DATA or SQL_SUCCESS_WITH_INFO included, leaves text and state empty
    // and reports no deadlock.
    if (rc != SQL_SUCCESS) {
        return false;
    }
    // The state is stored before the deadlock test, so a deadlock victim still hands its SQLSTATE
    // to Run's m_lastState.
    if (state) {
        *state = reinterpret_cast<const char *>(szState);
    }
    if (nNative == DeadlockVictim) {
        return true;
    }
    // Forced termination keeps a message that filled the buffer to at most 511 characters.
    szMessage[sizeof(szMessage) - 1] = '\0';
    const std::string message(reinterpret_cast<const char *>(szMessage));
    const size_t marker = message.find(ServerMarker);
    text = marker == std::string::npos ? message : message.substr(marker);
    return false;
}

}  // namespace

CMeteoDatabase::CMeteoDatabase(DWORD nStationID, const char *pszFNINI)
    : m_nStationID(nStationID), m_szFNINI(pszFNINI)
{
}

CMeteoDatabase::~CMeteoDatabase() { Disconnect(); }

// True when [odbc] names a server or a driver and Backlog is not 0 (default 1). For example, a
// server with no Backlog key gives the outbox, and Backlog=0 gives direct calls.
bool CMeteoDatabase::OutboxConfigured(const char *pszFNINI)
{
    char szValue[261] = "";
    GetPrivateProfileStringA("odbc", "server", "", szValue, sizeof(szValue), pszFNINI);
    const bool bServer = szValue[0] != '\0';
    GetPrivateProfileStringA("odbc", "driver", "", szValue, sizeof(szValue), pszFNINI);
    return (bServer || szValue[0] != '\0') &&
           GetPrivateProfileIntA("odbc", "Backlog", 1, pszFNINI) != 0;
}

void CMeteoDatabase::SetUp()
{
    const char *ini = m_szFNINI.c_str();
    GetPrivateProfileStringA("odbc", "driver", "", szDriver, sizeof(szDriver), ini);
    GetPrivateProfileStringA("odbc", "server", "", szServer, sizeof(szServer), ini);
    GetPrivateProfileStringA("odbc", "database", "", szDatabase, sizeof(szDatabase), ini);
    GetPrivateProfileStringA("odbc", "uid", "", szUID, sizeof(szUID), ini);
    GetPrivateProfileStringA("odbc", "pwd", "", szPWD, sizeof(szPWD), ini);
    GetPrivateProfileStringA("odbc", "proc", "prwr_insert_wendrake", szProc, sizeof(szProc), ini);
    GetPrivateProfileStringA("odbc", "Options", "", szOptions, sizeof(szOptions), ini);
    nTrustedConnection =
        static_cast<int>(GetPrivateProfileIntA("odbc", "trusted_connection", 0, ini));
    // RetrySeconds becomes milliseconds: the default 30 gives 30000.
    m_dwRetryMs = 1000 * GetPrivateProfileIntA("odbc", "RetrySeconds", 30, ini);
    m_nBacklogDays = GetPrivateProfileIntA("odbc", "BacklogDays", 31, ini);
    m_nQueryTimeout = GetPrivateProfileIntA("odbc", "QueryTimeout", 30, ini);
    m_nConnectTimeout = GetPrivateProfileIntA("odbc", "ConnectTimeout", 5, ini);

    // The log shows the string with the password masked; the password goes only to the driver.
    auto build = [this](const char *pszPWD) {
        char szText[2048];
        // Only a value of exactly 1 adds trusted_connection; any other value leaves it out of the
        // string.
        if (nTrustedConnection == 1) {
            std::snprintf(
                szText, sizeof(szText),
                "driver=%s;server=%s;database=%s;UID=%s;PWD=%s;trusted_connection=%i;dsn=;",
                szDriver, szServer, szDatabase, szUID, pszPWD, 1);
        } else {
            std::snprintf(szText, sizeof(szText),
                          "driver=%s;server=%s;database=%s;UID=%s;PWD=%s;dsn=;", szDriver, szServer,
                          szDatabase, szUID, pszPWD);
        }
        std::string text(szText);
        // Options is appended as written, with a closing semicolon when it has none: "Encrypt=yes"
        // ends the string as "dsn=;Encrypt=yes;".
        if (szOptions[0] != '\0') {
            text += szOptions;
            if (text.back() != ';') {
                text += ';';
            }
        }
        return text;
    };
    const std::string dsn = build(szPWD);
    // An empty password stays empty in the logged copy, so the log also shows when none was set.
    const std::string shown = build(szPWD[0] != '\0' ? "***" : "");
    // The string and its terminator must fit szDSN; otherwise Connect refuses to connect at all.
    m_bDSN = dsn.size() < sizeof(szDSN);
    if (m_bDSN) {
        std::memcpy(szDSN, dsn.c_str(), dsn.size() + 1);
    }
    WriteLogF("ThreadMeteoConnector(Station-ID=%lu): ODBC-DSN=%s",
              static_cast<unsigned long>(m_nStationID), shown.c_str());

    // Twelve placeholders: the station, the two time texts and DbRow's nine values, in that order.
    const std::string query = std::string("{ call ") + szProc + " (?,?,?,?,?,?,?,?,?,?,?,?) }";
    // A call text too long for szQuery leaves m_bQuery false, and Call then refuses every reading.
    m_bQuery = query.size() < sizeof(szQuery);
    if (m_bQuery) {
        std::memcpy(szQuery, query.c_str(), query.size() + 1);
    }

    // Without a server no connection is tried here; Send still calls Connect when it is first
    // used.
    if (szServer[0] != '\0') {
        Connect();
    }
}

void CMeteoDatabase::Connect()
{
    const unsigned long id = m_nStationID;
    if (!m_bDSN) {
        // A cut connection string would name another server, database or password.
        WriteLogF(
            "ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): ODBC-DSN is longer than %u "
            "characters; no connection is made.",
            id, static_cast<unsigned>(sizeof(szDSN) - 1));
        return;
    }
    // This state is kept only when the attempt throws; a refused connection replaces it with the
    // diagnostic's state, which is empty when no record could be read.
    m_connectState = "08001";
    m_connectText.clear();
    try {
        m_pConnection.reset(new CODBCConnection);
        m_pConnection->nLoginTimeout = static_cast<LONG>(m_nConnectTimeout);
        if (m_pConnection->Connect(szDSN)) {
            // Autocommit makes each call outside a portion commit by itself; BeginPortion switches
            // it off.
            OdbcCalls.SetConnectOption(m_pConnection->hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
        } else {
            SQLCHAR szState[6] = "";
            SQLINTEGER nNative = 0;
            SQLCHAR szMessage[260] = "";
            SQLSMALLINT cbMessage = 0;
            const SQLRETURN rc = OdbcCalls.GetDiagRec(
                SQL_HANDLE_DBC, m_pConnection->hdbc, 1, szState, &nNative, szMessage,
                static_cast<SQLSMALLINT>(sizeof(szMessage)), &cbMessage);
            std::string message;
            if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
                szMessage[sizeof(szMessage) - 1] = '\0';
                message = reinterpret_cast<const char *>(szMessage);
                // cbMessage gives the full length, so a value of 260 or more means the text was
                // cut to 259 characters.
                if (cbMessage >= static_cast<SQLSMALLINT>(sizeof(szMessage))) {
                    WriteLogF(
                        "ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): diagnostic text of "
                        "%i characters, cut to %u.",
                        id, static_cast<int>(cbMessage),
                        static_cast<unsigned>(sizeof(szMessage) - 1));
                }
            }
            m_connectState = reinterpret_cast<const char *>(szState);
            m_connectText = message;
            // m_bQuiet, set by Deliver, OpenOutage and BeginPortion, keeps an outage from
            // repeating its reason on every attempt.
            if (!m_bQuiet) {
                WriteLogF(
                    "ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): Kann Verbindung zu "
                    "Datenbank %s nicht aufbauen. Fehler: %s",
                    id, szDatabase, message.c_str());
            }
            // Callers test m_pConnection: empty means no connection, and the next Send tries
            // again.
            m_pConnection.reset();
        }
    } catch (...) {
        WriteLogF("ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): CATCH", id);
        m_pConnection.reset();
    }
}

namespace {

std::string RowTimeText(const SYSTEMTIME &st)
{
    char szTime[40];
    std::snprintf(szTime, sizeof(szTime), "%04hu-%02hu-%01hu %02hu:%02hu:%02hu", st.wYear,
                  st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return szTime;
}

}  // namespace

// Builds the row once, so direct calls, the outbox file and parameter arrays carry the same texts
// and values.
DbRow DbRow::Of(DWORD nStationID, const SYSTEMTIME &st, const MeteoData &data,
                const AverageSlot &slot1)
{
    DbRow row;
    row.nStationID = static_cast<long>(nStationID);
    row.time = RowTimeText(st);
    char szTime[40];
    std::snprintf(szTime, sizeof(szTime), "%02hu.%02hu.%04hu %02hu:%02hu:%02hu", st.wDay, st.wMonth,
                  st.wYear, st.wHour, st.wMinute, st.wSecond);
    row.timeLocal = szTime;
    // Parameters 10 and 11 carry pressure before rain.
    const double values[9] = {data.dWindSpeed,   data.dWindDir,     slot1.dWindMeanDir,
                              slot1.dWindStdDir, data.dOutsideTemp, data.dHumidity,
                              data.dPressure,    data.dRain,        data.dSolar};
    std::memcpy(row.values, values, sizeof(values));
    return row;
}

std::string DbRow::Text() const
{
    // Station, the two times and nine values make the twelve fields that FromText requires.
    std::string text = std::to_string(nStationID) + "\t" + time + "\t" + timeLocal;
    for (const double v : values) {
        // The shortest of the two texts that reads back as the same value.
        char szValue[40];
        std::snprintf(szValue, sizeof(szValue), "\t%.15g", v);
        // 0.1 reads back from %.15g and keeps that text, while a value needing 17 digits is
        // written again with %.17g. NaN never equals itself, so it keeps the first text.
        if (std::strtod(szValue + 1, nullptr) != v && !std::isnan(v)) {
            std::snprintf(szValue, sizeof(szValue), "\t%.17g", v);
        }
        text += szValue;
    }
    return text;
}

bool DbRow::FromText(const std::string &text, DbRow &row)
{
    std::vector<std::string> fields;
    size_t begin = 0;
    for (;;) {
        const size_t tab = text.find('\t', begin);
        // npos minus begin takes the rest of the text. A trailing tab adds an empty last field,
        // which fails the value check below.
        fields.push_back(text.substr(begin, tab - begin));
        if (tab == std::string::npos) {
            break;
        }
        begin = tab + 1;
    }
    // Exactly twelve fields are needed: a row with one field too many or too few is refused, as is
    // one with an empty station id.
    if (fields.size() != 12 || fields[0].empty()) {
        return false;
    }
    char *end = nullptr;
    row.nStationID = std::strtol(fields[0].c_str(), &end, 10);
    // Any character after the number refuses the row: "12a" fails, "12" passes.
    if (*end != '\0') {
        return false;
    }
    row.time = fields[1];
    row.timeLocal = fields[2];
    for (size_t i = 0; i < 9; ++i) {
        row.values[i] = std::strtod(fields[i + 3].c_str(), &end);
        // An empty field would parse as 0 with end already at the terminator, so emptiness is
        // tested apart from it.
        if (fields[i + 3].empty() || *end != '\0') {
            return false;
        }
    }
    return true;
}

// True for a five-character SQLSTATE of class 22 (data exception) or 23 (integrity constraint
// violation). "23000" gives true, while "08S01" and the empty state give false.
bool IsDataFailure(const std::string &state)
{
    static const char *const DataClasses[] = {"22", "23"};
    for (const char *c : DataClasses) {
        if (state.size() == 5 && state.compare(0, 2, c) == 0) {
            return true;
        }
    }
    return false;
}

// True when the reading reached the database now.
bool CMeteoDatabase::Call(const SYSTEMTIME &st, const MeteoData &data, const AverageSlot &slot1)
{
    if (!m_bQuery) {
        WriteLogF(
            "ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): the call of %s is longer than %u "
            "characters; no call is made.",
            static_cast<unsigned long>(m_nStationID), szProc,
            static_cast<unsigned>(sizeof(szQuery) - 1));
        return false;
    }
    const DbRow row = DbRow::Of(m_nStationID, st, data, slot1);
    // Only Sent counts as stored; Rejected and Failed both give false, which Accept counts in
    // dbFailures.
    return Send(&row, 1) == DbOutcome::Sent;
}

DbOutcome CMeteoDatabase::Deliver(const DbRow &row, bool bLogCall)
{
    // m_bOutbox makes Attempt use the prepared statement instead of a new statement per call.
    m_bOutbox = true;
    m_bLogCall = bLogCall;
    const DbOutcome outcome = Send(&row, 1);
    // An outage says why once; the next failure after a success says it again.
    m_bQuiet = outcome == DbOutcome::Failed;
    return outcome;
}

DbOutcome CMeteoDatabase::DeliverArray(const DbRow *rows, size_t nRows)
{
    // Arrays are taken only inside a portion and with 1 to ArrayRows rows; anything else fails
    // without touching the database.
    if (!m_bInPortion || nRows == 0 || nRows > ArrayRows) {
        return DbOutcome::Failed;
    }
    m_bOutbox = true;
    m_bLogCall = false;
    const bool bWasQuiet = m_bQuiet;
    // Failures of one array stay out of the log, and the former quiet state is put back so
    // Deliver's outage tracking is not changed.
    m_bQuiet = true;
    const DbOutcome outcome = Send(rows, nRows);
    m_bQuiet = bWasQuiet;
    return outcome;
}

bool CMeteoDatabase::OpenOutage()
{
    m_bOutbox = true;
    // True, and failures are then kept quiet, when a connection would be tried (server set, string
    // fits) but none is open.
    m_bQuiet = szServer[0] != '\0' && m_bDSN && !m_pConnection;
    return m_bQuiet;
}

bool CMeteoDatabase::BeginPortion()
{
    if (!m_pConnection) {
        Connect();
        // A failed connect here keeps the following failures quiet as well.
        m_bQuiet = m_bQuiet || !m_pConnection;
    }
    // With autocommit off, each array sent until CommitPortion joins one transaction.
    m_bInPortion = m_pConnection && SQL_SUCCEEDED(OdbcCalls.SetConnectOption(
                                        m_pConnection->hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF));
    return m_bInPortion;
}

bool CMeteoDatabase::CommitPortion()
{
    // A connection dropped since Begin took the transaction with it.
    if (!m_pConnection || !m_bInPortion) {
        return false;
    }
    // Cleared first, so that the Drop after a failed commit does not try to roll back as well.
    m_bInPortion = false;
    const bool bOK =
        SQL_SUCCEEDED(OdbcCalls.EndTran(SQL_HANDLE_DBC, m_pConnection->hdbc, SQL_COMMIT)) &&
        SQL_SUCCEEDED(
            OdbcCalls.SetConnectOption(m_pConnection->hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON));
    if (!bOK) {
        // A failed commit or a failure to restore autocommit drops the connection; the next Send
        // connects afresh.
        Drop();
    }
    return bOK;
}

void CMeteoDatabase::AbortPortion()
{
    m_bInPortion = false;
    if (m_pConnection) {
        // The rollback's result is not tested; only a failure to restore autocommit drops the
        // connection.
        OdbcCalls.EndTran(SQL_HANDLE_DBC, m_pConnection->hdbc, SQL_ROLLBACK);
        if (!SQL_SUCCEEDED(OdbcCalls.SetConnectOption(m_pConnection->hdbc, SQL_AUTOCOMMIT,
                                                      SQL_AUTOCOMMIT_ON))) {
            Drop();
        }
    }
}

void CMeteoDatabase::Cancel()
{
    // The lock keeps hstmt from being freed or replaced between the test and the cancel.
    std::lock_guard<std::mutex> guard(m_stmtLock);
    if (hstmt != SQL_NULL_HSTMT) {
        OdbcCalls.Cancel(hstmt);
    }
}

DbOutcome CMeteoDatabase::Send(const DbRow *rows, size_t nRows)
{
    // A connection made within this call and then lost is not tried again; only one that was
    // already open may have gone stale.
    const bool bHadConnection = m_pConnection != nullptr;
    // A failure drops the connection, and with it the portion's transaction.
    const bool bInPortion = m_bInPortion;
    if (!m_pConnection) {
        Connect();
    }
    DbOutcome outcome = DbOutcome::Failed;
    m_lastState.clear();
    m_lastText.clear();
    if (m_pConnection) {
        bool bConnectionLost = false;
        std::string state;
        if (Attempt(rows, nRows, bConnectionLost, state)) {
            outcome = DbOutcome::Sent;
        } else if (bHadConnection && bConnectionLost && !bInPortion) {
            // A connection that died since the last reading (the server restarted meanwhile)
            // shows only when it is used: the reading gets one new connection at once.
            Connect();
            if (m_pConnection && Attempt(rows, nRows, bConnectionLost, state)) {
                outcome = DbOutcome::Sent;
            }
        }
        // A data-class state on a connection that was kept gives Rejected: "22003" is Rejected,
        // while "08S01" or a failed connect stays Failed.
        if (outcome != DbOutcome::Sent && !bConnectionLost && IsDataFailure(state)) {
            outcome = DbOutcome::Rejected;
        }
    } else {
        // Without a connection, the connect attempt's state and text become this call's result.
        m_lastState = m_connectState;
        m_lastText = m_connectText;
    }
    return outcome;
}

bool CMeteoDatabase::Attempt(const DbRow *rows, size_t nRows, bool &bConnectionLost,
                             std::string &state)
{
    const unsigned long id = m_nStationID;
    bConnectionLost = false;
    state.clear();
    auto freeStatement = [this] {
        std::lock_guard<std::mutex> guard(m_stmtLock);
        if (hstmt != SQL_NULL_HSTMT) {
            OdbcCalls.FreeStmt(hstmt, SQL_DROP);
            hstmt = SQL_NULL_HSTMT;
        }
    };
    try {
        bool bDeadlocked = false;
        bool bInfo = false;
        m_lastState.clear();
        m_firstText.clear();
        // Direct calls use rows[0] only; the outbox path may send up to ArrayRows rows at once.
        if (m_bOutbox ? ExecutePrepared(rows, nRows, bDeadlocked, bInfo)
                      : Execute(rows[0], bDeadlocked, bInfo)) {
            // The outbox's statement stays prepared for the next row.
            if (!m_bOutbox) {
                freeStatement();
            }
            if (m_bLogCall) {
                WriteLogF("OK ODBC Calling %s", szProc);
            }
            // Stored with a notice: said once, not again while the notice stays the same.
            if (bInfo && m_firstText != m_lastInfo) {
                m_lastInfo = m_firstText;
                WriteLogF("ODBC ThreadMeteoConnector(Station-ID=%lu): stored with information: %s",
                          id, m_firstText.c_str());
            }
            return true;
        }
        // Run gives up after MaxDeadlockRetries + 1 executions, which is the count this line logs.
        if (bDeadlocked) {
            WriteLogF(
                "ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): chosen as deadlock victim "
                "%i times in a row; the call is given up.",
                id, MaxDeadlockRetries + 1);
        }
        std::string text;
        // This takes the record after the ones Run already read, so it is often empty.
        GetODBCError(m_pConnection->hdbc, hstmt, text, &state);
        // When no record is left, the first diagnostic Run captured supplies the text.
        m_lastText = text.empty() ? m_firstText : text;
        if (!m_bQuiet) {
            LogError(m_lastText);
        }
        // The execution's first diagnostic was taken by its deadlock test; its state counts.
        if (!m_lastState.empty()) {
            state = m_lastState;
        }
        m_lastState = state;
        // Class 08: the connection failed; 57P01 and 57P02: the server ended it (a shut-down
        // or a crash).
        bConnectionLost = state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02";
        // Every failure frees the statement and drops the connection, so the next Send connects
        // and prepares again.
        freeStatement();
        Drop();
    } catch (...) {
        WriteLogF("ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): Catch", id);
        // Disconnecting frees the statement with the connection.
        {
            std::lock_guard<std::mutex> guard(m_stmtLock);
            // The handle is only forgotten here, since Drop's disconnect frees it with the
            // connection.
            hstmt = SQL_NULL_HSTMT;
        }
        Drop();
    }
    return false;
}

bool CMeteoDatabase::Execute(const DbRow &row, bool &bDeadlocked, bool &bInfo)
{
    const SQLHDBC hdbc = m_pConnection->hdbc;
    SQLHSTMT hNew = SQL_NULL_HSTMT;
    if (OdbcCalls.AllocStmt(hdbc, &hNew) != SQL_SUCCESS) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_stmtLock);
        hstmt = hNew;
    }
    // The bound values must stay put until the statement has run.
    SQLINTEGER intStationID = static_cast<SQLINTEGER>(row.nStationID);
    // 4 bytes, the size of the SQLINTEGER bound as the station.
    SQLLEN cbintStationID = 4;
    char szTime1[40];
    char szTime[40];
    std::snprintf(szTime1, sizeof(szTime1), "%s", row.time.c_str());
    std::snprintf(szTime, sizeof(szTime), "%s", row.timeLocal.c_str());
    SQLLEN cbszTime = SQL_NTS;
    double values[9];
    std::memcpy(values, row.values, sizeof(values));
    // 8 bytes each, the size of a double bound as SQL_C_DOUBLE.
    SQLLEN cbValues[9] = {8, 8, 8, 8, 8, 8, 8, 8, 8};

    auto bind = [this](SQLUSMALLINT n, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size,
                       void *value, SQLLEN length, SQLLEN *indicator) {
        return OdbcCalls.BindParameter(hstmt, n, SQL_PARAM_INPUT, cType, sqlType, size, 0, value,
                                       length, indicator) == SQL_SUCCESS;
    };

    if (!bind(1, SQL_C_LONG, SQL_INTEGER, 0, &intStationID, 0, &cbintStationID)) {
        return false;
    }
    // Each time text is bound with its own length as column size and buffer length, and SQL_NTS as
    // its indicator.
    const SQLULEN cchTime1 = std::strlen(szTime1);
    const SQLULEN cchTime = std::strlen(szTime);
    if (!bind(2, SQL_C_CHAR, SQL_CHAR, cchTime1, szTime1, static_cast<SQLLEN>(cchTime1),
              &cbszTime) ||
        !bind(3, SQL_C_CHAR, SQL_CHAR, cchTime, szTime, static_cast<SQLLEN>(cchTime), &cbszTime)) {
        return false;
    }
    for (SQLUSMALLINT i = 0; i < 9; ++i) {
        if (!bind(static_cast<SQLUSMALLINT>(i + 4), SQL_C_DOUBLE, SQL_REAL, 0, &values[i], 0,
                  &cbValues[i])) {
            return false;
        }
    }

    const SQLRETURN rc = Run(false, bDeadlocked);
    if (bDeadlocked) {
        return false;
    }
    bInfo = rc == SQL_SUCCESS_WITH_INFO;
    // Only plain SQL_SUCCESS counts as stored in this path, while bInfo is still set for a reply
    // with information.
    return rc == SQL_SUCCESS;
}

SQLRETURN CMeteoDatabase::Run(bool bPrepared, bool &bDeadlocked)
{
    // A deadlock victim's work was rolled back, so it is executed again at once; an execution
    // that did not fail is never repeated, whatever its diagnostics say. In a portion the
    // victim's rollback took the portion's earlier rows too: the portion fails instead.
    for (int nRetries = 0;; ++nRetries) {
        // With a MaxDeadlockRetries of 2, three deadlocked executions in a row set bDeadlocked.
        // Each execution's first diagnostic overwrites m_firstText and m_lastState.
        const SQLRETURN rc =
            bPrepared ? OdbcCalls.Execute(hstmt)
                      : OdbcCalls.ExecDirect(hstmt, reinterpret_cast<SQLCHAR *>(szQuery), SQL_NTS);
        const bool bRetry = GetODBCError(m_pConnection->hdbc, hstmt, m_firstText, &m_lastState);
        // The loop leaves on any result that is not a deadlock error, and on any result at all
        // inside a portion.
        if (!bRetry || rc != SQL_ERROR || m_bInPortion) {
            return rc;
        }
        if (nRetries == MaxDeadlockRetries) {
            bDeadlocked = true;
            return SQL_ERROR;
        }
    }
}

void CMeteoDatabase::LogError(const std::string &text)
{
    const unsigned long id = m_nStationID;
    // Longer texts are cut to sizeof(szErrMsg) - 1 characters by the snprintf below, and the cut
    // is logged first.
    if (text.size() >= sizeof(szErrMsg)) {
        WriteLogF(
            "ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): diagnostic text of %u characters, "
            "cut to %u.",
            id, static_cast<unsigned>(text.size()), static_cast<unsigned>(sizeof(szErrMsg) - 1));
    }
    std::snprintf(szErrMsg, sizeof(szErrMsg), "%s", text.c_str());
    WriteLogF("ERROR ODBC ThreadMeteoConnector(Station-ID=%lu): %s", id, szErrMsg);
}

bool CMeteoDatabase::Prepare()
{
    SQLHSTMT hNew = SQL_NULL_HSTMT;
    if (OdbcCalls.AllocStmt(m_pConnection->hdbc, &hNew) != SQL_SUCCESS) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_stmtLock);
        hstmt = hNew;
    }
    // A lock or a slow server costs at most this long; the row then waits.
    if (m_nQueryTimeout > 0) {
        // Only a positive QueryTimeout is set; 0 or less leaves the driver's own limit.
        OdbcCalls.SetStmtAttr(hstmt, SQL_ATTR_QUERY_TIMEOUT,
                              reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(m_nQueryTimeout)),
                              0);
    }
    if (!SQL_SUCCEEDED(OdbcCalls.Prepare(hstmt, reinterpret_cast<SQLCHAR *>(szQuery), SQL_NTS))) {
        return false;
    }
    // Row i of an array is m_prepared[i]; each execution says how many rows it has.
    m_prepared.resize(ArrayRows);
    m_status.resize(ArrayRows);
    // Matches the statement's default parameter set size of 1, so a single row needs no attribute
    // call.
    m_nArraySize = 1;
    auto attr = [this](SQLINTEGER attribute, SQLPOINTER value) {
        return SQL_SUCCEEDED(OdbcCalls.SetStmtAttr(hstmt, attribute, value, 0));
    };
    PreparedRow &p = m_prepared[0];
    auto bind = [this](SQLUSMALLINT n, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size,
                       void *value, SQLLEN length, SQLLEN *indicator) {
        return OdbcCalls.BindParameter(hstmt, n, SQL_PARAM_INPUT, cType, sqlType, size, 0, value,
                                       length, indicator) == SQL_SUCCESS;
    };
    // With row-wise binding, row i's parameters lie sizeof(PreparedRow) * i bytes past the
    // addresses bound for m_prepared[0]. If any attribute fails, m_bArrays is false and rows go
    // one at a time.
    m_bArrays = attr(SQL_ATTR_PARAM_BIND_TYPE,
                     reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(sizeof(PreparedRow)))) &&
                attr(SQL_ATTR_PARAM_STATUS_PTR, m_status.data()) &&
                attr(SQL_ATTR_PARAMS_PROCESSED_PTR, &m_nProcessed);
    bool bOK =
        bind(1, SQL_C_LONG, SQL_INTEGER, 0, &p.station, 0, &p.cbStation) &&
        bind(2, SQL_C_CHAR, SQL_CHAR, sizeof(p.szTime1) - 1, p.szTime1, sizeof(p.szTime1),
             &p.cbTime) &&
        bind(3, SQL_C_CHAR, SQL_CHAR, sizeof(p.szTime) - 1, p.szTime, sizeof(p.szTime), &p.cbTime);
    for (SQLUSMALLINT i = 0; bOK && i < 9; ++i) {
        bOK = bind(static_cast<SQLUSMALLINT>(i + 4), SQL_C_DOUBLE, SQL_REAL, 0, &p.values[i], 0,
                   &p.cbValues[i]);
    }
    return bOK;
}

bool CMeteoDatabase::ExecutePrepared(const DbRow *rows, size_t nRows, bool &bDeadlocked,
                                     bool &bInfo)
{
    // The statement is prepared once per connection; Drop clears hstmt, so the next call after a
    // reconnect prepares again.
    if (hstmt == SQL_NULL_HSTMT && !Prepare()) {
        return false;
    }
    // A driver without parameter arrays gets the rows one at a time.
    if (nRows > 1 && !m_bArrays) {
        for (size_t i = 0; i < nRows; ++i) {
            bool bRowInfo = false;
            if (!ExecutePrepared(rows + i, 1, bDeadlocked, bRowInfo)) {
                return false;
            }
            bInfo = bInfo || bRowInfo;
        }
        return true;
    }
    if (nRows != m_nArraySize) {
        if (!SQL_SUCCEEDED(OdbcCalls.SetStmtAttr(
                hstmt, SQL_ATTR_PARAMSET_SIZE,
                reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(nRows)), 0))) {
            // A driver refusing the array size loses arrays for the rest of this statement, and
            // the rows are sent one at a time. A single row that cannot reset the size to 1 fails.
            m_bArrays = false;
            return nRows > 1 && ExecutePrepared(rows, nRows, bDeadlocked, bInfo);
        }
        m_nArraySize = nRows;
    }
    for (size_t i = 0; i < nRows; ++i) {
        PreparedRow &p = m_prepared[i];
        p.station = static_cast<SQLINTEGER>(rows[i].nStationID);
        std::snprintf(p.szTime1, sizeof(p.szTime1), "%s", rows[i].time.c_str());
        std::snprintf(p.szTime, sizeof(p.szTime), "%s", rows[i].timeLocal.c_str());
        std::memcpy(p.values, rows[i].values, sizeof(p.values));
    }
    const SQLRETURN rc = Run(true, bDeadlocked);
    if (bDeadlocked) {
        return false;
    }
    bInfo = rc == SQL_SUCCESS_WITH_INFO;
    // Rows of an array may fail while the execution as a whole reports information only.
    bool bAll = SQL_SUCCEEDED(rc);
    if (bAll && nRows > 1) {
        // Every row must have been processed and report success, with or without information, for
        // the array to count as stored.
        bAll = m_nProcessed == nRows;
        for (size_t i = 0; bAll && i < nRows; ++i) {
            bAll = m_status[i] == SQL_PARAM_SUCCESS || m_status[i] == SQL_PARAM_SUCCESS_WITH_INFO;
        }
    }
    // The call's results (a procedure's empty row per row) are closed, so the statement can
    // run again.
    return bAll && SQL_SUCCEEDED(OdbcCalls.FreeStmt(hstmt, SQL_CLOSE));
}

void CMeteoDatabase::Drop()
{
    // Some drivers refuse to disconnect in an open transaction.
    if (m_bInPortion && m_pConnection) {
        // The rollback comes before the statement is forgotten and the connection closed.
        OdbcCalls.EndTran(SQL_HANDLE_DBC, m_pConnection->hdbc, SQL_ROLLBACK);
    }
    m_bInPortion = false;
    {
        // The connection frees its statements.
        std::lock_guard<std::mutex> guard(m_stmtLock);
        // Cleared under the lock, so a Cancel afterwards finds no statement to cancel.
        hstmt = SQL_NULL_HSTMT;
    }
    if (m_pConnection) {
        m_pConnection->Disconnect();
        m_pConnection.reset();
    }
}

void CMeteoDatabase::Disconnect() { Drop(); }
