// One listener for every accepted reading, besides the table, the files and the database: the
// MQTT publisher registers here. Connector threads call it after they left MeteoDataGuard, with
// copies, so a listener never holds up the table; it must not block either.
#pragma once

#include "acquisition/StationTable.h"
#include "driver/MeteoData.h"
#include "platform/win32.h"

struct AcceptedReading {
    DWORD nStationID;
    LONG nIndex;        // block of StationTable
    SYSTEMTIME st;      // UTC time of the reading
    MeteoData data;     // as the measurement file has it
    AverageSlot slot1;  // slot 1 (10 minutes) after the reading was added; its pointers are stale
};

typedef void (*ReadingSinkFn)(const AcceptedReading &reading, void *context);

// Sets the listener (null removes it). Returns once no connector is inside the previous one,
// so its context may be freed then. Any thread.
void SetReadingSink(ReadingSinkFn fn, void *context);

// Called by the connector threads.
void NotifyReadingSink(const AcceptedReading &reading);
