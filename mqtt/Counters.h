// Counters of the MQTT publisher for the web face's /metrics. The publisher is their only
// writer; readers take them without a lock. Built on every system, so that the metrics code
// need not know whether this build has a publisher.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "acquisition/StationTable.h"

namespace mqtt {

struct StationCounters {
    std::atomic<uint64_t> published{0};  // state messages the broker acknowledged
    std::atomic<uint64_t> queued{0};     // state messages waiting (kept or in flight)
    std::atomic<uint64_t> dropped{0};    // oldest messages given up to keep the queue bounded
    std::atomic<bool> active{false};     // the station has had a reading since the start
};

// Entry nIndex belongs to block nIndex of StationTable.
extern StationCounters Stats[STATION_BLOCKS];
extern std::atomic<bool> Running;    // a publisher is configured and started
extern std::atomic<bool> Connected;  // its broker connection is up

// The Prometheus lines of the counters (station label = 1-based position); empty while no
// publisher runs.
std::string MetricsText();

}  // namespace mqtt
