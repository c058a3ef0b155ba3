// Weather mode: a simulated console whose readings change slowly (SimWeather.h). It keeps an
// archive too: a record at the end of every ArchiveInterval minutes of UTC, the last 2,560 of
// them, drawn from a course of weather of the same seed, so that a restart shows a catch-up.
#include "console/SdkMode.h"
#include "console/SimWeather.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace sdk {

namespace {

uint32_t NewSeed()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(steady_clock::now().time_since_epoch().count() ^
                                 system_clock::now().time_since_epoch().count());
}

class CWeatherMode : public CMode {
public:
    int16_t Open(const Settings &settings, int16_t, int32_t) override
    {
        if (m_bOpen)
            return -1;
        m_settings = settings;
        if (!m_weather || (settings.nSeed != 0 && settings.nSeed != m_nSeed)) {
            // Another seed starts another course of weather.
            m_nSeed = settings.nSeed != 0 ? settings.nSeed : NewSeed();
            m_weather = std::make_unique<CWeather>(m_nSeed);
        }
        m_bOpen = true;
        m_bLoaded = false;
        return 0;
    }

    int16_t Load() override
    {
        m_bLoaded = false;
        if (!m_bOpen)
            return -1;
        m_reading = m_weather->Next(SecondsSince1970(m_settings), m_settings.dUtcOffset,
                                    m_settings.bImperial);
        m_bLoaded = true;
        return 0;
    }

    bool Current(Loaded &loaded) override
    {
        loaded.bHasUnits = m_bOpen;
        loaded.values.units = CWeather::Units(m_settings.bImperial);
        if (!m_bLoaded)
            return false;
        CopyValues(m_reading, loaded.values);
        return true;
    }

    bool IsOpen() override { return m_bOpen; }

    int16_t Close() override
    {
        m_bOpen = false;
        m_bLoaded = false;
        return 0;
    }

    int32_t Archive(int64_t nAfterUtc, PelmoraArchiveRecord *pRecords, int32_t nMax,
                    int32_t *pnSkipped) override
    {
        if (pnSkipped != nullptr)
            *pnSkipped = 0;
        if (!m_bOpen || (pRecords == nullptr && nMax > 0))
            return -1;
        const int64_t nStep = static_cast<int64_t>(m_settings.nArchiveInterval) * 60;
        const int64_t nNow = static_cast<int64_t>(SecondsSince1970(m_settings));
        const int64_t nOldest = (nNow / nStep - 2559) * nStep;
        int64_t nStamp = std::max(nOldest, (nAfterUtc / nStep + 1) * nStep);
        // The course is run from an interval before the first record, in the console's units.
        CWeather weather(m_nSeed);
        WeatherReading before =
            weather.Next(static_cast<double>(nStamp - nStep), m_settings.dUtcOffset, true);
        int32_t nCount = 0;
        for (; nStamp <= nNow && nCount < nMax; nStamp += nStep) {
            const WeatherReading r =
                weather.Next(static_cast<double>(nStamp), m_settings.dUtcOffset, true);
            PelmoraArchiveRecord &out = pRecords[nCount++];
            out.nUtcTime = nStamp;
            out.fOutsideTemp = r.fOutsideTemp;
            const double dFallen = r.fStormRain - before.fStormRain;
            out.fRain = static_cast<float>(dFallen > 0 ? dFallen * 25.4 : 0.0);
            out.fBarometer = r.fBarometer;
            out.fWindSpeed = static_cast<float>(std::floor(r.fWindSpeed));
            out.nWindCode = static_cast<int16_t>(std::lround(r.nWindDir / 22.5) % 16);
            out.nHumidity = r.nHumidity;
            out.nSolar = r.nSolar;
            out.nReserved = 0;
            before = r;
        }
        return nCount;
    }

private:
    Settings m_settings;
    bool m_bOpen = false;
    bool m_bLoaded = false;
    std::unique_ptr<CWeather> m_weather;
    uint32_t m_nSeed = 0;
    WeatherReading m_reading{};
};

}  // namespace

CMode &WeatherMode()
{
    static CWeatherMode s_mode;
    return s_mode;
}

}  // namespace sdk
