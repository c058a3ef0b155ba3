// The outbox: a line cut by a crash in the middle of an append, at any byte, is never handed
// out and never swallows the lines appended after it; a damaged line is handed out as not
// valid; delivered lines stay delivered across a restart; a full disk loses nothing; and a
// row's twelve values come back from their text exactly.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <limits>

#include "TestFiles.h"
#include "acquisition/MeteoDatabase.h"
#include "acquisition/Outbox.h"

namespace {

using namespace acqtest;

std::vector<std::string> Records(COutbox &outbox, size_t nDeliver = 0)
{
    std::vector<std::string> records;
    for (const COutbox::Line &line : outbox.Peek(100))
        records.push_back(line.valid ? line.text : "damaged: " + line.text);
    outbox.Delivered(nDeliver);
    return records;
}

TEST(OutboxFile, a_line_cut_at_any_byte_is_set_aside_and_never_blocks_the_next)
{
    const std::string folder = (FreshFolder("out_outbox") / "").string();
    const std::string segment = folder + COutbox::SegmentName(7, 1);
    DWORD dwError = 0;
    {
        COutbox outbox(folder, 7);
        ASSERT_TRUE(outbox.Append("7\tfirst", dwError));
        ASSERT_TRUE(outbox.Append("7\tsecond, cut by a crash", dwError));
    }
    const std::string whole = ReadWholeFile(segment);
    const size_t firstEnd = whole.find("\r\n") + 2;
    for (size_t cut = firstEnd + 1; cut < whole.size(); ++cut) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        WriteWholeFile(segment, whole.substr(0, cut));
        {
            COutbox outbox(folder, 7);
            EXPECT_EQ(outbox.Waiting(), 1u) << "cut at " << cut;
            ASSERT_TRUE(outbox.Append("7\tthird", dwError));
            EXPECT_EQ((std::vector<std::string>{"7\tfirst"}), Records(outbox, 1)) << cut;
            EXPECT_EQ((std::vector<std::string>{"7\tthird"}), Records(outbox)) << cut;
        }
        // The cut bytes are kept aside; the cut segment, all delivered, is gone.
        std::string cutBytes = whole.substr(firstEnd, cut - firstEnd);
        std::replace(cutBytes.begin(), cutBytes.end(), '\r', ' ');
        EXPECT_EQ(ReadWholeFile(folder + "7_Rejected.txt"),
                  cutBytes + "\t-\tcut line of the outbox\r\n");
        EXPECT_FALSE(std::filesystem::exists(segment)) << cut;
        COutbox again(folder, 7);
        EXPECT_EQ((std::vector<std::string>{"7\tthird"}), Records(again)) << cut;
    }
    // A changed byte fails the checksum; the line is handed out for what it is, in its place.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder + "7_Backlog.txt", "7\tfirsT" + whole.substr(7));
    COutbox damaged(folder, 7);
    const auto records = Records(damaged);
    EXPECT_EQ(records.at(0), "damaged: " + whole.substr(0, firstEnd - 2).replace(6, 1, "T"));
    EXPECT_EQ(records.at(1), "7\tsecond, cut by a crash");
}

// A disk that fills up: readings wait in memory, in order behind those on disk, and are all
// written once there is room again; no part of a failed write stays in the file.
TEST(OutboxFile, a_full_disk_keeps_readings_in_memory_until_there_is_room)
{
    const std::filesystem::path folder = FreshFolder("out_outbox_full");
    const bool bMounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const std::string dir = (folder / "").string();
    const std::string big(9000, 'x');
    std::vector<std::string> records;
    {
        COutbox outbox(dir, 7);
        DWORD dwError = 0;
        ASSERT_TRUE(outbox.Append("7\twaiting before", dwError));
        if (bMounted) {
            // Fill what is left of the small disk.
            std::FILE *filler = std::fopen((dir + "filler").c_str(), "wb");
            ASSERT_NE(filler, nullptr);
            while (std::fwrite(big.data(), 1, 512, filler) == 512 && std::fflush(filler) == 0) {
            }
            std::fclose(filler);
        } else {
            // Not root: a file size limit stands in for the full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved;
            limit.rlim_cur = 8192;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        EXPECT_FALSE(outbox.Append("7\tkept 1\t" + big, dwError));
        EXPECT_NE(dwError, 0u);
        EXPECT_FALSE(outbox.Append("7\tkept 2\t" + big, dwError));
        EXPECT_EQ(outbox.InMemory(), 2u);
        EXPECT_EQ(outbox.Waiting(), 3u);
        if (bMounted)
            std::filesystem::remove(dir + "filler");
        else
            setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_TRUE(outbox.Append("7\twaiting after", dwError));
        EXPECT_EQ(outbox.InMemory(), 0u);
    }
    COutbox again(dir, 7);
    for (const COutbox::Line &line : again.Peek(100))
        records.push_back(line.valid ? line.text.substr(0, 8) : "damaged");
    const bool bNothingSetAside = !std::filesystem::exists(dir + "7_Rejected.txt");
    if (bMounted)
        umount(folder.c_str());
    EXPECT_EQ(records,
              (std::vector<std::string>{"7\twaitin", "7\tkept 1", "7\tkept 2", "7\twaitin"}));
    EXPECT_TRUE(bNothingSetAside);
}

TEST(OutboxRow, twelve_values_come_back_from_their_text_exactly)
{
    SYSTEMTIME st{};
    st.wYear = 2024;
    st.wMonth = 3;
    st.wDay = 5;
    st.wHour = 7;
    MeteoData data{};
    data.dWindSpeed = 0.1 + 0.2;
    data.dOutsideTemp = -1e-300;
    data.dHumidity = std::numeric_limits<double>::max();
    data.dPressure = 1013.25;
    data.dSolar = std::numeric_limits<double>::denorm_min();
    AverageSlot slot{};
    slot.dWindMeanDir = 1.0 / 3;
    slot.dWindStdDir = -1;
    const DbRow row = DbRow::Of(4000000000UL, st, data, slot);
    const std::string text = row.Text();
    // Short where that is exact, so that a person can read it.
    EXPECT_NE(std::string::npos, text.find("\t1013.25\t0\t")) << text;
    DbRow back;
    ASSERT_TRUE(DbRow::FromText(text, back));
    EXPECT_EQ(row.nStationID, back.nStationID);
    EXPECT_EQ("2024-03-5 07:00:00", back.time);
    EXPECT_EQ("05.03.2024 07:00:00", back.timeLocal);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(row.values[i], back.values[i]) << "value " << i + 4;
    const std::string cut = text.substr(0, text.rfind('\t'));
    for (const std::string &bad : {cut, text + "\t1", cut + "\t1x", std::string()})
        EXPECT_FALSE(DbRow::FromText(bad, back)) << bad;
}

}  // namespace
