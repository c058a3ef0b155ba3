// The SDK calls of VantagePro.h: a simulated console, or real consoles on serial lines or TCP.
//
// Settings: the file named by the environment variable PELMORA_VANTAGESIM_INI, else
// VantageSim.ini beside the program, else VantageSim.ini beside this library (one copy of the
// library serves a process, whichever station's copy was loaded first); read at every
// OpenCommPort_V (and by a CloseCommPort_V that comes before any open).
// No file: weather mode.
//
//   [Simulator]
//   Mode       weather (default), script, or serial (real consoles)
//   Device     serial mode: the device of a port that [Ports] does not name
//   Script     script mode: the script (SimScript.h), relative to the settings' folder
//   Loop       script mode: 1 starts the script again after its last line; 0 (default) leaves
//              the port refusing to open from then on, like a console that went away
//   Report     optional file to which every call is appended with its arguments
//   Seed       weather mode: the course of the weather, started afresh when the seed changes;
//              0 (default) = a new course every start
//   UtcOffset  weather mode: hours the station's clock is ahead of UTC (default 1)
//   Imperial   weather mode: 1 delivers deg F, in, inHg and mph (unit codes 0); default 0
//   Clock      weather mode: a fixed time, seconds since 1970 UTC; 0 (default) = the real clock
//   ClockOffset serial mode: minutes the consoles' clocks are kept ahead of UTC (default 0)
//   SetClock   serial mode: 1 (default) sets a console's clock more than 5 s off; 0 leaves it
//              and reads its archive's stamps with the same offset
//
//   [Ports]    serial mode: N=device for port N of OpenCommPort_V: a serial device (/dev/ttyUSB0,
//              COM3) or tcp:HOST:PORT; without one, /dev/ttyS<N-1> on Linux and COM<N> on Windows
//
// A script is read when the settings first name it; naming another file starts that one from
// its first line. A script that cannot be read or parsed is reported and the port does not
// open. Each mode has its file (ModeWeather.cpp, ModeScript.cpp, ModeSerial.cpp) behind
// SdkMode.h. In the simulated modes every call is serialised and the port and the loaded data
// are one per process. In serial mode each calling thread has its own port and loaded data (one
// station's sequence runs on one thread) and talks to its console without holding the lock.
// A device is reserved by what it is (DeviceIdentity: a link and its target are one device)
// from its open to its close: another thread opening it meanwhile waits for it within its
// call's 5 s, and is refused after them.
//
// Messages go to standard error ("VantageSim: ...", the journal under systemd) and, on
// Windows, to the Application event log under the event source "VantageSim" (registered at the
// first message, with this library as its message file, where the account may). A port's
// failure is said once per outage (its first failed open or read after a reading), and the
// port's next reading says that it answers again; a settings problem is said once until
// another one comes.
#include "platform/win32.h"
#include "console/SdkMode.h"
#include "console/VantagePro.h"

namespace {

// Serialises the simulated modes' calls and the choice among them.
struct Simulated {
    Simulated() { InitializeCriticalSection(&cs); }
    ~Simulated() { DeleteCriticalSection(&cs); }
    CRITICAL_SECTION cs;
    sdk::Settings settings;
    bool bSettingsRead = false;
    sdk::CMode *pOpen = nullptr;  // the simulated mode whose port is open
};

Simulated g_simulated;

class Lock {
public:
    Lock() { EnterCriticalSection(&g_simulated.cs); }
    ~Lock() { LeaveCriticalSection(&g_simulated.cs); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

sdk::Settings CurrentSettings()
{
    Lock lock;
    return g_simulated.settings;
}

// Runs fn on the calling thread's serial port, else on the open simulated mode under the
// lock, else returns `closed`.
template <typename R, typename F>
R OnMode(R closed, F fn)
{
    sdk::CMode &serial = sdk::SerialMode();
    if (serial.IsOpen())
        return fn(serial);
    Lock lock;
    return g_simulated.pOpen != nullptr ? fn(*g_simulated.pOpen) : closed;
}

template <typename T>
T Value(const char *name, T console::ConsoleValues::*field, T dash)
{
    sdk::Report(CurrentSettings(), "%s", name);
    return OnMode(dash, [&](sdk::CMode &mode) {
        sdk::Loaded loaded;
        return mode.Current(loaded) ? loaded.values.*field : dash;
    });
}

}  // namespace

VANTAGEPRO_API int16_t VANTAGEPRO_CALL OpenCommPort_V(int16_t nPort, int32_t nSpeed)
{
    sdk::Settings settings;
    {
        Lock lock;
        g_simulated.settings = sdk::ReadSettings();
        g_simulated.bSettingsRead = true;
        settings = g_simulated.settings;
    }
    sdk::Report(settings, "OpenCommPort_V %d %ld", nPort, static_cast<long>(nSpeed));
    if (!settings.bValid)
        return -1;
    if (settings.eMode == sdk::Mode::Serial)
        return sdk::SerialMode().IsOpen() ? static_cast<int16_t>(-1)
                                          : sdk::SerialMode().Open(settings, nPort, nSpeed);
    Lock lock;
    if (g_simulated.pOpen != nullptr)
        return -1;
    sdk::CMode &mode = settings.eMode == sdk::Mode::Script ? sdk::ScriptMode() : sdk::WeatherMode();
    if (mode.Open(settings, nPort, nSpeed) != 0)
        return -1;
    g_simulated.pOpen = &mode;
    return 0;
}

VANTAGEPRO_API int16_t VANTAGEPRO_CALL LoadCurrentVantageData_V()
{
    sdk::Report(CurrentSettings(), "LoadCurrentVantageData_V");
    return OnMode<int16_t>(-1, [](sdk::CMode &mode) { return mode.Load(); });
}

VANTAGEPRO_API int16_t VANTAGEPRO_CALL GetUnits_V(UnitCodes *pUnits)
{
    sdk::Report(CurrentSettings(), "GetUnits_V");
    if (pUnits == nullptr)
        return -1;
    return OnMode<int16_t>(-1, [&](sdk::CMode &mode) {
        sdk::Loaded loaded;
        mode.Current(loaded);
        if (loaded.bHasUnits)
            *pUnits = loaded.values.units;
        return static_cast<int16_t>(0);
    });
}

VANTAGEPRO_API int16_t VANTAGEPRO_CALL GetWindDir_V()
{
    return Value("GetWindDir_V", &console::ConsoleValues::nWindDir, VANTAGE_DASH_WINDDIR);
}

VANTAGEPRO_API float VANTAGEPRO_CALL GetOutsideTemp_V()
{
    return Value("GetOutsideTemp_V", &console::ConsoleValues::fOutsideTemp, VANTAGE_DASH_FLOAT);
}

VANTAGEPRO_API int16_t VANTAGEPRO_CALL GetOutsideHumidity_V()
{
    return Value("GetOutsideHumidity_V", &console::ConsoleValues::nHumidity, VANTAGE_DASH_SHORT);
}

VANTAGEPRO_API float VANTAGEPRO_CALL GetStormRain_V()
{
    return Value("GetStormRain_V", &console::ConsoleValues::fStormRain, VANTAGE_DASH_FLOAT);
}

VANTAGEPRO_API float VANTAGEPRO_CALL GetBarometer_V()
{
    return Value("GetBarometer_V", &console::ConsoleValues::fBarometer, VANTAGE_DASH_FLOAT);
}

VANTAGEPRO_API float VANTAGEPRO_CALL GetWindSpeed_V()
{
    return Value("GetWindSpeed_V", &console::ConsoleValues::fWindSpeed, VANTAGE_DASH_FLOAT);
}

VANTAGEPRO_API int16_t VANTAGEPRO_CALL GetSolarRad_V()
{
    return Value("GetSolarRad_V", &console::ConsoleValues::nSolar, VANTAGE_DASH_SHORT);
}

VANTAGEPRO_API int16_t VANTAGEPRO_CALL CloseCommPort_V()
{
    sdk::Settings settings;
    {
        Lock lock;
        if (!g_simulated.bSettingsRead) {
            g_simulated.settings = sdk::ReadSettings();
            g_simulated.bSettingsRead = true;
        }
        settings = g_simulated.settings;
    }
    sdk::Report(settings, "CloseCommPort_V");
    if (sdk::SerialMode().IsOpen())
        return sdk::SerialMode().Close();
    Lock lock;
    if (g_simulated.pOpen != nullptr)
        g_simulated.pOpen->Close();
    g_simulated.pOpen = nullptr;
    return 0;
}

VANTAGEPRO_API int32_t VANTAGEPRO_CALL PelmoraReadArchive(int64_t nAfterUtc,
                                                          PelmoraArchiveRecord *pRecords,
                                                          int32_t nMax, int32_t *pnSkipped)
{
    sdk::Report(CurrentSettings(), "PelmoraReadArchive %lld %ld", static_cast<long long>(nAfterUtc),
                static_cast<long>(nMax));
    return OnMode<int32_t>(
        -1, [&](sdk::CMode &mode) { return mode.Archive(nAfterUtc, pRecords, nMax, pnSkipped); });
}
