// What the MQTT publisher sends: its settings from Pelmora.ini, the state message of a
// reading, and the Home Assistant discovery configs of a station. No broker needed here.
#pragma once

#include <string>
#include <vector>

#include "acquisition/ReadingSink.h"
#include "platform/win32.h"

namespace mqtt {

// Section [mqtt] of Pelmora.ini. An empty Host turns the publisher off.
struct Settings {
    std::string host;
    int port = 1883;
    std::string clientId;  // default "pelmora-<host name>"
    std::string username, password;
    std::string topic = "pelmora";
    int qos = 1;
    int keepAlive = 60;
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    std::string caFile, certFile, keyFile;  // TLS when caFile is set
    size_t queueLimit = 10000;              // messages a station's queue keeps at most
};

Settings ReadSettings(const char *pszFNINI);

// The configured station ids ([General] StationIDs onwards, Stations of them), by block.
std::vector<DWORD> ConfiguredStations(const char *pszFNINI);

struct Message {
    std::string topic;
    std::string payload;
};

// "<Topic>/status"
std::string StatusTopic(const Settings &s);
// "<Topic>/<station id>/state"
std::string StateTopic(const Settings &s, DWORD nStationID);

// The reading as one JSON object: the measurement file's values with one decimal, null where
// a value is missing, the time in ISO 8601 UTC, and the 10-minute window's results.
std::string StateJson(const AcceptedReading &r);

// The seven retained sensor configs of a station.
std::vector<Message> DiscoveryMessages(const Settings &s, DWORD nStationID);

}  // namespace mqtt
