// The database writer and the ODBC connection class against a stand-in driver manager: the
// connection string, the twelve parameters, the diagnostics, the deadlock retry, and the
// failures a real server does not readily produce; and the real driver manager used by several
// station threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <numeric>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "acquisition/MeteoDatabase.h"
#include "acquisition/ODBCConnection.h"
#include "acquisition/OutboxSender.h"
#include "service/Log.h"

namespace {

using namespace acqtest;

// One record that the SQLError slot hands out: the native error number, the message, and a
// five-character SQLSTATE that defaults to the general error "HY000" when a test gives none.
struct Diagnostic {
    SQLINTEGER native;
    std::string message;
    std::string state = "HY000";
};

// One SQLBindParameter call as the fake saw it, plus the value read from its buffers at execution.
// Only one of integer, real or text is filled, chosen by cType: SQL_C_LONG, SQL_C_DOUBLE, or
// anything else as text.
struct Parameter {
    SQLUSMALLINT number;
    SQLSMALLINT ioType, cType, sqlType;
    SQLULEN columnSize;
    SQLSMALLINT decimalDigits;
    SQLLEN bufferLength;
    SQLLEN indicator;
    SQLINTEGER integer;
    double real;
    std::string text;
};

// What the stand-in driver manager was asked and what it answers.
struct FakeDriverManager {
    // Only the addresses matter. Tests compare connection.henv with &driverManager.env to prove
    // the handle came from this fake.
    int env = 0, dbc = 0, stmt = 0;  // their addresses are the handles

    // Makes the connection handle allocation return SQL_ERROR without writing the output handle,
    // so hdbc stays at whatever the caller started it with.
    bool failAllocDbc = false;
    // Returned by DriverConnect after the connection string has been recorded;
    // SQL_SUCCESS_WITH_INFO and SQL_ERROR drive the connected and failed paths.
    SQLRETURN connectResult = SQL_SUCCESS;
    // Throws before anything is recorded, so connections stays empty while calls still shows
    // "DriverConnect".
    bool connectThrows = false;
    int connectDelayMs = 0;  // a server that takes its time to refuse
    std::string connectDiagnostic;
    // When the queue is empty every execution returns SQL_SUCCESS. {SQL_ERROR, SQL_SUCCESS} gives
    // one error and then success for good.
    std::deque<SQLRETURN> execResults;  // the last one repeats
    bool execThrows = false;
    // Each SQLError call consumes one record. When the queue is empty, SQLError returns
    // SQL_NO_DATA.
    std::deque<Diagnostic> diagnostics;  // SQLError hands them out in order
    int queryTimeout = 0;                // the last statement's
    // Kept as a std::string, so the Execute slot does not depend on the caller's buffer still
    // holding the text.
    std::string prepared;                // the prepared statement's text
    // Parameter arrays bound row-wise; failingRow's status is SQL_PARAM_ERROR.
    SQLULEN arraySize = 1, rowBytes = 0, *processed = nullptr;
    // Points into the caller's status array. FakeExecute writes one entry per row, so that array
    // must hold at least arraySize entries while executions run.
    SQLUSMALLINT *rowStatus = nullptr;
    // Zero-based row within an array that gets SQL_PARAM_ERROR; -1 marks no row. Row 30 is the
    // 31st row of each array.
    int failingRow = -1;
    // Rows covered by each execution in order: the array size for Execute, and always 1 for
    // ExecDirect.
    std::vector<SQLULEN> arraySizes;

    // Names of the calls in the order they arrived. Tests compare whole sequences or count one
    // name with Count.
    std::vector<std::string> calls;
    // Each connection string as received, taken with its explicit length.
    std::vector<std::string> connections;
    // Each SQLSetConnectAttr as an (attribute, value) pair, in call order, so tests can check
    // which timeouts were set and in what order.
    std::vector<std::pair<SQLINTEGER, intptr_t>> connectAttrs;
    std::vector<std::pair<SQLUSMALLINT, SQLULEN>> connectOptions;
    // Parallel to buffers: entry i of each comes from the same bind call, and the AllocStmt slot
    // clears both together.
    std::vector<Parameter> bound;
    std::vector<std::pair<SQLLEN *, void *>> buffers;
    // An array execution adds one entry per row, so 150 rows sent as arrays of 100 and 50 add 150
    // entries.
    std::vector<std::vector<Parameter>> executed;  // parameter values at each execution
    std::vector<std::string> texts;
    std::vector<SQLUSMALLINT> freeStmtOptions;
};

// The lambdas in FakeApi capture nothing, so they reach the running test's state through this
// pointer. SetUp points it at the fixture's driverManager before installing FakeApi, and TearDown
// restores the real table before clearing it, so no fake slot runs while it is null.
FakeDriverManager *fake = nullptr;

// Returns how many entries equal name exactly, or 0 when there are none.
int Count(const std::vector<std::string> &calls, const std::string &name)
{
    int n = 0;
    for (const auto &c : calls) {
        n += c == name ? 1 : 0;
    }
    return n;
}

// The bound values as the driver reads them: at execution time, offset bytes into each buffer.
std::vector<Parameter> Bound(size_t offset)
{
    // Starts from the bind metadata; only the indicator and the matching value field are
    // overwritten from the caller's memory.
    std::vector<Parameter> values = fake->bound;
    for (size_t i = 0; i < values.size(); ++i) {
        Parameter &p = values[i];
        // With row-wise binding each row's value and indicator sit in the same structure, so both
        // are read at the same offset. With rowBytes 200, row 2 reads 400 bytes past each bound
        // pointer.
        p.indicator =
            *reinterpret_cast<SQLLEN *>(reinterpret_cast<char *>(fake->buffers[i].first) + offset);
        char *buffer = static_cast<char *>(fake->buffers[i].second) + offset;
        if (p.cType == SQL_C_LONG) {
            p.integer = *reinterpret_cast<SQLINTEGER *>(buffer);
        } else if (p.cType == SQL_C_DOUBLE) {
            p.real = *reinterpret_cast<double *>(buffer);
        } else {
            // Text parameters are read as NUL-terminated strings. This matches the SQL_NTS
            // indicator the parameter test expects for the two time texts.
            p.text = buffer;
        }
    }
    return values;
}

// Shared by ExecDirect and Execute. It records the call and throws when execThrows is set, before
// recording any text. It then snapshots every row's bound values, fills the row status and
// processed count when the caller asked for them, and finally returns the next queued result.
SQLRETURN FakeExecute(const char *call, SQLCHAR *text, SQLINTEGER length)
{
    fake->calls.push_back(call);
    if (fake->execThrows) {
        throw std::runtime_error("statement broke");
    }
    // The writer must pass the statement text NUL-terminated rather than with a length.
    EXPECT_EQ(length, SQL_NTS);
    fake->texts.emplace_back(reinterpret_cast<const char *>(text));
    // Row r of an array at r * rowBytes.
    const SQLULEN rows = std::string(call) == "Execute" ? fake->arraySize : 1;
    fake->arraySizes.push_back(rows);
    for (SQLULEN r = 0; r < rows; ++r) {
        fake->executed.push_back(Bound(r * fake->rowBytes));
        // Status is written only when the caller set SQL_ATTR_PARAM_STATUS_PTR. A row equal to
        // failingRow is marked SQL_PARAM_ERROR, and every other row SQL_PARAM_SUCCESS.
        if (fake->rowStatus)
            fake->rowStatus[r] = int(r) == fake->failingRow ? SQL_PARAM_ERROR : SQL_PARAM_SUCCESS;
    }
    if (fake->processed)
        *fake->processed = rows;
    // Takes the front result but pops it only while more than one remains. With {SQL_ERROR,
    // SQL_ERROR, SQL_SUCCESS}, executions 1 and 2 fail and execution 3 and every later one
    // succeed.
    const SQLRETURN rc = fake->execResults.empty() ? SQL_SUCCESS : fake->execResults.front();
    if (fake->execResults.size() > 1) {
        fake->execResults.pop_front();
    }
    return rc;
}

// The entries are positional, so their order follows the members of OdbcApi. Each slot records
// into *fake, and several also check the arguments the code under test passes, through EXPECT_EQ.
const OdbcApi FakeApi = {
    [](SQLSMALLINT type, SQLHANDLE, SQLHANDLE *output) -> SQLRETURN {
        // Allocating the environment always succeeds. Any other handle type is taken as the
        // connection handle, because statements come through the separate AllocStmt slot.
        if (type == SQL_HANDLE_ENV) {
            fake->calls.push_back("AllocEnv");
            *output = &fake->env;
            return SQL_SUCCESS;
        }
        fake->calls.push_back("AllocDbc");
        if (fake->failAllocDbc) {
            return SQL_ERROR;
        }
        *output = &fake->dbc;
        return SQL_SUCCESS;
    },
    [](SQLHENV, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) -> SQLRETURN {
        // Only the request for ODBC version 3 leaves a trace; every other environment attribute is
        // accepted silently.
        if (attribute == SQL_ATTR_ODBC_VERSION &&
            reinterpret_cast<intptr_t>(value) == SQL_OV_ODBC3) {
            fake->calls.push_back("ODBC3");
        }
        return SQL_SUCCESS;
    },
    [](SQLHDBC, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) -> SQLRETURN {
        fake->connectAttrs.emplace_back(attribute, reinterpret_cast<intptr_t>(value));
        return SQL_SUCCESS;
    },
    [](SQLHDBC, SQLHWND hwnd, SQLCHAR *in, SQLSMALLINT inLength, SQLCHAR *, SQLSMALLINT outMax,
       SQLSMALLINT *, SQLUSMALLINT completion) -> SQLRETURN {
        fake->calls.push_back("DriverConnect");
        if (fake->connectThrows) {
            throw std::runtime_error("driver manager broke");
        }
        // Sleeps before the argument checks. The default delay of 0 returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(fake->connectDelayMs));
        // The writer must connect with no window, a 260-byte output buffer and no prompting, so
        // the driver can never stop to ask for missing values.
        EXPECT_EQ(hwnd, nullptr);
        EXPECT_EQ(outMax, 260);
        EXPECT_EQ(completion, SQL_DRIVER_NOPROMPT);
        // Built from pointer and length, so the recorded string is exactly what was passed even if
        // it has no terminating NUL.
        fake->connections.emplace_back(reinterpret_cast<const char *>(in), size_t(inLength));
        return fake->connectResult;
    },
    [](SQLHDBC) -> SQLRETURN {
        fake->calls.push_back("Disconnect");
        return SQL_SUCCESS;
    },
    [](SQLSMALLINT type, SQLHANDLE) -> SQLRETURN {
        // Any handle type other than a connection is logged as FreeEnv, because the tests free
        // statements through the FreeStmt slot.
        fake->calls.push_back(type == SQL_HANDLE_DBC ? "FreeDbc" : "FreeEnv");
        return SQL_SUCCESS;
    },
    [](SQLHDBC, SQLUSMALLINT option, SQLULEN value) -> SQLRETURN {
        fake->connectOptions.emplace_back(option, value);
        return SQL_SUCCESS;
    },
    [](SQLSMALLINT type, SQLHANDLE, SQLSMALLINT record, SQLCHAR *, SQLINTEGER *, SQLCHAR *message,
       SQLSMALLINT messageMax, SQLSMALLINT *messageLength) -> SQLRETURN {
        // Only record 1 of a connection handle, with a 260-byte buffer. At most 259 characters are
        // copied plus a NUL, the full length is reported, and SQL_SUCCESS_WITH_INFO is returned
        // when the text was cut: a 270-character diagnostic gives 259 copied, length 270, and
        // info.
        EXPECT_EQ(type, SQL_HANDLE_DBC);
        EXPECT_EQ(record, 1);
        EXPECT_EQ(messageMax, 260);
        const std::string &text = fake->connectDiagnostic;
        const size_t n = std::min(text.size(), size_t(messageMax - 1));
        std::memcpy(message, text.c_str(), n);
        message[n] = '\0';
        *messageLength = SQLSMALLINT(text.size());
        return n < text.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    },
    [](SQLHENV henv, SQLHDBC, SQLHSTMT, SQLCHAR *state, SQLINTEGER *native, SQLCHAR *message,
       SQLSMALLINT messageMax, SQLSMALLINT *messageLength) -> SQLRETURN {
        // The writer must pass a null environment and a 512-byte buffer. Records come out in queue
        // order, one per call, and SQL_NO_DATA is returned once the queue is empty.
        EXPECT_EQ(henv, nullptr);
        EXPECT_EQ(messageMax, 512);
        fake->calls.push_back("Error");
        if (fake->diagnostics.empty()) {
            return SQL_NO_DATA;
        }
        const Diagnostic d = fake->diagnostics.front();
        fake->diagnostics.pop_front();
        // Copies at most five state characters and a NUL into the six-byte state buffer.
        std::snprintf(reinterpret_cast<char *>(state), 6, "%s", d.state.c_str());
        *native = d.native;
        // snprintf cuts the message to 511 characters, but the reported length is the whole
        // message. The 312-character message of the long-diagnostic test comes back in full with
        // length 312.
        std::snprintf(reinterpret_cast<char *>(message), size_t(messageMax), "%s",
                      d.message.c_str());
        *messageLength = SQLSMALLINT(d.message.size());
        return SQL_SUCCESS;
    },
    [](SQLHDBC, SQLHSTMT *hstmt) -> SQLRETURN {
        // Each new statement starts with no bindings and a set size of 1. rowBytes, rowStatus and
        // processed are left as the last statement set them.
        fake->calls.push_back("AllocStmt");
        fake->bound.clear();
        fake->buffers.clear();
        fake->arraySize = 1;
        *hstmt = &fake->stmt;
        return SQL_SUCCESS;
    },
    [](SQLHSTMT, SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType, SQLSMALLINT sqlType,
       SQLULEN columnSize, SQLSMALLINT decimalDigits, SQLPOINTER value, SQLLEN bufferLength,
       SQLLEN *indicator) -> SQLRETURN {
        // Only the bind metadata is stored here; indicator and values stay zero until Bound reads
        // the buffers at execution.
        Parameter p{number,       ioType, cType, sqlType, columnSize, decimalDigits,
                    bufferLength, 0,      0,     0.0,     ""};
        fake->bound.push_back(p);
        // The pointers are kept rather than the values, because what counts is what the buffers
        // hold when the statement runs.
        fake->buffers.emplace_back(indicator, value);
        return SQL_SUCCESS;
    },
    [](SQLHSTMT, SQLCHAR *text, SQLINTEGER length) -> SQLRETURN {
        return FakeExecute("ExecDirect", text, length);
    },
    [](SQLHSTMT, SQLUSMALLINT option) -> SQLRETURN {
        fake->calls.push_back("FreeStmt");
        fake->freeStmtOptions.push_back(option);
        return SQL_SUCCESS;
    },
    [](SQLHSTMT, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) -> SQLRETURN {
        // For these attributes the pointer argument carries an integer, so it is converted once
        // and used by each branch that needs a number.
        const auto number = static_cast<SQLULEN>(reinterpret_cast<intptr_t>(value));
        if (attribute == SQL_ATTR_QUERY_TIMEOUT) {
            // Remembers the query timeout so the outbox test can check that QueryTimeout=7 from
            // the ini reached the statement.
            fake->queryTimeout = static_cast<int>(reinterpret_cast<intptr_t>(value));
        }
        if (attribute == SQL_ATTR_PARAMSET_SIZE)
            fake->arraySize = number;
        if (attribute == SQL_ATTR_PARAM_BIND_TYPE)
            fake->rowBytes = number;
        if (attribute == SQL_ATTR_PARAM_STATUS_PTR)
            fake->rowStatus = static_cast<SQLUSMALLINT *>(value);
        if (attribute == SQL_ATTR_PARAMS_PROCESSED_PTR)
            fake->processed = static_cast<SQLULEN *>(value);
        return SQL_SUCCESS;
    },
    [](SQLHSTMT) -> SQLRETURN { return SQL_SUCCESS; },
    [](SQLSMALLINT, SQLHANDLE, SQLSMALLINT) -> SQLRETURN { return SQL_SUCCESS; },
    [](SQLHSTMT, SQLCHAR *text, SQLINTEGER) -> SQLRETURN {
        // Stores the text for the later Execute; Prepare itself is not logged in calls.
        fake->prepared = reinterpret_cast<const char *>(text);
        return SQL_SUCCESS;
    },
    [](SQLHSTMT) -> SQLRETURN {
        return FakeExecute("Execute", reinterpret_cast<SQLCHAR *>(&fake->prepared[0]), SQL_NTS);
    },
};

// Each test runs against FakeApi with a fresh log and TraceLevel 1. It also gets its own folder
// named after the test, so the ini and report files of different tests never collide.
class OdbcFakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = &driverManager;
        OdbcCalls = FakeApi;
        StartFreshLog();
        TraceLevel = 1;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The folder is named "out_" plus the test name, and the ini file sits inside it.
        ini = (FreshFolder("out_" + name) / "Pelmora.ini").string();
    }
    void TearDown() override
    {
        // Puts the real driver manager table back. The multi-threaded test checks this before
        // using it.
        OdbcCalls = DriverManagerApi();
        fake = nullptr;
        TraceLevel = 0;
    }

    // Replaces the whole ini with one [odbc] section, using CRLF line endings like Standard.
    void WriteIni(const std::string &odbc) { WriteWholeFile(ini, "[odbc]\r\n" + odbc); }
    std::string ReportFolder() const
    {
        // Appending an empty component gives the folder with a trailing separator, so
        // ReportFolder() + "7_Rejected.txt" names a file inside it.
        return (std::filesystem::path(ini).parent_path() / "").string();
    }
    std::string Standard(const std::string &extra = "") const
    {
        // Five settings that make a complete connection, with extra appended after them.
        return "driver=SQL Server\r\nserver=wx-db\r\ndatabase=Wetter\r\nuid=meteo\r\n"
               "pwd=s3cret\r\n" +
               extra;
    }

    std::unique_ptr<CMeteoDatabase> SetUpWriter()
    {
        // Station id 7 shows up in every log line as "Station-ID=7" and in the rejected file's
        // name. When a server is configured, SetUp is where the writer first connects; with an
        // empty server the first Call does.
        std::unique_ptr<CMeteoDatabase> writer(new CMeteoDatabase(7, ini.c_str()));
        writer->SetUp();
        return writer;
    }
    // Passes the fixture's data and slot1, so a test that changes them before calling changes the
    // bound values.
    void CallWith(CMeteoDatabase &writer, const SYSTEMTIME &st) { writer.Call(st, data, slot1); }
    void Call(CMeteoDatabase &writer) { CallWith(writer, reading); }

    std::vector<std::string> OdbcLog() const
    {
        // Keeps only the log lines containing "ODBC", in their original order.
        std::vector<std::string> lines;
        for (const auto &t : LogTexts()) {
            if (t.find("ODBC") != std::string::npos) {
                lines.push_back(t);
            }
        }
        return lines;
    }

    FakeDriverManager driverManager;
    std::string ini;
    // 5 March 2024 at 07:08:09. It is bound as "2024-03-5 07:08:09" and "05.03.2024 07:08:09".
    SYSTEMTIME reading = MakeTime(2024, 3, 5, 7, 8, 9);
    MeteoData data = MakeData();
    // The mean and deviation of wind direction go out as parameters 6 and 7.
    AverageSlot slot1 = MakeSlot();

    static SYSTEMTIME MakeTime(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s)
    {
        // Zero-initialized, so the fields not set here, such as the weekday and milliseconds, are
        // 0.
        SYSTEMTIME st{};
        st.wYear = y;
        st.wMonth = mo;
        st.wDay = d;
        st.wHour = h;
        st.wMinute = mi;
        st.wSecond = s;
        return st;
    }
    static MeteoData MakeData()
    {
        MeteoData d{};
        d.nSize = 64;
        d.nVersion = 1;
        d.dWindSpeed = 12.3;
        d.dWindDir = 270;
        d.dOutsideTemp = 18.4;
        d.dHumidity = 64;
        d.dRain = 0.2;
        d.dPressure = 1013.2;
        d.dSolar = 455;
        return d;
    }
    static AverageSlot MakeSlot()
    {
        AverageSlot s{};
        s.dWindMeanDir = 225.5;
        s.dWindStdDir = 44.25;
        return s;
    }
};

// --- the connection class ------------------------------------------------------------------

TEST_F(OdbcFakeTest, connection_allocates_an_odbc3_environment_and_a_connection_on_it)
{
    // Construction alone allocates the environment, asks for ODBC 3, and allocates the connection
    // on it, in that order. The login timeout starts at 5 and the connection timeout at 0.
    CODBCConnection connection;
    EXPECT_EQ(driverManager.calls, (std::vector<std::string>{"AllocEnv", "ODBC3", "AllocDbc"}));
    EXPECT_EQ(connection.henv, &driverManager.env);
    EXPECT_EQ(connection.hdbc, &driverManager.dbc);
    EXPECT_EQ(connection.nLoginTimeout, 5);
    EXPECT_EQ(connection.nConnectionTimeout, 0);
    EXPECT_EQ(connection.bConnected, 0);
    EXPECT_EQ(connection.nRowCount, 0);
}

// A connection timeout of 0 is not sent at all. A positive one goes out before the login timeout.
TEST_F(OdbcFakeTest, connect_sets_the_login_time_out_and_a_positive_connection_time_out_only)
{
    CODBCConnection connection;
    EXPECT_TRUE(connection.Connect("driver=x;"));
    EXPECT_EQ(driverManager.connectAttrs,
              (std::vector<std::pair<SQLINTEGER, intptr_t>>{{SQL_ATTR_LOGIN_TIMEOUT, 5}}));
    EXPECT_EQ(driverManager.connections, std::vector<std::string>{"driver=x;"});

    driverManager.connectAttrs.clear();
    connection.nConnectionTimeout = 30;
    connection.nLoginTimeout = 9;
    connection.Connect("driver=x;");
    EXPECT_EQ(driverManager.connectAttrs,
              (std::vector<std::pair<SQLINTEGER, intptr_t>>{{SQL_ATTR_CONNECTION_TIMEOUT, 30},
                                                            {SQL_ATTR_LOGIN_TIMEOUT, 9}}));
}

// SQL_SUCCESS_WITH_INFO counts as connected. A later failed Connect clears the flag that the
// earlier success set.
TEST_F(OdbcFakeTest, connect_with_information_counts_as_connected_and_an_error_does_not)
{
    CODBCConnection connection;
    driverManager.connectResult = SQL_SUCCESS_WITH_INFO;
    EXPECT_TRUE(connection.Connect("driver=x;"));
    EXPECT_EQ(connection.bConnected, 1);
    driverManager.connectResult = SQL_ERROR;
    EXPECT_FALSE(connection.Connect("driver=x;"));
    EXPECT_EQ(connection.bConnected, 0);
}

// Disconnect nulls both handles after freeing them. That is why leaving the block, where the
// destructor runs, adds no second FreeDbc.
TEST_F(OdbcFakeTest, disconnect_frees_connection_then_environment_once)
{
    {
        CODBCConnection connection;
        connection.Connect("driver=x;");
        driverManager.calls.clear();
        connection.Disconnect();
        EXPECT_EQ(connection.bConnected, 0);
        EXPECT_EQ(connection.hdbc, nullptr);
        EXPECT_EQ(connection.henv, nullptr);
        EXPECT_EQ(driverManager.calls,
                  (std::vector<std::string>{"Disconnect", "FreeDbc", "FreeEnv"}));
    }
    // The destructor finds nothing left to free.
    EXPECT_EQ(Count(driverManager.calls, "FreeDbc"), 1);
}

// With the connection handle never allocated, Disconnect makes no driver call at all, not even
// freeing the environment.
TEST_F(OdbcFakeTest, disconnect_without_a_connection_handle_only_clears_the_flag)
{
    driverManager.failAllocDbc = true;
    CODBCConnection connection;
    connection.bConnected = 1;
    driverManager.calls.clear();
    connection.Disconnect();
    EXPECT_EQ(connection.bConnected, 0);
    EXPECT_TRUE(driverManager.calls.empty());
}

// --- connection string and connecting ------------------------------------------------------

TEST_F(OdbcFakeTest, trusted_connection_1_adds_the_attribute_and_the_log_masks_the_password)
{
    // The connection string keys come in a fixed order: driver, server, database, UID, PWD, then
    // trusted_connection=1 only when it is 1, then "dsn=". The log repeats the string with the
    // password replaced by "***". Auto-commit is switched on only after a connect succeeds.
    WriteIni(Standard("trusted_connection=1\r\n"));
    auto writer = SetUpWriter();
    EXPECT_EQ(driverManager.connections,
              std::vector<std::string>{"driver=SQL Server;server=wx-db;database=Wetter;UID=meteo;"
                                       "PWD=s3cret;trusted_connection=1;dsn=;"});
    EXPECT_EQ(OdbcLog(), std::vector<std::string>{
                             "ThreadMeteoConnector(Station-ID=7): ODBC-DSN=driver=SQL Server;"
                             "server=wx-db;database=Wetter;UID=meteo;PWD=***;"
                             "trusted_connection=1;dsn=;"});
    // Connected: auto-commit is switched on.
    EXPECT_EQ(driverManager.connectOptions,
              (std::vector<std::pair<SQLUSMALLINT, SQLULEN>>{{SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON}}));
    EXPECT_TRUE(writer->Connected());
}

TEST_F(OdbcFakeTest, trusted_connection_other_than_1_is_left_out_and_the_drivers_options_go_last)
{
    const std::string base =
        "driver=SQL Server;server=wx-db;database=Wetter;UID=meteo;PWD=s3cret;dsn=;";
    // Any value other than 1 leaves trusted_connection out entirely. The Options value is appended
    // after "dsn=", with a trailing semicolon added only when it lacks one.
    const std::pair<const char *, std::string> cases[] = {
        {"trusted_connection=2", base},
        {"trusted_connection=0", base},
        {"Options=Protocol=7.4-1", base + "Protocol=7.4-1;"},
        {"Options=BatchSize=100;Protocol=7.4-1;", base + "BatchSize=100;Protocol=7.4-1;"},
    };
    for (const auto &c : cases) {
        driverManager.connections.clear();
        // Each case rewrites the ini and discards the writer, so the writer disconnects before the
        // next case connects.
        WriteIni(Standard(std::string(c.first) + "\r\n"));
        SetUpWriter();
        EXPECT_EQ(driverManager.connections, std::vector<std::string>{c.second}) << c.first;
    }
}

TEST_F(OdbcFakeTest, empty_server_connects_not_at_start_but_at_the_first_reading)
{
    // With no server key, SetUp makes no attempt at all. The first Call then connects with empty
    // server, UID and PWD values and executes once.
    WriteIni("driver=SQL Server\r\ndatabase=Wetter\r\n");
    auto writer = SetUpWriter();
    EXPECT_TRUE(driverManager.connections.empty());
    EXPECT_FALSE(writer->Connected());
    Call(*writer);
    EXPECT_EQ(
        driverManager.connections,
        std::vector<std::string>{"driver=SQL Server;server=;database=Wetter;UID=;PWD=;dsn=;"});
    EXPECT_EQ(Count(driverManager.calls, "ExecDirect"), 1);
    // An empty password has nothing to mask.
    EXPECT_EQ(OdbcLog().front(),
              "ThreadMeteoConnector(Station-ID=7): ODBC-DSN=driver=SQL Server;"
              "server=;database=Wetter;UID=;PWD=;dsn=;");
}

TEST_F(OdbcFakeTest, failed_connection_is_logged_with_the_diagnostic_and_tried_again_per_reading)
{
    // Backlog=0 makes the writer call the database directly, without an outbox. There are three
    // failures: one at SetUp and one per Call. Each failure's connection object is destroyed,
    // which the matching AllocEnv and FreeEnv counts of 3 show.
    WriteIni(Standard("Backlog=0\r\n"));
    driverManager.connectResult = SQL_ERROR;
    driverManager.connectDiagnostic = "[unixODBC][Driver Manager]Can't open lib 'SQL Server'";
    auto writer = SetUpWriter();
    EXPECT_FALSE(writer->Connected());
    Call(*writer);
    Call(*writer);
    const std::string failure =
        "ERROR ODBC ThreadMeteoConnector(Station-ID=7): Kann Verbindung zu "
        "Datenbank Wetter nicht aufbauen. Fehler: [unixODBC][Driver "
        "Manager]Can't open lib 'SQL Server'";
    EXPECT_EQ(CountOf(OdbcLog(), failure), 3);
    EXPECT_EQ(driverManager.connections.size(), 3u);
    EXPECT_EQ(Count(driverManager.calls, "ExecDirect"), 0);
    // Each failed object was destroyed.
    EXPECT_EQ(Count(driverManager.calls, "AllocEnv"), 3);
    EXPECT_EQ(Count(driverManager.calls, "FreeEnv"), 3);

    // Once connecting succeeds, the next reading connects and executes at once.
    driverManager.connectResult = SQL_SUCCESS;
    Call(*writer);
    EXPECT_EQ(Count(driverManager.calls, "ExecDirect"), 1);
    EXPECT_EQ(OdbcLog().back(), "OK ODBC Calling prwr_insert_wendrake");
}

TEST_F(OdbcFakeTest, exception_while_connecting_is_logged_and_leaves_no_connection)
{
    WriteIni(Standard());
    // The exception from DriverConnect is caught and logged as "CATCH". The environment is still
    // freed once.
    driverManager.connectThrows = true;
    auto writer = SetUpWriter();
    EXPECT_FALSE(writer->Connected());
    EXPECT_EQ(OdbcLog().back(), "ERROR ODBC ThreadMeteoConnector(Station-ID=7): CATCH");
    EXPECT_EQ(Count(driverManager.calls, "FreeEnv"), 1);
}

// --- the call ------------------------------------------------------------------------------

TEST_F(OdbcFakeTest, call_binds_the_twelve_parameters_in_order_with_their_types_and_values)
{
    WriteIni(Standard());
    auto writer = SetUpWriter();
    Call(*writer);

    // One reading makes one execution of twelve parameters: the station id as an integer, two time
    // texts, and nine doubles.
    ASSERT_EQ(driverManager.executed.size(), 1u);
    const std::vector<Parameter> &p = driverManager.executed[0];
    ASSERT_EQ(p.size(), 12u);
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].number, i + 1);
        EXPECT_EQ(p[i].ioType, SQL_PARAM_INPUT);
        EXPECT_EQ(p[i].decimalDigits, 0);
    }
    EXPECT_EQ(p[0].cType, SQL_C_LONG);
    EXPECT_EQ(p[0].sqlType, SQL_INTEGER);
    EXPECT_EQ(p[0].columnSize, 0u);
    EXPECT_EQ(p[0].bufferLength, 0);
    // The indicators of the fixed-size parameters hold their byte sizes: 4 for the SQLINTEGER here
    // and 8 for each double below.
    EXPECT_EQ(p[0].indicator, 4);
    EXPECT_EQ(p[0].integer, 7);

    EXPECT_EQ(p[1].text, "2024-03-5 07:08:09");
    EXPECT_EQ(p[2].text, "05.03.2024 07:08:09");
    for (size_t i : {1, 2}) {
        EXPECT_EQ(p[i].cType, SQL_C_CHAR);
        EXPECT_EQ(p[i].sqlType, SQL_CHAR);
        // Text parameters declare their length without the NUL as both column size and buffer
        // length, and mark the value as NUL-terminated.
        EXPECT_EQ(p[i].columnSize, p[i].text.size());
        EXPECT_EQ(p[i].bufferLength, SQLLEN(p[i].text.size()));
        EXPECT_EQ(p[i].indicator, SQL_NTS);
    }

    // Pressure before rain.
    const double expected[] = {12.3, 270, 225.5, 44.25, 18.4, 64, 1013.2, 0.2, 455};
    // Parameters 4 to 12 in order: wind speed, wind direction, mean direction, direction
    // deviation, outside temperature, humidity, pressure, rain, solar.
    for (size_t i = 3; i < 12; ++i) {
        EXPECT_EQ(p[i].cType, SQL_C_DOUBLE);
        EXPECT_EQ(p[i].sqlType, SQL_REAL);
        EXPECT_EQ(p[i].columnSize, 0u);
        EXPECT_EQ(p[i].bufferLength, 0);
        EXPECT_EQ(p[i].indicator, 8);
        EXPECT_EQ(p[i].real, expected[i - 3]) << "parameter " << i + 1;
    }

    // The ODBC call escape with twelve markers, executed directly. The statement is then freed
    // with SQL_DROP.
    EXPECT_EQ(driverManager.texts,
              std::vector<std::string>{"{ call prwr_insert_wendrake (?,?,?,?,?,?,?,?,?,?,?,?) }"});
    EXPECT_EQ(driverManager.freeStmtOptions, std::vector<SQLUSMALLINT>{SQL_DROP});
    EXPECT_EQ(OdbcLog().back(), "OK ODBC Calling prwr_insert_wendrake");
    EXPECT_TRUE(writer->Connected());
}

TEST_F(OdbcFakeTest, time_texts_pad_all_but_the_day_of_the_first)
{
    // The proc key replaces the procedure name in both the call text and the OK log line.
    WriteIni(Standard("proc=dbo.prwr_other\r\n"));
    auto writer = SetUpWriter();
    CallWith(*writer, MakeTime(2024, 11, 15, 23, 5, 0));
    CallWith(*writer, MakeTime(987, 1, 1, 0, 0, 7));
    ASSERT_EQ(driverManager.executed.size(), 2u);
    EXPECT_EQ(driverManager.executed[0][1].text, "2024-11-15 23:05:00");
    EXPECT_EQ(driverManager.executed[0][2].text, "15.11.2024 23:05:00");
    // The year is padded to four digits and the month, hour, minute and second to two. The day in
    // the dash form is not padded, so 1 January 987 becomes "0987-01-1".
    EXPECT_EQ(driverManager.executed[1][1].text, "0987-01-1 00:00:07");
    EXPECT_EQ(driverManager.executed[1][2].text, "01.01.0987 00:00:07");
    EXPECT_EQ(driverManager.texts[0], "{ call dbo.prwr_other (?,?,?,?,?,?,?,?,?,?,?,?) }");
    EXPECT_EQ(OdbcLog().back(), "OK ODBC Calling dbo.prwr_other");
}

TEST_F(OdbcFakeTest, success_with_information_drops_the_connection_and_the_next_reading_reconnects)
{
    WriteIni(Standard("Backlog=0\r\n"));
    auto writer = SetUpWriter();
    // SQL_SUCCESS_WITH_INFO is treated as a failed call here. Two Error calls follow: the first
    // record is consumed, and the second is logged from the server marker on. The statement,
    // connection and environment are then freed in that order.
    driverManager.execResults = {SQL_SUCCESS_WITH_INFO, SQL_SUCCESS};
    driverManager.diagnostics = {{0, "[Vendor][SQL Server]first, taken by the retry test"},
                                 {0, "[Vendor][SQL Server]Warning: Null value is eliminated"}};
    driverManager.calls.clear();
    Call(*writer);
    EXPECT_FALSE(writer->Connected());
    EXPECT_EQ(driverManager.calls,
              (std::vector<std::string>{"AllocStmt", "ExecDirect", "Error", "Error", "FreeStmt",
                                        "Disconnect", "FreeDbc", "FreeEnv"}));
    EXPECT_EQ(OdbcLog().back(),
              "ERROR ODBC ThreadMeteoConnector(Station-ID=7): [SQL Server]Warning: "
              "Null value is eliminated");

    // The next reading reconnects and executes. Each reading was executed once, not retried.
    Call(*writer);
    EXPECT_TRUE(writer->Connected());
    EXPECT_EQ(driverManager.connections.size(), 2u);
    EXPECT_EQ(OdbcLog().back(), "OK ODBC Calling prwr_insert_wendrake");
    // Each reading was executed once.
    EXPECT_EQ(driverManager.executed.size(), 2u);
}

TEST_F(OdbcFakeTest, diagnostic_is_logged_from_the_server_marker_on_or_whole_without_it)
{
    const struct {
        const char *message;
        const char *logged;
    } cases[] = {
        {"[Microsoft][ODBC SQL Server Driver][SQL Server]Could not find stored procedure",
         "[SQL Server]Could not find stored procedure"},
        {"[unixODBC][Driver Manager]Function sequence error",
         "[unixODBC][Driver Manager]Function sequence error"},
        {"[A][SQL Server]one [SQL Server]two", "[SQL Server]one [SQL Server]two"},
    };
    WriteIni(Standard("Backlog=0\r\n"));
    auto writer = SetUpWriter();
    // Each SQL_ERROR drops the connection. The next Call reconnects first, so every case starts
    // connected.
    for (const auto &c : cases) {
        driverManager.execResults = {SQL_ERROR};
        driverManager.diagnostics = {{0, "taken by the retry test"}, {0, c.message}};
        Call(*writer);
        EXPECT_EQ(OdbcLog().back(),
                  std::string("ERROR ODBC ThreadMeteoConnector(Station-ID=7): ") + c.logged);
        EXPECT_FALSE(writer->Connected());
    }
    // With no second record the first one, which the retry test took, says why.
    driverManager.execResults = {SQL_ERROR};
    driverManager.diagnostics = {{0, "taken by the retry test"}};
    Call(*writer);
    EXPECT_EQ(OdbcLog().back(),
              "ERROR ODBC ThreadMeteoConnector(Station-ID=7): taken by the retry test");
}

TEST_F(OdbcFakeTest, deadlock_victim_is_executed_again_at_once_without_a_log_line)
{
    WriteIni(Standard());
    auto writer = SetUpWriter();
    // Native error 1205 marks a deadlock victim. Both failed executions are repeated on the same
    // statement, so there is one AllocStmt and three ExecDirect calls, and the only log line is
    // the final OK.
    driverManager.execResults = {SQL_ERROR, SQL_ERROR, SQL_SUCCESS};
    driverManager.diagnostics = {{1205, "[SQL Server]Transaction was deadlocked"},
                                 {1205, "[SQL Server]Transaction was deadlocked"}};
    Call(*writer);
    EXPECT_EQ(Count(driverManager.calls, "ExecDirect"), 3);
    EXPECT_EQ(Count(driverManager.calls, "AllocStmt"), 1);
    EXPECT_EQ(OdbcLog().back(), "OK ODBC Calling prwr_insert_wendrake");
    EXPECT_EQ(CountOf(OdbcLog(), "OK ODBC Calling prwr_insert_wendrake"), 1);
    EXPECT_TRUE(writer->Connected());
}

TEST_F(OdbcFakeTest, deadlock_retries_are_bounded_and_then_count_as_a_failed_call)
{
    WriteIni(Standard());
    auto writer = SetUpWriter();
    driverManager.execResults = {SQL_ERROR};
    // More deadlock records than any retry count needs, so every execution is a victim.
    for (int i = 0; i < 50; ++i) {
        driverManager.diagnostics.push_back({1205, "[SQL Server]Transaction was deadlocked"});
    }
    Call(*writer);
    // The message's six executions in a row equal MaxDeadlockRetries + 1. After that the call
    // counts as failed and the connection is dropped.
    EXPECT_EQ(Count(driverManager.calls, "ExecDirect"), CMeteoDatabase::MaxDeadlockRetries + 1);
    const auto log = OdbcLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2],
              "ERROR ODBC ThreadMeteoConnector(Station-ID=7): chosen as "
              "deadlock victim 6 times in a row; the call is given up.");
    EXPECT_EQ(log.back(), "ERROR ODBC ThreadMeteoConnector(Station-ID=7): ");
    EXPECT_FALSE(writer->Connected());
}

TEST_F(OdbcFakeTest, execution_that_did_not_fail_is_never_repeated)
{
    WriteIni(Standard());
    auto writer = SetUpWriter();
    // Only SQL_ERROR leads to a retry. SQL_SUCCESS_WITH_INFO with native 1205 still runs once and
    // drops the connection.
    driverManager.execResults = {SQL_SUCCESS_WITH_INFO};
    driverManager.diagnostics = {{1205, "[SQL Server]odd"}, {1205, "[SQL Server]odd"}};
    Call(*writer);
    EXPECT_EQ(Count(driverManager.calls, "ExecDirect"), 1);
    EXPECT_FALSE(writer->Connected());
}

TEST_F(OdbcFakeTest, exception_during_the_call_is_logged_and_drops_the_connection)
{
    WriteIni(Standard());
    auto writer = SetUpWriter();
    // The throw from ExecDirect is logged as "Catch". Unlike the connect path's "CATCH", it also
    // disconnects exactly once.
    driverManager.execThrows = true;
    Call(*writer);
    EXPECT_EQ(OdbcLog().back(), "ERROR ODBC ThreadMeteoConnector(Station-ID=7): Catch");
    EXPECT_FALSE(writer->Connected());
    EXPECT_EQ(Count(driverManager.calls, "Disconnect"), 1);
}

TEST_F(OdbcFakeTest, thread_end_disconnects_an_existing_connection)
{
    WriteIni(Standard());
    auto writer = SetUpWriter();
    // Disconnecting at thread end releases the connection and frees the environment.
    writer->Disconnect();
    EXPECT_FALSE(writer->Connected());
    EXPECT_EQ(Count(driverManager.calls, "Disconnect"), 1);
    EXPECT_EQ(Count(driverManager.calls, "FreeEnv"), 1);
}

// --- texts that do not fit -----------------------------------------------------------------

TEST_F(OdbcFakeTest, connection_string_too_long_is_refused_not_cut)
{
    // 240 characters of database name take the string past 259.
    WriteIni(Standard("Backlog=0\r\ndatabase=" + std::string(240, 'w') + "\r\n")
                 .replace(Standard().find("database=Wetter\r\n"), 17, ""));
    // The refusal comes before any environment is allocated. It is logged twice: once at SetUp and
    // once at the Call.
    auto writer = SetUpWriter();
    Call(*writer);
    EXPECT_TRUE(driverManager.connections.empty());
    EXPECT_EQ(Count(driverManager.calls, "AllocEnv"), 0);
    const std::string refusal =
        "ERROR ODBC ThreadMeteoConnector(Station-ID=7): ODBC-DSN is longer "
        "than 259 characters; no connection is made.";
    EXPECT_EQ(CountOf(OdbcLog(), refusal), 2);
}

TEST_F(OdbcFakeTest, call_text_up_to_259_characters_is_used_and_a_longer_one_refused)
{
    // "{ call " and " (?,?,?,?,?,?,?,?,?,?,?,?) }" take 35 characters.
    WriteIni(Standard("proc=" + std::string(224, 'p') + "\r\n"));
    // 35 characters plus a 224-character name give exactly 259, which is still executed. 225
    // characters give 260, which is refused.
    auto writer = SetUpWriter();
    Call(*writer);
    ASSERT_EQ(driverManager.texts.size(), 1u);
    EXPECT_EQ(driverManager.texts[0].size(), 259u);

    WriteIni(Standard("proc=" + std::string(225, 'p') + "\r\n"));
    // A second writer from the rewritten ini. The first writer stays alive, and calls are cleared
    // so only the refused call is counted.
    auto longer = SetUpWriter();
    driverManager.calls.clear();
    Call(*longer);
    EXPECT_EQ(Count(driverManager.calls, "ExecDirect"), 0);
    EXPECT_EQ(OdbcLog().back(), "ERROR ODBC ThreadMeteoConnector(Station-ID=7): the call of " +
                                    std::string(225, 'p') +
                                    " is longer than 259 characters; no call is made.");
}

TEST_F(OdbcFakeTest, long_diagnostic_is_cut_to_the_buffer_with_a_line_saying_so)
{
    WriteIni(Standard());
    auto writer = SetUpWriter();
    // 12 characters of marker plus 300 gives 312. The fake returns all 312, the writer logs the
    // cut first, and then logs the first 259 characters.
    const std::string message = "[SQL Server]" + std::string(300, 'x');
    driverManager.execResults = {SQL_ERROR};
    driverManager.diagnostics = {{0, "taken by the retry test"}, {0, message}};
    Call(*writer);
    const auto log = OdbcLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2],
              "ERROR ODBC ThreadMeteoConnector(Station-ID=7): diagnostic text "
              "of 312 characters, cut to 259.");
    EXPECT_EQ(log.back(),
              "ERROR ODBC ThreadMeteoConnector(Station-ID=7): " + message.substr(0, 259));
}

TEST_F(OdbcFakeTest, long_connection_diagnostic_is_cut_with_a_line_saying_so)
{
    WriteIni(Standard());
    driverManager.connectResult = SQL_ERROR;
    // 270 characters are cut to 259 by the connection diagnostic slot, which returns info. The
    // writer says so before logging the failure.
    driverManager.connectDiagnostic = std::string(270, 'd');
    SetUpWriter();
    const auto log = OdbcLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2],
              "ERROR ODBC ThreadMeteoConnector(Station-ID=7): diagnostic text "
              "of 270 characters, cut to 259.");
    EXPECT_EQ(log.back(),
              "ERROR ODBC ThreadMeteoConnector(Station-ID=7): Kann Verbindung zu "
              "Datenbank Wetter nicht aufbauen. Fehler: " +
                  std::string(259, 'd'));
}

// --- the outbox's sender ------------------------------------------------------------------

class OdbcOutboxTest : public OdbcFakeTest {
protected:
    // The station's rejected file in the report folder, holding rows refused for good.
    std::string Rejected() const { return ReadWholeFile(ReportFolder() + "7_Rejected.txt"); }
    // Rows are added before the sender starts, and the fake is read only after it ended.
    std::unique_ptr<COutboxSender> Sender(const std::vector<SYSTEMTIME> &times)
    {
        // Each row's dSolar is set to its position, starting at 1, so the order of executions can
        // be read back from the twelfth parameter.
        std::unique_ptr<COutboxSender> sender(
            new COutboxSender(-1, 7, ini.c_str(), ReportFolder()));
        int n = 0;
        for (const SYSTEMTIME &st : times) {
            data.dSolar = ++n;
            sender->Add(DbRow::Of(7, st, data, slot1));
        }
        return sender;
    }
    std::vector<int> ExecutedSolar() const
    {
        std::vector<int> solar;
        for (const auto &values : driverManager.executed)
            solar.push_back(int(values.at(11).real));
        return solar;
    }
    // Two readings 20 seconds apart. Only the first ever meets the case's failure.
    const SYSTEMTIME first = MakeTime(2024, 3, 5, 7, 0, 0);
    const SYSTEMTIME second = MakeTime(2024, 3, 5, 7, 0, 20);
};

// Only the row's own data is refused for good; a warning means stored; anything else keeps
// the row waiting, said once with its text.
TEST_F(OdbcOutboxTest, what_a_failure_means_for_the_row_by_its_sqlstate)
{
    const struct {
        const char *state;
        SQLRETURN rc;
        const char *outcome;
    } cases[] = {{"22003", SQL_ERROR, "refused"},
                 {"23505", SQL_ERROR, "refused"},
                 {"01000", SQL_SUCCESS_WITH_INFO, "stored"},
                 {"42883", SQL_ERROR, "waits"},
                 {"42501", SQL_ERROR, "waits"},
                 {"28000", SQL_ERROR, "waits"},
                 {"42S02", SQL_ERROR, "waits"},
                 {"08S01", SQL_ERROR, "waits"},
                 {"40001", SQL_ERROR, "waits"},
                 {"HYT00", SQL_ERROR, "waits"},
                 {"HY000", SQL_ERROR, "waits"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        // A fresh report folder and log per case, so the rejected file and the log counts hold
        // only this case.
        std::filesystem::remove_all(ReportFolder());
        std::filesystem::create_directories(ReportFolder());
        // RetrySeconds=0 lets a waiting row go again at once, within the Stop timeout.
        // QueryTimeout=7 must reach the statement attribute.
        WriteIni(Standard("RetrySeconds=0\r\nQueryTimeout=7\r\n"));
        StartFreshLog();
        driverManager.executed.clear();
        driverManager.queryTimeout = 0;
        // Only the first execution gets the case's result; every later one succeeds.
        driverManager.execResults = {c.rc, SQL_SUCCESS};
        // Both records carry the case's state. A stored row logs the first record's text, and an
        // error logs the second one from the server marker on.
        driverManager.diagnostics = {{0, "first", c.state}, {0, "[SQL Server]the reason", c.state}};
        auto sender = Sender({first, second});
        ASSERT_TRUE(sender->Start());
        ASSERT_TRUE(sender->Stop(5000, 1000));
        const std::string outcome = c.outcome;
        const std::vector<int> solar = ExecutedSolar();
        // A row that waits is sent again, in its place before the next.
        const std::vector<int> expected =
            outcome == "waits" ? std::vector<int>{1, 1, 2} : std::vector<int>{1, 2};
        EXPECT_EQ(solar, expected);
        EXPECT_EQ(sender->Waiting(), 0u);
        EXPECT_EQ(driverManager.queryTimeout, 7);
        const std::string row =
            "7\t2024-03-5 07:00:00\t05.03.2024 07:00:00\t12.3\t270\t225.5\t"
            "44.25\t18.4\t64\t1013.2\t0.2\t1";
        // A refused row's line holds its twelve values separated by tabs, then the SQLSTATE and
        // the reason, ending in CRLF. Rows that were stored or wait leave the file empty.
        EXPECT_EQ(Rejected(), outcome == "refused"
                                  ? row + "\t" + c.state + "\t[SQL Server]the reason\r\n"
                                  : std::string());
        const auto log = OdbcLog();
        if (outcome == "stored")
            EXPECT_EQ(CountOf(log,
                              "ODBC ThreadMeteoConnector(Station-ID=7): stored with "
                              "information: first"),
                      1);
        else
            EXPECT_EQ(CountOf(log,
                              "ERROR ODBC ThreadMeteoConnector(Station-ID=7): "
                              "[SQL Server]the reason"),
                      1);
    }
}

// Rows left by an earlier run go in parameter arrays inside one transaction; an array that
// fails anywhere (a row's status, a deadlock's victim) rolls the portion back and its rows then
// go one by one.
TEST_F(OdbcOutboxTest, a_replay_sends_arrays_of_rows_and_any_failure_sends_them_one_by_one)
{
    // Three cases: every array succeeds; the first array reports info with row 30 failing; or the
    // first array is a deadlock victim through native 1205.
    const struct {
        std::deque<SQLRETURN> results;
        std::deque<Diagnostic> diagnostics;
        int failingRow;
    } cases[] = {{{SQL_SUCCESS}, {}, -1},
                 {{SQL_SUCCESS_WITH_INFO, SQL_SUCCESS}, {}, 30},
                 {{SQL_ERROR, SQL_SUCCESS}, {{1205, ""}}, -1}};
    for (const auto &c : cases) {
        std::filesystem::remove_all(ReportFolder());
        std::filesystem::create_directories(ReportFolder());
        WriteIni(Standard());
        std::vector<SYSTEMTIME> times;
        for (int n = 0; n < 150; ++n)
            times.push_back(MakeTime(2024, 3, 5, WORD(n / 60), WORD(n % 60), 0));
        // This sender is destroyed without ever starting, and its rows are left for the next
        // sender to replay.
        Sender(times).reset();
        // Resetting the fake clears every record of the first sender. The global pointer still
        // points at this same object.
        driverManager = FakeDriverManager{};
        driverManager.execResults = c.results;
        driverManager.diagnostics = c.diagnostics;
        driverManager.failingRow = c.failingRow;
        auto sender = Sender({});
        ASSERT_TRUE(sender->Start());
        ASSERT_TRUE(sender->Stop(5000, 1000));
        // Stored: 100 and 50 rows; else the first 100, then all 150 alone.
        const bool stored = c.failingRow < 0 && c.diagnostics.empty();
        std::vector<SQLULEN> sizes = {100, 50};
        std::vector<int> solar(stored ? 150 : 250);
        std::iota(solar.begin(), solar.end(), 1);
        if (!stored) {
            sizes.assign(151, 1);
            sizes[0] = 100;
            std::iota(solar.begin() + 100, solar.end(), 1);
        }
        EXPECT_EQ(driverManager.arraySizes, sizes) << c.failingRow;
        EXPECT_EQ(ExecutedSolar(), solar) << c.failingRow;
        EXPECT_EQ(sender->Waiting(), 0u);
    }
}

TEST_F(OdbcOutboxTest, while_the_database_is_away_rows_wait_and_cost_one_attempt_per_retry)
{
    WriteIni(Standard());
    // Every connect fails, so no row is ever sent.
    driverManager.connectResult = SQL_ERROR;
    std::vector<SYSTEMTIME> times;
    for (int n = 0; n < 20; ++n)
        times.push_back(MakeTime(2024, 3, 5, 7, WORD(n / 3), WORD(n % 3 * 20)));
    auto sender = Sender(times);
    ASSERT_TRUE(sender->Start());
    ASSERT_TRUE(sender->Stop(2000, 1000));
    // The start's attempt and the first row's; the next waits RetrySeconds.
    EXPECT_LE(driverManager.connections.size(), 2u);
    // All twenty rows are still waiting, and the connection failure is logged only once however
    // many attempts were made.
    EXPECT_EQ(sender->Waiting(), 20u);
    EXPECT_EQ(CountOf(LogTexts(),
                      "ERROR ODBC ThreadMeteoConnector(Station-ID=7): Kann Verbindung "
                      "zu Datenbank Wetter nicht aufbauen. Fehler: "),
              1);
}

TEST_F(OdbcOutboxTest, rows_older_than_backlog_days_move_to_the_rejected_file)
{
    // BacklogDays=2 measures from the newest reading, 3 March 10:00:10. Only the 10:00:00 reading
    // on the first is older than that, so it moves to the rejected file while the other two keep
    // waiting.
    WriteIni(Standard("BacklogDays=2\r\n"));
    driverManager.connectResult = SQL_ERROR;
    auto sender = Sender({MakeTime(2024, 3, 1, 10, 0, 0), MakeTime(2024, 3, 1, 10, 0, 20),
                          MakeTime(2024, 3, 3, 10, 0, 10)});
    ASSERT_TRUE(sender->Start());
    ASSERT_TRUE(sender->Stop(2000, 1000));
    // Two days before the newest reading is 10:00:10 on the first.
    EXPECT_EQ(sender->Waiting(), 2u);
    EXPECT_EQ(Rejected().find("7\t2024-03-1 10:00:00\t"), 0u);
    // A backlog rejection puts "-" where the SQLSTATE goes, followed by its reason.
    EXPECT_EQ(Rejected().substr(Rejected().size() - 27), "\t-\tolder than BacklogDays\r\n");
    EXPECT_EQ(CountOf(LogTexts(),
                      "ERROR ThreadMeteoConnector(Station-ID=7): 1 readings older "
                      "than 2 days moved from the backlog to " +
                          ReportFolder() + "7_Rejected.txt"),
              1);
}

TEST_F(OdbcOutboxTest, only_a_configured_database_with_backlog_on_has_an_outbox)
{
    // A Standard ini has an outbox, and Backlog=0 turns it off. A database with no driver has
    // none, and a driver key alone has one.
    const std::pair<std::string, bool> cases[] = {{Standard(), true},
                                                  {Standard("Backlog=0\r\n"), false},
                                                  {"database=x\r\n", false},
                                                  {"driver=PostgreSQL\r\n", true}};
    for (const auto &c : cases) {
        WriteIni(c.first);
        EXPECT_EQ(CMeteoDatabase::OutboxConfigured(ini.c_str()), c.second) << c.first;
    }
}

// --- the real driver manager, from several station threads at once ------------------------

// Every station thread makes its own environment. The driver manager fills some process-wide
// state of its own while it does so, without a lock; under ThreadSanitizer this test reports
// that unless the environments are made one at a time.
TEST(OdbcDriverManager, stations_make_and_free_environments_at_once)
{
    // This test runs outside the fixture and must use the real driver manager, which the fixture's
    // TearDown restores.
    ASSERT_EQ(OdbcCalls.AllocHandle, DriverManagerApi().AllocHandle);
    constexpr int threads = 4;
    constexpr int rounds = 50;
    // Each thread spins until all four have started, so their environment allocations overlap
    // rather than run in turn.
    std::atomic<int> ready{0};
    std::atomic<int> made{0};
    std::atomic<int> connected{0};
    std::vector<std::thread> stations;
    for (int t = 0; t < threads; ++t) {
        stations.emplace_back([&] {
            ++ready;
            while (ready.load() < threads) {
                std::this_thread::yield();
            }
            for (int r = 0; r < rounds; ++r) {
                CODBCConnection connection;
                // Counts an object whose environment and connection handles were both allocated.
                // The count is taken back if Disconnect leaves either handle behind.
                if (connection.henv != SQL_NULL_HENV && connection.hdbc != SQL_NULL_HDBC)
                    ++made;
                // The driver named here is not expected to load, so every connect should fail and
                // connected should stay 0.
                if (connection.Connect("DRIVER={Pelmora No Such Driver};SERVER=none"))
                    ++connected;
                connection.Disconnect();
                if (connection.hdbc != SQL_NULL_HDBC || connection.henv != SQL_NULL_HENV)
                    --made;
            }
        });
    }
    for (auto &station : stations)
        station.join();
    // Four threads of fifty rounds each should give 200 objects that were fully made and fully
    // freed.
    EXPECT_EQ(made.load(), threads * rounds);
    EXPECT_EQ(connected.load(), 0);
}

}  // namespace
