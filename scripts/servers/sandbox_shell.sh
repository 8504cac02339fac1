# The shell one sandbox lives in, for scripts/servers/matrix.py: sources SANDBOX (a
# scripts/servers/NAME.sh), then runs the lines it reads on standard input one at a time (each a
# call of one of the sandbox's functions, with its own redirections), writing each one's exit
# status on the descriptor STATUS_FD. The shell variables a sandbox sets stay from one call to
# the next. When its input ends, or the shell is stopped, server_stop DIR runs.
# Usage: bash sandbox_shell.sh SANDBOX DIR STATUS_FD
sandbox=$1 dir=$2 status_fd=$3
# shellcheck disable=SC1090
source "$sandbox" || exit 1
stopped=
stop() {
    [ -n "$stopped" ] && return
    stopped=yes
    server_stop "$dir"
}
trap stop EXIT
trap 'exit 143' TERM INT HUP
while IFS= read -r line; do
    # The sandbox's functions read nothing from the runner: apt-get and daemons get /dev/null.
    eval "$line" </dev/null
    echo "$?" >&"$status_fd"
done
