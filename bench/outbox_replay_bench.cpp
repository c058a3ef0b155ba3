// A long outbox sent to a local PostgreSQL: N waiting rows (a week's outage at a 2 s cycle is
// about 300,000) are laid out as an earlier run leaves them, then one station's sender
// delivers them. Prints the rows per second and the bytes this process wrote to disk per row
// besides the rows themselves (the delivered position, the rejected file), one "key value" per
// line for bench/run. A second argument gives the [odbc] Options (default: none, the
// driver's own settings).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "acquisition/MeteoDatabase.h"
#include "acquisition/Outbox.h"
#include "acquisition/OutboxSender.h"
#include "service/Log.h"
#include "tests/acquisition/PostgresServer.h"

namespace {

// write_bytes of /proc/self/io: what this process sent towards the disk.
long long WrittenBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") {
            return value;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    const long nRows = argc > 1 ? std::atol(argv[1]) : 300000;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("pelmora-outbox-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string dir = folder.string() + "/";
    try {
        acqtest::CPostgresServer db;
        const std::string ini = dir + "Pelmora.ini";
        std::ofstream(ini) << "[odbc]\r\ndriver=" << db.Driver() << "\r\nserver=" << db.Server()
                           << "\r\ndatabase=" << acqtest::CPostgresServer::Database()
                           << "\r\nuid=" << acqtest::CPostgresServer::User()
                           << "\r\npwd=" << acqtest::CPostgresServer::Password()
                           << "\r\nOptions=" << (argc > 2 ? argv[2] : "") << "\r\n";
        // The rows as a killed run leaves them, in segments of the outbox's size.
        {
            std::ofstream out;
            uint32_t nSegment = 0;
            MeteoData data{};
            data.dWindSpeed = 3.5;
            data.dOutsideTemp = 11.2;
            data.dHumidity = 64;
            data.dPressure = 1013.2;
            AverageSlot slot{};
            for (long n = 0; n < nRows; ++n) {
                if (n % 8000 == 0) {
                    out.close();
                    out.open(dir + COutbox::SegmentName(1, ++nSegment), std::ios::binary);
                }
                const long t = n * 2;
                SYSTEMTIME st{};
                st.wYear = 2026;
                st.wMonth = 12;
                st.wDay = static_cast<WORD>(1 + t / 86400);
                st.wHour = static_cast<WORD>(t / 3600 % 24);
                st.wMinute = static_cast<WORD>(t / 60 % 60);
                st.wSecond = static_cast<WORD>(t % 60);
                data.dSolar = static_cast<double>(n);
                const std::string record = DbRow::Of(1, st, data, slot).Text();
                char szSum[16];
                std::snprintf(szSum, sizeof(szSum), "\t#%08lx", OutboxChecksum(record));
                out << record << szSum << "\r\n";
            }
        }
        const long long nRowBytes =
            static_cast<long long>(std::filesystem::file_size(dir + COutbox::SegmentName(1, 1)));
        TraceLevel = 0;
        const long long nWrittenBefore = WrittenBytes();
        const auto start = std::chrono::steady_clock::now();
        COutboxSender sender(-1, 1, ini.c_str(), dir);
        sender.Start();
        while (sender.Waiting() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sender.Stop(1000, 1000);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long long nWritten = WrittenBytes() - nWrittenBefore;
        const std::string rows = db.Query("SELECT count(*) FROM wendrake_readings").at(0);
        std::printf(
            "rows %ld\nrows_in_table %s\nseconds %.2f\nrows_per_second %.0f\n"
            "bytes_written_per_row %.2f\nsegment_bytes %lld\n",
            nRows, rows.c_str(), seconds, nRows / seconds, static_cast<double>(nWritten) / nRows,
            nRowBytes);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "outbox bench: %s\n", e.what());
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}
