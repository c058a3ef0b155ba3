// Serial mode: real consoles on serial lines or TCP. Each calling thread owns its port (one
// station's sequence runs on one thread) and talks to its console without holding a lock; a
// device is reserved by what it is from its open to its close. The consoles' clocks are kept
// on UTC plus ClockOffset minutes: read at a device's first opening and then at most hourly,
// and set when they are more than 5 s off (unless SetClock=0).
#include "platform/win32.h"
#include "console/ConsoleLink.h"
#include "console/SdkMode.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace sdk {

namespace {

constexpr int64_t kClockCheckSeconds = 3600;
constexpr int64_t kClockToleranceSeconds = 5;

struct SerialPort {
    std::string strDevice;
    std::string strIdentity;                      // what the device is (console::DeviceIdentity)
    std::unique_ptr<console::CConsoleLink> link;  // null while the thread is still opening it
    int64_t nOffsetSeconds = 0;                   // the console's clock ahead of UTC
    uint8_t nCollector = 0;
    bool bLoaded = false;
    console::ConsoleValues values;
};

int64_t UtcNow()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SteadySeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

// The device of port nPort: [Ports] N, else [Simulator] Device, else the system's n-th port.
std::string DeviceOf(const Settings &settings, int16_t nPort)
{
    std::string device = ReadString(std::to_string(nPort).c_str(), settings.strPath, "Ports");
    if (device.empty())
        device = ReadString("Device", settings.strPath, "Simulator");
    if (device.empty() && nPort >= 1) {
#ifdef _WIN32
        device = "COM" + std::to_string(nPort);
#else
        device = "/dev/ttyS" + std::to_string(nPort - 1);
#endif
    }
    return device;
}

// Millimetres in a click of the collector the EEPROM byte names, or 0 when it names none.
double ClickMillimetres(uint8_t nCollectorByte)
{
    switch ((nCollectorByte >> 4) & 3) {
    case 0: return 0.254;
    case 1: return 0.2;
    case 2: return 0.1;
    default: return 0.0;
    }
}

class CSerialMode : public CMode {
public:
    CSerialMode() { InitializeCriticalSection(&m_cs); }
    ~CSerialMode() override { DeleteCriticalSection(&m_cs); }

    int16_t Open(const Settings &settings, int16_t nPort, int32_t nSpeed) override
    {
        const console::Deadline deadline(console::kCallBudgetMs);
        const std::string device = DeviceOf(settings, nPort);
        if (device.empty()) {
            Complain(settings.strPath + ": port " + std::to_string(nPort) + " names no device");
            return -1;
        }
        PinLibrary();
        const std::string identity = console::DeviceIdentity(device);
        std::shared_ptr<SerialPort> pPort;
        bool bCheckClock = false;
        {
            Locked lock(m_cs);
            if (Find() != nullptr)
                return -1;
            while (HeldByOther(identity)) {
                if (deadline.Passed()) {
                    PortFailed(device, device + ": in use by another station");
                    return -1;
                }
                LeaveCriticalSection(&m_cs);
                Sleep(20);
                EnterCriticalSection(&m_cs);
            }
            pPort = std::make_shared<SerialPort>();
            pPort->strDevice = device;
            pPort->strIdentity = identity;
            pPort->nOffsetSeconds = static_cast<int64_t>(settings.nClockOffset) * 60;
            m_ports[GetCurrentThreadId()] = pPort;
            const auto checked = m_clockChecked.find(identity);
            bCheckClock = checked == m_clockChecked.end() ||
                          SteadySeconds() - checked->second >= kClockCheckSeconds;
        }

        std::string error;
        std::unique_ptr<console::CConsoleLink> link =
            console::OpenConsoleLink(device, nSpeed, deadline, error);
        uint8_t nCollector = 0;
        const bool bOpen =
            link && console::CConsoleSession(*link).ReadCollector(nCollector, deadline);
        if (link && !bOpen)
            error = device + ": the console does not answer";
        if (bOpen && bCheckClock) {
            // Once an hour at most, even when the console did not tell its time: a console
            // without a clock must not cost every opening its wait.
            KeepClock(*link, *pPort, settings.bSetClock, deadline);
            Locked lock(m_cs);
            m_clockChecked[identity] = SteadySeconds();
        }

        Locked lock(m_cs);
        if (!bOpen) {
            PortFailed(device, error);
            m_ports.erase(GetCurrentThreadId());
            return -1;
        }
        pPort->link = std::move(link);
        pPort->nCollector = nCollector;
        return 0;
    }

    int16_t Load() override
    {
        const std::shared_ptr<SerialPort> pPort = Mine();
        if (!pPort)
            return -1;
        pPort->bLoaded = false;
        console::LoopPacket packet;
        if (!console::CConsoleSession(*pPort->link).ReadLoop(packet)) {
            PortFailed(pPort->strDevice, pPort->strDevice + ": no current data from the console");
            return -1;
        }
        PortAnswers(pPort->strDevice);
        pPort->values = console::ValuesOf(packet, pPort->nCollector);
        pPort->bLoaded = true;
        return 0;
    }

    bool Current(Loaded &loaded) override
    {
        const std::shared_ptr<SerialPort> pPort = Mine();
        loaded.bHasUnits = pPort && pPort->bLoaded;
        if (!loaded.bHasUnits)
            return false;
        loaded.values = pPort->values;
        return true;
    }

    bool IsOpen() override { return Mine() != nullptr; }

    int16_t Close() override
    {
        std::shared_ptr<SerialPort> pPort;
        {
            Locked lock(m_cs);
            const auto it = m_ports.find(GetCurrentThreadId());
            if (it != m_ports.end()) {
                pPort = std::move(it->second);
                m_ports.erase(it);
            }
        }
        return 0;  // the port closes as it goes
    }

    int32_t Archive(int64_t nAfterUtc, PelmoraArchiveRecord *pRecords, int32_t nMax,
                    int32_t *pnSkipped) override
    {
        if (pnSkipped != nullptr)
            *pnSkipped = 0;
        const std::shared_ptr<SerialPort> pPort = Mine();
        if (!pPort || (pRecords == nullptr && nMax > 0))
            return -1;
        console::Download download;
        // The console's stamps have whole minutes: the records of nAfterUtc's minute are
        // asked for again and dropped here.
        if (!console::CConsoleSession(*pPort->link)
                 .DumpAfter(nAfterUtc + pPort->nOffsetSeconds - 60,
                            static_cast<size_t>(nMax < 0 ? 0 : nMax), download)) {
            PortFailed(pPort->strDevice,
                       pPort->strDevice + ": the console's archive cannot be read");
            return -1;
        }
        if (pnSkipped != nullptr)
            *pnSkipped = static_cast<int32_t>(download.nSkipped);
        const double dClick = ClickMillimetres(pPort->nCollector);
        // A record from the future: the console's clock jumped (a daylight-saving step set on
        // the console): its clock is looked at again at the next opening, not in an hour.
        if (!download.records.empty() &&
            download.records.back().nSeconds - pPort->nOffsetSeconds > UtcNow() + 60) {
            Locked lock(m_cs);
            m_clockChecked.erase(pPort->strIdentity);
        }
        int32_t nCount = 0;
        for (const console::ArchiveRecord &r : download.records) {
            const int64_t nUtc = r.nSeconds - pPort->nOffsetSeconds;
            if (nUtc <= nAfterUtc)
                continue;
            PelmoraArchiveRecord &out = pRecords[nCount++];
            out.nUtcTime = nUtc;
            out.fOutsideTemp = r.nOutsideTemp == 32767 ? VANTAGE_DASH_FLOAT
                                                       : static_cast<float>(r.nOutsideTemp / 10.0);
            out.fRain = dClick == 0.0 ? VANTAGE_DASH_FLOAT : static_cast<float>(r.nRain * dClick);
            out.fBarometer =
                r.nBarometer == 0 ? VANTAGE_DASH_FLOAT : static_cast<float>(r.nBarometer / 1000.0);
            out.fWindSpeed =
                r.nWindSpeed == 255 ? VANTAGE_DASH_FLOAT : static_cast<float>(r.nWindSpeed);
            out.nWindCode = static_cast<int16_t>(r.nWindCode <= 15 ? r.nWindCode : -1);
            out.nHumidity =
                r.nHumidity == 255 ? VANTAGE_DASH_SHORT : static_cast<int16_t>(r.nHumidity);
            out.nSolar = r.nSolar >= 32767 ? VANTAGE_DASH_SHORT : static_cast<int16_t>(r.nSolar);
            out.nReserved = 0;
        }
        return nCount;
    }

private:
    class Locked {
    public:
        explicit Locked(CRITICAL_SECTION &cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
        ~Locked() { LeaveCriticalSection(&m_cs); }
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;

    private:
        CRITICAL_SECTION &m_cs;
    };

    // Under the lock.
    SerialPort *Find()
    {
        const auto it = m_ports.find(GetCurrentThreadId());
        return it == m_ports.end() ? nullptr : it->second.get();
    }

    // The calling thread's opened port, or null.
    std::shared_ptr<SerialPort> Mine()
    {
        Locked lock(m_cs);
        const auto it = m_ports.find(GetCurrentThreadId());
        if (it == m_ports.end() || !it->second->link)
            return nullptr;
        return it->second;
    }

    // Under the lock: whether another thread holds the device.
    bool HeldByOther(const std::string &identity)
    {
        for (const auto &entry : m_ports) {
            if (entry.second->strIdentity == identity)
                return true;
        }
        return false;
    }

    // Reads the console's clock and sets it when it is more than 5 s off.
    static void KeepClock(console::CConsoleLink &link, const SerialPort &port, bool bSet,
                          const console::Deadline &deadline)
    {
        console::CConsoleSession session(link);
        int64_t nConsole = 0;
        if (!session.ReadTime(nConsole, deadline))
            return;
        const int64_t nWanted = UtcNow() + port.nOffsetSeconds;
        const int64_t nOff = nConsole - nWanted;
        if (std::llabs(nOff) <= kClockToleranceSeconds || !bSet)
            return;
        if (session.SetTime(UtcNow() + port.nOffsetSeconds, deadline))
            Say(port.strDevice + ": the console's clock was " + std::to_string(std::llabs(nOff)) +
                    " s " + (nOff > 0 ? "ahead" : "behind") + "; set to UTC" +
                    (port.nOffsetSeconds < 0 ? "" : "+") +
                    std::to_string(port.nOffsetSeconds / 60) + " min",
                false);
        else
            Say(port.strDevice + ": the console's clock cannot be set");
    }

    CRITICAL_SECTION m_cs;
    std::map<DWORD, std::shared_ptr<SerialPort>> m_ports;  // by thread
    std::map<std::string, int64_t> m_clockChecked;         // by identity: steady seconds
};

}  // namespace

CMode &SerialMode()
{
    static CSerialMode s_mode;
    return s_mode;
}

}  // namespace sdk
