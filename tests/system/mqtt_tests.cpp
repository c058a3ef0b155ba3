// The MQTT publisher end to end: Pelmora with two replayed stations publishing to a broker of
// the test's own (Debian's mosquitto on a free loopback port), watched by mosquitto_sub with a
// persistent session, so that it misses nothing while the broker is away.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/system/http_client.h"
#include "tests/system/loopback.h"
#include "tests/system/service_process.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A program of the system with its output in a file; stopped with SIGTERM at the end.
class Child {
public:
    // In the child, stdout goes to the file in append mode and stderr is pointed at the same file.
    // execvp replaces the child, and 127 is its exit code only when exec fails.
    Child(const std::vector<std::string> &args, const std::string &out)
    {
        pid_ = fork();
        if (pid_ == 0) {
            FILE *f = std::freopen(out.c_str(), "a", stdout);
            if (f)
                dup2(fileno(f), 2);
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    // SIGTERM, then waitpid so that the child is reaped before the object goes.
    ~Child()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Checks done every 100 ms. Once the time is past, false is returned without checking again.
bool WaitFor(const std::function<bool()> &done, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Cuts each line at its first CR, so CRLF file lines compare equal to text built without one.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, line.find('\r')));
    return lines;
}

// A state message written back as a measurement-file line.
std::string AsFileLine(const json &m)
{
    const std::string t = m["time"];
    // Rebuilds the file's timestamp from the message's time. For example, "2026-12-08T10:00:00"
    // gives "20261208 10:00:00".
    std::string line = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + " " + t.substr(11, 8);
    for (const char *key : {"wind_speed", "wind_dir", "wind_dir_10min", "wind_dir_spread_10min",
                            "temperature", "humidity", "rain", "pressure", "solar"}) {
        char value[32];
        // One decimal, as in the file. A null field becomes -9999.0, the file's value for a
        // missing reading.
        std::snprintf(value, sizeof value, "%.1f", m[key].is_null() ? -9999.0 : double(m[key]));
        line += std::string("\t") + value;
    }
    return line;
}

}  // namespace

TEST(Mqtt, every_reading_reaches_the_broker_through_an_outage_and_a_kill_leaves_offline)
{
    TempFolder folder("pelmora-mqtt");
    const fs::path root = folder.Path();
    // The broker port as text, for the command lines, and the file that collects every message the
    // subscriber receives.
    const std::string broker = std::to_string(FreePort()), sub = (root / "sub.txt").string();
    // A loopback listener open to anonymous clients. Persistence in the test folder keeps the
    // subscriber's session across the broker's stops and starts.
    WriteFile((root / "broker.conf").string(), "listener " + broker +
                                                   " 127.0.0.1\nallow_anonymous true\n"
                                                   "persistence true\npersistence_location " +
                                                   root.string() + "/\n");
    const std::vector<std::string> brokerArgs{"mosquitto", "-c", (root / "broker.conf").string()};
    // Publishes one QoS 1 message and succeeds only when "topic payload" shows up in the
    // subscriber's file within 2 s. pub stays alive through the wait and is stopped when the
    // lambda returns.
    auto publish = [&](const std::string &topic, const std::string &payload) {
        Child pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", broker, "-q", "1", "-t", topic, "-m",
                   payload},
                  (root / "pub.txt").string());
        return WaitFor(
            [&] { return ReadFile(sub).find(topic + " " + payload) != std::string::npos; }, 2);
    };
    // The subscriber's session is made, then the broker goes: Pelmora starts without one.
    auto brokerRun = std::make_unique<Child>(brokerArgs, (root / "broker.txt").string());
    ASSERT_TRUE(WaitFor(
        [&] {
            return ReadFile((root / "broker.txt").string()).find(" running") != std::string::npos;
        },
        10));
    // -c with the fixed id -i makes the session persistent. -F "%r %t %p" writes each message as
    // its retained flag, the topic and the payload, separated by spaces; hence the offset of 2
    // used below.
    Child subscriber({"mosquitto_sub", "-h", "127.0.0.1", "-p", broker, "-q", "1", "-c", "-i",
                      "pelmora-test", "-t", "pelmora/#", "-t", "homeassistant/#", "-F", "%r %t %p"},
                     sub);
    // Retried because the subscriber may not have subscribed yet. A probe seen in the file proves
    // the session is in place before the broker goes.
    ASSERT_TRUE(WaitFor([&] { return publish("pelmora/probe", "probe"); }, 20));
    brokerRun.reset();

    for (const char *station : {"1", "2"}) {
        fs::create_directories(root / "stations" / station);
        fs::copy_file(fs::path(PELMORA_BIN_DIR) / REPLAYDRV_FILE,
                      root / "stations" / station / REPLAYDRV_FILE);
    }
    // Station 1 replays the example replay files, and station 2 a day of its own.
    fs::copy(fs::path(PELMORA_SOURCE_DIR) / "examples/replay", root / "stations/1");
    // Loop=1 repeats station 2's two lines. One lacks solar and one lacks wind_dir, so null fields
    // reach the messages.
    WriteFile((root / "stations/2/Replaydrv.ini").string(),
              "[Settings]\r\nFile=d.txt\r\nLoop=1\r\n");
    WriteFile((root / "stations/2/d.txt").string(),
              "20261208 10:00:00\t6.0\t95.0\t92.5\t2.5\t-4.0\t72.0\t0.0\t1020.2\t-9999.0\r\n"
              "20261208 10:00:20\t3.5\t-9999.0\t92.5\t2.5\t-4.2\t71.0\t0.2\t1020.1\t12.0\r\n");
    fs::create_directories(root / "data");
    const unsigned short http = FreePort();
    // The stations are 7 and 8. The http port serves /metrics, and ClientId=test is the prefix of
    // the unique ids and device identifiers checked at the end.
    WriteFile((root / "Pelmora.ini").string(),
              "[General]\r\nPort=" + std::to_string(FreePort()) +
                  "\r\nLog=1\r\nStartDelay=0\r\nCycleTime=1000\r\nCycleBreakCount=100000\r\n"
                  "LogPath=" +
                  (root / "data").string() +
                  "\r\nStations=2\r\nStationIDs=7\r\n[7]\r\nDriver=stations/1/" REPLAYDRV_FILE
                  "\r\n[8]\r\nDriver=stations/2/" REPLAYDRV_FILE
                  "\r\n[http]\r\nBind=127.0.0.1\r\nPort=" +
                  std::to_string(http) +
                  "\r\n[mqtt]\r\nHost=127.0.0.1\r\nClientId=test\r\nPort=" + broker + "\r\n");
    PelmoraProcess pelmora(CopyPelmora(root.string()), {"-d"}, {{"NOTIFY_SOCKET", ""}});
    auto lines = [&](int id) {
        std::string text;
        for (const auto &f : fs::directory_iterator(root / "data"))
            if (f.path().filename().string().rfind(std::to_string(id) + "_Meteo", 0) == 0)
                text += ReadFile(f.path().string());
        return Lines(text);
    };
    // Subscriber lines look like "0 pelmora/7/state {...}". The prefix is matched from index 2,
    // past the retained flag, and the JSON starts after it.
    auto states = [&](int id) {
        std::vector<json> out;
        const std::string prefix = "pelmora/" + std::to_string(id) + "/state ";
        for (const std::string &l : Lines(ReadFile(sub)))
            if (l.rfind(prefix, 2) == 2)
                out.push_back(json::parse(l.substr(2 + prefix.size())));
        return out;
    };
    // Readings from before the first connection, and from a 30 s outage, all arrive.
    ASSERT_TRUE(WaitFor([&] { return lines(7).size() >= 3 && lines(8).size() >= 3; }, 30));
    // With the broker back, the readings from before the first connection must arrive: at least
    // three states for each station.
    brokerRun = std::make_unique<Child>(brokerArgs, (root / "broker.txt").string());
    ASSERT_TRUE(WaitFor([&] { return states(7).size() >= 3 && states(8).size() >= 3; }, 20));
    brokerRun.reset();
    const size_t before = lines(7).size();
    const auto outage = std::chrono::steady_clock::now();
    // At CycleTime=1000, 30 new lines take about 30 s. Taking more than 40 s would mean the
    // missing broker slowed the station's cycle.
    ASSERT_TRUE(WaitFor([&] { return lines(7).size() >= before + 30; }, 60));
    EXPECT_LT(std::chrono::steady_clock::now() - outage, std::chrono::seconds(40))
        << "the outage held up the station's cycle";
    brokerRun = std::make_unique<Child>(brokerArgs, (root / "broker.txt").string());
    const size_t n7 = lines(7).size(), n8 = lines(8).size();
    // Every line written by now must arrive as a state, including those from the outage.
    ASSERT_TRUE(WaitFor([&] { return states(7).size() >= n7 && states(8).size() >= n8; }, 30));
    // Home Assistant's start asks for the configs once more.
    ASSERT_TRUE(WaitFor([&] { return publish("homeassistant/status", "online"); }, 20));
    auto configs = [&] {
        size_t n = 0;
        for (const std::string &l : Lines(ReadFile(sub)))
            n += l.find(" homeassistant/sensor/") != std::string::npos;
        return n;
    };
    // Two connections and one request, seven configs for each of two stations each time.
    EXPECT_TRUE(WaitFor([&] { return configs() >= 3 * 14; }, 10)) << configs();

    const std::string metrics = HttpRequest(http, "GET", "/metrics").body;
    EXPECT_NE(std::string::npos, metrics.find("pelmora_mqtt_connected 1\n"));
    // The station labels here are "1" and "2", not the station IDs 7 and 8.
    EXPECT_NE(std::string::npos, metrics.find("pelmora_mqtt_dropped_total{station=\"2\"} 0\n"));
    EXPECT_NE(std::string::npos, metrics.find("pelmora_mqtt_published_total{station=\"1\"} "));

    // SIGKILL leaves the program no chance to publish anything, so the offline status waited for
    // below comes from the broker.
    pelmora.Signal(SIGKILL);
    EXPECT_TRUE(pelmora.WaitForExit());
    // The output must hold no sanitizer report.
    EXPECT_EQ(std::string::npos, pelmora.Output().find("Sanitizer")) << pelmora.Output();
    EXPECT_TRUE(WaitFor(
        [&] { return Lines(ReadFile(sub)).back().substr(2) == "pelmora/status offline"; }, 30));

    // Every state message equals its measurement-file line, in order; none is missing.
    for (int id : {7, 8}) {
        const std::vector<std::string> file = lines(id);
        std::vector<std::string> sent;
        // Messages are compared by their dumped JSON, so a QoS 1 repeat is counted once.
        std::set<std::string> seen;
        for (const json &m : states(id))
            if (seen.insert(m.dump()).second)  // QoS 1 may repeat one
                sent.push_back(AsFileLine(m));
        // At least the lines counted after the outage, at most the whole file, and equal to the
        // file's first lines in order.
        ASSERT_GE(sent.size(), id == 7 ? n7 : n8);
        ASSERT_LE(sent.size(), file.size());
        EXPECT_EQ(std::vector<std::string>(file.begin(), file.begin() + sent.size()), sent) << id;
    }

    // What stays retained: the status and fourteen configs with the fields Home Assistant reads.
    const std::string retained = (root / "retained.txt").string();
    // A fresh subscriber without a session gets only the retained messages: the status and 14
    // configs. -C 15 ends it after 15 messages, and -W 10 ends it after 10 s.
    Child check({"mosquitto_sub", "-h", "127.0.0.1", "-p", broker, "-C", "15", "-W", "10", "-t",
                 "homeassistant/#", "-t", "pelmora/status", "-F", "%r %t %p"},
                retained);
    ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(retained)).size() >= 15; }, 15));
    EXPECT_NE(std::string::npos, ReadFile(retained).find("1 pelmora/status offline\n"));
    // Each value is the unit, a space and the device class. wind_dir has no device class, so
    // value() gives an empty string and leaves "° ".
    const std::map<std::string, std::string> kinds = {
        // unit and device class
        {"wind_speed", "km/h wind_speed"}, {"wind_dir", "° "},
        {"temperature", "°C temperature"}, {"humidity", "% humidity"},
        {"rain", "mm precipitation"},      {"pressure", "hPa atmospheric_pressure"},
        {"solar", "W/m² irradiance"}};
    std::set<std::string> ids;
    for (const std::string &l : Lines(ReadFile(retained))) {
        // end is the space after the topic, which starts at index 2.
        const size_t end = l.find(' ', 2);
        if (l.substr(2, end - 2) == "pelmora/status")
            continue;
        const json c = json::parse(l.substr(end + 1));
        // A unique id such as "test_7_wind_speed" gives station "7" (one character at 5) and
        // quantity "wind_speed" (from 7 on).
        const std::string id = c["unique_id"], station = id.substr(5, 1), quantity = id.substr(7);
        ASSERT_EQ("1 homeassistant/sensor/" + id + "/config", l.substr(0, end));
        EXPECT_EQ(kinds.at(quantity),
                  c["unit_of_measurement"].get<std::string>() + " " + c.value("device_class", ""));
        EXPECT_EQ("{{ value_json." + quantity + " }}", c["value_template"]);
        EXPECT_EQ("measurement", c["state_class"]);
        EXPECT_EQ("pelmora/status", c["availability_topic"]);
        EXPECT_EQ("pelmora/" + station + "/state", c["state_topic"]);
        EXPECT_EQ(json::parse(R"({"identifiers":["test_)" + station +
                              R"("],"manufacturer":"Pelmora","model":"Weather station",)"
                              R"("name":"Pelmora station )" +
                              station + "\"}"),
                  c["device"]);
        EXPECT_FALSE(c["name"].get<std::string>().empty());
        ids.insert(id);
    }
    // Seven quantities for each of two stations.
    EXPECT_EQ(14u, ids.size());
}
