# Sourced by the benchmark scripts: their scratch directory, homes, stand-in
# service, runner and medians.
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# bench_begin: a scratch directory $work, removed on exit together with the
# stand-in and the tmux server of use_tmux; no setting of the caller's
# environment reaches the program.
bench_begin() {
  work=$(mktemp -d)
  server_pid=
  tmux_session=
  trap bench_cleanup EXIT
  unset KELVANE_LOG KELVANE_API_KEY KELVANET_API_KEY KELVANE_MODEL KELVANET_MODEL KELVANE_API_BASE_URL \
    KELVANET_API_BASE_URL
}
bench_cleanup() {
  [[ -z $tmux_session ]] || tmux kill-server 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}

# use_home NAME: $work/NAME as the home of the next runs.
use_home() {
  export HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/.config XDG_DATA_HOME=$work/$1/.local/share
  export XDG_STATE_HOME=$work/$1/.local/state SHELL=/bin/bash NO_COLOR=1
  mkdir -p "$HOME"
}

# start_stand_in [OPTIONS] [REPLIES.py]: runs bench/stand_in.py (its header
# lists the options; REPLIES.py holds the script's chat answers) in the
# background and sets server_pid and port.
start_stand_in() {
  PYTHONPATH=$bench_dir python3 "$bench_dir/stand_in.py" "$@" >"$work/port" &
  server_pid=$!
  for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.05; done
  port=$(head -n1 "$work/port")
  [[ -n $port ]] || { echo "the stand-in did not start" >&2; exit 1; }
}

# build_runner: $work/measure, from bench/measure.c (its header says what it
# prints).
build_runner() {
  cc -O2 -o "$work/measure" "$bench_dir/measure.c"
}

# median COLUMN < lines: the median of one column.
median() {
  awk -v c="$1" '{ print $c }' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.15g\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# use_tmux NAME: a tmux server of its own for the full-screen interface,
# started from here (and so on this script's CPUs); `tmux` talks to it.
use_tmux() {
  tmux_session="$1-$$"
  tmux() { command tmux -L "$tmux_session" "$@"; }
}

# interface_command BINARY [VAR=VALUE...]: the command that starts the
# full-screen interface of BINARY with $home as its home, against the
# stand-in, with the variables given added to its environment.
interface_command() {
  local binary=$1
  shift
  echo "env HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share" \
    "XDG_STATE_HOME=$home/.local/state SHELL=/bin/bash $* $binary --api-base-url http://127.0.0.1:$port" \
    "--api-key k1 --model m1"
}

# start_interface COMMAND: COMMAND in a detached 160x48 tmux session in
# $home/work.
start_interface() {
  tmux new-session -d -s "$tmux_session" -x 160 -y 48 -c "$home/work" "$1"
}

# wait_for_screen TEXT TRIES PAUSE: until the pane shows TEXT (a grep
# pattern), looking TRIES times PAUSE seconds apart; fails when it does not.
wait_for_screen() {
  for _ in $(seq "$2"); do
    tmux capture-pane -p -t "$tmux_session" 2>/dev/null | grep -q "$1" && return 0
    sleep "$3"
  done
  return 1
}
