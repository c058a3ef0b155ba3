// A scripted station driver for the connector tests (see ScriptDriver.h).
#include "ScriptDriver.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
// The driver functions are exported under unmangled C names, so GetProcAddress in the tests and
// the connector's own lookup find them by their plain names.
#define SCRIPT_EXPORT extern "C" __declspec(dllexport)
#else
#define SCRIPT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// A single mutex guards all of the script state below. Each exported function takes it, because
// connector threads and the test thread call in at the same time.
std::mutex lock;
// OpenPort notifies this whenever the open counts change, so ScriptWaitThreads and ScriptWaitOpens
// check their conditions again.
std::condition_variable changed;
std::vector<ScriptStep> script;
// Index of the step the next GetData hands out; ScriptLoad resets it to 0.
size_t nextStep = 0;
bool repeatLast = false;
ScriptCounts counts{};
std::vector<int64_t> getTimes;
// OpenPort calls per calling thread, which lets ScriptWaitThreads tell when several connector
// threads have each reached a given cycle.
std::map<std::thread::id, int> opensByThread;
// Only the address is used, as the non-null port handle that OpenPort returns; the value itself is
// never read.
int port = 0;

[[maybe_unused]] int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A step is available while unread steps remain, or at any time once repeatLast is set and the
// script is non-empty. An empty script with repeat set therefore still has no step, and OpenPort
// fails forever.
bool HaveStep() { return nextStep < script.size() || (repeatLast && !script.empty()); }

}  // namespace

SCRIPT_EXPORT void *METEO_DRIVER_CALL OpenPort()
{
    std::lock_guard<std::mutex> guard(lock);
    // Each call is counted and announced before the step check, so failed opens also count as
    // attempts for ScriptWaitOpens.
    ++counts.nOpenPort;
    ++opensByThread[std::this_thread::get_id()];
    changed.notify_all();
    if (!HaveStep()) {
        return nullptr;
    }
    ++counts.nOpenPortOk;
    return &port;
}

#ifndef SCRIPT_DRIVER_WITHOUT_GETDATA
SCRIPT_EXPORT int32_t METEO_DRIVER_CALL GetData(void *, MeteoData *pData)
{
    std::lock_guard<std::mutex> guard(lock);
    ++counts.nGetData;
    // The call time is recorded even when the read then fails, so ScriptGetTimes spaces out every
    // cycle that got as far as GetData.
    getTimes.push_back(NowMs());
    if (!HaveStep()) {
        return -1;
    }
    // This consumes the next step; once the script runs out with repeatLast set, it hands out the
    // last step again without advancing.
    const ScriptStep &step = nextStep < script.size() ? script[nextStep++] : script.back();
    // A version above 1 copies the whole larger buffer, sequence number included, into pData;
    // otherwise only the MeteoData part is written.
    const size_t size = step.record.Data.nVersion > 1 ? sizeof(MeteoDataBuffer) : sizeof(MeteoData);
    std::memcpy(pData, &step.record, size);
    return step.nResult;
}
#endif

SCRIPT_EXPORT int32_t METEO_DRIVER_CALL ClosePort(void *hPort)
{
    std::lock_guard<std::mutex> guard(lock);
    ++counts.nClosePort;
    // A null handle is counted separately, so the tests can check that the connector only closes
    // ports it really opened.
    if (hPort == nullptr) {
        ++counts.nNullClose;
    }
    return 1;
}

SCRIPT_EXPORT void ScriptLoad(const ScriptStep *pSteps, int32_t nSteps, int32_t bRepeatLast)
{
    std::lock_guard<std::mutex> guard(lock);
    // A reload starts the script over and clears every count, time and per-thread tally. nullptr
    // with 0 steps gives an empty script.
    script.assign(pSteps, pSteps + nSteps);
    nextStep = 0;
    repeatLast = bRepeatLast != 0;
    counts = ScriptCounts{};
    getTimes.clear();
    opensByThread.clear();
}

SCRIPT_EXPORT void ScriptGetCounts(ScriptCounts *pCounts)
{
    std::lock_guard<std::mutex> guard(lock);
    *pCounts = counts;
}

SCRIPT_EXPORT int32_t ScriptGetTimes(int64_t *pMs, int32_t nMax)
{
    std::lock_guard<std::mutex> guard(lock);
    int32_t n = 0;
    // Copies the oldest times first, at most nMax of them, and returns how many were written.
    for (; n < nMax && size_t(n) < getTimes.size(); ++n) {
        pMs[n] = getTimes[size_t(n)];
    }
    return n;
}

SCRIPT_EXPORT int32_t ScriptWaitThreads(int32_t nThreads, int32_t nOpens, int32_t nTimeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    // Returns true once at least nThreads distinct threads have each called OpenPort nOpens times,
    // or false on timeout.
    return changed.wait_for(guard, std::chrono::milliseconds(nTimeoutMs), [&] {
        int ready = 0;
        for (const auto &entry : opensByThread) {
            if (entry.second >= nOpens) {
                ++ready;
            }
        }
        return ready >= nThreads;
    });
}

SCRIPT_EXPORT int32_t ScriptWaitOpens(int32_t nOpens, int32_t nTimeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(nTimeoutMs),
                            [&] { return counts.nOpenPort >= nOpens; });
}

#if defined(SCRIPT_DRIVER_WITH_ARCHIVE)
namespace {
std::vector<MeteoArchive> archive;
int32_t archiveSkipped = 0;
}  // namespace

// The records GetArchive hands out (those after the asked time) and the unreadable count.
SCRIPT_EXPORT void ScriptArchive(const MeteoArchive *pRecords, int32_t nRecords, int32_t nSkipped)
{
    std::lock_guard<std::mutex> guard(lock);
    // Records are kept in the given order; GetArchive hands them out in that order.
    archive.assign(pRecords, pRecords + nRecords);
    archiveSkipped = nSkipped;
}

SCRIPT_EXPORT int32_t METEO_DRIVER_CALL GetArchive(void *, int64_t nAfterUtc,
                                                   MeteoArchive *pRecords, int32_t nMax,
                                                   int32_t *pnSkipped)
{
    std::lock_guard<std::mutex> guard(lock);
    int32_t n = 0;
    // Copies, in stored order, the records stamped after nAfterUtc until nMax are written; later
    // matches are dropped. The skipped count is reported unchanged on every call.
    for (const MeteoArchive &record : archive)
        if (record.nUtcTime > nAfterUtc && n < nMax)
            pRecords[n++] = record;
    *pnSkipped = archiveSkipped;
    return n;
}
#endif
