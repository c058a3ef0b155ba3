// The exports of a station driver library (see MeteoData.h for their contract): three, and
// the optional GetArchive.
#pragma once

#include "driver/MeteoData.h"

#if defined(_WIN32)
// Names and ordinals come from the library's module-definition file.
#define METEO_DRIVER_EXPORT extern "C"
#else
#define METEO_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

METEO_DRIVER_EXPORT void *METEO_DRIVER_CALL OpenPort();
METEO_DRIVER_EXPORT int32_t METEO_DRIVER_CALL GetData(void *hPort, MeteoData *pData);
METEO_DRIVER_EXPORT int32_t METEO_DRIVER_CALL ClosePort(void *hPort);
METEO_DRIVER_EXPORT int32_t METEO_DRIVER_CALL GetArchive(void *hPort, int64_t nAfterUtc,
                                                         MeteoArchive *pRecords, int32_t nMax,
                                                         int32_t *pnSkipped);
