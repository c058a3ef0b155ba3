// The database writer against a real PostgreSQL server started by the test: a connector over
// the scripted driver inserts one row per accepted reading, and survives a database that is
// down at start or dies while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "DbTestSupport.h"
#include "PostgresServer.h"
#include "TestFiles.h"
#include "acquisition/MeteoDatabase.h"
#include "acquisition/ODBCConnection.h"
#include "acquisition/Outbox.h"
#include "acquisition/StationTable.h"
#include "service/Log.h"

namespace {

using namespace acqtest;

// Block is the station-table index handed to the connector as nIndex and read back as
// StationTable[Block][1]. StationID 7 has to match the ini section [7] that WriteIni writes and
// the "Station-ID=7" in the expected log texts.
constexpr LONG Block = 2;
constexpr DWORD StationID = 7;
// Logged once for each insert call that succeeds. The kill test compares it with whole log lines,
// so it must hold the full line text.
const char *const OkLine = "OK ODBC Calling prwr_insert_wendrake";
// The server's own reason follows "Fehler: ", so the tests match this only as a prefix, through
// CountStartingWith or rfind at position 0.
const char *const ConnectFailure =
    "ERROR ODBC ThreadMeteoConnector(Station-ID=7): Kann Verbindung "
    "zu Datenbank pelmora nicht aufbauen. Fehler: ";
// This text is also a prefix of ConnectFailure, so CountStartingWith(log, CallFailure) counts
// failed connections as well. The tests therefore pair it with a ConnectFailure count, and the
// kill test checks ConnectFailure first.
const char *const CallFailure = "ERROR ODBC ThreadMeteoConnector(Station-ID=7): ";

// Splits a result row on '|', the separator the server's query rows use; for example "7|x|1" gives
// three fields. getline drops an empty last field, so "a|" gives one field, and a row whose last
// column is empty would fail the 13-field check.
std::vector<std::string> Split(const std::string &row)
{
    std::vector<std::string> fields;
    std::istringstream in(row);
    std::string field;
    while (std::getline(in, field, '|')) {
        fields.push_back(field);
    }
    return fields;
}

// rfind with start position 0 can only match at the start, so this counts prefixes, not
// substrings. An empty prefix counts every text.
int CountStartingWith(const std::vector<std::string> &texts, const std::string &prefix)
{
    int n = 0;
    for (const auto &t : texts) {
        n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

// Values go to the database as single-precision reals.
void ExpectReal(const std::string &field, double expected, const char *what)
{
    // The tolerance is relative, to allow for float rounding, plus an absolute 1e-5 for values
    // near zero. For 1013.2 it is about 1013.2 * 2e-7 + 1e-5 ≈ 2.1e-4; for 0 it is 1e-5.
    EXPECT_NEAR(std::stod(field), expected, std::fabs(expected) * 2e-7 + 1e-5) << what;
}

class PostgresWriterTest : public ::testing::Test {
protected:
    // Starts one server for the whole suite. FAIL here only leaves this function, so server stays
    // null, and the ASSERT_NE in SetUp then fails each test instead of crashing.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(Initialize(&MeteoDataGuard, "METEODATA"));
        try {
            server = new CPostgresServer;
        } catch (const std::exception &e) {
            FAIL() << "cannot start the test's PostgreSQL server: " << e.what();
        }
    }
    // Tears down in the reverse order of SetUpTestSuite: first the server, then the guard.
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
        Delete(&MeteoDataGuard);
    }

    // Tests stop or kill the server, so each test starts it again if needed. The truncation runs
    // only after that, because it needs a live server, and it makes RowTimes see only this test's
    // rows.
    void SetUp() override
    {
        ASSERT_NE(server, nullptr) << "no PostgreSQL server";
        if (!server->Running()) {
            server->Start();
        }
        server->Query("TRUNCATE wendrake_readings");
        ShutdownFlag = 0;
        StartFreshLog();
        TraceLevel = 1;
        // A folder named after the test keeps each test's ini, log, measurement and outbox files
        // apart from the others.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = FreshFolder("out_" + name);
        ini = (folder / "Pelmora.ini").string();
        // The reading clock is swapped for TestClock and the old one saved, so that TearDown can
        // put it back. Tests that don't call SetClock again run from this single start time.
        savedClock = ReadingTimeSource;
        ReadingTimeSource = TestClock;
        SetClock({start});
        ResetStation(Block);
    }
    // Undoes SetUp's global changes and resets the station, so no clock, flag or table slot
    // carries over into the next test.
    void TearDown() override
    {
        ReadingTimeSource = savedClock;
        ShutdownFlag = 0;
        TraceLevel = 0;
        ResetStation(Block);
    }

    // SCRIPT_DRIVER is pasted next to string literals, so it must expand to a literal. odbc is
    // appended last, so keys such as Backlog, proc or QueryTimeout end up in the [odbc] section.
    // pwd can be overridden for the wrong-password test.
    void WriteIni(const std::string &odbc = "",
                  const std::string &pwd = CPostgresServer::Password())
    {
        WriteWholeFile(ini,
                       "[General]\r\nStartDelay=0\r\nCycleTime=1\r\nDebug=1\r\nLog=1\r\n"
                       "LogPath=" +
                           folder.string() +
                           "\r\n"
                           "[7]\r\nDriver=" SCRIPT_DRIVER
                           "\r\n"
                           "[odbc]\r\ndriver=" +
                           server->Driver() + "\r\nserver=" + server->Server() +
                           "\r\ndatabase=" + CPostgresServer::Database() +
                           "\r\nuid=" + CPostgresServer::User() + "\r\npwd=" + pwd + "\r\n" + odbc);
    }

    // Runs a connector on this thread, one reading per cycle; between(n) runs after cycle n.
    // Returns slot 1 of the station as each cycle left it.
    std::vector<AverageSlot> Run(const std::vector<Reading> &readings,
                                 std::function<void(DWORD)> between = nullptr)
    {
        // Each reading becomes one script step for the scripted driver, in order.
        std::vector<ScriptStep> steps;
        for (const Reading &r : readings) {
            steps.push_back(Step(r));
        }
        driver.load(steps.data(), int32_t(steps.size()), 0);
        // Value-initialised so every unset field is zero. snprintf cuts each text to fit its fixed
        // buffer and always ends it with a NUL; szID becomes "7".
        ThreadStartParameter p{};
        p.nIndex = Block;
        p.nStationID = StationID;
        std::snprintf(p.szDriver, sizeof(p.szDriver), "%s", SCRIPT_DRIVER);
        std::snprintf(p.szFNINI, sizeof(p.szFNINI), "%s", ini.c_str());
        std::snprintf(p.szID, sizeof(p.szID), "%lu", static_cast<unsigned long>(StationID));
        std::vector<AverageSlot> slots;
        TestConnector connector(p);
        // One cycle per reading, after which the connector stops on its own.
        connector.stopAfter = DWORD(readings.size());
        // Slot 1 is copied after each cycle and before the caller's hook. A snapshot therefore
        // shows the cycle as it ran, before the hook stops or restarts the server.
        connector.between = [&](DWORD n) {
            slots.push_back(StationTable[Block][1]);
            if (between) {
                between(n);
            }
        };
        // Blocks on this thread until stopAfter cycles have run, so hooks and slot copies happen
        // between cycles, never during one.
        connector.ThreadMeteoConnector();
        return slots;
    }

    // The rows' first time texts, in insertion order.
    std::vector<std::string> RowTimes() const
    {
        // reading_id follows insertion, so this gives the order in which rows were written.
        return server->Query("SELECT time_text FROM wendrake_readings ORDER BY reading_id");
    }

    std::vector<std::string> MeasurementLines() const
    {
        std::vector<std::string> lines;
        // The file name is built from station 7 and the start date, 2024-03-05, so only that day's
        // measurement file is read.
        std::istringstream in(ReadWholeFile(folder / "7_Meteo20240305.txt"));
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    static CPostgresServer *server;
    ScriptedDriver driver;
    std::filesystem::path folder;
    std::string ini;
    SYSTEMTIME start = Time(2024, 3, 5, 7, 8, 9);
    ReadingClock savedClock = nullptr;
};

CPostgresServer *PostgresWriterTest::server = nullptr;

TEST_F(PostgresWriterTest, connector_inserts_one_row_per_accepted_reading_with_its_values)
{
    WriteIni();
    // Each reading takes the next clock value, including the invalid one. So a gets start, b gets
    // +20 s, the invalid reading uses up +40 s, and c gets the December time.
    SetClock({start, Later(start, 20), Later(start, 40), Time(2024, 12, 15, 23, 59, 5)});
    Reading a{12.3, 270, 18.4, 64, 0.2, 1013.2, 455};
    Reading b{8.0, 180, 18.6, 66, 0.4, 1013.4, 460};
    Reading invalid;
    invalid.speed = -9999;
    Reading c{3.5, 45, -2.5, 99, 1.8, 998.7, 0};
    // invalid.speed = -9999 marks the third reading as one that must not reach the database.
    const std::vector<AverageSlot> slots = Run({a, b, invalid, c});

    const auto rows = server->Query(
        "SELECT station_id, time_text, time_text_local, wind_speed, wind_dir, wind_mean_dir, "
        "wind_std_dir, outside_temp, humidity, pressure, rain, solar, reading_time "
        "FROM wendrake_readings ORDER BY reading_id");
    // Four readings but three rows: the invalid reading was not inserted.
    ASSERT_EQ(rows.size(), 3u);
    // Holds references to the readings and slot copies, which outlive the loop. Index 2 of slots,
    // the invalid reading, is skipped.
    const struct {
        const char *time;
        const char *local;
        const char *timestamp;
        const Reading &r;
        const AverageSlot &slot1;
    } expected[] = {
        {"2024-03-5 07:08:09", "05.03.2024 07:08:09", "2024-03-05 07:08:09", a, slots[0]},
        {"2024-03-5 07:08:29", "05.03.2024 07:08:29", "2024-03-05 07:08:29", b, slots[1]},
        {"2024-12-15 23:59:05", "15.12.2024 23:59:05", "2024-12-15 23:59:05", c, slots[3]},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        const auto f = Split(rows[i]);
        ASSERT_EQ(f.size(), 13u);
        const auto &e = expected[i];
        EXPECT_EQ(f[0], "7");
        EXPECT_EQ(f[1], e.time);
        EXPECT_EQ(f[2], e.local);
        ExpectReal(f[3], e.r.speed, "wind speed");
        ExpectReal(f[4], e.r.dir, "wind direction");
        ExpectReal(f[5], e.slot1.dWindMeanDir, "slot 1 mean direction");
        ExpectReal(f[6], e.slot1.dWindStdDir, "slot 1 spread");
        ExpectReal(f[7], e.r.temp, "temperature");
        ExpectReal(f[8], e.r.humidity, "humidity");
        ExpectReal(f[9], e.r.pressure, "pressure");
        ExpectReal(f[10], e.r.rain, "rain");
        ExpectReal(f[11], e.r.solar, "solar");
        EXPECT_EQ(f[12], e.timestamp);
    }
    // The statistics are those of the table, not of the reading alone.
    EXPECT_NEAR(slots[1].dWindMeanDir, 225.0, 1e-9);
    EXPECT_NEAR(slots[1].dWindStdDir, 45.0, 1e-9);

    const auto log = LogTexts();
    EXPECT_EQ(CountOf(log, OkLine), 3);
    EXPECT_EQ(CountStartingWith(log, "ERROR ODBC"), 0);
    // The password reaches the server but not the log.
    const std::string dsn =
        "ThreadMeteoConnector(Station-ID=7): ODBC-DSN=driver=" + server->Driver() +
        ";server=" + server->Server() + ";database=pelmora;UID=pelmora;PWD=***;dsn=;";
    EXPECT_EQ(CountOf(log, dsn), 1);
    for (const auto &line : log) {
        EXPECT_EQ(line.find(CPostgresServer::Password()), std::string::npos) << line;
    }
}

TEST_F(PostgresWriterTest, database_down_at_start_is_used_from_the_first_reading_after_it_is_back)
{
    // The server is down before Run and is started in the hook after cycle 2. So start-up and
    // readings 1 and 2 fail to connect (three failures), and readings 3 and 4, at +40 s and +60 s,
    // are inserted.
    WriteIni("Backlog=0\r\n");
    server->Stop();
    Run({{}, {}, {}, {}}, [](DWORD n) {
        if (n == 2) {
            server->Start();
        }
    });

    // Start-up and the first two readings each tried and failed; files went on.
    const auto log = LogTexts();
    EXPECT_EQ(CountStartingWith(log, ConnectFailure), 3);
    EXPECT_EQ(CountOf(log, OkLine), 2);
    // Measurement lines are written for all four readings whether or not the database was up.
    EXPECT_EQ(MeasurementLines().size(), 4u);
    EXPECT_EQ(RowTimes(), (std::vector<std::string>{"2024-03-5 07:08:49", "2024-03-5 07:09:09"}));
}

TEST_F(PostgresWriterTest,
       server_killed_mid_run_drops_the_connection_and_a_later_reading_reconnects)
{
    WriteIni("Backlog=0\r\n");
    // Kill after cycle 2, start after cycle 4. Readings 1 and 2 insert; 3 fails its call and then
    // its reconnect; 4 fails to connect; 5 and 6 insert, at +80 s and +100 s.
    Run({{}, {}, {}, {}, {}, {}}, [](DWORD n) {
        if (n == 2) {
            server->Kill();
        } else if (n == 4) {
            server->Start();
        }
    });

    const auto log = LogTexts();
    // Reading 3 found the connection dead and the server down when it tried a new one at once,
    // reading 4 the server down, reading 5 reconnected.
    std::vector<std::string> odbc;
    for (const auto &line : log) {
        // DSN lines also contain "ODBC" and are left out. ConnectFailure is tested before
        // CallFailure because the call prefix also matches connection failures. Lines that match
        // neither are kept word for word, so they show up in the failure output.
        if (line.find("ODBC") != std::string::npos && line.find("ODBC-DSN") == std::string::npos) {
            odbc.push_back(line.rfind(ConnectFailure, 0) == 0 ? "connect failed"
                           : line == OkLine                   ? "ok"
                           : line.rfind(CallFailure, 0) == 0  ? "call failed"
                                                              : line);
        }
    }
    EXPECT_EQ(odbc, (std::vector<std::string>{"ok", "ok", "call failed", "connect failed",
                                              "connect failed", "ok", "ok"}));
    EXPECT_EQ(MeasurementLines().size(), 6u);
    EXPECT_EQ(RowTimes(), (std::vector<std::string>{"2024-03-5 07:08:09", "2024-03-5 07:08:29",
                                                    "2024-03-5 07:09:29", "2024-03-5 07:09:49"}));
}

TEST_F(PostgresWriterTest, server_restarted_between_two_readings_loses_neither)
{
    // The calls on the connector's own thread, so that the restart falls between two of them.
    WriteIni("Backlog=0\r\n");
    // Kill and Start in one hook: reading 2 meets a dead connection with the server already back.
    // It logs one call failure, reconnects without a connect failure, and still inserts, giving
    // three OK lines and three rows.
    Run({{}, {}, {}}, [](DWORD n) {
        if (n == 1) {
            server->Kill();
            server->Start();
        }
    });

    // Reading 2 found its connection dead and was made again on a new one.
    const auto log = LogTexts();
    EXPECT_EQ(CountStartingWith(log, CallFailure), 1);
    EXPECT_EQ(CountStartingWith(log, ConnectFailure), 0);
    EXPECT_EQ(CountOf(log, OkLine), 3);
    EXPECT_EQ(RowTimes(), (std::vector<std::string>{"2024-03-5 07:08:09", "2024-03-5 07:08:29",
                                                    "2024-03-5 07:08:49"}));
}

TEST_F(PostgresWriterTest, failing_procedure_drops_the_connection_and_each_reading_connects_anew)
{
    // A procedure that doesn't exist fails every call but never the connection. No row is written,
    // while both measurement lines are.
    WriteIni("Backlog=0\r\nproc=prwr_no_such_procedure\r\n");
    Run({{}, {}});
    const auto log = LogTexts();
    EXPECT_EQ(CountStartingWith(log, CallFailure), 2);
    EXPECT_EQ(CountStartingWith(log, ConnectFailure), 0);
    EXPECT_EQ(CountOf(log, OkLine), 0);
    EXPECT_TRUE(RowTimes().empty());
    EXPECT_EQ(MeasurementLines().size(), 2u);
}

TEST_F(PostgresWriterTest, wrong_password_is_logged_with_the_servers_reason)
{
    // One reading yet two connection failures: one at start-up and one when reading 1 tries again.
    WriteIni("Backlog=0\r\n", "not-the-password");
    Run({{}});
    const auto log = LogTexts();
    ASSERT_EQ(CountStartingWith(log, ConnectFailure), 2);
    for (const auto &line : log) {
        if (line.rfind(ConnectFailure, 0) == 0) {
            EXPECT_NE(line.find("password authentication failed"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(RowTimes().empty());
}

TEST_F(PostgresWriterTest,
       success_with_information_counts_as_failure_and_the_next_reading_reconnects)
{
    // A procedure that inserts and then raises a notice: the driver returns success with
    // information.
    server->Query(
        "CREATE OR REPLACE FUNCTION prwr_insert_noisy(a integer, b varchar, c varchar, "
        "d double precision, e double precision, f double precision, g double precision, "
        "h double precision, i double precision, j double precision, k double precision, "
        "l double precision) RETURNS void LANGUAGE plpgsql AS \\$\\$ BEGIN "
        "PERFORM prwr_insert_wendrake(a, b, c, d, e, f, g, h, i, j, k, l); "
        "RAISE NOTICE 'inserted %', b; END \\$\\$");
    // Both calls report CallFailure, so no OK line appears for this procedure, yet each reading's
    // row is in the table.
    WriteIni("Backlog=0\r\nproc=prwr_insert_noisy\r\n");
    Run({{}, {}});
    const auto log = LogTexts();
    EXPECT_EQ(CountStartingWith(log, CallFailure), 2);
    EXPECT_EQ(CountOf(log, "OK ODBC Calling prwr_insert_noisy"), 0);
    // The rows were committed before the notice came back; each reading has its one row.
    EXPECT_EQ(RowTimes(), (std::vector<std::string>{"2024-03-5 07:08:09", "2024-03-5 07:08:29"}));
}

TEST_F(PostgresWriterTest, connection_class_connects_with_the_right_password_only)
{
    auto dsn = [](const char *pwd) {
        return "driver=" + server->Driver() + ";server=" + server->Server() +
               ";database=pelmora;UID=pelmora;PWD=" + pwd + ";dsn=;";
    };
    CODBCConnection good;
    // A new connection starts with a login timeout of 5.
    EXPECT_EQ(good.nLoginTimeout, 5);
    EXPECT_TRUE(good.Connect(dsn(CPostgresServer::Password()).c_str()));
    EXPECT_EQ(good.bConnected, 1);
    // Disconnect clears the connected flag and sets both handles to null.
    good.Disconnect();
    EXPECT_EQ(good.bConnected, 0);
    EXPECT_EQ(good.hdbc, nullptr);
    EXPECT_EQ(good.henv, nullptr);

    CODBCConnection bad;
    // After a failed Connect, the test relies on hdbc still holding the connection handle, so that
    // its diagnostic record can be read below.
    EXPECT_FALSE(bad.Connect(dsn("wrong").c_str()));
    EXPECT_EQ(bad.bConnected, 0);
    // Six bytes hold the five-character SQLSTATE and its terminating NUL.
    SQLCHAR state[6] = "";
    SQLINTEGER native = 0;
    SQLCHAR message[260] = "";
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, bad.hdbc, 1, state, &native, message, sizeof(message),
                            &length),
              SQL_SUCCESS);
    EXPECT_NE(std::string(reinterpret_cast<char *>(message)).find("password"), std::string::npos);
}

// The time text is stored as UTC whatever the session's time zone, across the spring change;
// a call sent again inserts nothing; two readings of one second and another station's reading
// of the same time are all kept.
TEST_F(PostgresWriterTest, procedure_keeps_utc_times_and_each_reading_once)
{
    // All calls go to the server as one batch after SET TimeZone, so every one runs in that
    // session zone. The loop covers 01:00 to 04:00 every 30 minutes on the day of the spring
    // change, 2026-03-29.
    std::string sql = "SET TimeZone = 'Europe/Berlin'; ";
    std::vector<std::string> expected;
    // solar carries the minute count, so rows with the same station and time can still be told
    // apart.
    auto call = [&sql](int station, const std::string &time, int solar) {
        sql += "SELECT prwr_insert_wendrake(" + std::to_string(station) + ", '" + time +
               "', 'local', 1, 2, 3, 4, 5, 6, 7, 8, " + std::to_string(solar) + "); ";
    };
    for (int minutes = 60; minutes <= 240; minutes += 30) {
        char szTime[32];
        // Minutes split into hours and minutes; for example 150 gives "02:30:00".
        std::snprintf(szTime, sizeof(szTime), "2026-03-29 %02d:%02d:00", minutes / 60,
                      minutes % 60);
        call(7, szTime, minutes);
        expected.push_back(std::string("7|") + szTime + "|" + std::to_string(minutes));
        // At 02:30 the same call is sent twice, plus a variant with solar 151 and one for station
        // 8. Only the repeat is expected to vanish, giving 7 + 2 = 9 rows.
        if (minutes == 150) {
            call(7, szTime, minutes);
            call(7, szTime, 151);
            call(8, szTime, minutes);
            expected.push_back(std::string("7|") + szTime + "|151");
            expected.push_back(std::string("8|") + szTime + "|150");
        }
    }
    server->Query(sql);
    // Sorting the expected texts as strings matches the SQL order. Station ids are one digit and
    // times have a fixed width; the only solar values sharing a station and time, 150 and 151,
    // have the same length.
    EXPECT_EQ(server->Query("SELECT station_id, reading_time, solar FROM wendrake_readings "
                            "ORDER BY station_id, reading_time, solar"),
              [&] {
                  std::sort(expected.begin(), expected.end());
                  return expected;
              }());
}

// A call that outlasts QueryTimeout is cancelled; its row waits, it is not refused.
TEST_F(PostgresWriterTest, call_past_the_query_timeout_is_cancelled_and_its_row_waits)
{
    // The function sleeps 5 s against a QueryTimeout of 1. An elapsed time under 5 s therefore
    // shows the call was cancelled and did not run to the end.
    server->Query(
        "CREATE OR REPLACE FUNCTION prwr_insert_slow(a integer, b varchar, c varchar, "
        "d double precision, e double precision, f double precision, g double precision, "
        "h double precision, i double precision, j double precision, k double precision, "
        "l double precision) RETURNS void LANGUAGE sql AS 'SELECT pg_sleep(5)'");
    // Unlike the tests above, this ini sets no Backlog=0, and the cancelled reading is expected to
    // stay in the outbox.
    WriteIni("proc=prwr_insert_slow\r\nQueryTimeout=1\r\n");
    const auto started = std::chrono::steady_clock::now();
    Run({{}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(COutbox((folder / "").string(), StationID).Waiting(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder / "7_Rejected.txt"));
    // The log line carries the server's cancel message right after the call prefix, ended with
    // ";".
    EXPECT_EQ(CountOf(LogTexts(), std::string(CallFailure) +
                                      "ERROR: canceling statement due to statement timeout;"),
              1);
}

TEST_F(PostgresWriterTest, reading_the_procedure_refuses_is_set_aside_and_the_next_ones_go_on)
{
    // Humidity 99 is refused as a value out of range.
    server->Query(
        "CREATE OR REPLACE FUNCTION prwr_insert_picky(a integer, b varchar, c varchar, "
        "d double precision, e double precision, f double precision, g double precision, "
        "h double precision, i double precision, j double precision, k double precision, "
        "l double precision) RETURNS void LANGUAGE plpgsql AS \\$\\$ BEGIN "
        "IF i = 99 THEN RAISE EXCEPTION 'humidity % refused', i USING ERRCODE = '22003'; "
        "END IF; PERFORM prwr_insert_wendrake(a, b, c, d, e, f, g, h, i, j, k, l); END \\$\\$");
    // Reading 2 (humidity 99, at +20 s) is refused with SQLSTATE 22003. Readings 1, 3 and 4 are
    // still inserted, at +0, +40 and +60 s.
    WriteIni("proc=prwr_insert_picky\r\n");
    Reading wet;
    wet.humidity = 99;
    Run({{}, wet, {}, {}});
    EXPECT_EQ(RowTimes(), (std::vector<std::string>{"2024-03-5 07:08:09", "2024-03-5 07:08:49",
                                                    "2024-03-5 07:09:09"}));
    const std::string rejected = ReadWholeFile(folder / "7_Rejected.txt");
    // The rejected line is tab-separated: the row's texts and values, then the SQLSTATE and the
    // server's message. The values are a default Reading's, apart from humidity 99.
    EXPECT_EQ(rejected.find("7\t2024-03-5 07:08:29\t05.03.2024 07:08:29\t5.2\t90\t90\t0\t11.4\t99\t"
                            "1012.6\t0.2\t120\t22003\tERROR: humidity 99 refused"),
              0u)
        << rejected;
    // One newline means one set-aside line. The empty outbox shows the refused reading is not also
    // kept waiting to be sent again.
    EXPECT_EQ(std::count(rejected.begin(), rejected.end(), '\n'), 1);
    EXPECT_EQ(COutbox((folder / "").string(), StationID).Waiting(), 0u);
}

}  // namespace
