#!/bin/sh
# The client reads the "Debug" overrides scripts/run writes: run it in a scratch home holding the
# local fake service's addresses and look for them in what it reports.
# Arguments: the vesku executable, the source folder, a scratch folder.
set -eu
vesku=$1
source=$2
home=$3
rm -rf "$home"
mkdir -p "$home/config/quorbel-vesku" "$home/data"
python3 "$source/scripts/write-debug-overrides" "$home/config/quorbel-vesku/user.reg.db" \
    WebServiceURL=https://127.0.0.1:40999 MainBaseURL=127.0.0.1:40999 StorageBaseURL=127.0.0.1:40999
out=$(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" "$vesku")
expected="Service addresses: web service https://127.0.0.1:40999, storage https://127.0.0.1:40999/, gateway list https://127.0.0.1:40999/Host/GetGWList.ashx; this computer is not registered."
printf '%s\n' "$out" | grep -qxF "$expected" || { printf 'missing: %s\nin:\n%s\n' "$expected" "$out"; exit 1; }
