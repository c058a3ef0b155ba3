// Script mode: a simulated console that plays a script, one line per opening (SimScript.h).
#include "console/SdkMode.h"
#include "console/SimScript.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace sdk {

namespace {

class CScriptMode : public CMode {
public:
    int16_t Open(const Settings &settings, int16_t, int32_t) override
    {
        if (m_bOpen)
            return -1;
        m_settings = settings;
        if (!NextStep())
            return -1;
        m_bOpen = true;
        m_bLoaded = false;
        return 0;
    }

    int16_t Load() override
    {
        m_bLoaded = m_bOpen && !m_current.bLoadFails;
        return m_bLoaded ? 0 : -1;
    }

    bool Current(Loaded &loaded) override
    {
        loaded.bHasUnits = m_bOpen && m_current.bHasUnits;
        loaded.values.units = m_current.Units;
        if (!m_bLoaded)
            return false;
        CopyValues(m_current, loaded.values);
        return true;
    }

    bool IsOpen() override { return m_bOpen; }

    int16_t Close() override
    {
        m_bOpen = false;
        m_bLoaded = false;
        return 0;
    }

    int32_t Archive(int64_t, PelmoraArchiveRecord *, int32_t, int32_t *pnSkipped) override
    {
        if (pnSkipped != nullptr)
            *pnSkipped = 0;
        return m_bOpen ? 0 : -1;
    }

private:
    // A script is read when the settings first name it; naming another file starts that one
    // from its first line.
    bool LoadScript()
    {
        const std::string &path = m_settings.strScript;
        if (path == m_strScriptPath)
            return true;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            Complain("cannot read the script " + path);
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        std::vector<ScriptStep> steps;
        std::string error;
        if (!ParseScript(text.str(), steps, error)) {
            Complain(path + ": " + error);
            return false;
        }
        m_steps.swap(steps);
        m_nNext = 0;
        m_strScriptPath = path;
        return true;
    }

    // Takes the script's next line for the port being opened; false when the port stays
    // closed.
    bool NextStep()
    {
        if (!LoadScript())
            return false;
        if (m_nNext >= m_steps.size()) {
            if (!m_settings.bLoop || m_steps.empty())
                return false;
            m_nNext = 0;
        }
        const ScriptStep &step = m_steps[m_nNext++];
        if (step.bOpenFails)
            return false;
        m_current = step;
        return true;
    }

    Settings m_settings;
    bool m_bOpen = false;
    bool m_bLoaded = false;
    std::string m_strScriptPath;  // the script in steps; empty until one was read
    std::vector<ScriptStep> m_steps;
    size_t m_nNext = 0;
    ScriptStep m_current;
};

}  // namespace

CMode &ScriptMode()
{
    static CScriptMode s_mode;
    return s_mode;
}

}  // namespace sdk
