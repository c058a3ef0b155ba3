// The connector thread against a scripted driver: binding, pacing, the checks of each reading,
// the table, the files and the log; and the start-up block that starts one thread per station.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectorHarness.h"
#include "ScriptDriver.h"
#include "TestFiles.h"
#include "acquisition/MeteoConnector.h"
#include "acquisition/StationTable.h"
#include "service/Globals.h"
#include "service/Log.h"

namespace {

using namespace acqtest;

// The void* step converts GetProcAddress's function-pointer result to the requested type; a
// missing export gives a null pointer.
template <class F>
F Export(HMODULE h, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(h, name)));
}

// The scripted driver, loaded by the test as by the connector: one module for both.
struct Driver {
    Driver()
    {
        // Script state lives in the module, so the counts and times read here include the
        // connector's calls through its own load of the same file.
        h = LoadLibraryA((ExecutableFolder() + SCRIPT_DRIVER).c_str());
        load = Export<PFN_SCRIPTLOAD>(h, "ScriptLoad");
        counts = Export<PFN_SCRIPTCOUNTS>(h, "ScriptGetCounts");
        times = Export<PFN_SCRIPTGETTIMES>(h, "ScriptGetTimes");
        waitThreads = Export<PFN_SCRIPTWAITTHREADS>(h, "ScriptWaitThreads");
        waitOpens = Export<PFN_SCRIPTWAITOPENS>(h, "ScriptWaitOpens");
    }
    // Returns a snapshot of the counts, copied under the driver's lock.
    ScriptCounts Counts() const
    {
        ScriptCounts c{};
        counts(&c);
        return c;
    }
    HMODULE h;
    PFN_SCRIPTLOAD load;
    PFN_SCRIPTCOUNTS counts;
    PFN_SCRIPTGETTIMES times;
    PFN_SCRIPTWAITTHREADS waitThreads;
    PFN_SCRIPTWAITOPENS waitOpens;
};

// Defaults form one plausible reading. Brace lists fill the fields in declaration order, so {1.1}
// sets only the speed and {12.3, 270, ...} sets speed, direction, temperature, humidity, rain,
// pressure and solar.
struct R {
    double speed = 5.2;
    double dir = 90;
    double temp = 11.4;
    double humidity = 70;
    double rain = 0.2;
    double pressure = 1012.6;
    double solar = 120;
    int32_t version = 1;
    uint32_t sequence = 0;
    int32_t result = 1;
};

// Builds one scripted step: the result GetData returns and the record it copies out. The sequence
// number sits outside Data, so only a version 2 record carries it to the connector.
ScriptStep Step(const R &r)
{
    ScriptStep step{};
    step.nResult = r.result;
    MeteoData &d = step.record.Data;
    // The size follows the version: 68 for version 2 and above, 64 for version 1.
    d.nSize = r.version > 1 ? 68 : 64;
    d.nVersion = r.version;
    d.dWindSpeed = r.speed;
    d.dWindDir = r.dir;
    d.dOutsideTemp = r.temp;
    d.dHumidity = r.humidity;
    d.dRain = r.rain;
    d.dPressure = r.pressure;
    d.dSolar = r.solar;
    step.record.nSequence = r.sequence;
    return step;
}

// The table block the connector writes, and the station id that matches the [7] section and the
// "7_" prefix of the file names.
constexpr LONG Block = 3;
constexpr DWORD StationID = 7;

class ConnectorTest : public ::testing::Test {
protected:
    // The guard is set up once for the whole suite and deleted after its last test.
    static void SetUpTestSuite() { ASSERT_TRUE(Initialize(&MeteoDataGuard, "METEODATA")); }
    static void TearDownTestSuite() { Delete(&MeteoDataGuard); }

    void SetUp() override
    {
        ShutdownFlag = 0;
        StartFreshLog();
        TraceLevel = 1;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = FreshFolder("out_" + name);
        ini = (folder / "Pelmora.ini").string();
        // From here on, readings take their time from the test clock instead of the real one;
        // TearDown restores savedClock.
        ReadingTimeSource = TestClock;
        SetClock({start});
        for (LONG b = 0; b < STATION_BLOCKS; ++b) {
            ResetStation(b);
        }
    }
    void TearDown() override
    {
        ReadingTimeSource = savedClock;
        ShutdownFlag = 0;
        TraceLevel = 0;
        for (LONG b = 0; b < STATION_BLOCKS; ++b) {
            ResetStation(b);
        }
    }

    // A 1 ms cycle and no start delay keep runs short; Debug and Log turn the debug and meteo
    // files on. extra lands inside [General] because the station section always follows it.
    std::string General(const std::string &extra = "") const
    {
        return "[General]\r\nStartDelay=0\r\nCycleTime=1\r\nDebug=1\r\nLog=1\r\nLogPath=" +
               folder.string() + "\r\n" + extra;
    }
    std::string Station(const std::string &extra = "") const
    {
        // SCRIPT_DRIVER is a string literal, joined to its neighbours at compile time.
        return "[7]\r\nDriver=" SCRIPT_DRIVER "\r\nDebug=1\r\n" + extra;
    }
    void WriteIni(const std::string &text) { WriteWholeFile(ini, text); }

    // snprintf truncates each value to its fixed buffer instead of overflowing it.
    ThreadStartParameter Start(const char *szDriver = SCRIPT_DRIVER) const
    {
        ThreadStartParameter p{};
        p.nIndex = Block;
        p.nStationID = StationID;
        std::snprintf(p.szDriver, sizeof(p.szDriver), "%s", szDriver);
        std::snprintf(p.szFNINI, sizeof(p.szFNINI), "%s", ini.c_str());
        std::snprintf(p.szID, sizeof(p.szID), "%lu", static_cast<unsigned long>(StationID));
        return p;
    }

    // Runs a connector on this thread over the steps, one cycle each.
    DWORD Run(const std::vector<R> &readings, std::function<void(DWORD)> between = nullptr)
    {
        std::vector<ScriptStep> steps;
        steps.reserve(readings.size());
        for (const R &r : readings) {
            steps.push_back(Step(r));
        }
        // Loaded without repeat, so GetData fails once the steps are used up. stopAfter ends the
        // run after exactly one cycle per reading.
        driver.load(steps.data(), int32_t(steps.size()), 0);
        TestConnector connector(Start());
        connector.stopAfter = DWORD(readings.size());
        // between, if given, is called with the cycle number; the tests use cycle 1 to change the
        // ini between readings.
        connector.between = std::move(between);
        connector.ThreadMeteoConnector();
        return connector.cycles;
    }

    // Reads the file of one kind and UTC day, for example kind "Meteo" on 2024-03-05 gives
    // 7_Meteo20240305.txt.
    std::string File(const char *kind, const SYSTEMTIME &st) const
    {
        char name[64];
        std::snprintf(name, sizeof(name), "7_%s%04hu%02hu%02hu.txt", kind, st.wYear, st.wMonth,
                      st.wDay);
        return ReadWholeFile(folder / name);
    }
    const AverageSlot &Slot(int v) const { return StationTable[Block][v]; }

    Driver driver;
    std::filesystem::path folder;
    std::string ini;
    SYSTEMTIME start = Time(2024, 3, 5, 7, 8, 9);
    // This is initialised when the fixture is built, before SetUp replaces ReadingTimeSource, so
    // it holds the real clock source.
    ReadingClock savedClock = ReadingTimeSource;
};

TEST_F(ConnectorTest, accepted_readings_reach_the_table_and_both_files_exactly)
{
    WriteIni(General() + Station());
    const DWORD cycles =
        Run({{12.3, 270, 18.4, 64, 0.2, 1013.2, 455}, {8.0, 180, 18.6, 66, 0.2, 1013.4, 460}});
    EXPECT_EQ(cycles, 2u);

    // The second line's 225.0 and 45.0 follow from 270 and 180: the mean of the two directions and
    // their spread either side of it.
    EXPECT_EQ(File("Meteo", start),
              "20240305 07:08:09\t12.3\t270.0\t270.0\t0.0\t18.4\t64.0\t0.2\t1013.2\t455.0\r\n"
              "20240305 07:08:29\t8.0\t180.0\t225.0\t45.0\t18.6\t66.0\t0.2\t1013.4\t460.0\r\n");

    std::string debug;
    // One line per averaging slot and reading. In the second block every slot shows count 2 and
    // the means of both readings: speed (12.3+8.0)/2 = 10.15, temperature 18.5, humidity 65,
    // pressure 1013.3, solar 457.5.
    for (int v = 0; v < USED_SLOTS; ++v) {
        // The two columns after the speed go from -0.000 and -1.000 for 270 degrees to -0.500 and
        // -0.500 once 180 degrees (-1 and 0) is averaged in.
        debug += "20240305 07:08:09\t" + std::to_string(v) +
                 "\t1\t270.0\t0.0\t12.30\t-0.000\t-1.000\t18.4\t64\t0.2\t1013.2\t455.0\r\n";
    }
    for (int v = 0; v < USED_SLOTS; ++v) {
        debug += "20240305 07:08:29\t" + std::to_string(v) +
                 "\t2\t225.0\t45.0\t10.15\t-0.500\t-0.500\t18.5\t65\t0.2\t1013.3\t457.5\r\n";
    }
    EXPECT_EQ(File("Debug", start), debug);

    for (int v = 0; v < USED_SLOTS; ++v) {
        EXPECT_EQ(Slot(v).nCount, 2u);
        // 12.3 + 8.0 = 20.3 is held in every slot, since each slot took both readings.
        EXPECT_DOUBLE_EQ(Slot(v).dSumWindSpeed, 20.3);
        EXPECT_NEAR(Slot(v).dWindMeanDir, 225.0, 1e-9);
    }
    FILETIME ft;
    // ftLast holds the time of the latest reading, here the second one at start + 20 s (07:08:29).
    const SYSTEMTIME second = Later(start, 20);
    SystemTimeToFileTime(&second, &ft);
    EXPECT_EQ(Slot(0).ftLast.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(Slot(0).ftLast.dwHighDateTime, ft.dwHighDateTime);
    // Other blocks stay untouched.
    EXPECT_EQ(StationTable[Block + 1][0].nCount, 0u);
}

TEST_F(ConnectorTest, log_tells_the_start_and_every_step_of_a_cycle)
{
    WriteIni(General() + Station());
    // One default reading with trace on shows the whole sequence of log lines for a single cycle.
    Run({{}});
    const std::vector<std::string> expected = {
        "ThreadMeteoConnector(Station-ID=7): Starting Thread...",
        "ThreadMeteoConnector: Cycle-Time=1 ms",
        "ThreadMeteoConnector: Driver-Path=" + ExecutableFolder() + SCRIPT_DRIVER,
        "ThreadMeteoConnector(Station-ID=7): Starting Loop...",
        "OpenPort Start",
        "OpenPort OK",
        "GetData Start",
        "GetData OK",
        "ClosePort Start",
        "ClosePort OK",
        "ThreadMeteoConnector(Station-ID=7): Data Retrieved",
        "ThreadMeteoConnector(Station-ID=7): Exit",
    };
    EXPECT_EQ(WithoutDatabaseLines(LogTexts()), expected);
    const ScriptCounts c = driver.Counts();
    EXPECT_EQ(c.nOpenPort, 1);
    EXPECT_EQ(c.nGetData, 1);
    EXPECT_EQ(c.nClosePort, 1);
}

TEST_F(ConnectorTest, repeated_sequence_of_a_version_2_driver_is_dropped_silently)
{
    WriteIni(General() + Station());
    R a;
    a.version = 2;
    a.sequence = 0;  // the first reading passes whatever its count
    R b = a;
    b.speed = 9.9;  // same count: the same reading again
    R c = a;
    c.sequence = 1;
    c.speed = 3.3;
    // The Meteo file's 07:08:49 stamp on c shows that the dropped reading b still used up its
    // cycle's clock tick (07:08:29).
    Run({a, b, c});
    EXPECT_EQ(Slot(0).nCount, 2u);
    EXPECT_DOUBLE_EQ(Slot(0).dSumWindSpeed, 5.2 + 3.3);
    EXPECT_EQ(File("Meteo", start),
              "20240305 07:08:09\t5.2\t90.0\t90.0\t0.0\t11.4\t70.0\t0.2\t1012.6\t120.0\r\n"
              "20240305 07:08:49\t3.3\t90.0\t90.0\t0.0\t11.4\t70.0\t0.2\t1012.6\t120.0\r\n");
    for (const auto &text : WithoutDatabaseLines(LogTexts())) {
        EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    }
}

TEST_F(ConnectorTest, repeated_sequence_of_a_version_1_driver_is_kept)
{
    WriteIni(General() + Station());
    R a;
    a.sequence = 5;
    // Version 1 records carry no sequence number, so three identical readings are all kept.
    Run({a, a, a});
    EXPECT_EQ(Slot(0).nCount, 3u);
}

TEST_F(ConnectorTest, negative_wind_speed_is_logged_as_invalid_and_changes_nothing)
{
    WriteIni(General() + Station());
    R bad;
    bad.speed = -9999.0;
    R slightly;
    slightly.speed = -0.004;
    // Any negative speed is refused, even -0.004, which the log prints as -0.00 with two decimals.
    Run({bad, slightly});
    EXPECT_EQ(Slot(0).nCount, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / "7_Meteo20240305.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "7_Debug20240305.txt"));
    const auto texts = LogTexts();
    EXPECT_EQ(CountOf(texts,
                      "ERROR INVALID DATA ThreadMeteoConnector(Station-ID=7): "
                      "Windspeed=-9999.00"),
              1);
    EXPECT_EQ(CountOf(texts,
                      "ERROR INVALID DATA ThreadMeteoConnector(Station-ID=7): "
                      "Windspeed=-0.00"),
              1);
    EXPECT_EQ(CountOf(texts, "ThreadMeteoConnector(Station-ID=7): Data Retrieved"), 0);
}

TEST_F(ConnectorTest, wind_speed_that_is_not_a_number_is_stored_and_written_as_zero)
{
    WriteIni(General() + Station());
    R nan;
    nan.speed = std::numeric_limits<double>::quiet_NaN();
    // The NaN reading is still counted in the table, with 0 in place of the speed.
    Run({nan});
    EXPECT_EQ(Slot(0).nCount, 1u);
    EXPECT_EQ(Slot(0).dSumWindSpeed, 0.0);
    EXPECT_EQ(File("Meteo", start),
              "20240305 07:08:09\t0.0\t90.0\t90.0\t0.0\t11.4\t70.0\t0.2\t1012.6\t120.0\r\n");
}

TEST_F(ConnectorTest, storm_at_near_saturation_enters_the_table_as_calm_but_the_file_as_read)
{
    WriteIni(General() + Station());
    R storm;
    storm.speed = 120;
    storm.humidity = 99;
    // 120 m/s at 99 % humidity adds 0 to the speed sum; the file keeps the 120.0 that was read.
    Run({storm});
    EXPECT_EQ(Slot(0).dSumWindSpeed, 0.0);
    EXPECT_EQ(File("Meteo", start),
              "20240305 07:08:09\t120.0\t90.0\t90.0\t0.0\t11.4\t99.0\t0.2\t1012.6\t120.0\r\n");
}

TEST_F(ConnectorTest, storm_correction_needs_more_than_100_and_at_least_98_percent)
{
    WriteIni(General() + Station());
    R a;
    a.speed = 100;
    a.humidity = 99;  // not above 100: kept
    R b;
    b.speed = 100.5;
    b.humidity = 97.9;  // too dry: kept
    R c;
    c.speed = 100.5;
    c.humidity = 98;  // corrected
    // a and b add 100 + 100.5 = 200.5 and are kept; c is zeroed but still counted, which makes
    // three readings.
    Run({a, b, c});
    EXPECT_EQ(Slot(0).nCount, 3u);
    EXPECT_DOUBLE_EQ(Slot(0).dSumWindSpeed, 200.5);
}

TEST_F(ConnectorTest, failed_read_closes_the_port_and_drops_the_reading)
{
    WriteIni(General() + Station());
    R failed;
    failed.result = -1;
    R zero;
    zero.result = 0;
    R good;
    good.speed = 4.4;
    // GetData results of -1 and 0 both count as failures; the port is still closed, with the
    // handle OpenPort gave, in each of the three cycles.
    Run({failed, zero, good});
    EXPECT_EQ(Slot(0).nCount, 1u);
    EXPECT_DOUBLE_EQ(Slot(0).dSumWindSpeed, 4.4);
    const ScriptCounts c = driver.Counts();
    EXPECT_EQ(c.nClosePort, 3);
    EXPECT_EQ(c.nNullClose, 0);
    const auto texts = LogTexts();
    EXPECT_EQ(CountOf(texts, "GetData Error ret=-1"), 1);
    EXPECT_EQ(CountOf(texts, "GetData Error ret=0"), 1);
    EXPECT_EQ(CountOf(texts, "GetData OK"), 1);
}

TEST_F(ConnectorTest, readings_across_midnight_utc_land_in_two_days_files)
{
    WriteIni(General() + Station());
    const SYSTEMTIME before = Time(2023, 12, 31, 23, 59, 59);
    const SYSTEMTIME after = Time(2024, 1, 1, 0, 0, 19);
    // Each reading takes the next time from this list, so the two readings fall either side of
    // midnight UTC.
    SetClock({before, after});
    Run({{1.1}, {2.2}});
    EXPECT_EQ(File("Meteo", before),
              "20231231 23:59:59\t1.1\t90.0\t90.0\t0.0\t11.4\t70.0\t0.2\t1012.6\t120.0\r\n");
    EXPECT_EQ(File("Meteo", after),
              "20240101 00:00:19\t2.2\t90.0\t90.0\t0.0\t11.4\t70.0\t0.2\t1012.6\t120.0\r\n");
    const std::string debugBefore = File("Debug", before);
    const std::string debugAfter = File("Debug", after);
    EXPECT_EQ(debugBefore.substr(0, 20), "20231231 23:59:59\t0\t");
    EXPECT_EQ(debugAfter.substr(0, 20), "20240101 00:00:19\t0\t");
    // Twelve lines each; the windows run on across midnight.
    EXPECT_EQ(std::count(debugBefore.begin(), debugBefore.end(), '\n'), 12);
    EXPECT_EQ(std::count(debugAfter.begin(), debugAfter.end(), '\n'), 12);
    // Slot 0 of the new day's file shows a count of 2, so the averages carry on from the reading
    // of the day before.
    EXPECT_NE(debugAfter.find("\t0\t2\t"), std::string::npos);
}

TEST_F(ConnectorTest, no_files_without_log_and_station_debug)
{
    WriteIni("[General]\r\nStartDelay=0\r\nCycleTime=1\r\nLogPath=" + folder.string() +
             "\r\n[7]\r\nDriver=" SCRIPT_DRIVER "\r\n");
    Run({{}, {}});
    EXPECT_EQ(Slot(0).nCount, 2u);
    // The only entry in the folder is the ini, so no files were written.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);  // Pelmora.ini alone
    EXPECT_FALSE(std::filesystem::exists(folder / "7_Meteo20240305.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "7_Debug20240305.txt"));
}

TEST_F(ConnectorTest, log_path_with_blanks_and_either_trailing_separator_is_used)
{
    // Quotes keep the blanks around the value.
    WriteIni("[General]\r\nStartDelay=0\r\nCycleTime=1\r\nLog=1\r\nLogPath=\"  " + folder.string() +
             "  \"\r\n" + Station());
    Run({{}});
    EXPECT_TRUE(std::filesystem::exists(folder / "7_Meteo20240305.txt"));

    std::filesystem::remove(folder / "7_Meteo20240305.txt");
    // A trailing backslash on the path must not change which folder is used.
    WriteIni("[General]\r\nStartDelay=0\r\nCycleTime=1\r\nLog=1\r\nLogPath=" + folder.string() +
             "\\\r\n" + Station());
    // Cleared again before the second run, as SetUp does before the first.
    ShutdownFlag = 0;
    Run({{}});
    EXPECT_TRUE(std::filesystem::exists(folder / "7_Meteo20240305.txt"));
}

TEST_F(ConnectorTest, without_log_path_files_go_beside_the_executable_and_a_set_folder_stays)
{
    const std::string beside = ExecutableFolder() + "7_Meteo20240305.txt";
    // Any file left in the executable's folder by an earlier run is removed first, so exists()
    // below proves this run wrote it.
    std::filesystem::remove(beside);
    WriteIni("[General]\r\nStartDelay=0\r\nCycleTime=1\r\nLog=1\r\n" + Station());
    Run({{}});
    EXPECT_TRUE(std::filesystem::exists(beside));
    std::filesystem::remove(beside);
    std::filesystem::remove(ExecutableFolder() + "7_Debug20240305.txt");

    // Once a LogPath was read, removing it keeps that folder.
    WriteIni(General() + Station());
    ShutdownFlag = 0;
    // After cycle 1 the ini loses its LogPath. Both readings must still land in the test folder,
    // two lines in one file.
    Run({{1.0}, {2.0}}, [&](DWORD nCycle) {
        if (nCycle == 1) {
            WriteIni("[General]\r\nStartDelay=0\r\nCycleTime=1\r\nLog=1\r\n" + Station());
        }
    });
    EXPECT_FALSE(std::filesystem::exists(beside));
    const std::string lines = File("Meteo", start);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(ConnectorTest, debug_key_is_read_again_every_cycle)
{
    WriteIni(General() + Station());
    Run({{}, {}, {}}, [&](DWORD nCycle) {
        if (nCycle == 1) {
            // find hits the Debug=1 in [General] first; Station() is appended after it and keeps
            // its own Debug=1.
            WriteIni(General().replace(General().find("Debug=1"), 7, "Debug=0") + Station());
        }
    });
    // Trace is off from cycle 2, so only the first cycle's GetData Start is logged and the Exit
    // line is not.
    EXPECT_EQ(TraceLevel.load(), 0);
    const auto texts = LogTexts();
    EXPECT_EQ(CountOf(texts, "GetData Start"), 1);
    EXPECT_EQ(CountOf(texts, "ThreadMeteoConnector(Station-ID=7): Exit"), 0);
}

TEST_F(ConnectorTest, cycle_break_count_1_makes_every_cycle_long)
{
    WriteIni(General("CycleBreakCount=1\r\nCycleBreakTime=150\r\n") + Station());
    // Four cycles, so the three gaps between the recorded GetData times can be checked.
    Run({{}, {}, {}, {}});
    int64_t ms[4] = {};
    ASSERT_EQ(driver.times(ms, 4), 4);
    for (int i = 1; i < 4; ++i) {
        // Paced from cycle start to cycle start: the readings themselves may shift a little.
        EXPECT_GE(ms[i] - ms[i - 1], 100) << "cycle " << i + 1;
    }
}

TEST_F(ConnectorTest, every_cycle_break_count_th_cycle_is_long)
{
    WriteIni(General("CycleBreakCount=3\r\nCycleBreakTime=300\r\n") + Station());
    // With count 3, only the wait before cycle 3 is long; the other gaps stay near the 1 ms cycle
    // time.
    Run({{}, {}, {}, {}});
    int64_t ms[4] = {};
    ASSERT_EQ(driver.times(ms, 4), 4);
    // Cycle 3 is the long one: its reading comes (most of) 300 ms after the one of cycle 2.
    EXPECT_GE(ms[2] - ms[1], 200);
}

TEST_F(ConnectorTest, cycle_break_count_0_is_replaced_by_90_and_logged)
{
    // Were every cycle long, this would take ten minutes.
    WriteIni(General("CycleBreakCount=0\r\nCycleBreakTime=600000\r\n") + Station());
    // Three cycles finish well before a 90th cycle would bring the long break.
    EXPECT_EQ(Run({{}, {}, {}}), 3u);
    EXPECT_EQ(CountOf(LogTexts(),
                      "ThreadMeteoConnector(Station-ID=7): CycleBreakCount=0 is not allowed, "
                      "using 90"),
              1);
}

TEST_F(ConnectorTest, missing_driver_is_logged_and_ends_the_thread_after_the_reset)
{
    WriteIni(General() + Station());
    // A sample is placed in the block first; the 0 count below shows the block is reset even
    // though the driver then fails to load.
    ASSERT_TRUE(AddSample(Block, new MeteoSample{}, false));
    TestConnector connector(Start("NoSuchDriver.so"));
    connector.ThreadMeteoConnector();
    EXPECT_EQ(connector.cycles, 0u);
    EXPECT_EQ(Slot(0).nCount, 0u);
    const auto texts = LogTexts();
    EXPECT_EQ(CountOf(texts, "ERROR ThreadMeteoConnector(Station-ID=7): Kann Driver-DLL " +
                                 ExecutableFolder() + "NoSuchDriver.so nicht laden."),
              1);
    EXPECT_EQ(CountOf(texts, "ThreadMeteoConnector(Station-ID=7): Starting Loop..."), 0);
}

TEST_F(ConnectorTest, driver_without_get_data_is_refused_by_name)
{
    WriteIni(General() + Station());
    // The module is found, but it lacks GetData, so binding stops before any cycle.
    TestConnector connector(Start(NO_GETDATA_DRIVER));
    connector.ThreadMeteoConnector();
    EXPECT_EQ(connector.cycles, 0u);
    EXPECT_EQ(CountOf(LogTexts(),
                      "ERROR ThreadMeteoConnector(Station-ID=7): Funktion GetData nicht gefunden."),
              1);
}

TEST_F(ConnectorTest, archive_records_fill_a_gap_once_oldest_first_after_the_first_start)
{
    // This section has no Debug key, so no debug file is written and the Meteo file shows every
    // record.
    WriteIni(General() + "[7]\r\nDriver=" ARCHIVE_DRIVER "\r\n");
    const HMODULE h = LoadLibraryA((ExecutableFolder() + ARCHIVE_DRIVER).c_str());
    const auto load = Export<PFN_SCRIPTLOAD>(h, "ScriptLoad");
    using PFN_ARCHIVE = void (*)(const MeteoArchive *, int32_t, int32_t);
    const auto archive = Export<PFN_ARCHIVE>(h, "ScriptArchive");
    ASSERT_TRUE(load != nullptr && archive != nullptr);
    const int64_t t0 = 1709622489;  // start: 2024-03-05 07:08:09 UTC
    auto record = [](int64_t t, double rain) {
        MeteoArchive a{};
        a.nUtcTime = t;
        a.Data = Step(R{19.3, 270, 22.5, 65, rain, 1013.2, 450}).record.Data;
        return a;
    };
    // Before the first start, after the gap, and stamped in the host's future.
    const MeteoArchive records[] = {record(t0 - 60, 5.0), record(t0 + 60, 0.2),
                                    record(t0 + 120, 0.4), record(4102444800, 0.2)};
    // The 1 here is reported on each GetArchive call as the unreadable count, the "1 unreadable"
    // in both log lines.
    archive(records, 4, 1);
    // Three starts of one cycle each: the first catches nothing up, the second the gap.
    for (int nRun = 0; nRun < 3; ++nRun) {
        // Starts at 07:08:09, 07:13:09 and 07:18:09, 300 s apart. Only the second start finds
        // records after the previous reading, the two in the gap.
        SetClock({Later(start, 300 * nRun)});
        ShutdownFlag = 0;
        const ScriptStep step = Step(R{});
        // Each run has one live step, which gives the three 5.2 lines at the start times.
        load(&step, 1, 0);
        TestConnector connector(Start(ARCHIVE_DRIVER));
        connector.stopAfter = 1;
        connector.ThreadMeteoConnector();
    }
    FreeLibrary(h);
    EXPECT_EQ(File("Meteo", start),
              "20240305 07:08:09\t5.2\t90.0\t90.0\t0.0\t11.4\t70.0\t0.2\t1012.6\t120.0\r\n"
              "20240305 07:09:09\t19.3\t270.0\t270.0\t-1.0\t22.5\t65.0\t0.4\t1013.2\t450.0\r\n"
              "20240305 07:10:09\t19.3\t270.0\t270.0\t-1.0\t22.5\t65.0\t0.8\t1013.2\t450.0\r\n"
              "20240305 07:13:09\t5.2\t90.0\t90.0\t0.0\t11.4\t70.0\t0.2\t1012.6\t120.0\r\n"
              "20240305 07:18:09\t5.2\t90.0\t90.0\t0.0\t11.4\t70.0\t0.2\t1012.6\t120.0\r\n");
    // The debug file and the averages take live readings only.
    EXPECT_EQ(Slot(0).nCount, 1u);
    const auto texts = LogTexts();
    EXPECT_EQ(CountOf(texts,
                      "ThreadMeteoConnector(Station-ID=7): catch-up: 2 archive records "
                      "from 20240305 07:09:09 to 20240305 07:10:09, 2 skipped (1 "
                      "unreadable, 1 stamped in the future)"),
              1);
    EXPECT_EQ(CountOf(texts,
                      "ThreadMeteoConnector(Station-ID=7): catch-up: 0 archive records "
                      "from 20240305 07:13:09 to 20240305 07:13:09, 2 skipped (1 "
                      "unreadable, 1 stamped in the future)"),
              1);
}

TEST_F(ConnectorTest, shutdown_while_the_station_does_not_answer_skips_the_read)
{
    WriteIni(General() + Station());
    // With an empty script OpenPort keeps failing, so the thread retries without ever reaching
    // GetData.
    driver.load(nullptr, 0, 0);  // OpenPort never succeeds
    TestConnector connector(Start());
    std::thread thread([&] { connector.ThreadMeteoConnector(); });
    // Two open attempts show the thread is retrying; the flag is then set during the retries.
    EXPECT_TRUE(driver.waitOpens(2, 20000));
    ShutdownFlag = 1;
    thread.join();
    EXPECT_EQ(connector.cycles, 1u);
    const ScriptCounts c = driver.Counts();
    EXPECT_EQ(c.nOpenPortOk, 0);
    EXPECT_EQ(c.nGetData, 0);
    EXPECT_EQ(c.nClosePort, 0);
    const auto texts = LogTexts();
    EXPECT_EQ(CountOf(texts, "GetData Start"), 0);
    EXPECT_EQ(CountOf(texts, "ThreadMeteoConnector(Station-ID=7): Exit"), 1);
}

// --- the start-up block ---------------------------------------------------------------------

class StationStartTest : public ConnectorTest {
protected:
    // Each thread gets up to 30 s to end; its handle is closed either way and the list emptied.
    void WaitAndClose(std::vector<HANDLE> &threads)
    {
        for (HANDLE h : threads) {
            EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
        threads.clear();
    }
};

TEST_F(StationStartTest, stations_3_from_id_10_use_sections_10_11_12_and_blocks_0_1_2)
{
    // Stations=3 from StationIDs=10 reads sections 10, 11 and 12 and fills table blocks 0 to 2.
    WriteIni(
        "[General]\r\nStartDelay=0\r\nCycleTime=1\r\nDebug=1\r\nStations=3\r\n"
        "StationIDs=10\r\nLogPath=" +
        folder.string() + "\r\n" +
        "[10]\r\nDriver=" SCRIPT_DRIVER
        "\r\nDebug=1\r\n"
        "[11]\r\nDriver=" SCRIPT_DRIVER
        "\r\nDebug=1\r\n"
        "[12]\r\nDriver=" SCRIPT_DRIVER "\r\nDebug=1\r\n");
    const ScriptStep step = Step(R{});
    // Repeat is on, so every thread keeps reading the same step until the shutdown.
    driver.load(&step, 1, 1);
    std::vector<HANDLE> threads;
    StartStationThreads(ini.c_str(), &threads);
    EXPECT_EQ(StationCount.load(), 3);
    ASSERT_EQ(threads.size(), 3u);
    // A second OpenPort of a thread means its first cycle, files included, is done.
    EXPECT_TRUE(driver.waitThreads(3, 2, 30000));
    ShutdownFlag = 1;
    WaitAndClose(threads);

    for (const char *id : {"10", "11", "12"}) {
        EXPECT_TRUE(std::filesystem::exists(folder / (std::string(id) + "_Debug20240305.txt")))
            << id;
    }
    for (LONG b = 0; b < 3; ++b) {
        EXPECT_GE(StationTable[b][0].nCount, 1u) << "block " << b;
    }
    // Block 3 stays empty, so no fourth station was started.
    EXPECT_EQ(StationTable[3][0].nCount, 0u);
    const auto texts = LogTexts();
    for (const char *id : {"10", "11", "12"}) {
        EXPECT_EQ(CountOf(texts, std::string("ThreadMeteoConnector(Station-ID=") + id +
                                     "): Starting Thread..."),
                  1);
    }
}

TEST_F(StationStartTest, stopping_wakes_threads_out_of_their_cycle_and_settling_waits)
{
    // Station 1 reads once and then waits out a ten-minute cycle; station 2 is still in a
    // ten-minute settling time. Neither may hold up the stop.
    WriteIni(
        "[General]\r\nCycleTime=600000\r\nCycleBreakTime=600000\r\nDebug=1\r\n"
        "Stations=1\r\nStationIDs=1\r\nStartDelay=0\r\nLogPath=" +
        folder.string() + "\r\n[1]\r\nDriver=" SCRIPT_DRIVER "\r\n");
    const ScriptStep step = Step(R{});
    driver.load(&step, 1, 1);
    // Started without a handle list. Station 1's single reading is awaited before the ini is
    // replaced with station 2's.
    StartStationThreads(ini.c_str());
    ASSERT_TRUE(driver.waitOpens(1, 30000));
    // Station 2 starts with a ten-minute start delay, so it is still settling when the stop comes.
    WriteIni("[General]\r\nStartDelay=600000\r\nDebug=1\r\nStations=1\r\nStationIDs=2\r\n");
    StartStationThreads(ini.c_str());

    ShutdownFlag = 1;
    // With a 60 s limit, both threads must end although each would otherwise wait ten minutes.
    EXPECT_EQ(0u, StopStationThreads(60000));
    const auto texts = LogTexts();
    EXPECT_EQ(CountOf(texts, "ThreadMeteoConnector(Station-ID=1): Exit"), 1);
    // Stopped while settling: it never started.
    EXPECT_EQ(CountOf(texts, "ThreadMeteoConnector(Station-ID=2): Starting Thread..."), 0);
    // Nothing left to stop.
    EXPECT_EQ(0u, StopStationThreads(0));
}

TEST_F(StationStartTest, stations_0_starts_no_thread)
{
    WriteIni("[General]\r\nStations=0\r\n");
    // A stale count is set first, to show that Stations=0 sets it back to 0.
    StationCount = 5;
    std::vector<HANDLE> threads;
    StartStationThreads(ini.c_str(), &threads);
    EXPECT_EQ(StationCount.load(), 0);
    EXPECT_TRUE(threads.empty());
}

TEST_F(StationStartTest, stations_beyond_the_table_are_refused_with_a_log_line)
{
    // No driver: every thread ends right after binding fails.
    WriteIni("[General]\r\nStartDelay=0\r\nDebug=1\r\nStations=104\r\nStationIDs=1\r\n");
    std::vector<HANDLE> threads;
    StartStationThreads(ini.c_str(), &threads);
    // The request for 104 is cut to the table size: ids 1 to 101 start, one per block.
    EXPECT_EQ(StationCount.load(), STATION_BLOCKS);
    EXPECT_EQ(threads.size(), size_t(STATION_BLOCKS));
    WaitAndClose(threads);
    const auto texts = LogTexts();
    EXPECT_EQ(CountOf(texts,
                      "ERROR StartStationThreads: Stations=104, the station table holds "
                      "101 stations; stations 102 to 104 are not started."),
              1);
    // Without a Driver key the path is the executable folder alone. The last started station (101)
    // logs the failure; 102 never starts.
    EXPECT_EQ(CountOf(texts, "ERROR ThreadMeteoConnector(Station-ID=101): Kann Driver-DLL " +
                                 ExecutableFolder() + " nicht laden."),
              1);
    EXPECT_EQ(CountOf(texts, "ERROR ThreadMeteoConnector(Station-ID=102): Kann Driver-DLL " +
                                 ExecutableFolder() + " nicht laden."),
              0);
}

}  // namespace
