// The web face: an HTTP server inside the service with the JSON API, the Prometheus metrics
// and the dashboard. It reads the station table only through web::CopyStation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "web/WebData.h"

namespace web {

struct Settings {
    std::string bind = "127.0.0.1";
    int port = 0;              // 0: off
    int maxConnections = 64;   // requests answered at once; more wait their turn
    int timeoutSeconds = 5;    // a new connection's first byte, and each write
    DWORD cycleMs = 20000;     // [General] CycleTime, for the health's staleness
    bool database = false;     // [odbc] names a database
    std::string reportFolder;  // where the measurement files are, ending in a separator
    std::vector<StationInfo> stations;
};

// [http] Port, Bind, MaxConnections, Timeout, CycleTime, [odbc] and the stations of [General] from
// Pelmora.ini; the report folder as the connector threads choose it.
Settings ReadSettings(const char *szFNINI);

class Server {
public:
    virtual ~Server() = default;
    // Stops listening and answering; open connections are closed.
    virtual void Stop() = 0;
};

// Started and listening, or null (off, or the port could not be had; that is logged).
std::unique_ptr<Server> Start(const Settings &settings);
// Stops the server and frees it.
void Stop(std::unique_ptr<Server> &server);

}  // namespace web
