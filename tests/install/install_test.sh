#!/bin/sh
# usage: install_test.sh BUILD_DIR PROGRAM.rexx [REGINA]
set -eu
. "$(dirname "$0")/../../scripts/kzqm-start.sh"
build=$1
program=$2
regina=${3:-regina}
work=$(mktemp -d /tmp/admcmd-install.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

DESTDIR= cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
libdir=$(dirname "$(find "$prefix" -name libadmcmd.so | head -1)")
for f in "$libdir/libadmcmd.so" "$libdir/libkzic.so" "$libdir/libkos.so.1" "$prefix/bin/kzqm" \
         "$prefix/share/admcmd/examples" "$prefix/share/doc/admcmd/functions.md" \
         "$prefix/share/doc/admcmd/copyright" "$prefix/share/doc/admcmd/changelog.gz" \
         "$prefix/share/man/man1/kzqm.1.gz" "$prefix/share/man/man1/kzsc.1.gz" \
         "$prefix/share/man/man1/kzbroker.1.gz" "$prefix/share/man/man7/admcmd.7.gz" "$prefix/etc/logrotate.d/kzqm" \
         "$prefix/lib/systemd/system/kzqm@.service"; do
  [ -e "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
# The manual pages are whole: each has its name section.
for page in man1/kzqm.1 man1/kzsc.1 man1/kzbroker.1 man7/admcmd.7; do
  gzip -dc "$prefix/share/man/$page.gz" | grep -q '^\.SH NAME' || { echo "no NAME in $page" >&2; exit 1; }
done
# The installed library must not point back into the build tree.
if readelf -d "$libdir/libadmcmd.so" | grep -q "$build"; then
  echo "libadmcmd.so still refers to the build folder" >&2; exit 1
fi

sock=$work/QMI.sock
start_kzqm "$prefix/bin/kzqm" QMI "$work/data" "$sock" "$work/kzqm.out"

out=$(env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$libdir" KZSERVER="unix:$sock" \
      "$regina" "$program" QMI)
echo "$out"
echo "$out" | grep -q "^0 0 0 ADMCMDINIT OK" || { echo "ADMCMDINIT failed" >&2; exit 1; }
echo "$out" | grep -q "^0 0 0 ADMCMDC OK" || { echo "ADMCMDC failed" >&2; exit 1; }
echo "$out" | grep -q "^0 0 0 ADMCMDTERM OK" || { echo "ADMCMDTERM failed" >&2; exit 1; }
