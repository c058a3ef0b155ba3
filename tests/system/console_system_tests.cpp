// Two real consoles read by one Pelmora: each station has its own copy of Halmdrv and its own
// COMPORT, mapped by the SDK's settings beside the program to an emulated console, one on a
// pseudo-terminal (by a link name, as /dev/serial/by-id gives one) and one over TCP, with other
// values and another rain collector. The measurement files hold each console's values
// converted; a console's fault costs one reading, not the station. After Pelmora was killed,
// the console's archive fills the gap, once, in the file and the database, however often it
// starts again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "consoleemu/ConsoleEmulator.h"
#include "tests/acquisition/PostgresServer.h"
#include "tests/system/fault_support.h"

namespace {

using namespace fault;
using acqtest::CPostgresServer;
using emulator::CConsoleEmulator;
using emulator::ConsoleState;
namespace fs = std::filesystem;

#ifndef HALMDRV_FILE
#error HALMDRV_FILE names the console driver
#endif

std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    if (!fields.empty() && !fields.back().empty() && fields.back().back() == '\r')
        fields.back().pop_back();
    return fields;
}

// Wind speed, direction, temperature, humidity, rain, pressure, solar of a measurement line.
std::vector<std::string> Readings(const std::string &line)
{
    const std::vector<std::string> f = Fields(line);
    if (f.size() != 10)
        return {"line of " + std::to_string(f.size()) + " fields: " + line};
    return {f[1], f[2], f[5], f[6], f[7], f[8], f[9]};
}

TEST(ConsoleSystem, two_consoles_in_one_process_each_reach_their_stations_file_converted)
{
    const auto pty = CConsoleEmulator::OnPseudoTerminal();
    const auto tcp = CConsoleEmulator::OnTcp();
    ConsoleState inches;  // 72.5 F, 29.921 inHg, 12 mph from 270, 65 %, 450 W/m2, 23 x 0.01 in
    pty->Set(inches);
    ConsoleState millimetres;
    millimetres.nOutsideTemp = 410;
    millimetres.nBarometer = 30105;
    millimetres.nWindSpeed = 5;
    millimetres.nWindDir = 90;
    millimetres.nHumidity = 80;
    millimetres.nSolar = 0;
    millimetres.nStormRain = 7;
    millimetres.nCollector = 0x10;  // 0.2 mm a click
    tcp->Set(millimetres);

    Pelmora pelmora;
    const std::string folder = pelmora.Folder();
    const std::string link = folder + "/console-by-id";
    fs::create_symlink(pty->Device(), link);
    for (int station : {1, 2}) {
        const std::string dir = "stations/" + std::to_string(station) + "/";
        pelmora.InstallDriver(HALMDRV_FILE, dir + HALMDRV_FILE);
        pelmora.InstallDriver(VANTAGEPRO_FILE, dir + VANTAGEPRO_FILE);
        WriteFile(folder + "/" + dir + "Halmdrv.ini",
                  "[Settings]\r\nCOMPORT=" + std::to_string(station) + "\r\nCOMSPEED=19200\r\n");
    }
    WriteFile(folder + "/VantageSim.ini", "[Simulator]\r\nMode=serial\r\n[Ports]\r\n1=" + link +
                                              "\r\n2=" + tcp->Device() + "\r\n");
    const std::string data = folder + "/data";
    fs::create_directories(data);
    pelmora.Configure(
        "Log=1\r\nCycleTime=1000\r\nStations=2\r\nStationIDs=1\r\nLogPath=" + data + "\r\n",
        "[1]\r\nDriver=stations/1/" HALMDRV_FILE "\r\n[2]\r\nDriver=stations/2/" HALMDRV_FILE
        "\r\n");
    ASSERT_TRUE(pelmora.Start());

    auto both = [&](size_t n) {
        return MeasurementLines(data, 1).size() >= n && MeasurementLines(data, 2).size() >= n;
    };
    ASSERT_TRUE(WaitUntil([&] { return both(3); }, 60000)) << pelmora.Log();

    // F to C, inHg to hPa, mph to km/h cut to one decimal, clicks to mm.
    const std::vector<std::string> kStation1 = {"19.3", "270.0",  "22.5", "65.0",
                                                "5.8",  "1013.2", "450.0"};
    const std::vector<std::string> kStation2 = {"8.0", "90.0",   "5.0", "80.0",
                                                "1.4", "1019.5", "0.0"};
    for (const std::string &line : MeasurementLines(data, 1))
        EXPECT_EQ(kStation1, Readings(line)) << line;
    for (const std::string &line : MeasurementLines(data, 2))
        EXPECT_EQ(kStation2, Readings(line)) << line;

    // A cut packet fails one reading of station 1; the next one is read again, and station 2
    // goes on meanwhile.
    pty->SetFault(emulator::Fault::CutPacket);
    ASSERT_TRUE(
        WaitUntil([&] { return CountLines(pelmora.Log(), "GetData Error ret=-1") > 0; }, 30000))
        << pelmora.Log();
    pty->SetFault(emulator::Fault::None);
    const size_t nBefore = MeasurementLines(data, 1).size();
    ASSERT_TRUE(WaitUntil([&] { return MeasurementLines(data, 1).size() >= nBefore + 2; }, 30000));
    EXPECT_GE(MeasurementLines(data, 2).size(), nBefore + 2);
    for (const std::string &line : MeasurementLines(data, 1))
        EXPECT_EQ(kStation1, Readings(line)) << line;

    ASSERT_TRUE(pelmora.Stop());
    EXPECT_TRUE(pelmora.Log().find("Kann Driver-DLL") == std::string::npos) << pelmora.Log();
}

int64_t Now()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The time stamps of a station's measurement lines.
std::vector<std::string> Stamps(const std::string &data)
{
    std::vector<std::string> stamps;
    for (const std::string &line : MeasurementLines(data, 1))
        stamps.push_back(Fields(line).at(0));
    return stamps;
}

std::string StampOf(int64_t nSeconds)
{
    const time_t t = static_cast<time_t>(nSeconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d %H:%M:%S", &utc);
    return text;
}

TEST(ConsoleSystem, after_a_kill_the_consoles_archive_fills_the_gap_once)
{
    const auto console = CConsoleEmulator::OnTcp();
    console->SetArchiveInterval(1, true);
    Pelmora pelmora;
    const std::string folder = pelmora.Folder();
    pelmora.InstallDriver(HALMDRV_FILE, HALMDRV_FILE);
    pelmora.InstallDriver(VANTAGEPRO_FILE, VANTAGEPRO_FILE);
    WriteFile(folder + "/Halmdrv.ini", "[Settings]\r\nCOMPORT=1\r\n");
    WriteFile(folder + "/VantageSim.ini",
              "[Simulator]\r\nMode=serial\r\n[Ports]\r\n1=" + console->Device() + "\r\n");
    const std::string data = folder + "/data";
    fs::create_directories(data);
    std::unique_ptr<CPostgresServer> db;
    try {
        db = std::make_unique<CPostgresServer>();
    } catch (const std::exception &e) {
        FAIL() << "cannot start the test's PostgreSQL server: " << e.what();
    }
    pelmora.Configure(
        "Log=1\r\nCycleTime=1000\r\nStations=1\r\nStationIDs=1\r\nLogPath=" + data + "\r\n",
        "[1]\r\nDriver=" HALMDRV_FILE "\r\n[odbc]\r\ndriver=" + db->Driver() +
            "\r\nserver=" + db->Server() + "\r\ndatabase=" + CPostgresServer::Database() +
            "\r\nuid=" + CPostgresServer::User() + "\r\npwd=" + CPostgresServer::Password() +
            "\r\n");

    // The first start catches nothing up, though the console holds records.
    console->AddRecord(Now() / 60 * 60 - 60);
    ASSERT_TRUE(pelmora.Start());
    ASSERT_TRUE(WaitUntil([&] { return Stamps(data).size() >= 2; }, 60000)) << pelmora.Log();
    // Killed late in a minute, so that the console archives a record at its end while Pelmora
    // is down (a longer gap only adds records a minute apart).
    ASSERT_TRUE(WaitUntil([] { return Now() % 60 >= 40; }, 61000));
    pelmora.Kill();
    const std::vector<std::string> before = Stamps(data);
    for (const std::string &line : MeasurementLines(data, 1))
        EXPECT_NE("-1.0", Fields(line).at(4)) << line;

    auto gap = [&] {
        std::vector<int64_t> records;
        for (int64_t t : console->RecordTimes())
            if (StampOf(t) > before.back())
                records.push_back(t);
        return records;
    };
    ASSERT_TRUE(WaitUntil([&] { return !gap().empty(); }, 60000));
    const std::vector<int64_t> records = gap();
    ASSERT_TRUE(pelmora.Start());
    ASSERT_TRUE(
        WaitUntil([&] { return Stamps(data).size() >= before.size() + records.size() + 2; }, 60000))
        << pelmora.Log();
    ASSERT_TRUE(pelmora.Stop());

    // One line per record, in time order, before the first new live line; the record's values
    // converted, its direction standing for the mean and no spread.
    const std::vector<std::string> lines = MeasurementLines(data, 1);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<std::string> f = Fields(lines.at(before.size() + i));
        EXPECT_EQ(StampOf(records[i]), f.at(0));
        EXPECT_EQ(std::vector<std::string>(
                      {"19.3", "270.0", "270.0", "-1.0", "22.5", "65.0", "5.8", "1013.2", "450.0"}),
                  std::vector<std::string>(f.begin() + 1, f.end()));
    }
    EXPECT_EQ("-1.0", Fields(lines.at(before.size() + records.size() - 1)).at(4));
    EXPECT_NE("-1.0", Fields(lines.at(before.size() + records.size())).at(4));
    EXPECT_EQ(1u,
              CountLines(pelmora.Log(), "catch-up: " + std::to_string(records.size()) +
                                            " archive records from " + StampOf(records.front()) +
                                            " to " + StampOf(records.back()) + ", 0 skipped"))
        << pelmora.Log();

    // Started again: nothing twice, in the file or in the rows waiting for the database.
    ASSERT_TRUE(pelmora.Start());
    const size_t nNow = Stamps(data).size();
    ASSERT_TRUE(WaitUntil([&] { return Stamps(data).size() >= nNow + 2; }, 60000));
    ASSERT_TRUE(pelmora.Stop());
    std::vector<std::string> caughtUp;
    for (const std::string &line : MeasurementLines(data, 1))
        if (Fields(line).at(4) == "-1.0")
            caughtUp.push_back(Fields(line).at(0));
    std::vector<std::string> expected;
    for (int64_t t : records)
        expected.push_back(StampOf(t));
    EXPECT_EQ(expected, caughtUp);
    const std::vector<std::string> stamps = Stamps(data);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    // The database: one row per record, and no row the file lacks. Only a kill between a
    // line and its row's flush may leave a live line without a row.
    std::vector<std::string> rows;
    std::vector<std::string> caughtUpRows;
    for (const std::string &row :
         db->Query("SELECT to_char(reading_time, 'YYYYMMDD HH24:MI:SS'), "
                   "wind_std_dir FROM wendrake_readings ORDER BY reading_time")) {
        const std::string stamp = row.substr(0, row.find('|'));
        rows.push_back(stamp);
        if (row.substr(row.find('|') + 1) == "-1")
            caughtUpRows.push_back(stamp);
    }
    EXPECT_EQ(expected, caughtUpRows);
    EXPECT_TRUE(std::includes(stamps.begin(), stamps.end(), rows.begin(), rows.end()));
    EXPECT_GE(rows.size() + 1, stamps.size());
}

}  // namespace
