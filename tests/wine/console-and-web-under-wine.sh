#!/usr/bin/env bash
# Pelmora.exe under Wine reading a console through COM1 in serial mode, end to end into the
# measurement file, with its web face checked by a native client. Wine's COM1 is a link to a
# pseudo-terminal on which the native console emulator plays a console of default weather.
#
#   console-and-web-under-wine.sh WINDOWS_BIN_DIR CLIENT_PROBE CONSOLE_EMULATOR WORK_DIR
#
# Expects WINEPREFIX set up and a wineserver that stays up for the whole run.
set -euo pipefail

bin=$1
probe=$2
emulator=$3
work=$4
timeout=${PELMORA_WINE_SERVE_TIMEOUT:-90}

app=$work/console-app
mkdir -p "$app"
cp "$bin/Pelmora.exe" "$bin/Halmdrv.dll" "$bin/VantagePro.dll" "$app/"
port=$("$probe" free-port)
http_port=$("$probe" free-port)
printf '[General]\r\nPort=%s\r\nStations=1\r\nStationIDs=1\r\nStartDelay=500\r\nCycleTime=1000\r\nLog=1\r\nTrace=1\r\n[1]\r\nDriver=Halmdrv.dll\r\n[http]\r\nPort=%s\r\n' \
  "$port" "$http_port" > "$app/Pelmora.ini"
printf '[Settings]\r\nCOMPORT=1\r\nCOMSPEED=19200\r\n' > "$app/Halmdrv.ini"
printf '[Simulator]\r\nMode=serial\r\n' > "$app/VantageSim.ini"

emulator_pid=
pelmora_pid=
stop() {
  [ -z "$pelmora_pid" ] || kill "$pelmora_pid" 2> /dev/null || true
  [ -z "$emulator_pid" ] || kill "$emulator_pid" 2> /dev/null || true
}
trap stop EXIT

"$emulator" --pty "$work/console" > "$work/emulator.txt" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do
  [ -L "$work/console" ] && break
  # The emulator gives no other sign that its terminal is ready than the link.
  sleep 0.1
done
[ -L "$work/console" ] || { echo "FAIL: the console emulator made no terminal"; exit 1; }
# Wine's mount manager keeps dosdevices/com1 as the registry's Ports key says, and otherwise
# points it back at the first serial device of the host.
pty=$(readlink -f "$work/console")
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$pty" /f > /dev/null 2>&1
ln -sfn "$pty" "$WINEPREFIX/dosdevices/com1"

(cd "$app" && exec wine Pelmora.exe -d > "$work/pelmora-console.txt" 2>&1) &
pelmora_pid=$!

failures=0
if "$probe" web "$http_port" "$timeout"; then
  echo "ok:   the web face answers a native client"
else
  echo "FAIL: the web face"; failures=$((failures + 1))
fi

# The measurement file: the console's default weather, converted.
file=$app/1_Meteo$(date -u +%Y%m%d).txt
expected=$'19.3\t270.0\t22.5\t65.0\t5.8\t1013.2\t450.0'
line=$(head -n 1 "$file" 2> /dev/null | tr -d '\r' || true)
got=$(printf '%s\n' "$line" | awk -F'\t' '{print $2"\t"$3"\t"$6"\t"$7"\t"$8"\t"$9"\t"$10}')
if [ "$got" = "$expected" ]; then
  echo "ok:   COM1 to the measurement file: $line"
else
  echo "FAIL: the measurement file's first line is '$line', expected the values '$expected'"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ] || { tail -n 20 "$app"/Pelmora*.log "$work/pelmora-console.txt" 2> /dev/null || true; }
exit "$failures"
