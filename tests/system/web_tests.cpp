// The web face of a running Pelmora with replayed stations: the JSON API against the data
// server's answers and the measurement file, the errors, the metrics, and the limits.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <vector>
#include <nlohmann/json.hpp>

#include "tests/system/dataserver_client.h"
#include "tests/system/http_client.h"

using nlohmann::json;

namespace {

// Size of every data server message read here, the greeting sent on connect as well as each
// answer.
constexpr size_t kResponse = METEO_RESPONSE_SIZE;

// Today's date in UTC as YYYYMMDD, the form the day route and day file names use; 8 December 2026
// gives 20261208. Sixteen bytes hold the eight digits and the terminator.
std::string TodayUtc()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    return text;
}

// A connection to the web face from `source`, one of the loopback addresses; -1 on failure.
int ConnectFrom(const char *source, unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The port stays 0, so the system picks the local port.
    inet_pton(AF_INET, source, &from.sin_addr);
    const sockaddr_in to = LoopbackAddress(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status of one GET sent from `source`; 0 without an answer.
int StatusFrom(const char *source, unsigned short port, const std::string &path)
{
    const int fd = ConnectFrom(source, port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    std::string bytes;
    // More than 12 bytes guarantees the status line reaches its code; the code starts at offset 9,
    // so HTTP/1.1 200 OK yields 200.
    const bool answered = fd >= 0 && SendAll(fd, request.data(), request.size()) &&
                          ReceiveUntilEnd(fd, bytes, 10000) && bytes.size() > 12;
    if (fd >= 0)
        close(fd);
    return answered ? std::atoi(bytes.c_str() + 9) : 0;
}

// All tests of this suite share one running Pelmora, started before the first test and stopped
// after the last, so its counters and files carry over from test to test.
class Web : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pelmora = new ServedPelmora(1, true, 0);
        // The result is kept instead of asserted here, so each test fails on its own in SetUp
        // rather than using a server that never got readings.
        ready = pelmora->Started() && pelmora->WaitForReadings();
    }
    static void TearDownTestSuite()
    {
        // The program's output is printed only if stopping fails.
        EXPECT_TRUE(pelmora->Stop()) << pelmora->Output();
        delete pelmora;
        pelmora = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ready) << "Pelmora did not start or got no readings"; }

    static HttpAnswer Get(const std::string &path, const std::string &method = "GET",
                          const std::string &headers = "")
    {
        return HttpRequest(pelmora->HttpPort(), method, path, headers);
    }
    // Parsing without exceptions gives a discarded value on a bad body, so the checks that follow
    // fail instead of the test throwing.
    static json GetJson(const std::string &path)
    {
        HttpAnswer a = Get(path);
        EXPECT_EQ(200, a.status) << path << ": " << a.body;
        EXPECT_EQ("application/json; charset=utf-8", a.headers["content-type"]);
        return json::parse(a.body, nullptr, false);
    }
    // The data server's answer for station 1 and a window (operation 0) or its newest
    // reading (operation 1).
    static bool Query(LONG operation, DWORD slot, pelmora::MeteoReading &reading)
    {
        DataClient client(pelmora->Port());
        std::string bytes;
        return client.Connected() && client.Receive(bytes, kResponse) &&
               client.Send(Request(operation, 1, slot)) && client.Receive(bytes, kResponse) &&
               OpenResponse(bytes, reading);
    }

    static ServedPelmora *pelmora;
    static bool ready;
};

ServedPelmora *Web::pelmora = nullptr;
bool Web::ready = false;

}  // namespace

TEST_F(Web, every_window_has_the_numbers_the_data_server_sends)
{
    const json station = GetJson("/api/stations/1");
    ASSERT_EQ(12u, station["windows"].size());
    for (DWORD slot = 0; slot < 12; ++slot) {
        pelmora::MeteoReading r{};
        // Each window is checked against a fresh data server query for the same slot, so the web
        // answer and the data server must agree number for number.
        ASSERT_TRUE(Query(0, slot, r)) << slot;
        const json &w = station["windows"][slot];
        EXPECT_EQ(slot, w["window"]);
        // Windows grow by 5 minutes: window 0 spans 5 minutes, window 11 spans 60.
        EXPECT_EQ(5 * (slot + 1), w["minutes"]);
        EXPECT_EQ(r.nCount, w["samples"]);
        EXPECT_DOUBLE_EQ(r.dWindSpeed, w["wind_speed"].get<double>());
        EXPECT_DOUBLE_EQ(r.dWindDir, w["wind_dir_mean"].get<double>());
        EXPECT_DOUBLE_EQ(r.dWindStdDir, w["wind_dir_spread"].get<double>());
        EXPECT_DOUBLE_EQ(r.dOutsideTemp, w["temperature"].get<double>());
        EXPECT_DOUBLE_EQ(r.dHumidity, w["humidity"].get<double>());
        EXPECT_DOUBLE_EQ(r.dRain, w["rain"].get<double>());
        EXPECT_DOUBLE_EQ(r.dPressure, w["pressure"].get<double>());
        EXPECT_DOUBLE_EQ(r.dSolar, w["solar"].get<double>());
    }
    pelmora::MeteoReading latest{};
    ASSERT_TRUE(Query(1, 0, latest));
    const json &l = station["latest"];
    EXPECT_DOUBLE_EQ(latest.dWindSpeed, l["wind_speed"].get<double>());
    EXPECT_DOUBLE_EQ(latest.dWindDir, l["wind_dir"].get<double>());
    EXPECT_DOUBLE_EQ(latest.dOutsideTemp, l["temperature"].get<double>());
    EXPECT_DOUBLE_EQ(latest.dPressure, l["pressure"].get<double>());
    // The newest reading's temperature is exactly 2.2, the value the day file holds for the second
    // reading.
    EXPECT_EQ(2.2, l["temperature"]);
    // Twenty characters fit a UTC time such as 2026-01-01T23:59:59Z.
    EXPECT_EQ(20u, l["time"].get<std::string>().size());
    EXPECT_GE(station["age_seconds"].get<long>(), 0);
    EXPECT_LT(station["age_seconds"].get<long>(), 600);
}

TEST_F(Web, the_list_has_every_configured_station_and_nulls_for_missing_readings)
{
    const json list = GetJson("/api/stations");
    // Both configured stations are listed, station 2 although it never had a reading.
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(1, list[0]["number"]);
    EXPECT_EQ(1, list[0]["id"]);
    EXPECT_NE(std::string::npos, list[0]["driver"].get<std::string>().find("stations/1/"));
    EXPECT_EQ(2u, list[0]["average_10min"]["samples"]);
    // The list leaves out the windows that the single-station answer carries.
    EXPECT_FALSE(list[0].contains("windows"));
    EXPECT_EQ(2, list[1]["number"]);
    EXPECT_TRUE(list[1]["latest"].is_null());
    EXPECT_TRUE(list[1]["age_seconds"].is_null());
    // A station without readings has zero samples and null values, not zeros.
    EXPECT_EQ(0u, list[1]["average_10min"]["samples"]);
    EXPECT_TRUE(list[1]["average_10min"]["temperature"].is_null());
}

TEST_F(Web, samples_and_the_day_file_hold_the_two_valid_readings_oldest_first)
{
    // Only two readings count as valid; the metrics test shows one more dropped for station 1.
    const json hour = GetJson("/api/stations/1/samples")["samples"];
    ASSERT_EQ(2u, hour.size());
    EXPECT_EQ(12.6, hour[0]["wind_speed"]);
    EXPECT_EQ(13.4, hour[1]["wind_speed"]);
    // The times are ISO text, so comparing the strings orders them by time.
    EXPECT_LE(hour[0]["time"].get<std::string>(), hour[1]["time"].get<std::string>());

    const json rows = GetJson("/api/stations/1/days/" + TodayUtc())["rows"];
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(2.0, rows[0]["temperature"]);
    EXPECT_EQ(2.2, rows[1]["temperature"]);
    EXPECT_EQ(1012.6, rows[1]["pressure"]);
    EXPECT_EQ(170.0, rows[1]["solar"]);
    // The day file row and the hour sample of the same reading carry the same time.
    EXPECT_EQ(hour[1]["time"], rows[1]["time"]);
    // Station 2 answers with an empty list, not an error.
    EXPECT_TRUE(GetJson("/api/stations/2/samples")["samples"].empty());
}

TEST_F(Web, errors_have_their_status_and_a_json_error)
{
    // Stations 1 and 2 exist, so 0 and 3 are not found, while letters, a sign or too many digits
    // are bad requests. Days must be eight digits forming a real date: month 13 and 29 February
    // 2025 are refused, a valid day without a file is 404. Paths leaving the data folder, plain or
    // percent-encoded, are refused.
    const struct {
        const char *method;
        std::string path;
        int status;
    } cases[] = {
        {"GET", "/api/stations/3", 404},
        {"GET", "/api/stations/0", 404},
        {"GET", "/api/stations/abc", 400},
        {"GET", "/api/stations/-1/samples", 400},
        {"GET", "/api/stations/99999999999999/samples", 400},
        {"GET", "/api/stations/2/days/" + TodayUtc(), 404},  // no readings, no file
        {"GET", "/api/stations/1/days/19990101", 404},
        {"GET", "/api/stations/1/days/20261332", 400},
        {"GET", "/api/stations/1/days/20250229", 400},
        {"GET", "/api/stations/1/days/2026-12-10", 400},
        {"GET", "/api/stations/1/days/../../Pelmora.ini", 400},
        {"GET", "/api/stations/1/days/..%2F..%2FPelmora.ini", 400},
        {"GET", "/api/stations/1/days/%2Fetc%2Fpasswd", 400},
        {"GET", "/../Pelmora.ini", 404},
        {"GET", "/data/", 404},
        {"GET", "/nothing", 404},
        {"POST", "/api/stations", 405},
        {"PUT", "/api/stations/1", 405},
        {"DELETE", "/", 405},
        {"PATCH", "/metrics", 405},
    };
    for (const auto &c : cases) {
        // Every request states an empty body, so POST, PUT and PATCH are judged on their method
        // alone.
        HttpAnswer a = Get(c.path, c.method, "Content-Length: 0\r\n");
        EXPECT_EQ(c.status, a.status) << c.method << " " << c.path;
        const json body = json::parse(a.body, nullptr, false);
        // Each error, whatever its status, has a JSON object body with an error text.
        EXPECT_TRUE(body.is_object() && body["error"].is_string())
            << c.method << " " << c.path << ": " << a.body;
    }
    // A 405 names the allowed methods; for the root they are GET and HEAD.
    EXPECT_EQ("GET, HEAD", Get("/", "POST", "Content-Length: 0\r\n").headers["allow"]);
}

TEST_F(Web, head_gives_the_headers_of_get_without_a_body)
{
    HttpAnswer get = Get("/");
    HttpAnswer head = Get("/", "HEAD");
    EXPECT_EQ(200, get.status);
    EXPECT_EQ(200, head.status);
    EXPECT_EQ("", head.body);
    // HEAD's Content-Length must equal the GET body's size although no body is sent.
    EXPECT_EQ(std::to_string(get.body.size()), head.headers["content-length"]);
    // The page refers to the charting script, which is served below with the other static files.
    EXPECT_NE(std::string::npos, get.body.find("/uPlot.min.js"));
    for (const char *asset : {"/app.js", "/style.css", "/uPlot.min.js", "/uPlot.min.css"})
        EXPECT_EQ(200, Get(asset).status) << asset;
}

TEST_F(Web, metrics_count_readings_and_show_the_newest_values)
{
    DataClient client(pelmora->Port());  // one connection more for the data server's counter
    std::string greeting;
    // Reading the greeting makes sure the data server has accepted this connection before the
    // metrics are taken.
    ASSERT_TRUE(client.Receive(greeting, kResponse));
    HttpAnswer a = Get("/metrics");
    EXPECT_EQ(200, a.status);
    // find must return 0: the content type starts with the text exposition format and its version.
    EXPECT_EQ(0u, a.headers["content-type"].find("text/plain; version=0.0.4"));
    for (const char *line : {
             "pelmora_readings_accepted_total{station=\"1\"} 2\n",
             "pelmora_readings_dropped_total{station=\"1\"} 1\n",
             "pelmora_readings_accepted_total{station=\"2\"} 0\n",
             "pelmora_temperature_celsius{station=\"1\"} 2.2000000000000002\n",
             "pelmora_pressure_hpa{station=\"1\"} 1012.6\n",
             "pelmora_database_calls_total{station=\"1\"} 2\n",
             "# TYPE pelmora_dataserver_requests_total counter\n",
         })
        EXPECT_NE(std::string::npos, a.body.find(line)) << line << a.body;
    // Station 2 never had a reading, so it has no temperature line at all rather than a zero.
    EXPECT_EQ(std::string::npos, a.body.find("pelmora_temperature_celsius{station=\"2\"}"));
    // The extra connection above keeps the connection counter from being 0.
    EXPECT_EQ(std::string::npos, a.body.find("pelmora_dataserver_connections_total 0\n"));

    // Station 2 never had a reading: the service is not healthy.
    const HttpAnswer unhealthy = Get("/api/health");
    // Station 2 is stale, so the answer is 503 with ok false, and its problems list holds only
    // stale.
    EXPECT_EQ(503, unhealthy.status);
    const json health = json::parse(unhealthy.body, nullptr, false);
    EXPECT_EQ(false, health["ok"]);
    ASSERT_EQ(2u, health["stations"].size());
    EXPECT_EQ(json::array({"stale"}), health["stations"][1]["problems"]);
    EXPECT_TRUE(health["stations"][0]["age_seconds"].is_number());
    EXPECT_TRUE(health["stations"][1]["age_seconds"].is_null());
    EXPECT_EQ(false, health["stations"][0]["database_connected"]);  // no database configured
    // No database means no rows wait to be written.
    EXPECT_EQ(0, health["stations"][0]["backlog_rows"]);
}

TEST_F(Web, oversized_headers_are_refused_and_a_silent_client_is_dropped)
{
    const HttpAnswer big = Get("/api/stations", "GET", "X-Big: " + std::string(9000, 'a') + "\r\n");
    // A single 9000-byte header line need only get some 4xx status; the many-lines case below must
    // get 431 exactly.
    EXPECT_GE(big.status, 400);
    EXPECT_LT(big.status, 500);
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "X-Many-" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
    const HttpAnswer headers = Get("/api/stations", "GET", many);
    EXPECT_EQ(431, headers.status);

    // A client that connects and never sends: the time-out (1 s here) closes it, and others
    // are served meanwhile.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = LoopbackAddress(pelmora->HttpPort());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address));
    // The server answers others while the silent connection is still open.
    EXPECT_EQ(200, Get("/api/stations").status);
    const auto start = std::chrono::steady_clock::now();
    std::string bytes;
    // True once the server closes the connection; the 15 s bound below leaves room over the 1 s
    // time-out.
    EXPECT_TRUE(ReceiveUntilEnd(fd, bytes, 20000));
    close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(Web, slow_clients_and_a_header_flood_leave_the_others_served)
{
    const unsigned short port = pelmora->HttpPort();
    // 70 connections of one address that start a request and never finish it: 64 are kept
    // waiting, the rest closed at once.
    const std::string start = "GET /api/stations HTTP/1.1\r\nX-Slow: ";
    std::vector<int> slow;
    for (int i = 0; i < 70; ++i) {
        const int fd = ConnectFrom("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, start.data(), start.size()));
        slow.push_back(fd);
    }
    std::string bytes;
    // Connections 64 to 69, past the 64 the server keeps from one address, are closed with no
    // bytes sent.
    for (int i = 64; i < 70; ++i) {
        EXPECT_TRUE(ReceiveUntilEnd(slow[i], bytes, 10000)) << i;
        EXPECT_EQ("", bytes);
    }
    pollfd waiting{slow[0], POLLIN, 0};
    // A zero-timeout poll returning 0 means neither data nor hang-up, so connection 0 is still
    // held open.
    EXPECT_EQ(0, poll(&waiting, 1, 0));  // the first are still open
    // Another source address is served at once, since the 64-connection limit counts per address.
    EXPECT_EQ(200, StatusFrom("127.0.0.2", port, "/api/stations"));

    // A flood of header lines is refused long before it ends.
    const int flood = ConnectFrom("127.0.0.3", port);
    const std::string line = "X-Flood: " + std::string(100, 'f') + "\r\n";
    size_t sent = 0;
    // The request line is 16 bytes; header lines follow until a send fails or 64 MiB (64 << 20 =
    // 67108864 bytes) have gone out.
    SendAll(flood, "GET / HTTP/1.1\r\n", 16);
    while (sent < (64u << 20) && SendAll(flood, line.data(), line.size()))
        sent += line.size();
    // Sending stopped short of 64 MiB, so the server closed the connection first.
    EXPECT_LT(sent, size_t(64u << 20));
    close(flood);

    // The request's deadline (10 s) ends the slow ones, unanswered.
    for (int i = 0; i < 64; ++i) {
        bytes.clear();
        // Waits up to 30 s per connection for the server to close it, with no answer bytes.
        EXPECT_TRUE(ReceiveUntilEnd(slow[i], bytes, 30000)) << i;
        EXPECT_EQ("", bytes);
    }
    for (int fd : slow)
        close(fd);
}

TEST_F(Web, a_day_of_one_second_readings_is_answered_whole_to_concurrent_clients)
{
    // The file goes into the shared Pelmora's data folder, named by station 1 and the date.
    std::ofstream file(pelmora->Folder() + "/data/1_Meteo20260101.txt", std::ios::binary);
    char line[128];
    // One row per second, 86400 rows; the wind speed cycles as s % 50 plus a half, and -9999.0
    // marks the humidity that comes out null. For s = 86399 the time is 23:59:59 and the speed
    // 49.5.
    for (int s = 0; s < 86400; ++s) {
        std::snprintf(line, sizeof line,
                      "20260101 %02d:%02d:%02d\t%d.5\t180.0\t180.0\t5.0\t-2.0\t-9999.0\t0.0\t1000.0"
                      "\t0.0\r\n",
                      s / 3600, s / 60 % 60, s % 60, s % 50);
        file << line;
    }
    file.close();
    std::vector<std::future<HttpAnswer>> answers;
    // Generous time: the sanitizer builds convert the 16 MB answers slowly.
    for (int i = 0; i < 4; ++i)
        answers.push_back(std::async(std::launch::async, [] {
            return HttpRequest(pelmora->HttpPort(), "GET", "/api/stations/1/days/20260101", "",
                               180000);
        }));
    for (auto &f : answers) {
        const HttpAnswer a = f.get();
        ASSERT_EQ(200, a.status);
        const json rows = json::parse(a.body, nullptr, false)["rows"];
        // Every row is present in each answer.
        ASSERT_EQ(86400u, rows.size());
        EXPECT_EQ("2026-01-01T23:59:59Z", rows[86399]["time"]);
        EXPECT_EQ(49.5, rows[86399]["wind_speed"]);
        EXPECT_TRUE(rows[86399]["humidity"].is_null());
    }
}

TEST(WebValues, missing_values_are_null_and_text_that_is_not_utf8_is_replaced)
{
    // Station 2: humidity in every other reading, no solar sensor, no valid direction; its
    // driver's folder name holds a byte that is not UTF-8.
    const std::string day =
        "20261208 10:00:00\t5.0\t-9999.0\t0.0\t0.0\t1.0\t80.0\t0.0\t1000.0\t-9999.0\r\n"
        "20261208 10:00:20\t5.0\t-9999.0\t0.0\t0.0\t2.0\t-9999.0\t0.0\t1000.0\t-9999.0\r\n"
        "20261208 10:00:40\t5.0\t-9999.0\t0.0\t0.0\t3.0\t80.0\t0.0\t1000.0\t-9999.0\r\n"
        "20261208 10:01:00\t5.0\t-9999.0\t0.0\t0.0\t4.0\t-9999.0\t0.0\t1000.0\t-9999.0\r\n";
    // The hex escape is split from the d, since a d right after it would be read as part of the
    // escape; the expected driver text below is split the same way.
    ServedPelmora pelmora(1, true, 0, true, day,
                          "st\xfc"
                          "d");
    ASSERT_TRUE(pelmora.Started());
    ASSERT_TRUE(pelmora.WaitForReadings());
    json station;
    // Station 2's window may not hold all four readings at the first request, so the station is
    // fetched again until it does or 30 s pass; is_object ends the loop when an answer does not
    // parse.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {  // the web face has no sign of station 2's fourth reading but its window
        station = json::parse(HttpRequest(pelmora.HttpPort(), "GET", "/api/stations/2").body,
                              nullptr, false);
    } while (station.is_object() && station["windows"][1]["samples"] != 4 &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(4, station["windows"][1]["samples"]) << station;
    const json &w = station["windows"][1];
    // Humidity is averaged over the two readings that have it, giving 80; temperatures 1 to 4 give
    // 2.5.
    EXPECT_EQ(80.0, w["humidity"]);
    EXPECT_EQ(2.5, w["temperature"]);
    for (const char *key : {"solar", "wind_dir", "wind_dir_mean", "wind_dir_spread"})
        EXPECT_TRUE(w[key].is_null()) << key;
    // The newest reading has -9999.0 for solar and humidity, so both are null.
    EXPECT_TRUE(station["latest"]["solar"].is_null());
    EXPECT_TRUE(station["latest"]["humidity"].is_null());
    // The byte that is not UTF-8 comes back as U+FFFD, encoded as EF BF BD.
    EXPECT_NE(std::string::npos, station["driver"].get<std::string>().find("st\xef\xbf\xbd"
                                                                           "d/"));
    const HttpAnswer list = HttpRequest(pelmora.HttpPort(), "GET", "/api/stations");
    // The station list is still served with that name in it.
    EXPECT_EQ(200, list.status) << list.body;
    const std::string metrics = HttpRequest(pelmora.HttpPort(), "GET", "/metrics").body;
    // Temperature 4 is the newest reading's value; humidity and solar, missing there, have no
    // metric lines.
    EXPECT_NE(std::string::npos, metrics.find("pelmora_temperature_celsius{station=\"2\"} 4\n"));
    for (const char *missing : {"pelmora_solar_watts_per_square_metre{station=\"2\"}",
                                "pelmora_humidity_percent{station=\"2\"}"})
        EXPECT_EQ(std::string::npos, metrics.find(missing)) << missing;
    EXPECT_TRUE(pelmora.Stop());
}

TEST(WebPort, a_port_in_use_is_logged_and_the_data_server_still_answers)
{
    // A listening socket on a free loopback port keeps Pelmora's web face from listening there.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    const unsigned short port = FreePort();
    sockaddr_in address = LoopbackAddress(port);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<const sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, listen(holder, 1));
    ServedPelmora pelmora(1, true, port);
    ASSERT_TRUE(pelmora.Started());
    ASSERT_TRUE(pelmora.WaitForReadings());
    // The data server still answers a window query for station 1.
    DataClient client(pelmora.Port());
    std::string bytes;
    pelmora::MeteoReading reading{};
    ASSERT_TRUE(client.Receive(bytes, kResponse));
    ASSERT_TRUE(client.Send(Request(0, 1, 0)));
    ASSERT_TRUE(client.Receive(bytes, kResponse));
    ASSERT_TRUE(OpenResponse(bytes, reading));
    EXPECT_EQ(1, reading.nStation);
    EXPECT_TRUE(pelmora.Stop());
    // The holder is closed only after Pelmora has stopped, so the port stays taken for its whole
    // run.
    close(holder);
    // The failure appears both in the log file and in the program's output.
    const std::string line = "ERROR HTTP: cannot listen on 127.0.0.1:" + std::to_string(port);
    EXPECT_NE(std::string::npos, pelmora.Log().find(line)) << pelmora.Log();
    EXPECT_NE(std::string::npos, pelmora.Output().find(line)) << pelmora.Output();
}
