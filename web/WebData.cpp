/*
 * Turns the station table into the web face's data: CopyStation holds the reader side of the guard
 * only while CopyBlock resolves each averaging slot into a Window and walks the hour window's
 * sample list, and everything after that (ValuesJson, StationJson, HourJson, HealthJson,
 * MetricsText) works on those copies alone. Times are carried as Unix seconds converted from
 * FILETIME and printed by IsoTime. DayRows turns a measurement file into JSON rows and keeps the
 * unfinished tail of the file between Feed calls, so the bytes may be split anywhere, and Finish
 * must come last to close the array.
 */
#include "web/WebData.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "acquisition/Counters.h"
#include "dataserver/Counters.h"
#include "mqtt/Counters.h"

namespace web {

namespace {

// FILETIME counts 100 ns units; FiletimeToUnix subtracts this offset to reach the Unix epoch and
// then divides by ten million units per second.
constexpr LONGLONG UnixEpochAsFiletime = 116444736000000000LL;
constexpr LONGLONG FiletimeUnitsPerSecond = 10000000LL;

// Fields are copied as they are, so missing marks pass through here and only become null when
// Number turns them into JSON.
Values SampleValues(const MeteoSample &s)
{
    Values v;
    v.time = FiletimeToUnix(s.ftTime);
    v.windSpeed = s.dWindSpeed;
    v.windDir = s.dWindDir;
    v.temperature = s.dOutsideTemp;
    v.humidity = s.dHumidity;
    v.rain = s.dRain;
    v.pressure = s.dPressure;
    v.solar = s.dSolar;
    return v;
}

// As the data server divides them, so both give the same numbers: each quantity by the
// samples that carried it, SLOT_NO_VALUE for a window without any.
Window SlotWindow(const AverageSlot &slot)
{
    Window w;
    w.samples = slot.nCount;
    // An empty window keeps every other field at its default, which WindowJson never prints
    // because it writes nulls when samples is 0.
    if (slot.nCount == 0)
        return w;
    w.average.time = FiletimeToUnix(slot.ftLast);
    w.average.windSpeed = slot.dSumWindSpeed / double(slot.nCount);
    // The average is clamped, so a window whose summed speeds come out negative reports 0 rather
    // than a negative speed.
    if (w.average.windSpeed < 0)
        w.average.windSpeed = 0.0;
    // Without any direction samples the mean becomes the missing mark, and so does the spread,
    // except that -1 is kept so WindowJson can still tell a suppressed spread from a missing one.
    w.dirMean = slot.nCountDir == 0 ? SLOT_NO_VALUE : slot.dWindMeanDir;
    w.dirSpread = slot.dWindStdDir;
    if (slot.nCountDir == 0 && w.dirSpread != -1.0)
        w.dirSpread = SLOT_NO_VALUE;
    // The direction is not a sum divided by a count: the average's wind_dir is the slot's vector
    // mean, the same value as dirMean.
    w.average.windDir = w.dirMean;
    w.average.temperature = SlotAverage(slot.dSumOutsideTemp, slot.nCountOutsideTemp);
    w.average.humidity = SlotAverage(slot.dSumHumidity, slot.nCountHumidity);
    w.average.rain = SlotAverage(slot.dSumRain, slot.nCountRain);
    w.average.pressure = SlotAverage(slot.dSumPressure, slot.nCountPressure);
    w.average.solar = SlotAverage(slot.dSumSolar, slot.nCountSolar);
    return w;
}

// The number of n decimal digits at p, or -1 when one of them is not a digit.
int Digits(const char *p, int n)
{
    // The widths used here are at most 8 digits, so the value stays at or below 99999999 and fits
    // in an int.
    int value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

nlohmann::json WindowJson(int index, const Window &w)
{
    nlohmann::json j;
    j["window"] = index;
    // Window index 0 spans 5 minutes and index 1 spans (1 + 1) * 5 = 10.
    j["minutes"] = (index + 1) * 5;
    j["samples"] = w.samples;
    // An empty window still carries every key, all set to null, so every window object has the
    // same shape for the reader.
    if (w.samples == 0) {
        j["time"] = nullptr;
        for (const char *key : {"wind_speed", "wind_dir", "temperature", "humidity", "rain",
                                "pressure", "solar", "wind_dir_mean", "wind_dir_spread"})
            j[key] = nullptr;
        return j;
    }
    // update merges in the averaged values, time included; the keys written next are added
    // alongside them.
    j.update(ValuesJson(w.average, true));
    j["wind_dir_mean"] = Number(w.dirMean);
    // -1 marks a suppressed spread, and Number turns the missing mark into null, so both print as
    // null.
    j["wind_dir_spread"] = w.dirSpread == -1.0 ? nlohmann::json() : Number(w.dirSpread);
    return j;
}

// Writes the HELP and TYPE lines of the Prometheus text format; MetricsText calls it once per
// metric name and then writes all of that name's samples.
void Metric(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Station numbers start at 1, so 0 stands for a process-wide value that is written without the
// station label; %.17g prints enough digits for the double to read back unchanged.
void Sample(std::string &out, const char *name, int station, double value)
{
    char line[160];
    if (station > 0)
        std::snprintf(line, sizeof line, "%s{station=\"%d\"} %.17g\n", name, station, value);
    else
        std::snprintf(line, sizeof line, "%s %.17g\n", name, value);
    out += line;
}

}  // namespace

// isfinite keeps out NaN and the infinities; the missing mark is a finite number and needs its own
// comparison.
bool IsValue(double d) { return std::isfinite(d) && d != SLOT_NO_VALUE; }

nlohmann::json Number(double d) { return IsValue(d) ? nlohmann::json(d) : nlohmann::json(); }

// Indent -1 gives compact text, and the replace handler stops the library from throwing on invalid
// UTF-8 inside a string.
std::string Dump(const nlohmann::json &j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LONGLONG FiletimeToUnix(const FILETIME &ft)
{
    // Integer division truncates toward zero, so sub-second parts are dropped.
    const LONGLONG t = (LONGLONG(ft.dwHighDateTime) << 32) | LONGLONG(ft.dwLowDateTime);
    return (t - UnixEpochAsFiletime) / FiletimeUnitsPerSecond;
}

LONGLONG NowUnix()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return FiletimeToUnix(ft);
}

std::string IsoTime(LONGLONG unixSeconds)
{
    // C++ division rounds toward zero, so a negative time is moved back one day: -1 gives days = 0
    // and rest = -1, which become rest = 86399 and days = -1, the last second of the day before
    // the epoch.
    LONGLONG days = unixSeconds / 86400;
    LONGLONG rest = unixSeconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const LONGLONG z = days + 719468;
    // Subtracting 146096 before the division floors it for negative z; plain division would round
    // toward zero and pick the wrong era.
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const LONGLONG doe = z - era * 146097;
    const LONGLONG yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const LONGLONG doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const LONGLONG mp = (5 * doy + 2) / 153;
    const LONGLONG d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March, so mp is mapped back to 1..12, and January and February move
    // into the next year through the + 1 in y.
    const LONGLONG m = mp < 10 ? mp + 3 : mp - 9;
    const LONGLONG y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

void CopyBlock(const AverageSlot *block, bool withHour, StationCopy &copy)
{
    // The copy is reset first because TableCache reuses its entries; without the reset, an earlier
    // hour list or hasReading would outlive a block that is now empty.
    copy = StationCopy();
    for (int v = 0; v < USED_SLOTS; ++v)
        copy.windows[v] = SlotWindow(block[v]);
    // The last slot is read as the hour window, and its newest sample is the station's newest
    // reading, so an empty last slot means the station has no reading at all.
    const AverageSlot &hour = block[USED_SLOTS - 1];
    if (hour.nCount == 0 || hour.pNewest == nullptr)
        return;
    copy.hasReading = true;
    copy.newest = SampleValues(*hour.pNewest);
    copy.newestFiletime = (LONGLONG(hour.pNewest->ftTime.dwHighDateTime) << 32) |
                          LONGLONG(hour.pNewest->ftTime.dwLowDateTime);
    if (!withHour)
        return;
    // Newest first back to the window's oldest sample, then turned around.
    for (const MeteoSample *s = hour.pNewest; s != nullptr && copy.hour.size() < MaxHourSamples;
         s = s->pPrev) {
        copy.hour.push_back(SampleValues(*s));
        if (s == hour.pOldest)
            break;
    }
    std::reverse(copy.hour.begin(), copy.hour.end());
}

bool CopyStation(int index, bool withHour, StationCopy &copy, DWORD timeoutMs)
{
    // An out-of-range index and a guard not obtained within timeoutMs both return false and leave
    // copy untouched.
    if (index < 0 || index >= STATION_BLOCKS)
        return false;
    if (WaitToRead(&MeteoDataGuard, timeoutMs) != 0)
        return false;
    CopyBlock(StationTable[index], withHour, copy);
    DoneReading(&MeteoDataGuard);
    return true;
}

nlohmann::json ValuesJson(const Values &v, bool withTime)
{
    nlohmann::json j;
    if (withTime)
        j["time"] = IsoTime(v.time);
    j["wind_speed"] = Number(v.windSpeed);
    j["wind_dir"] = Number(v.windDir);
    j["temperature"] = Number(v.temperature);
    j["humidity"] = Number(v.humidity);
    j["rain"] = Number(v.rain);
    j["pressure"] = Number(v.pressure);
    j["solar"] = Number(v.solar);
    return j;
}

nlohmann::json StationJson(const StationInfo &info, const StationCopy &copy, LONGLONG now,
                           bool allWindows)
{
    nlohmann::json j;
    j["number"] = info.number;
    j["id"] = info.id;
    j["driver"] = info.driver;
    if (copy.hasReading) {
        j["latest"] = ValuesJson(copy.newest, true);
        // The caller passes one now for every station, so all stations in a single answer measure
        // their age from the same instant.
        j["age_seconds"] = now - copy.newest.time;
    } else {
        j["latest"] = nullptr;
        j["age_seconds"] = nullptr;
    }
    // average_10min is window 1, whose minutes are (1 + 1) * 5 = 10.
    j["average_10min"] = WindowJson(1, copy.windows[1]);
    if (allWindows) {
        nlohmann::json windows = nlohmann::json::array();
        for (int v = 0; v < USED_SLOTS; ++v)
            windows.push_back(WindowJson(v, copy.windows[v]));
        j["windows"] = windows;
    }
    return j;
}

nlohmann::json HourJson(const StationInfo &info, const StationCopy &copy)
{
    nlohmann::json samples = nlohmann::json::array();
    for (const Values &v : copy.hour)
        samples.push_back(ValuesJson(v, true));
    return {{"number", info.number}, {"samples", samples}};
}

bool ParseDay(const std::string &text, SYSTEMTIME &day)
{
    // All eight characters are checked as digits first, so none of the three parses below can
    // return -1.
    if (text.size() != 8 || Digits(text.c_str(), 8) < 0)
        return false;
    const int y = Digits(text.c_str(), 4);
    const int m = Digits(text.c_str() + 4, 2);
    const int d = Digits(text.c_str() + 6, 2);
    static const int daysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years before 1601, where the Windows FILETIME count begins, are refused.
    if (y < 1601 || m < 1 || m > 12 || d < 1)
        return false;
    // Gregorian rule: 2000 is a leap year and 1900 is not, so a February 29 passes only in the
    // former.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > daysIn[m - 1] + (m == 2 && leap ? 1 : 0))
        return false;
    day = SYSTEMTIME{};
    day.wYear = WORD(y);
    day.wMonth = WORD(m);
    day.wDay = WORD(d);
    return true;
}

namespace {

// Whether [p, end) is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool JsonNumberText(const char *p, const char *end)
{
    // digits consumes a run of ASCII digits and reports whether there was at least one; it
    // advances p, which all the checks below share.
    auto digits = [&p, end] {
        const char *start = p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        return p > start;
    };
    if (p < end && *p == '-')
        ++p;
    // A leading 0 must stand alone: for "007", p stops at the second 0, the final p == end test
    // fails, and DayRowText has the JSON library print the value as 7.
    if (p < end && *p == '0')
        ++p;
    else if (!digits())
        return false;
    // A decimal point needs at least one digit after it, so "1." is refused; the comma operator
    // moves past the point before digits runs.
    if (p < end && *p == '.' && (++p, !digits()))
        return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (!digits())
            return false;
    }
    return p == end;
}

}  // namespace

// Every check happens before the first append, so a refused line leaves out as it was. A field's
// text is kept as written when it is already a valid JSON number, which preserves the file's
// digits; otherwise the JSON library prints it again, and NaN, infinities and the missing mark
// become null.
bool DayRowText(std::string line, std::string &out)
{
    // The file's order; the row's keys go out in the order the JSON library sorts them.
    enum { Speed, Dir, DirMean, DirSpread, Temp, Humidity, Rain, Pressure, Solar, Count };
    // The keys are listed in the order nlohmann::json sorts object keys, so a row reads the same
    // as a dumped json object would; field gives each key's position in the line, or -1 for the
    // time.
    static const struct {
        const char *key;
        int field;
    } sorted[] = {
        {"humidity", Humidity}, {"pressure", Pressure},     {"rain", Rain},
        {"solar", Solar},       {"temperature", Temp},      {"time", -1},
        {"wind_dir", Dir},      {"wind_dir_mean", DirMean}, {"wind_dir_spread", DirSpread},
        {"wind_speed", Speed}};
    // line is taken by value so that the carriage return of a CRLF line can be dropped here.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // "yyyymmdd hh:mm:ss" and a tab
    const char *t = line.c_str();
    // Only the shape is checked, digits and separators; the ranges of month, day and hour are not.
    if (line.size() < 18 || Digits(t, 8) < 0 || t[8] != ' ' || Digits(t + 9, 2) < 0 ||
        t[11] != ':' || Digits(t + 12, 2) < 0 || t[14] != ':' || Digits(t + 15, 2) < 0 ||
        t[17] != '\t')
        return false;
    std::string values[Count];
    // p starts on the tab after the time. Each pass requires a tab and reads one number, nine in
    // all, and anything after the ninth value is not looked at.
    const char *p = t + 17;
    for (std::string &value : values) {
        if (*p != '\t')
            return false;
        char *end = nullptr;
        // strtod also reads forms JSON does not have, such as "inf", "nan" or hex; these fail
        // IsValue or JsonNumberText and so end up as null or as the library's own printing, which
        // turns "0x10" into 16.
        const double d = std::strtod(p + 1, &end);
        // end == p + 1 means no number was read at all, as for a field that starts with a letter.
        if (end == p + 1)
            return false;
        if (!IsValue(d))
            value = "null";
        else if (JsonNumberText(p + 1, end))
            value.assign(p + 1, size_t(end - (p + 1)));
        else
            value = nlohmann::json(d).dump();
        p = end;
    }
    char time[24];
    // The ISO form is rebuilt from the checked characters: "yyyymmdd hh:mm:ss" becomes
    // "yyyy-mm-ddThh:mm:ssZ", 20 characters, which fit the 24-byte buffer.
    std::snprintf(time, sizeof time, "%.4s-%.2s-%.2sT%.8sZ", t, t + 4, t + 6, t + 9);
    out += '{';
    for (const auto &k : sorted) {
        // The pointer comparison with the first entry means only the first key is written without
        // a leading comma.
        if (k.key != sorted[0].key)
            out += ',';
        out += '"';
        out += k.key;
        out += "\":";
        if (k.field < 0) {
            out += '"';
            out += time;
            out += '"';
        } else {
            out += values[k.field];
        }
    }
    out += '}';
    return true;
}

void DayRows::Feed(const char *bytes, size_t size, std::string &out)
{
    // Complete lines are cut from the front of pending_, and whatever follows the last newline
    // waits for the next Feed, so a row split across two reads is still converted whole.
    pending_.append(bytes, size);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
        Line(pending_.substr(start, nl - start), out);
    pending_.erase(0, start);
    // A line longer than any row is no row; it is not kept growing.
    if (pending_.size() > MaxLine)
        pending_.clear();
}

void DayRows::Finish(std::string &out)
{
    // A last line without a newline is still treated as a row; the "]}" closes the array and the
    // object that the caller's prefix opened.
    if (!pending_.empty())
        Line(pending_, out);
    pending_.clear();
    out += "]}";
}

void DayRows::Line(const std::string &line, std::string &out)
{
    // The comma goes in before the row is known to parse. On failure, out is cut back to before,
    // which removes the comma and anything DayRowText appended, so rows_ counts exactly the rows
    // written and commas stand only between them.
    const size_t before = out.size();
    if (rows_ > 0)
        out += ',';
    if (DayRowText(line, out))
        ++rows_;
    else
        out.resize(before);
}

// Each counter is loaded on its own with relaxed order, so the fields are not one consistent
// snapshot and a station thread may change values between two loads. An index outside the table
// gives the default zeros and false.
Counts StationCounts(int index)
{
    Counts c;
    if (index < 0 || index >= STATION_BLOCKS)
        return c;
    const StationCounters &s = StationStats[index];
    c.accepted = s.accepted.load(std::memory_order_relaxed);
    c.dropped = s.dropped.load(std::memory_order_relaxed);
    c.dbCalls = s.dbCalls.load(std::memory_order_relaxed);
    c.dbFailures = s.dbFailures.load(std::memory_order_relaxed);
    c.dbConnected = s.dbConnected.load(std::memory_order_relaxed);
    c.dbWaiting = s.dbWaiting.load(std::memory_order_relaxed);
    c.writeErrors = s.writeErrors.load(std::memory_order_relaxed);
    c.writeFailing = s.writeFailing.load(std::memory_order_relaxed);
    c.dbFailing = s.dbFailing.load(std::memory_order_relaxed);
    c.inMemory = s.inMemory.load(std::memory_order_relaxed);
    c.memoryDropped = s.memoryDropped.load(std::memory_order_relaxed);
    return c;
}

nlohmann::json HealthJson(const std::vector<StationInfo> &stations,
                          const std::vector<StationCopy> &copies, const HealthRules &rules,
                          bool &ok)
{
    // ok starts true and can only become false, so an empty station list reports ok.
    ok = true;
    nlohmann::json list = nlohmann::json::array();
    // Stations and copies are matched by position, and the shorter list bounds the loop.
    for (size_t i = 0; i < stations.size() && i < copies.size(); ++i) {
        const StationCopy &copy = copies[i];
        const Counts counts = StationCounts(stations[i].number - 1);
        nlohmann::json problems = nlohmann::json::array();
        // 100 ns units; three cycles at most since the newest reading.
        const LONGLONG age = rules.nowFiletime - copy.newestFiletime;
        // Both times are FILETIME units of 100 ns, so cycleMs * 10000 converts milliseconds: the
        // default 20000 ms gives a limit of 3 * 20000 * 10000 = 600000000 units, which is 60
        // seconds. A copy that failed has hasReading false and counts as stale.
        if (!copy.hasReading || age > 3 * LONGLONG(rules.cycleMs) * 10000)
            problems.push_back("stale");
        // A row on its way through the outbox is no problem; rows kept back by a failure are.
        if (counts.dbFailing || (rules.database && counts.dbCalls > 0 && !counts.dbConnected))
            problems.push_back("database_waiting");
        if (counts.writeFailing || counts.inMemory > 0)
            problems.push_back("write_errors");
        ok = ok && problems.empty();
        nlohmann::json s = {
            {"number", stations[i].number},     {"database_connected", counts.dbConnected},
            {"backlog_rows", counts.dbWaiting}, {"write_errors", counts.writeErrors},
            {"memory_rows", counts.inMemory},   {"problems", problems}};
        // Dividing by 10000000 turns 100 ns units into whole seconds, truncating any fraction.
        s["age_seconds"] = copy.hasReading ? nlohmann::json(age / 10000000) : nlohmann::json();
        list.push_back(s);
    }
    return list;
}

std::string MetricsText(const std::vector<StationInfo> &stations,
                        const std::vector<StationCopy> &copies, LONGLONG now,
                        LONGLONG uptimeSeconds, uint64_t httpRequests)
{
    std::string out;
    struct Counter {
        const char *name, *help;
        // Pointers to members let one loop write every counter family from the same Counts values.
        uint64_t Counts::*field;
    };
    static const Counter counters[] = {
        {"pelmora_readings_accepted_total", "Readings added to the station table.",
         &Counts::accepted},
        {"pelmora_readings_dropped_total", "Readings refused as invalid.", &Counts::dropped},
        {"pelmora_database_calls_total", "Database calls made.", &Counts::dbCalls},
        {"pelmora_database_failures_total", "Database calls that did not store the reading.",
         &Counts::dbFailures},
        {"pelmora_write_errors_total", "Failed writes of the outbox, daily or rejected file.",
         &Counts::writeErrors},
        {"pelmora_outbox_memory_dropped_total",
         "Readings dropped from memory while the outbox could not be written.",
         &Counts::memoryDropped},
    };
    // Counts are loaded once per station and reused by every family, so all families in one scrape
    // come from the same loads.
    std::vector<Counts> counts;
    counts.reserve(stations.size());
    for (const StationInfo &info : stations)
        counts.push_back(StationCounts(info.number - 1));
    // The metric loop is outer and the station loop inner, so all samples of one name follow that
    // name's HELP and TYPE lines, as the text format groups them.
    for (const Counter &c : counters) {
        Metric(out, c.name, "counter", c.help);
        for (size_t i = 0; i < stations.size(); ++i)
            Sample(out, c.name, stations[i].number, double(counts[i].*c.field));
    }
    Metric(out, "pelmora_database_connected", "gauge", "1 while a database connection is open.");
    for (size_t i = 0; i < stations.size(); ++i)
        Sample(out, "pelmora_database_connected", stations[i].number,
               counts[i].dbConnected ? 1 : 0);
    Metric(out, "pelmora_database_backlog_rows", "gauge",
           "Readings waiting in the outbox for the database.");
    for (size_t i = 0; i < stations.size(); ++i)
        Sample(out, "pelmora_database_backlog_rows", stations[i].number,
               double(counts[i].dbWaiting));
    Metric(out, "pelmora_outbox_memory_rows", "gauge",
           "Readings kept in memory while the outbox cannot be written.");
    for (size_t i = 0; i < stations.size(); ++i)
        Sample(out, "pelmora_outbox_memory_rows", stations[i].number, double(counts[i].inMemory));

    struct Gauge {
        const char *name, *help;
        double Values::*field;
    };
    static const Gauge gauges[] = {
        {"pelmora_wind_speed_kmh", "Newest wind speed, km/h.", &Values::windSpeed},
        {"pelmora_wind_direction_degrees", "Newest wind direction.", &Values::windDir},
        {"pelmora_temperature_celsius", "Newest outside temperature.", &Values::temperature},
        {"pelmora_humidity_percent", "Newest relative humidity.", &Values::humidity},
        {"pelmora_rain_mm", "Newest rain.", &Values::rain},
        {"pelmora_pressure_hpa", "Newest air pressure.", &Values::pressure},
        {"pelmora_solar_watts_per_square_metre", "Newest solar radiation.", &Values::solar},
    };
    Metric(out, "pelmora_reading_age_seconds", "gauge", "Age of the newest reading.");
    // A station without a reading, and a value that is missing, is left out rather than printed,
    // so no NaN or missing mark reaches the scraper.
    for (size_t i = 0; i < stations.size() && i < copies.size(); ++i)
        if (copies[i].hasReading)
            Sample(out, "pelmora_reading_age_seconds", stations[i].number,
                   double(now - copies[i].newest.time));
    for (const Gauge &g : gauges) {
        Metric(out, g.name, "gauge", g.help);
        for (size_t i = 0; i < stations.size() && i < copies.size(); ++i)
            if (copies[i].hasReading && IsValue(copies[i].newest.*g.field))
                Sample(out, g.name, stations[i].number, copies[i].newest.*g.field);
    }

    Metric(out, "pelmora_dataserver_connections_total", "counter",
           "Connections the data server accepted.");
    // Station 0 makes Sample write these process-wide values without a label.
    Sample(out, "pelmora_dataserver_connections_total", 0,
           double(DataServerConnections.load(std::memory_order_relaxed)));
    Metric(out, "pelmora_dataserver_requests_total", "counter",
           "Requests the data server answered.");
    Sample(out, "pelmora_dataserver_requests_total", 0,
           double(DataServerRequests.load(std::memory_order_relaxed)));
    Metric(out, "pelmora_http_requests_total", "counter", "Requests the web face answered.");
    Sample(out, "pelmora_http_requests_total", 0, double(httpRequests));
    Metric(out, "pelmora_uptime_seconds", "gauge", "Seconds since the web face started.");
    Sample(out, "pelmora_uptime_seconds", 0, double(uptimeSeconds));
    // The MQTT side's metrics are appended last, after everything this function writes.
    out += mqtt::MetricsText();
    return out;
}

}  // namespace web
