/*
 * Replaces the service's data server and its station, web and MQTT blocks with recorders, so tests
 * can check the service run without real sockets or stations. Each call appends a label to the
 * global Recorded, which gives the order of start-up and shutdown. The server start and the
 * station start also record whether the named shutdown event exists, then call an optional test
 * hook, which may stop the service or throw. Server shutdown and station stop capture ShutdownFlag
 * at that moment. Recorded outlives each run, so tests clear it themselves.
 */
#include "tests/service/RecordingBlocks.h"

#include "service/Globals.h"
#include "service/MqttBlock.h"
#include "service/StationBlock.h"
#include "service/WebBlock.h"

RecordedRun Recorded;

namespace {

// Opening with SYNCHRONIZE only probes whether the event exists, and the handle is closed at once
// so the probe does not keep the event alive.
bool ShutdownEventExists()
{
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "TarnwickServerShutdown");
    if (!h)
        return false;
    CloseHandle(h);
    return true;
}

class CRecordingDataServer : public CDataServer {
public:
    ~CRecordingDataServer() override
    {
        Recorded.calls.push_back("destroy server");
        // This is false when the run closed its named events before releasing the server.
        Recorded.shutdownEventExistedAtServerDestruction = ShutdownEventExists();
    }
    void StartAcceptingConnections() override { Recorded.calls.push_back("start accepting"); }
    void StopAcceptingConnections() override { Recorded.calls.push_back("stop accepting"); }
    void Shutdown() override
    {
        Recorded.calls.push_back("shutdown server");
        Recorded.shutdownFlagAtShutdown = ShutdownFlag;
    }
};

}  // namespace

std::unique_ptr<CDataServer> StartDataServer(const DataServerSettings &settings)
{
    Recorded.calls.push_back("start server");
    Recorded.settings = settings;
    Recorded.shutdownEventExistedAtServerStart = ShutdownEventExists();
    // The hook runs after the settings are stored, so a throwing hook still leaves them recorded.
    if (Recorded.onServerStart)
        Recorded.onServerStart();
    // The returned object records the rest of the server's life: accepting toggles, shutdown and
    // destruction.
    return std::make_unique<CRecordingDataServer>();
}

void StartStationBlock(const char *szFNINI)
{
    Recorded.calls.push_back("stations");
    Recorded.iniPath = szFNINI;
    Recorded.shutdownEventExistedAtStations = ShutdownEventExists();
    if (Recorded.onStations)
        Recorded.onStations();
}

void StopStationBlock()
{
    Recorded.calls.push_back("stop stations");
    Recorded.shutdownFlagAtStationStop = ShutdownFlag;
}

void StartWebBlock(const char *) { Recorded.calls.push_back("web"); }

void StopWebBlock() { Recorded.calls.push_back("stop web"); }

void StartMqttBlock(const char *) { Recorded.calls.push_back("mqtt"); }

void StopMqttBlock() { Recorded.calls.push_back("stop mqtt"); }
