// The console SDK's modes behind one interface: VantageSim.cpp reads the settings and hands
// each call to the mode that serves the calling thread. What every mode shares lives here too:
// the settings, the messages and the call report.
#pragma once

#include "console/ConsoleProtocol.h"
#include "console/VantagePro.h"

#include <cstdint>
#include <string>

namespace sdk {

enum class Mode { Weather, Script, Serial };

struct Settings {
    Mode eMode = Mode::Weather;
    bool bValid = true;  // false: the settings name no usable mode (reported)
    std::string strScript;
    std::string strReport;
    bool bLoop = false;
    uint32_t nSeed = 0;
    double dUtcOffset = 1.0;
    bool bImperial = false;
    uint32_t nClock = 0;
    int32_t nClockOffset = 0;  // minutes the consoles' clocks are kept ahead of UTC
    bool bSetClock = true;
    uint32_t nArchiveInterval = 5;  // weather mode: minutes between its archive records
    std::string strPath;            // the settings file
};

// Reads the settings file (PELMORA_VANTAGESIM_INI, else beside the program, else beside this
// library) and reports what is wrong with it.
Settings ReadSettings();
// A value of the settings file.
std::string ReadString(const char *key, const std::string &path, const char *section);

// Messages on standard error (and the event log on Windows); each is safe from any thread.
void Say(const std::string &text, bool bProblem = true);
// Said once until another complaint comes.
void Complain(const std::string &text);
// A port's failure, said when it begins an outage of the port; its reading ends the outage.
void PortFailed(const std::string &port, const std::string &text);
void PortAnswers(const std::string &port);
// Appends a line to the settings' Report file, when one is named.
void Report(const Settings &settings, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The loaded values as the getters return them, and the unit codes GetUnits_V writes.
struct Loaded {
    console::ConsoleValues values;
    bool bHasUnits = false;
};

// A simulated reading's values as the getters return them.
template <typename Reading>
void CopyValues(const Reading &reading, console::ConsoleValues &v)
{
    v.nWindDir = reading.nWindDir;
    v.fOutsideTemp = reading.fOutsideTemp;
    v.nHumidity = reading.nHumidity;
    v.fStormRain = reading.fStormRain;
    v.fBarometer = reading.fBarometer;
    v.fWindSpeed = reading.fWindSpeed;
    v.nSolar = reading.nSolar;
}

// One mode. The simulated modes are called under VantageSim's lock; the serial mode keeps
// its own and talks to its consoles without any.
class CMode {
public:
    virtual ~CMode() = default;
    virtual int16_t Open(const Settings &settings, int16_t nPort, int32_t nSpeed) = 0;
    virtual int16_t Load() = 0;
    // False when nothing is loaded (the getters give their dash values).
    virtual bool Current(Loaded &loaded) = 0;
    virtual bool IsOpen() = 0;
    virtual int16_t Close() = 0;
    // Archive records after a UTC time, oldest first (ConsoleArchive in VantagePro.h):
    // the count, or -1 when the console cannot be asked.
    virtual int32_t Archive(int64_t nAfterUtc, PelmoraArchiveRecord *pRecords, int32_t nMax,
                            int32_t *pnSkipped) = 0;
};

CMode &WeatherMode();
CMode &ScriptMode();
// Serial mode: IsOpen tells whether the calling thread has a port.
CMode &SerialMode();

// Keeps this library loaded until the process ends (Windows; Linux links it so).
void PinLibrary();

// Seconds since 1970 UTC of the settings' Clock, else of the real clock.
double SecondsSince1970(const Settings &settings);

}  // namespace sdk
