/*
 * Answers the web face's HTTP requests. Route maps GET paths to the station list, one station, a
 * station's hour of samples, a day's measurement file, health, Prometheus metrics or a bundled
 * asset. Station data comes through TableCache, which copies a block under the table's guard at
 * most once per 200 ms for each kind of copy, and the station JSON comes through RenderCache,
 * which reuses rendered text for that long within the same second. Listen starts the HTTP server
 * with a handler that calls Route and counts requests, and Stop stops it. ReadSettings builds the
 * Settings from the INI file, and Start checks the port, listens and logs the outcome.
 */
#include "web/WebServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "acquisition/MeteoFiles.h"
#include "service/Globals.h"
#include "service/Log.h"
#include "web/Assets.h"
#include "web/HttpServer.h"

namespace web {

namespace {

// Copies of the station blocks shared by concurrent requests: the guard is taken at most once
// per block and MaxAge, whatever the load, so the station threads' writer side never queues
// behind a crowd of web readers.
class TableCache {
public:
    static constexpr std::chrono::milliseconds MaxAge{200};

    // The mutex is held across CopyStation so that concurrent requests for a stale block wait for
    // one copy instead of each taking the guard. A failed copy marks the entry invalid, so the
    // next request tries again at once rather than after MaxAge.
    bool Get(int index, bool withHour, StationCopy &copy)
    {
        if (index < 0 || index >= STATION_BLOCKS)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies with and without the hour samples are kept apart, so a plain request never
        // receives the large list and a plain copy never answers /samples.
        Entry &e = entries_[withHour ? 1 : 0][index];
        const auto now = std::chrono::steady_clock::now();
        if (!e.valid || now - e.taken > MaxAge) {
            e.valid = CopyStation(index, withHour, e.copy);
            e.taken = now;
            if (!e.valid)
                return false;
        }
        // The caller gets its own copy, made under the lock, so the entry can be refreshed as soon
        // as the lock is released.
        copy = e.copy;
        return true;
    }

private:
    struct Entry {
        StationCopy copy;
        std::chrono::steady_clock::time_point taken;
        bool valid = false;
    };
    std::mutex mutex_;
    Entry entries_[2][STATION_BLOCKS];
};

// The rendered answers of /api/stations and /api/stations/N, shared like the copies they are
// made of: kept while their copies are (MaxAge) and within the same second, since the answers
// carry the age in seconds. Rendering the JSON is most of a request's cost.
class RenderCache {
public:
    // The cached text of `key`, or the one render() makes (false from render: not kept).
    bool Get(int key, std::string &text, const std::function<bool(std::string &)> &render)
    {
        const auto now = std::chrono::steady_clock::now();
        // The wall-clock second is compared as well: text rendered at 12.9 s is not reused at
        // 13.05 s, even though it is under 200 ms old, because its age_seconds would then be a
        // second off.
        const LONGLONG second = NowUnix();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(key);
            if (it != entries_.end() && it->second.second == second &&
                now - it->second.taken <= TableCache::MaxAge) {
                text = it->second.text;
                return true;
            }
        }
        // Rendering runs outside the lock, so hits on other keys are not held up; two concurrent
        // misses may both render, and the later store wins. A failed render stores nothing, so the
        // next request tries again.
        if (!render(text))
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[key] = Entry{text, now, second};
        return true;
    }

private:
    struct Entry {
        std::string text;
        std::chrono::steady_clock::time_point taken;
        LONGLONG second;
    };
    std::mutex mutex_;
    std::map<int, Entry> entries_;  // 0: the list, else the station's number
};

Reply JsonReply(int status, const nlohmann::json &body)
{
    Reply r;
    r.status = status;
    r.body = Dump(body);
    return r;
}

// A measurement file read a piece at a time and converted as it goes.
class DayFile {
public:
    explicit DayFile(HANDLE h) : handle_(h) {}
    // The handle is owned by this object. Copying is deleted so the handle is closed exactly once,
    // when the last holder of the shared DayFile releases it.
    ~DayFile() { CloseHandle(handle_); }
    DayFile(const DayFile &) = delete;
    DayFile &operator=(const DayFile &) = delete;

    // Each call reads and converts up to one buffer. A read error and the end of the file are
    // treated alike: Finish closes the JSON and false ends the stream.
    bool Next(std::string &out)
    {
        DWORD got = 0;
        if (ReadFile(handle_, buffer_, sizeof buffer_, &got, nullptr) && got > 0) {
            rows_.Feed(buffer_, got, out);
            return true;
        }
        rows_.Finish(out);
        return false;
    }

private:
    HANDLE handle_;
    char buffer_[32768] = {};
    DayRows rows_;
};

}  // namespace

class WebServer : public Server {
public:
    explicit WebServer(const Settings &settings)
        : settings_(settings), started_(std::chrono::steady_clock::now())
    {
    }

    bool Listen(std::string &error)
    {
        HttpLimits limits;
        limits.bind = settings_.bind;
        limits.port = settings_.port;
        // Only these four limits come from the settings; the rest keep the defaults of HttpLimits.
        limits.inService = settings_.maxConnections;
        limits.timeoutSeconds = settings_.timeoutSeconds;
        http_ = StartHttp(
            limits,
            [this](const std::string &method, const std::string &target) {
                Reply r = Route(method, target);
                // The count is taken after Route returns, so a request whose handler throws is not
                // counted.
                requests_.fetch_add(1, std::memory_order_relaxed);
                return r;
            },
            error);
        return http_ != nullptr;
    }

    void Stop() override
    {
        // This does nothing when Listen failed and http_ is null.
        if (http_)
            http_->Stop();
    }

private:
    LONGLONG Uptime() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                started_)
            .count();
    }

    // The configured station of a path's number: 400 for what is not a number, 404 for one
    // that is not configured.
    const StationInfo *Station(const std::string &text, Reply &error) const
    {
        // At most nine digits keeps strtol within the range of long. Leading zeros are allowed, so
        // "007" is station 7.
        if (text.empty() || text.size() > 9 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            error = ErrorReply(400, "bad station number");
            return nullptr;
        }
        const long number = std::strtol(text.c_str(), nullptr, 10);
        // Stations the service did not start (beyond the table) are not configured either.
        const long running = StationCount.load();
        for (const StationInfo &info : settings_.stations)
            if (info.number == number && number <= running)
                return &info;
        error = ErrorReply(404, "station not configured");
        return nullptr;
    }

    std::vector<StationInfo> Running() const
    {
        std::vector<StationInfo> list;
        // StationCount is read once, so the list reflects a single count even while stations are
        // starting.
        const long running = StationCount.load();
        for (const StationInfo &info : settings_.stations)
            if (info.number <= running)
                list.push_back(info);
        return list;
    }

    // Each running station's values as the cache holds them now.
    std::vector<StationCopy> Copies(const std::vector<StationInfo> &infos)
    {
        // The result of Get is ignored: a block whose copy fails keeps a default StationCopy with
        // hasReading false, which health reports as stale and metrics leave out.
        std::vector<StationCopy> copies(infos.size());
        for (size_t i = 0; i < infos.size(); ++i)
            cache_.Get(infos[i].number - 1, false, copies[i]);
        return copies;
    }

    Reply Route(const std::string &method, const std::string &target)
    {
        // Known methods that carry a body get 405 with the Allow header; any other method that is
        // not GET gets 400.
        static const char *const refused[] = {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
        if (method != "GET") {
            for (const char *m : refused)
                if (method == m) {
                    Reply r = ErrorReply(405, "method not allowed");
                    r.headers.emplace_back("Allow", "GET, HEAD");
                    return r;
                }
            return ErrorReply(400, "bad request");
        }
        // The query string is dropped before matching, so "/api/stations?x=1" is answered as the
        // list.
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/api/stations")
            return List();
        if (path == "/api/health")
            return Health();
        if (path == "/metrics")
            return Metrics();
        const std::string prefix = "/api/stations/";
        if (path.compare(0, prefix.size(), prefix) == 0)
            return OneStation(path.substr(prefix.size()));
        for (const Asset &asset : Assets()) {
            // The root path serves the asset listed as /index.html.
            if (path == asset.path || (path == "/" && std::string(asset.path) == "/index.html")) {
                Reply r;
                r.contentType = asset.mime;
                r.headers.emplace_back("Cache-Control", "no-cache");
                r.body.assign(reinterpret_cast<const char *>(asset.data), asset.size);
                return r;
            }
        }
        return ErrorReply(404, "not found");
    }

    Reply List()
    {
        Reply r;
        // Key 0 holds the list. If any running station's copy fails, nothing is rendered or kept,
        // and the whole list answers 503.
        const bool rendered = rendered_.Get(0, r.body, [this](std::string &text) {
            nlohmann::json list = nlohmann::json::array();
            const LONGLONG now = NowUnix();
            for (const StationInfo &info : Running()) {
                StationCopy copy;
                if (!cache_.Get(info.number - 1, false, copy))
                    return false;
                list.push_back(StationJson(info, copy, now, false));
            }
            text = Dump(list);
            return true;
        });
        return rendered ? r : ErrorReply(503, "station table busy");
    }

    // "N", "N/samples" or "N/days/yyyymmdd".
    Reply OneStation(const std::string &rest)
    {
        const size_t slash = rest.find('/');
        Reply error;
        const StationInfo *info = Station(rest.substr(0, slash), error);
        if (info == nullptr)
            return error;
        // what is empty both for "N" and for "N/", and both return the station object.
        const std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
        StationCopy copy;
        if (what.empty()) {
            Reply r;
            // The cache key is the station number, which never collides with the list's key 0
            // because numbers start at 1.
            const bool rendered = rendered_.Get(info->number, r.body, [&](std::string &text) {
                if (!cache_.Get(info->number - 1, false, copy))
                    return false;
                text = Dump(StationJson(*info, copy, NowUnix(), true));
                return true;
            });
            return rendered ? r : ErrorReply(503, "station table busy");
        }
        if (what == "samples") {
            // Hour copies are shared through TableCache for MaxAge, but their JSON is rendered
            // fresh on every request.
            if (!cache_.Get(info->number - 1, true, copy))
                return ErrorReply(503, "station table busy");
            return JsonReply(200, HourJson(*info, copy));
        }
        if (what.compare(0, 5, "days/") != 0)
            return ErrorReply(404, "not found");
        SYSTEMTIME day;
        if (!ParseDay(what.substr(5), day))
            return ErrorReply(400, "bad date, expected yyyymmdd");
        // The name is made from the station and the checked date alone.
        const std::string name = MeasurementFileName(settings_.reportFolder, info->id, day);
        // With FILE_SHARE_WRITE, the open does not fail when another handle already has the file
        // open for writing.
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return ErrorReply(404, "no measurement file for that day");
        // DayFile and the started flag live in shared_ptrs because Reply::stream is a
        // std::function, which must be copyable, while DayFile is not.
        auto file = std::make_shared<DayFile>(h);
        auto started = std::make_shared<bool>(false);
        Reply r;
        r.stream = [file, started, number = info->number](std::string &out) {
            if (!*started) {
                *started = true;
                // The prefix ends in "[", as DayRows requires, and DayRows::Finish writes the
                // matching "]}".
                out += "{\"number\":" + std::to_string(number) + ",\"rows\":[";
            }
            return file->Next(out);
        };
        return r;
    }

    Reply Health()
    {
        const std::vector<StationInfo> infos = Running();
        const std::vector<StationCopy> copies = Copies(infos);
        HealthRules rules;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // This is kept in FILETIME units because HealthJson compares it with each copy's
        // newestFiletime.
        rules.nowFiletime = (LONGLONG(now.dwHighDateTime) << 32) | LONGLONG(now.dwLowDateTime);
        rules.cycleMs = settings_.cycleMs;
        rules.database = settings_.database;
        bool ok = true;
        nlohmann::json stations = HealthJson(infos, copies, rules, ok);
        // The answer is 503 when any station has a problem, so a monitor can judge health from the
        // status code alone.
        return JsonReply(ok ? 200 : 503,
                         {{"ok", ok}, {"uptime_seconds", Uptime()}, {"stations", stations}});
    }

    // The Prometheus text of the stations and the servers.
    Reply Metrics()
    {
        const std::vector<StationInfo> infos = Running();
        const std::vector<StationCopy> copies = Copies(infos);
        Reply r;
        // This is the content type of Prometheus's text exposition format.
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        r.body = MetricsText(infos, copies, NowUnix(), Uptime(),
                             requests_.load(std::memory_order_relaxed));
        return r;
    }

    Settings settings_;
    TableCache cache_;
    RenderCache rendered_;
    const std::chrono::steady_clock::time_point started_;
    std::atomic<uint64_t> requests_{0};
    // Last: stopped and freed before what its handler uses.
    std::unique_ptr<HttpServer> http_;
};

Settings ReadSettings(const char *szFNINI)
{
    Settings s;
    char text[261] = "";
    GetPrivateProfileStringA("http", "Bind", "127.0.0.1", text, sizeof text, szFNINI);
    s.bind = text;
    s.port = int(GetPrivateProfileIntA("http", "Port", 0, szFNINI));
    s.maxConnections = int(GetPrivateProfileIntA("http", "MaxConnections", 64, szFNINI));
    // MaxConnections is clamped to 1..1024 and becomes inService, the number of requests answered
    // at once.
    if (s.maxConnections < 1)
        s.maxConnections = 1;
    if (s.maxConnections > 1024)
        s.maxConnections = 1024;
    s.timeoutSeconds = int(GetPrivateProfileIntA("http", "Timeout", 5, szFNINI));
    if (s.timeoutSeconds < 1)
        s.timeoutSeconds = 1;
    // CycleTime is taken without clamping; HealthJson's stale limit is three of these cycles.
    s.cycleMs = GetPrivateProfileIntA("General", "CycleTime", 20000, szFNINI);
    char driver[64] = "", server[64] = "";
    GetPrivateProfileStringA("odbc", "driver", "", driver, sizeof driver, szFNINI);
    GetPrivateProfileStringA("odbc", "server", "", server, sizeof server, szFNINI);
    // Setting either ODBC key counts as a configured database, which lets HealthJson flag a
    // station whose database calls were made while no connection is open.
    s.database = driver[0] != '\0' || server[0] != '\0';

    // The connector threads write beside the program unless LogPath names a folder.
    s.reportFolder = PathBesideExecutable("");
    // An empty LogPath, or one from which ReportFolderFromLogPath gives no folder, keeps the
    // folder beside the executable.
    GetPrivateProfileStringA("General", "LogPath", "", text, sizeof text, szFNINI);
    if (text[0] != '\0') {
        const std::string folder = ReportFolderFromLogPath(text);
        if (!folder.empty())
            s.reportFolder = folder;
    }

    const UINT stations = GetPrivateProfileIntA("General", "Stations", 1, szFNINI);
    const UINT firstId = GetPrivateProfileIntA("General", "StationIDs", 1, szFNINI);
    // Stations beyond the table are not configured. Numbers run from 1 and IDs from StationIDs:
    // StationIDs 5 with Stations 3 gives IDs 5, 6 and 7, and each driver is read from the INI
    // section named by its ID in decimal.
    for (UINT i = 0; i < stations && i < UINT(STATION_BLOCKS); ++i) {
        StationInfo info;
        info.number = int(i + 1);
        info.id = firstId + i;
        char section[16];
        std::snprintf(section, sizeof section, "%lu", static_cast<unsigned long>(info.id));
        GetPrivateProfileStringA(section, "Driver", "", text, sizeof text, szFNINI);
        info.driver = text;
        s.stations.push_back(info);
    }
    return s;
}

std::unique_ptr<Server> Start(const Settings &settings)
{
    // A port outside 1..65535, including the default 0, means no web face, and nothing is logged.
    if (settings.port <= 0 || settings.port > 65535)
        return nullptr;
    auto server = std::make_unique<WebServer>(settings);
    char line[400];
    std::string error;
    if (!server->Listen(error)) {
        std::snprintf(line, sizeof line,
                      "ERROR HTTP: cannot listen on %s:%d (in use or not allowed); the service "
                      "runs without its web face",
                      settings.bind.c_str(), settings.port);
        WriteLog(line);
        // The failure goes to stderr as well as to the log, and returning null lets the service
        // carry on without its web face.
        std::fprintf(stderr, "%s\n", line);
        return nullptr;
    }
    std::snprintf(line, sizeof line, "HTTP: listening on %s:%d", settings.bind.c_str(),
                  settings.port);
    WriteLog(line);
    return std::unique_ptr<Server>(server.release());
}

void Stop(std::unique_ptr<Server> &server)
{
    if (server) {
        // Stop is called before reset so the connections are closed while the server is still
        // whole; the reset leaves null, so a second Stop does nothing.
        server->Stop();
        server.reset();
    }
}

}  // namespace web
