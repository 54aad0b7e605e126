#!/usr/bin/env bash
# Runs a Windows program under Wine 8 (64-bit loader), quiet, in $WINEPREFIX.
# The prefix is prepared by scripts/win_test.sh (wineserver started, services settled).
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d;mscoree,mshtml=}
exec /usr/lib/wine/wine64 "$@"
