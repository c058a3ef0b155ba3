// A console's whole archive (2,560 records, 512 pages) downloaded from the emulator, which
// paces its pages at 19,200 baud: the time beside the line time (267 bytes x 10 bits a page).
#include "console/ConsoleProtocol.h"
#include "consoleemu/ConsoleEmulator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

constexpr uint32_t kBaud = 19200;

// Fills the emulator with 2,560 records five minutes apart. Each iteration then opens a link with
// a five-second deadline and times one download of everything after time 0.
void BM_WholeArchiveAt19200(benchmark::State &state)
{
    const auto console = emulator::CConsoleEmulator::OnTcp();
    console->SetLineSpeed(kBaud);
    const int64_t nFirst = 1797163200;  // 2026-12-13 12:00 console time
    for (int i = 0; i < 2560; ++i)
        console->AddRecord(nFirst + i * 300);
    for (auto _ : state) {
        std::string error;
        const auto link =
            console::OpenConsoleLink(console->Device(), kBaud, console::Deadline(5000), error);
        if (!link) {
            state.SkipWithError(error.c_str());
            break;
        }
        console::Download download;
        const auto start = std::chrono::steady_clock::now();
        const bool bTaken = console::CConsoleSession(*link).DumpAfter(0, 4000, download);
        const double dSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A failed or short download ends the run rather than report a time that means nothing.
        if (!bTaken || download.records.size() != 2560) {
            state.SkipWithError("the download did not bring the whole archive");
            break;
        }
        // Line time is 512 pages × page size × 10 bits ÷ 19,200 baud, the least the wire allows.
        const double dLine = 512.0 * console::kPageSize * 10 / kBaud;
        state.counters["records"] = static_cast<double>(download.records.size());
        state.counters["seconds"] = dSeconds;
        state.counters["line_seconds"] = dLine;
        // A ratio above 1 means slower than the line alone; Iterations(1) makes this a single
        // download.
        state.counters["ratio"] = dSeconds / dLine;  // the bound is 1.2
    }
}
// UseRealTime measures wall time, which includes the emulator's pacing.
BENCHMARK(BM_WholeArchiveAt19200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
