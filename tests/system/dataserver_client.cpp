/*
 * Helpers for the data-server system tests. DataClient opens a loopback TCP connection, retrying
 * until the server listens, and passes sends and timed reads on its one descriptor to the loopback
 * helpers. OpenResponse checks a sealed response's size before handing it to one shared reader.
 * ServedPelmora builds a private folder with an ini, replay-driver folders and a data folder, and
 * creates the program in console mode. It then polls the measurement files for readings and stops
 * the program with SIGINT, keeping its output.
 */
#include "tests/system/dataserver_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Station 1's replay day in the measurement-file layout: a timestamp, nine tab-separated values
// and CRLF. The second line has -9999.0 where the others have a value, which makes it the header's
// one invalid reading among three.
const char Day[] =
    "20261208 10:00:00\t12.6\t252.0\t249.1\t8.3\t2.0\t88.0\t0.0\t1012.4\t155.6\r\n"
    "20261208 10:00:20\t-9999.0\t250.0\t249.0\t8.0\t2.1\t87.0\t0.0\t1012.5\t160.2\r\n"
    "20261208 10:00:40\t13.4\t248.0\t247.0\t7.9\t2.2\t86.0\t0.1\t1012.6\t170.0\r\n";

// Station 2's day when it replays too: other values, so that the stations tell apart.
const char SecondDay[] =
    "20261208 10:00:00\t5.0\t90.0\t90.0\t0.0\t-3.5\t70.0\t0.0\t1020.0\t10.0\r\n"
    "20261208 10:00:20\t6.0\t95.0\t92.5\t2.5\t-4.0\t72.0\t0.0\t1020.2\t12.0\r\n";

void InstallReplay(const fs::path &folder, const std::string &day)
{
    fs::create_directories(folder);
    // overwrite_existing keeps copy_file from throwing when the driver file is already in the
    // folder.
    fs::copy_file(fs::path(PELMORA_BIN_DIR) / REPLAYDRV_FILE, folder / REPLAYDRV_FILE,
                  fs::copy_options::overwrite_existing);
    WriteFile((folder / "Replaydrv.ini").string(), "[Settings]\r\nFile=day.txt\r\nLoop=0\r\n");
    WriteFile((folder / "day.txt").string(), day);
}

}  // namespace

DataClient::DataClient(unsigned short port, int timeoutMs)
{
    // One deadline covers all attempts. Each attempt gets a fresh socket, and each failed one is
    // closed before the pause.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = LoopbackAddress(port);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return;
        close(fd_);
        fd_ = -1;
        // On timeout fd_ stays -1, which Connected reports. With the default 20000 ms and 20 ms
        // pauses, that is roughly a thousand attempts.
        if (Clock::now() > deadline)
            return;
        // The server is not listening yet; the program gives no other sign.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

DataClient::~DataClient()
{
    if (fd_ >= 0)
        close(fd_);
}

bool DataClient::Send(const void *data, size_t length) { return SendAll(fd_, data, length); }

bool DataClient::Receive(std::string &bytes, size_t length, int timeoutMs)
{
    return ReceiveExactly(fd_, bytes, length, timeoutMs);
}

bool DataClient::ReceiveToEnd(std::string &bytes, int timeoutMs)
{
    return ReceiveUntilEnd(fd_, bytes, timeoutMs);
}

bool DataClient::Quiet(int timeoutMs)
{
    // poll returns 0 only when the time passes with nothing readable. Data, a closed peer (end of
    // file is readable) or a poll error all count as not quiet.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 0;
}

bool OpenResponse(const std::string &sealed, pelmora::MeteoReading &reading)
{
    // One reader is built on first use and shared by every call.
    static const pelmora::CResponseReader reader;
    // A buffer of any other length is rejected before Read, so Read only ever sees
    // METEO_RESPONSE_SIZE bytes.
    if (sealed.size() != METEO_RESPONSE_SIZE)
        return false;
    return reader.Read(reinterpret_cast<const BYTE *>(sealed.data()), reading);
}

ServedPelmora::ServedPelmora(int trace, bool replay, int httpPort, bool secondReplays,
                             const std::string &secondDay, const std::string &secondFolder)
{
    const fs::path root = folder_.Path();
    const std::string program = CopyPelmora(root.string());
    fs::create_directories(root / "data");
    port_ = FreePort();
    // StartDelay=0 and CycleTime=50 keep the replay quick. LogPath puts the measurement files in
    // root/data, where WaitForReadings counts their lines.
    std::string ini = "[General]\r\nPort=" + std::to_string(port_) +
                      "\r\nTrace=" + std::to_string(trace) +
                      "\r\nLog=1\r\nStartDelay=0\r\nCycleTime=50\r\n" +
                      "LogPath=" + (root / "data").string() + "\r\n";
    if (replay) {
        InstallReplay(root / "stations" / "1", Day);
        // For station 2's day, an explicit secondDay wins, then SecondDay when secondReplays is
        // set; otherwise the file is empty, so station 2 has a driver but no readings.
        InstallReplay(root / "stations" / secondFolder, !secondDay.empty() ? secondDay
                                                        : secondReplays    ? SecondDay
                                                                           : "");
        // Station 2's driver path uses secondFolder, the same folder InstallReplay filled above.
        ini +=
            "Stations=2\r\nStationIDs=1\r\n"
            "[1]\r\nDriver=stations/1/" REPLAYDRV_FILE
            "\r\n"
            "[2]\r\nDriver=stations/" +
            secondFolder + "/" REPLAYDRV_FILE "\r\n";
    } else {
        // A driver file that is never installed, so station 1 has no driver to load.
        ini += "Stations=1\r\nStationIDs=1\r\n[1]\r\nDriver=missing.so\r\n";
    }
    if (httpPort >= 0) {
        // 0 picks a free port and a positive value is used as given. When the web face is off,
        // httpPort_ stays 0.
        httpPort_ = httpPort == 0 ? FreePort() : static_cast<unsigned short>(httpPort);
        ini +=
            "[http]\r\nBind=127.0.0.1\r\nTimeout=1\r\nPort=" + std::to_string(httpPort_) + "\r\n";
    }
    WriteFile((root / "Pelmora.ini").string(), ini);
    process_ =
        std::make_unique<PelmoraProcess>(program, std::vector<std::string>{"-d"},
                                         std::map<std::string, std::string>{{"NOTIFY_SOCKET", ""}});
}

ServedPelmora::~ServedPelmora()
{
    // Stop resets process_ once it gets past the signal wait, so after such a Stop the destructor
    // does nothing.
    if (process_ && process_->Started())
        Stop();
}

bool ServedPelmora::WaitForReadings()
{
    const fs::path data = fs::path(folder_.Path()) / "data";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        size_t lines = 0;
        // Newlines are counted across every file whose name starts with 1_Meteo, station 1's
        // measurement files. For example, two lines match the two valid readings of Day.
        for (const auto &entry : fs::directory_iterator(data)) {
            if (entry.path().filename().string().rfind("1_Meteo", 0) == 0) {
                const std::string text = ReadFile(entry.path().string());
                for (char c : text)
                    lines += c == '\n';
            }
        }
        if (lines >= 2)
            return true;
        if (Clock::now() > deadline)
            return false;
        // The files are the program's only sign of its readings.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ServedPelmora::Stop()
{
    // SIGINT is sent only once the process has it blocked, so the signal is held for the program
    // rather than taking its default action. Failing that, false is returned with the process
    // still set for the destructor.
    if (!process_->WaitForBlockedSignal(SIGINT))
        return false;
    process_->Signal(SIGINT);
    const bool ended = process_->WaitForExit(60000);
    // Success needs an exit within 60 s and an exit code of 1; a timeout or any other code gives
    // false.
    const bool ok = ended && process_->ExitCode() == 1;
    // The output is copied before the process object goes, and the reset makes Started false.
    output_ = process_->Output();
    process_.reset();
    return ok;
}

std::string ServedPelmora::Log() const { return ReadFile(folder_.Path() + "/Pelmora.log"); }
