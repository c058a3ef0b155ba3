/*
 * Starts and stops the MQTT publisher from Pelmora.ini in builds that have one; other builds only
 * log an error when [mqtt] Host is set.
 */
#include "service/MqttBlock.h"

#include <memory>

#include "platform/win32.h"
#include "service/Log.h"

#ifdef PELMORA_MQTT
#include "mqtt/Publisher.h"

namespace {
mqtt::PublisherPtr Publisher;
}

void StartMqttBlock(const char *szFNINI)
{
    Publisher = mqtt::Start(mqtt::ReadSettings(szFNINI), mqtt::ConfiguredStations(szFNINI));
}

void StopMqttBlock() { mqtt::Stop(Publisher); }
#else
void StartMqttBlock(const char *szFNINI)
{
    // Only whether Host is empty matters here, so a longer host name cut to fit still counts as
    // set.
    char szHost[8] = "";
    GetPrivateProfileStringA("mqtt", "Host", "", szHost, sizeof szHost, szFNINI);
    if (szHost[0] != '\0')
        WriteLog("ERROR MQTT: this build of the program has no MQTT publisher; [mqtt] is ignored");
}

void StopMqttBlock() {}
#endif
