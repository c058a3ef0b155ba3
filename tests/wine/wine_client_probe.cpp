// A native client for the Wine-hosted service: proves that the Windows program serves the
// protocol to a Linux peer on loopback, and that its station reads the console through
// Halmdrv.dll and the SDK stand-in.
//
//   wine_client_probe free-port            prints a loopback port that nobody listens on
//   wine_client_probe check PORT SECONDS   connects (retrying until the server listens), checks
//                                          the greeting and sealed answers, and waits for the
//                                          first station's readings; exit 0 when all hold
//   wine_client_probe web PORT SECONDS     the web face's core checks, once station 1 (a
//                                          console of default weather) has readings
#include "client/Response.h"
#include "tests/system/http_client.h"
#include "tests/system/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Prints the message with the program's prefix on stderr and ends the process with status 1, so
// any failed check ends the run at once with a nonzero exit and callers need no error path after
// it.
[[noreturn]] void Fail(const std::string &text)
{
    std::fprintf(stderr, "wine_client_probe: %s\n", text.c_str());
    std::exit(1);
}

// FreePort returns 0 when it found no port; otherwise the number alone goes to stdout so a calling
// script can capture it.
int PrintFreePort()
{
    const unsigned short port = FreePort();
    if (port == 0)
        Fail("no free port");
    std::printf("%u\n", unsigned(port));
    return 0;
}

// Connects once the server listens; the service under Wine takes a while to come up.
int Connect(unsigned port, Clock::time_point deadline)
{
    // Each attempt opens a fresh socket and closes it when refused, so retrying every 200 ms until
    // the deadline leaves no descriptors behind.
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            Fail("socket failed");
        const sockaddr_in address = LoopbackAddress(static_cast<unsigned short>(port));
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            timeval timeout{10, 0};  // per receive; a silent server fails the check
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            return fd;
        }
        close(fd);
        // The deadline is checked only after a refused attempt, so even a limit of 0 seconds gets
        // one try.
        if (Clock::now() >= deadline)
            Fail("nothing accepted connections on port " + std::to_string(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// A record is always exactly METEO_RESPONSE_SIZE bytes, but recv may return fewer, so this loops
// until the whole record is in. A return of 0 means the peer closed; a negative one includes the
// SO_RCVTIMEO timeout. `what` names the record in the failure message.
void ReceiveRecord(int fd, BYTE record[METEO_RESPONSE_SIZE], const char *what)
{
    size_t received = 0;
    while (received < METEO_RESPONSE_SIZE) {
        const ssize_t n = recv(fd, record + received, METEO_RESPONSE_SIZE - received, 0);
        if (n <= 0)
            Fail(std::string(what) + ": connection ended or timed out after " +
                 std::to_string(received) + " bytes");
        received += size_t(n);
    }
}

// One query, one sealed answer, in lock step on the one connection, so each answer belongs to the
// query just sent. The reader checks the digest and unpacks the record before size and version are
// compared.
pelmora::MeteoReading Ask(int fd, const pelmora::CResponseReader &reader, LONG nOperation,
                          DWORD nStation, DWORD nSlot)
{
    const QueryData query = pelmora::MakeQuery(nOperation, nStation, nSlot);
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
    // probe without a message.
    if (send(fd, &query, sizeof query, MSG_NOSIGNAL) != ssize_t(sizeof query))
        Fail("send failed");
    BYTE sealed[METEO_RESPONSE_SIZE];
    ReceiveRecord(fd, sealed, "response");
    pelmora::MeteoReading reading{};
    if (!reader.Read(sealed, reading))
        Fail("a response failed its digest check");
    // Checked after the digest, so a record that passes its seal but has another size or version
    // is still refused.
    if (reading.nSize != LONG(METEO_RESPONSE_SIZE) || reading.nVersion != METEO_RESPONSE_VERSION)
        Fail("a response has size " + std::to_string(reading.nSize) + ", version " +
             std::to_string(reading.nVersion));
    return reading;
}

int Check(unsigned port, int seconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    const int fd = Connect(port, deadline);

    // The server sends the greeting unasked, so it is read before any query goes out.
    BYTE greeting[METEO_RESPONSE_SIZE];
    ReceiveRecord(fd, greeting, "greeting");
    if (!pelmora::IsGreeting(greeting))
        Fail("the first record is not the greeting");
    std::printf("greeting: %u bytes\n", unsigned(METEO_RESPONSE_SIZE));

    const pelmora::CResponseReader reader;
    // Station 2 is not configured; the answer carries the status code STATION_NOT_CONFIGURED in
    // nStation instead of a station number.
    const pelmora::MeteoReading unknown = Ask(fd, reader, 0, 2, 0);
    if (unknown.nStation != STATION_NOT_CONFIGURED)
        Fail("station 2 (not configured) answered with station " +
             std::to_string(unknown.nStation));
    // The slot index AVERAGE_SLOTS_IN_USE is the first past the windows in use, so the expected
    // answer is SLOT_OUT_OF_RANGE.
    const pelmora::MeteoReading outOfRange = Ask(fd, reader, 0, 1, AVERAGE_SLOTS_IN_USE);
    if (outOfRange.nStation != SLOT_OUT_OF_RANGE)
        Fail("window 12 answered with station " + std::to_string(outOfRange.nStation));
    std::printf("sealed answers: station not configured, window out of range\n");

    // The station's first readings come after its start delay and first cycle.
    for (;;) {
        // Operation 0 asks for window 0's averages and operation 1 for the latest reading, both
        // for station 1, every 500 ms.
        const pelmora::MeteoReading averages = Ask(fd, reader, 0, 1, 0);
        const pelmora::MeteoReading latest = Ask(fd, reader, 1, 1, 0);
        // Ready only when the window has counted at least one reading and the latest record
        // belongs to station 1.
        if (averages.nStation == 1 && averages.nCount > 0 && latest.nStation == 1) {
            // The stand-in's weather: plausible values in the record's units.
            if (!(latest.dPressure > 900.0 && latest.dPressure < 1100.0) ||
                !(latest.dHumidity >= 0.0 && latest.dHumidity <= 100.0) ||
                !(latest.dWindSpeed >= 0.0) ||
                !(latest.dOutsideTemp > -60.0 && latest.dOutsideTemp < 60.0))
                Fail("implausible reading: pressure " + std::to_string(latest.dPressure) +
                     ", humidity " + std::to_string(latest.dHumidity) + ", wind " +
                     std::to_string(latest.dWindSpeed) + ", temperature " +
                     std::to_string(latest.dOutsideTemp));
            std::printf("station 1: %lu readings, latest %.1f km/h, %.1f C, %.0f %%, %.1f hPa\n",
                        static_cast<unsigned long>(averages.nCount), latest.dWindSpeed,
                        latest.dOutsideTemp, latest.dHumidity, latest.dPressure);
            break;
        }
        // While waiting, WINDOW_EMPTY is the only other acceptable answer; any other station value
        // fails at once instead of waiting out the deadline.
        if (averages.nStation != WINDOW_EMPTY && averages.nStation != 1)
            Fail("station 1 answered with station " + std::to_string(averages.nStation));
        if (Clock::now() >= deadline)
            Fail("station 1 delivered no reading in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    close(fd);
    return 0;
}

// Fails unless both the status and the exact content type match, so error answers must be JSON
// too. Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
nlohmann::json GetJson(unsigned port, const std::string &path, int status = 200)
{
    HttpAnswer a = HttpRequest(static_cast<unsigned short>(port), "GET", path);
    if (a.status != status || a.headers["content-type"] != "application/json; charset=utf-8")
        Fail(path + ": " + std::to_string(a.status) + " " + a.body);
    return nlohmann::json::parse(a.body, nullptr, false);
}

// A line per passing check shows in the log how far the run got before a failure.
void Expect(bool holds, const std::string &what)
{
    if (!holds)
        Fail(what);
    std::printf("ok: %s\n", what.c_str());
}

// The web system test's core checks against the Windows program. The console's default
// weather: 72.5 F, 29.921 inHg, 65 %, 450 W/m2.
int Web(unsigned port, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    nlohmann::json station;
    for (;;) {
        const HttpAnswer a =
            HttpRequest(static_cast<unsigned short>(port), "GET", "/api/stations/1", "", 2000);
        station = nlohmann::json::parse(a.body, nullptr, false);
        // Waits until window 0 holds at least two samples and a latest reading exists.
        if (a.status == 200 && station.is_object() && station["latest"].is_object() &&
            station["windows"][0]["samples"].get<int>() >= 2)
            break;
        if (Clock::now() >= deadline)
            Fail("no readings on /api/stations/1: " + std::to_string(a.status) + " " + a.body);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const nlohmann::json &latest = station["latest"];
    Expect(station["windows"].size() == 12, "12 windows");
    // 72.5 F is (72.5 − 32) × 5 / 9 = 22.5 C. Pressure is compared within 0.01 hPa because the
    // inHg conversion does not come out exact.
    Expect(latest["temperature"] == 22.5 && latest["humidity"] == 65.0 &&
               latest["solar"] == 450.0 &&
               std::abs(latest["pressure"].get<double>() - 1013.24) < 0.01,
           "the console's reading: " + latest.dump());
    // Window 0 is the 5-minute average; with constant weather it equals the reading.
    Expect(station["windows"][0]["temperature"] == 22.5, "the 5-minute average");
    const nlohmann::json list = GetJson(port, "/api/stations");
    Expect(list.size() == 1 && list[0]["driver"] == "Halmdrv.dll", "the station list");
    Expect(!GetJson(port, "/api/stations/1/samples")["samples"].empty(), "the hour's samples");
    // The day's path uses the current UTC date in YYYYMMDD form.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    const nlohmann::json rows = GetJson(port, std::string("/api/stations/1/days/") + day)["rows"];
    Expect(!rows.empty() && rows[0]["temperature"] == 22.5, "today's measurement file");
    Expect(GetJson(port, "/api/health")["ok"] == true, "healthy");
    const std::string metrics =
        HttpRequest(static_cast<unsigned short>(port), "GET", "/metrics").body;
    // The exact metric line with its trailing newline, so a longer value such as 22.55 does not
    // match.
    Expect(metrics.find("pelmora_temperature_celsius{station=\"1\"} 22.5\n") != std::string::npos,
           "the metrics");
    // GetJson fails on its own when the status differs, so the result is not needed.
    GetJson(port, "/nothing", 404);
    GetJson(port, "/api/stations/abc", 400);
    HttpAnswer post = HttpRequest(static_cast<unsigned short>(port), "POST", "/api/stations",
                                  "Content-Length: 0\r\n");
    Expect(post.status == 405 && post.headers["allow"] == "GET, HEAD", "POST refused");
    // Ten one-digit lines of 112 bytes and ninety two-digit ones of 113 make 11,290 header bytes,
    // past the server's 8,192-byte header limit.
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "X-Many-" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
    Expect(HttpRequest(static_cast<unsigned short>(port), "GET", "/", many).status == 431,
           "oversized headers refused");
    // HEAD must send no body but the same Content-Length as the GET.
    const HttpAnswer page = HttpRequest(static_cast<unsigned short>(port), "GET", "/");
    HttpAnswer head = HttpRequest(static_cast<unsigned short>(port), "HEAD", "/");
    Expect(page.status == 200 && head.body.empty() &&
               head.headers["content-length"] == std::to_string(page.body.size()),
           "the dashboard, and HEAD");
    return 0;
}

}  // namespace

// atoi gives 0 for a non-numeric argument. Usage errors exit with 2, which is distinct from a
// failed check's 1.
int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "free-port") == 0)
        return PrintFreePort();
    if (argc == 4 && std::strcmp(argv[1], "check") == 0)
        return Check(unsigned(std::atoi(argv[2])), std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "web") == 0)
        return Web(unsigned(std::atoi(argv[2])), std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: wine_client_probe free-port | check PORT SECONDS | web PORT SECONDS\n");
    return 2;
}
