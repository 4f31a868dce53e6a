#!/bin/sh
# Installs the peers the benchmark compares against, only those missing.
# Kept apart from scripts/install-deps.sh so CI does not pay for them.
set -eu
missing=""
for p in squid tinyproxy privoxy wrk nginx-light; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi
