// The publisher's messages without a broker: the state message's numbers, and the bound of a
// station's queue while no broker can be reached.
#include <gtest/gtest.h>

#include <cmath>

#include "mqtt/Counters.h"
#include "mqtt/Publisher.h"

namespace {

AcceptedReading Reading(double value)
{
    AcceptedReading r{};
    r.nStationID = 12;
    r.nIndex = 3;
    // SYSTEMTIME fields run year, month, day of week, day, hour, minute, second, milliseconds, so
    // this is 2026-12-10 12:50:43 and the time key reads "2026-12-10T12:50:43Z".
    r.st = SYSTEMTIME{2026, 12, 4, 10, 12, 50, 43, 0};
    r.data = MeteoData{64, 1, value, value, value, value, value, value, value};
    r.slot1.dWindMeanDir = 270;
    r.slot1.dWindStdDir = -1;
    return r;
}

}  // namespace

TEST(MqttMessages, state_values_are_the_file_line_values_and_missing_ones_are_null)
{
    // -0.04 keeps its sign as "-0.0" and 1012.25 rounds to "1012.2". -9999, NaN and infinity all
    // become null.
    const struct {
        double value;
        const char *json;  // each of the seven quantities, as the file's "%.1f" has it
    } cases[] = {{12.34, "12.3"},   {-0.04, "-0.0"}, {1012.25, "1012.2"},
                 {-9999.0, "null"}, {NAN, "null"},   {INFINITY, "null"}};
    for (const auto &c : cases) {
        const AcceptedReading r = Reading(c.value);
        const std::string json = mqtt::StateJson(r);
        std::string expected = "{\"time\":\"2026-12-10T12:50:43Z\"";
        for (const char *key :
             {"wind_speed", "wind_dir", "temperature", "humidity", "rain", "pressure", "solar"})
            expected += std::string(",\"") + key + "\":" + c.json;
        expected += ",\"wind_dir_10min\":270.0,\"wind_dir_spread_10min\":-1.0,";
        // Only the prefix up to the spread key is compared, so any keys after it do not affect
        // this test.
        EXPECT_EQ(expected, json.substr(0, expected.size())) << c.value;
    }
}

TEST(MqttMessages, a_station_queue_keeps_its_newest_readings_and_counts_the_dropped_ones)
{
    mqtt::Settings s;
    s.host = "127.0.0.1";
    s.port = 1;  // nobody listens there
    s.queueLimit = 5;
    mqtt::PublisherPtr p = mqtt::Start(s, {12});
    ASSERT_TRUE(p);
    // With 8 readings and a limit of 5, the oldest 3 are dropped and 5 stay queued, since nothing
    // can be published to port 1.
    for (int i = 0; i < 8; ++i)
        NotifyReadingSink(Reading(i));
    EXPECT_EQ(5u, mqtt::Stats[3].queued.load());
    EXPECT_EQ(3u, mqtt::Stats[3].dropped.load());
    EXPECT_EQ(0u, mqtt::Stats[3].published.load());
    // Stats is indexed by the reading's index 3, while the metrics label for the same station
    // reads "4".
    EXPECT_NE(std::string::npos,
              mqtt::MetricsText().find("pelmora_mqtt_dropped_total{station=\"4\"} 3\n"));
    mqtt::Stop(p);
    // After Stop the metrics text is empty.
    EXPECT_EQ("", mqtt::MetricsText());
}
