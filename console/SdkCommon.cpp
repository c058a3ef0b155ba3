// What the SDK's modes share: the settings, the messages and the call report.
#include "platform/win32.h"
#include "console/SdkMode.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace sdk {

namespace {

// Its value never matters, only its address: GetModuleHandleExA with FROM_ADDRESS maps that
// address to the module holding this code rather than to the program.
const char kAnchor = 0;  // an address inside this library, to find its file
const char kSection[] = "Simulator";

// Guards the messages' memory and the report file.
struct Shared {
    // g_shared is a global, so its critical section exists before any call into the library; it
    // serializes the last complaint, the outage set and the appends to the report file.
    Shared() { InitializeCriticalSection(&cs); }
    ~Shared() { DeleteCriticalSection(&cs); }
    CRITICAL_SECTION cs;
    std::string strLastMessage;
    std::set<std::string> outages;  // the ports (devices) whose failure was said
};

Shared g_shared;

class SharedLock {
public:
    // The public functions below take this lock once and then call SayUnlocked, so no path here
    // enters it twice.
    SharedLock() { EnterCriticalSection(&g_shared.cs); }
    ~SharedLock() { LeaveCriticalSection(&g_shared.cs); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;
};

#ifdef _WIN32
const char kEventSource[] = "VantageSim";

// This library as the message file of its event source: each message is its insertion string.
void RegisterOwnEventSource()
{
    // Writes this library's own path as EventMessageFile and the three event types under the
    // Application log's key for the source; any failure returns quietly and entries are still
    // reported.
    HMODULE hSelf = nullptr;
    char szPath[MAX_PATH] = "";
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            &kAnchor, &hSelf) ||
        GetModuleFileNameA(hSelf, szPath, MAX_PATH) == 0)
        return;
    HKEY hKey = nullptr;
    const std::string key =
        std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kEventSource;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &hKey, nullptr) != ERROR_SUCCESS)
        return;  // no right to: the entries come without their message file
    const DWORD dwTypes = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size counts the terminating NUL, as the registry's string types need.
    RegSetValueExA(hKey, "EventMessageFile", 0, REG_EXPAND_SZ,
                   reinterpret_cast<const BYTE *>(szPath),
                   static_cast<DWORD>(std::strlen(szPath) + 1));
    RegSetValueExA(hKey, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dwTypes),
                   sizeof(dwTypes));
    RegCloseKey(hKey);
}

void ToEventLog(const std::string &text, bool bProblem)
{
    // The flag is set even when registration failed, so the registry write is tried once per
    // process; SayUnlocked calls this only under SharedLock, which guards the flag.
    static bool s_bRegistered = false;
    if (!s_bRegistered)
        RegisterOwnEventSource();
    s_bRegistered = true;
    // The source is opened and closed for each message, so no handle is held between calls.
    const HANDLE hSource = RegisterEventSourceA(nullptr, kEventSource);
    if (hSource == nullptr)
        return;
    const char *strings[1] = {text.c_str()};
    // The ids of the message table (console/VantagePro.rc): warning and information.
    ReportEventA(hSource, bProblem ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                 bProblem ? 0x80000001u : 0x40000000u, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(hSource);
}
#endif

void SayUnlocked(const std::string &text, bool bProblem)
{
    // Standard error always gets the text, first, whether or not the event log accepts it.
    std::fprintf(stderr, "VantageSim: %s\n", text.c_str());
    std::fflush(stderr);
#ifdef _WIN32
    ToEventLog(text, bProblem);
#else
    (void)bProblem;
#endif
}

// VantageSim.ini beside the module, or empty when its path is not known.
std::string BesideModule(HMODULE hModule)
{
    // With a null module GetModuleFileNameA gives the running program's path.
    char szModule[MAX_PATH] = "";
    if (GetModuleFileNameA(hModule, szModule, MAX_PATH) == 0)
        return "";
    char szDrive[_MAX_DRIVE] = "";
    char szDir[_MAX_DIR] = "";
    _splitpath(szModule, szDrive, szDir, nullptr, nullptr);
    return std::string(szDrive) + szDir + "VantageSim.ini";
}

std::string SettingsPath()
{
    // Order: a non-empty environment variable, then the program's folder but only if the file
    // exists there, then the library's folder whether or not the file exists, then the bare name.
    const char *env = std::getenv("PELMORA_VANTAGESIM_INI");
    if (env != nullptr && env[0] != '\0')
        return env;
    std::string program = BesideModule(nullptr);
    if (!program.empty() && GetFileAttributesA(program.c_str()) != INVALID_FILE_ATTRIBUTES)
        return program;
    HMODULE hSelf = nullptr;
    const std::string library = GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                   &kAnchor, &hSelf)
                                    ? BesideModule(hSelf)
                                    : "";
    return library.empty() ? "VantageSim.ini" : library;
}

// A relative name is taken from the settings file's folder.
std::string Resolve(const std::string &name, const std::string &settingsPath)
{
    // Names starting with a slash or backslash, or with a drive colon, are already absolute; e.g.
    // "steps.txt" with settings "C:\sim\VantageSim.ini" becomes "C:\sim\steps.txt".
    if (name.empty() || name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'))
        return name;
    char szDrive[_MAX_DRIVE] = "";
    char szDir[_MAX_DIR] = "";
    _splitpath(settingsPath.c_str(), szDrive, szDir, nullptr, nullptr);
    return std::string(szDrive) + szDir + name;
}
}  // namespace

void Say(const std::string &text, bool bProblem)
{
    SharedLock lock;
    SayUnlocked(text, bProblem);
}

void Complain(const std::string &text)
{
    SharedLock lock;
    // A test or a demo polls every few seconds: say each problem once, not at every poll.
    if (text == g_shared.strLastMessage)
        return;
    g_shared.strLastMessage = text;
    SayUnlocked(text, true);
}

void PortFailed(const std::string &port, const std::string &text)
{
    SharedLock lock;
    // insert reports a new element only the first time, so a failing port is said once per outage;
    // PortAnswers erasing it lets the next failure be said again.
    if (g_shared.outages.insert(port).second)
        SayUnlocked(text, true);
}

void PortAnswers(const std::string &port)
{
    SharedLock lock;
    if (g_shared.outages.erase(port) != 0)
        SayUnlocked(port + ": the console answers again", false);
}

std::string ReadString(const char *key, const std::string &path, const char *section)
{
    // A missing key gives the empty default; longer values are cut to fit the buffer.
    char szValue[MAX_PATH] = "";
    GetPrivateProfileStringA(section, key, "", szValue, sizeof(szValue), path.c_str());
    return szValue;
}

Settings ReadSettings()
{
    const std::string path = SettingsPath();
    Settings s;
    const std::string mode = ReadString("Mode", path, kSection);
    // Mode is matched exactly and case-sensitively; empty or "weather" keeps the default Weather
    // mode, and an invalid mode still fills the rest of the settings.
    if (mode == "script") {
        s.eMode = Mode::Script;
        const std::string script = ReadString("Script", path, kSection);
        if (script.empty()) {
            Complain(path + ": script mode needs Script=");
            s.bValid = false;
        }
        s.strScript = Resolve(script, path);
    } else if (mode == "serial") {
        s.eMode = Mode::Serial;
    } else if (!mode.empty() && mode != "weather") {
        Complain(path + ": unknown Mode \"" + mode + "\" (weather, script or serial)");
        s.bValid = false;
    }
    const std::string report = ReadString("Report", path, kSection);
    s.strReport = report.empty() ? "" : Resolve(report, path);
    s.bLoop = GetPrivateProfileIntA(kSection, "Loop", 0, path.c_str()) != 0;
    s.nSeed = GetPrivateProfileIntA(kSection, "Seed", 0, path.c_str());
    // Read as an integer, so the offset has whole hours only.
    s.dUtcOffset =
        static_cast<int32_t>(GetPrivateProfileIntA(kSection, "UtcOffset", 1, path.c_str()));
    s.bImperial = GetPrivateProfileIntA(kSection, "Imperial", 0, path.c_str()) != 0;
    // A non-zero Clock freezes time: SecondsSince1970 returns it instead of the real clock.
    s.nClock = GetPrivateProfileIntA(kSection, "Clock", 0, path.c_str());
    s.nClockOffset =
        static_cast<int32_t>(GetPrivateProfileIntA(kSection, "ClockOffset", 0, path.c_str()));
    s.bSetClock = GetPrivateProfileIntA(kSection, "SetClock", 1, path.c_str()) != 0;
    const UINT nInterval = GetPrivateProfileIntA(kSection, "ArchiveInterval", 5, path.c_str());
    // Values outside 1 to 120 fall back to 5, e.g. 0 or 240 becomes 5.
    s.nArchiveInterval = nInterval >= 1 && nInterval <= 120 ? nInterval : 5;
    s.strPath = path;
    return s;
}

void Report(const Settings &settings, const char *format, ...)
{
    // Without a Report name no lock is taken; the file is opened and closed per line under the
    // lock, so lines from different threads never interleave.
    if (settings.strReport.empty())
        return;
    SharedLock lock;
    FILE *f = std::fopen(settings.strReport.c_str(), "ab");
    if (f == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

double SecondsSince1970(const Settings &settings)
{
    if (settings.nClock != 0)
        return settings.nClock;
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void PinLibrary()
{
#ifdef _WIN32
    // Kept loaded from now on: a name lookup that did not answer in time may still run its
    // code (on Linux the library is linked to stay loaded).
    static const bool s_bPinned = [] {
        HMODULE hSelf = nullptr;
        return GetModuleHandleExA(
                   GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &kAnchor,
                   &hSelf) != FALSE;
    }();
    (void)s_bPinned;
#endif
}

}  // namespace sdk
