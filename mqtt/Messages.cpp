/*
 * Builds everything the MQTT publisher sends, without touching a broker. It reads the settings
 * from the [mqtt] section of an INI file through the profile API, and derives the station ids, the
 * topic names and the JSON state payload of one accepted reading. It also produces one retained
 * discovery config per entry of the Quantities table. The state payload is assembled by hand with
 * snprintf so that numbers keep one decimal, while the discovery configs go through
 * nlohmann::json.
 */
#include "mqtt/Messages.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace mqtt {

namespace {

std::string Profile(const char *key, const char *fallback, const char *ini)
{
    // A missing key yields the fallback; longer values are cut to fit the 1024-byte buffer.
    char value[1024] = "";
    GetPrivateProfileStringA("mqtt", key, fallback, value, sizeof value, ini);
    return value;
}

int ProfileInt(const char *key, int fallback, const char *ini)
{
    // Used for Port, QoS, KeepAlive and Discovery; of these, only QoS is range-checked by
    // ReadSettings.
    return static_cast<int>(GetPrivateProfileIntA("mqtt", key, fallback, ini));
}

std::string HostName()
{
    char name[256] = "";
#ifdef _WIN32
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        name[0] = '\0';
#else
    // One byte is held back so the zero-initialised buffer stays terminated even if gethostname
    // truncates without a terminator.
    if (gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
#endif
    // A failure or an empty name falls back to "localhost", so the default client id never ends in
    // a bare dash.
    return name[0] ? name : "localhost";
}

// Home Assistant takes object and unique ids of letters, digits, '_' and '-' only.
std::string IdText(const std::string &text)
{
    // Works byte by byte, so each byte of a multi-byte character becomes its own '_'; "a.b c"
    // gives "a_b_c".
    std::string out = text;
    for (char &c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            c = '_';
    return out;
}

// A value as the measurement file writes it ("%.1f"); missing values (the mark, NaN, an
// infinity) are null.
void Number(std::string &out, const char *name, double value)
{
    char text[64];
    // The missing mark is compared exactly, since it is a sentinel and not a measured value.
    if (value == METEODATA_MISSING || !std::isfinite(value))
        std::snprintf(text, sizeof text, "\"%s\":null", name);
    else
        std::snprintf(text, sizeof text, "\"%s\":%.1f", name, value);
    // Anything past a lone "{" already holds a field; StateJson always starts with the time, so
    // every value here is preceded by a comma.
    if (out.size() > 1)
        out += ',';
    out += text;
}

// One discovery sensor. key is both the field name StateJson writes and part of the object id; a
// null deviceClass leaves device_class out of the config.
struct Quantity {
    const char *key, *name, *unit, *deviceClass;
};
// Seven entries, one per instantaneous field of StateJson; the 10-minute fields get no sensor.
const Quantity Quantities[] = {
    {"wind_speed", "Wind speed", "km/h", "wind_speed"},
    {"wind_dir", "Wind direction", "\xC2\xB0", nullptr},
    {"temperature", "Temperature",
     "\xC2\xB0"
     "C",
     "temperature"},
    {"humidity", "Humidity", "%", "humidity"},
    {"rain", "Rain", "mm", "precipitation"},
    {"pressure", "Pressure", "hPa", "atmospheric_pressure"},
    {"solar", "Solar radiation", "W/m\xC2\xB2", "irradiance"},
};

}  // namespace

Settings ReadSettings(const char *ini)
{
    Settings s;
    s.host = Profile("Host", "", ini);
    s.port = ProfileInt("Port", 1883, ini);
    s.clientId = Profile("ClientId", "", ini);
    // An empty ClientId entry, not only a missing one, gets the host-based default.
    if (s.clientId.empty())
        s.clientId = "pelmora-" + HostName();
    s.username = Profile("Username", "", ini);
    s.password = Profile("Password", "", ini);
    s.topic = Profile("Topic", "pelmora", ini);
    s.qos = ProfileInt("QoS", 1, ini);
    // An out-of-range QoS quietly becomes 1 instead of failing.
    if (s.qos < 0 || s.qos > 2)
        s.qos = 1;
    s.keepAlive = ProfileInt("KeepAlive", 60, ini);
    s.discovery = ProfileInt("Discovery", 1, ini) != 0;
    s.discoveryPrefix = Profile("DiscoveryPrefix", "homeassistant", ini);
    s.caFile = Profile("CAFile", "", ini);
    s.certFile = Profile("CertFile", "", ini);
    s.keyFile = Profile("KeyFile", "", ini);
    return s;
}

std::vector<DWORD> ConfiguredStations(const char *ini)
{
    // Ids are consecutive from StationIDs, one per block: Stations=3 and StationIDs=10 give 10,
    // 11, 12. The list is cut at STATION_BLOCKS, and Stations=0 gives an empty list.
    const UINT count = GetPrivateProfileIntA("General", "Stations", 1, ini);
    const UINT first = GetPrivateProfileIntA("General", "StationIDs", 1, ini);
    std::vector<DWORD> ids;
    for (UINT i = 0; i < count && i < static_cast<UINT>(STATION_BLOCKS); ++i)
        ids.push_back(first + i);
    return ids;
}

std::string StatusTopic(const Settings &s) { return s.topic + "/status"; }

std::string StateTopic(const Settings &s, DWORD nStationID)
{
    return s.topic + "/" + std::to_string(nStationID) + "/state";
}

std::string StateJson(const AcceptedReading &r)
{
    char time[64];
    // The date fields are printed as they are, with a literal Z appended; no zone conversion
    // happens here.
    std::snprintf(time, sizeof time, "{\"time\":\"%04u-%02u-%02uT%02u:%02u:%02uZ\"",
                  unsigned(r.st.wYear), unsigned(r.st.wMonth), unsigned(r.st.wDay),
                  unsigned(r.st.wHour), unsigned(r.st.wMinute), unsigned(r.st.wSecond));
    std::string out = time;
    const MeteoData &d = r.data;
    Number(out, "wind_speed", d.dWindSpeed);
    Number(out, "wind_dir", d.dWindDir);
    Number(out, "temperature", d.dOutsideTemp);
    Number(out, "humidity", d.dHumidity);
    Number(out, "rain", d.dRain);
    Number(out, "pressure", d.dPressure);
    Number(out, "solar", d.dSolar);
    // The 10-minute window, as the measurement file's direction columns and the averages.
    const AverageSlot &w = r.slot1;
    Number(out, "wind_dir_10min", w.dWindMeanDir);
    Number(out, "wind_dir_spread_10min", w.dWindStdDir);
    // Each average is taken from a sum and its own count: wind speed uses nCount, the window's
    // sample count, while the other quantities have counts of their own.
    Number(out, "wind_speed_10min", SlotAverage(w.dSumWindSpeed, w.nCount));
    Number(out, "temperature_10min", SlotAverage(w.dSumOutsideTemp, w.nCountOutsideTemp));
    Number(out, "humidity_10min", SlotAverage(w.dSumHumidity, w.nCountHumidity));
    Number(out, "rain_10min", SlotAverage(w.dSumRain, w.nCountRain));
    Number(out, "pressure_10min", SlotAverage(w.dSumPressure, w.nCountPressure));
    Number(out, "solar_10min", SlotAverage(w.dSumSolar, w.nCountSolar));
    // The sample count is written directly, bypassing Number, so it is never null and never gets a
    // decimal.
    out += ",\"samples_10min\":" + std::to_string(w.nCount) + "}";
    return out;
}

std::vector<Message> DiscoveryMessages(const Settings &s, DWORD nStationID)
{
    const std::string id = std::to_string(nStationID);
    // Client id and station id are joined, then IdText cleans the result: client "ws.local" with
    // station 5 gives "ws_local_5".
    const std::string device = IdText(s.clientId + "_" + id);
    std::vector<Message> out;
    for (const Quantity &q : Quantities) {
        const std::string object = device + "_" + q.key;
        // value_template reads the field named key from the state JSON, so keys must match the
        // names StateJson writes. Availability follows the status topic with the same
        // online/offline payloads that Publisher sends there.
        nlohmann::json c = {
            {"name", q.name},
            {"unique_id", object},
            {"object_id", object},
            {"state_topic", StateTopic(s, nStationID)},
            {"value_template", std::string("{{ value_json.") + q.key + " }}"},
            {"unit_of_measurement", q.unit},
            {"state_class", "measurement"},
            {"availability_topic", StatusTopic(s)},
            {"payload_available", "online"},
            {"payload_not_available", "offline"},
            {"device",
             {{"identifiers", {device}},
              {"name", "Pelmora station " + id},
              {"manufacturer", "Pelmora"},
              {"model", "Weather station"}}},
        };
        if (q.deviceClass)
            c["device_class"] = q.deviceClass;
        // The topic is <prefix>/sensor/<object>/config, e.g.
        // homeassistant/sensor/ws_local_5_rain/config with the default prefix.
        out.push_back({s.discoveryPrefix + "/sensor/" + object + "/config", c.dump()});
    }
    return out;
}

}  // namespace mqtt
