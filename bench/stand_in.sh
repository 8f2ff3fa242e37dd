# Sourced by the benchmark scripts. `start_stand_in` runs the Python
# stand-in service the script wrote to $work/stand_in.py (it prints its port
# first) in the background and sets server_pid and port.
start_stand_in() {
  python3 "$work/stand_in.py" >"$work/port" &
  server_pid=$!
  for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.05; done
  port=$(head -n1 "$work/port")
  [[ -n $port ]] || { echo "the stand-in did not start" >&2; exit 1; }
}
