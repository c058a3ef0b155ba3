// The MQTT publisher of the service run: started after the data server, stopped before it.
// Off unless [mqtt] Host is set.
#pragma once

// szFNINI is the full path of Pelmora.ini. A broker that cannot be reached is no failure.
void StartMqttBlock(const char *szFNINI);

// Publishes "offline" and disconnects.
void StopMqttBlock();
