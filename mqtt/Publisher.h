// The MQTT publisher: every accepted reading goes to "<Topic>/<station id>/state" (retained),
// the service's presence to "<Topic>/status" (online on every connection, offline as the last
// will and on a clean stop), and Home Assistant discovery configs to
// "<DiscoveryPrefix>/sensor/.../config" on every connection and whenever "online" arrives on
// "<DiscoveryPrefix>/status".
//
// Readings wait in a queue of their station's while the broker cannot be reached, those of
// before the first connection included; a full queue (Settings::queueLimit) drops its oldest
// and counts it. The
// connector threads only append to the queue: a broker that is away never slows their cycle.
// The library's own thread keeps the connection and reconnects with a back-off of 1 s doubled
// up to 10 s.
#pragma once

#include <memory>
#include <vector>

#include "mqtt/Messages.h"

namespace mqtt {

class Publisher;
struct PublisherDeleter {
    void operator()(Publisher *p) const;
};
using PublisherPtr = std::unique_ptr<Publisher, PublisherDeleter>;

// Starts a publisher for the stations (ids by block) and registers it for accepted readings.
// Null when the settings leave it off. Failures of the library are logged; the run goes on.
PublisherPtr Start(const Settings &settings, const std::vector<DWORD> &stations);

// Unregisters it, publishes "offline", disconnects and frees it. Readings still waiting are
// lost. Any thread; p may be null.
void Stop(PublisherPtr &p);

}  // namespace mqtt
