#!/usr/bin/env bash
# The systemd units and the Kubernetes CronJob of contrib/: that systemd reads the units without a
# complaint (systemd-analyze verify, where installed), that the service keeps its sandbox and the
# timer its random delay, and that every option the service and the CronJob give mailbroom is one
# the built program knows, with the CronJob's shards, completions and parallelism all one number.
# Usage: contrib_test.sh SOURCE_DIR PROGRAM
set -euo pipefail
source=$1 program=$2
service=$source/contrib/systemd/mailbroom.service
timer=$source/contrib/systemd/mailbroom.timer
manifest=$source/contrib/kubernetes/cronjob.yaml

scratch=$(mktemp -d /tmp/mailbroom-contrib-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
    echo "$*"
    status=1
}

# The long options the program knows, from its --help.
known=" $("$program" --help | grep -o -- '^--[a-z-]*' | tr '\n' ' ') "
checkOptions() { # WHERE OPTION...
    local where=$1
    shift
    for option in "$@"; do
        [[ $option == --* ]] || continue
        [[ $known == *" ${option%%=*} "* ]] || fail "$where gives $option, which mailbroom does not know"
    done
}

# The service's settings that must stay, one per line: the sandbox, and the homes of the locks,
# the state and the credentials.
while read -r setting; do
    grep -qxF "$setting" "$service" || fail "mailbroom.service lacks $setting"
done <<'SETTINGS'
Type=oneshot
DynamicUser=yes
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
RuntimeDirectory=mailbroom
StateDirectory=mailbroom
Environment=XDG_RUNTIME_DIR=%t/mailbroom XDG_STATE_HOME=%S
LoadCredential=accounts.toml:/etc/mailbroom/accounts.toml
LoadCredential=password:/etc/mailbroom/passwords
SETTINGS
grep -qx 'RandomizedDelaySec=[0-9]*[a-z]*' "$timer" || fail "mailbroom.timer has no RandomizedDelaySec"
grep -q '^\[Install\]' "$service" && fail "mailbroom.service would be enabled by itself: only the timer is"

exec_start=$(sed -n 's/^ExecStart=//p' "$service")
read -r -a words <<<"$exec_start"
[ "${words[0]}" = /usr/bin/mailbroom ] || fail "ExecStart runs ${words[0]}"
[[ " ${words[*]} " == *" --config=\${CREDENTIALS_DIRECTORY}/accounts.toml "* ]] ||
    fail "ExecStart does not read the accounts file from the credentials: $exec_start"
checkOptions ExecStart "${words[@]:1}"

if command -v systemd-analyze >/dev/null; then
    # The units as installed, the program where this build has it.
    sed "s|/usr/bin/mailbroom|$program|" "$service" >"$scratch/mailbroom.service"
    cp "$timer" "$scratch/mailbroom.timer"
    out=$(systemd-analyze verify --man=no "$scratch/mailbroom.service" "$scratch/mailbroom.timer" 2>&1) ||
        fail "systemd-analyze verify failed: $out"
    [ -z "$out" ] || fail "systemd-analyze verify complained: $out"
    # The check itself catches a fault: a service whose program is missing does not pass.
    mkdir "$scratch/broken"
    sed "s|/usr/bin/mailbroom|$scratch/missing|" "$service" >"$scratch/broken/mailbroom.service"
    systemd-analyze verify --man=no "$scratch/broken/mailbroom.service" >/dev/null 2>&1 &&
        fail "systemd-analyze verify passed a service without its program"
else
    echo "systemd-analyze is not installed: the units are not verified by systemd"
fi

if python3 -c 'import yaml' 2>/dev/null; then
    # The manifest: prints the options of the mailbroom container's command, one a line, after a
    # first line of problems found ("ok" when none).
    python3 - "$manifest" >"$scratch/cronjob" <<'PY' || fail "cannot read $manifest"
import re, sys, yaml
problems = []
documents = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
cronjobs = [d for d in documents if d.get("kind") == "CronJob"]
if len(cronjobs) != 1:
    print("the manifest holds %d CronJobs, not one" % len(cronjobs))
    sys.exit(0)
def holding(node, key):
    """The first mapping under `node` (itself included, depth first) that has `key`."""
    if isinstance(node, dict):
        if key in node:
            return node
        children = node.values()
    elif isinstance(node, list):
        children = node
    else:
        return None
    for child in children:
        found = holding(child, key)
        if found is not None:
            return found
    return None
job = holding(cronjobs[0], "completionMode") or {}
pod = holding(job, "containers") or {"containers": []}
ours = [c for c in pod["containers"] if c.get("command", [""])[0] == "mailbroom"]
if len(ours) != 1:
    print("no single container runs mailbroom")
    sys.exit(0)
command = ours[0]["command"] + ours[0].get("args", [])
shards = [m.group(1) for m in (re.fullmatch(r"--shard=auto/(\d+)", w) for w in command) if m]
if job.get("completionMode") != "Indexed":
    problems.append("the Job is not Indexed")
if len(shards) != 1:
    problems.append("the command has no single --shard=auto/N")
elif not (job.get("completions") == job.get("parallelism") == int(shards[0])):
    problems.append("completions %s, parallelism %s and --shard=auto/%s differ"
                    % (job.get("completions"), job.get("parallelism"), shards[0]))
if "--all-accounts" not in command:
    problems.append("the command does not run --all-accounts")
print("; ".join(problems) or "ok")
for word in command[1:]:
    print(word)
PY
    problems=$(head -n1 "$scratch/cronjob")
    [ "$problems" = ok ] || fail "cronjob.yaml: $problems"
    mapfile -t options < <(tail -n +2 "$scratch/cronjob")
    checkOptions cronjob.yaml "${options[@]}"
else
    echo "python3 with PyYAML is not installed: the manifest is not checked"
fi
exit $status
