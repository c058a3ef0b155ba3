/*
 * Renders the publisher's per-station counters and its connection flag as Prometheus text for the
 * metrics page. The publisher writes the storage defined here, and this function reads it with
 * relaxed loads, so each value is current on its own but the lines together are not one snapshot.
 */
#include "mqtt/Counters.h"

#include <cstdio>

namespace mqtt {

StationCounters Stats[STATION_BLOCKS];
std::atomic<bool> Running{false};
std::atomic<bool> Connected{false};

std::string MetricsText()
{
    std::string out;
    // An empty result carries no HELP or TYPE lines either, so callers can append it
    // unconditionally.
    if (!Running.load(std::memory_order_relaxed))
        return out;
    struct Counter {
        const char *name, *type, *help;
        // A pointer to member, so one loop serves all three counters by picking the field out of
        // each station's block.
        std::atomic<uint64_t> StationCounters::*field;
    };
    static const Counter counters[] = {
        {"pelmora_mqtt_published_total", "counter", "State messages the MQTT broker acknowledged.",
         &StationCounters::published},
        {"pelmora_mqtt_queued_messages", "gauge", "State messages waiting for the MQTT broker.",
         &StationCounters::queued},
        {"pelmora_mqtt_dropped_total", "counter",
         "Oldest state messages dropped from a full MQTT queue.", &StationCounters::dropped},
    };
    char line[192];
    for (const Counter &c : counters) {
        std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n", c.name, c.help, c.name,
                      c.type);
        out += line;
        for (int i = 0; i < STATION_BLOCKS; ++i) {
            // Blocks without a reading since Begin get no sample line at all, rather than a zero.
            if (!Stats[i].active.load(std::memory_order_relaxed))
                continue;
            // The label is the block position plus one: block 0 appears as station="1", not as its
            // station id.
            std::snprintf(line, sizeof line, "%s{station=\"%d\"} %llu\n", c.name, i + 1,
                          static_cast<unsigned long long>(
                              (Stats[i].*c.field).load(std::memory_order_relaxed)));
            out += line;
        }
    }
    std::snprintf(line, sizeof line,
                  "# HELP pelmora_mqtt_connected 1 while the MQTT broker connection is up.\n"
                  "# TYPE pelmora_mqtt_connected gauge\npelmora_mqtt_connected %d\n",
                  Connected.load(std::memory_order_relaxed) ? 1 : 0);
    out += line;
    return out;
}

}  // namespace mqtt
