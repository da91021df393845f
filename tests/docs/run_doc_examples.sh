#!/bin/sh
# usage: run_doc_examples.sh BUILD_DIR DOC.md...
# Runs every ```rexx block of the given documents with regina against a fresh
# queue manager QM1 (the name the documents use). When a ```output block
# follows a program, the program's output must equal it line for line.
set -eu
. "$(dirname "$0")/../../scripts/kzqm-start.sh"
build=$1; shift
work=$(mktemp -d /tmp/admcmd-docs.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

sock=$work/QM1.sock
start_kzqm "$build/bin/kzqm" QM1 "$work/data" "$sock" "$work/kzqm.out"
export KZSERVER="unix:$sock" LD_LIBRARY_PATH="$build/lib"

failed=0; count=0
for doc in "$@"; do
  base=$(basename "$doc" .md)
  # Split the document into numbered files: N.rexx for programs, N.output for
  # the expected output that follows one.
  awk -v dir="$work" -v base="$base" '
    /^```rexx[ ]*$/   { n++; f = dir "/" base "." n ".rexx"; inblk = 1; next }
    /^```output[ ]*$/ { f = dir "/" base "." n ".output"; inblk = 1; next }
    /^```/ && inblk   { inblk = 0; close(f); next }
    inblk             { print > f }
  ' "$doc"
  for prog in "$work/$base".*.rexx; do
    [ -e "$prog" ] || continue
    count=$((count + 1))
    expected=${prog%.rexx}.output
    if ! actual=$(cd "$work" && regina "$prog" 2>&1); then
      echo "FAILED (exit code): $doc block $(basename "$prog")"; echo "$actual"; failed=$((failed + 1)); continue
    fi
    if [ -e "$expected" ] && [ "$actual" != "$(cat "$expected")" ]; then
      echo "FAILED (output differs): $doc block $(basename "$prog")"
      echo "$actual" | diff "$expected" - || true
      failed=$((failed + 1)); continue
    fi
    echo "ok: $doc $(basename "$prog")"
  done
done
echo "$((count - failed)) passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$count" -gt 0 ]
