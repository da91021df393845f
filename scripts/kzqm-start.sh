# Sourced by scripts/demo and the shell tests: start_kzqm KZQM NAME DATADIR SOCKET LOG starts a
# queue manager in the background, sets $server to its process id and waits
# until its socket is there; it fails with the server's output otherwise.
start_kzqm() {
  "$1" start "$2" --data "$3" --listen "unix:$4" >"$5" 2>&1 &
  server=$!
  _i=0
  while [ ! -S "$4" ]; do
    _i=$((_i + 1))
    if [ $_i -gt 100 ] || ! kill -0 "$server" 2>/dev/null; then
      echo "kzqm did not start:" >&2
      cat "$5" >&2
      return 1
    fi
    sleep 0.1
  done
}
