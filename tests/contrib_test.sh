#!/usr/bin/env bash
# The systemd units and the Kubernetes CronJob of contrib/: that systemd reads the units without a
# complaint (systemd-analyze verify, where installed), that the service keeps its sandbox and the
# timer its random delay, and that every option the service and the CronJob give mailbroom is one
# the built program knows, with the CronJob's shards, completions and parallelism all one number.
# The deadlines follow from the run's bound: the service's TimeoutStartSec and the Job's
# activeDeadlineSeconds (for every try of an index) leave a minute above --run-max-time. The
# CronJob retries exit status 6 and fails an index at 1, 2 and 3, asks for resources, writes its
# keys plainly, and runs the image that the Containerfile builds from the .deb.
# Usage: contrib_test.sh SOURCE_DIR PROGRAM
set -euo pipefail
source=$1 program=$2
service=$source/contrib/systemd/mailbroom.service
timer=$source/contrib/systemd/mailbroom.timer
manifest=$source/contrib/kubernetes/cronjob.yaml
containerfile=$source/contrib/kubernetes/Containerfile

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

# A deadline must outlast the run's bound by the minute that covers the stop of a hung account
# (5 s past the bound) and the program's start and end.
readonly slackSeconds=60
runBound() { # OPTION... -> the N of --run-max-time=N, or nothing
    local option
    for option in "$@"; do
        [[ $option == --run-max-time=* ]] && echo "${option#--run-max-time=}"
    done
}
bound=$(runBound "${words[@]:1}")
[ -n "$bound" ] || fail "ExecStart gives no --run-max-time: $exec_start"
timeout=$(sed -n 's/^TimeoutStartSec=//p' "$service")
case $timeout in
*min) timeoutSeconds=$((${timeout%min} * 60)) ;;
*s) timeoutSeconds=${timeout%s} ;;
*[0-9]) timeoutSeconds=$timeout ;;
*) timeoutSeconds=0 ;;
esac
[ -n "$bound" ] && ((timeoutSeconds < bound + slackSeconds)) &&
    fail "TimeoutStartSec=$timeout leaves less than ${slackSeconds} s above --run-max-time=$bound"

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
    python3 - "$manifest" "$slackSeconds" >"$scratch/cronjob" <<'PY' || fail "cannot read $manifest"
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
def number(option):
    found = [w.split("=", 1)[1] for w in command if w.startswith(option + "=")]
    return int(found[0]) if len(found) == 1 and found[0].isdigit() else None
bound, jitter = number("--run-max-time"), number("--jitter") or 0
slack = int(sys.argv[2])
if bound is None:
    problems.append("the command gives no --run-max-time")
else:
    if jitter >= bound:
        problems.append("--jitter=%d leaves no time of --run-max-time=%d" % (jitter, bound))
    tries = 1 + job.get("backoffLimitPerIndex", job.get("backoffLimit", 6))
    deadline = job.get("activeDeadlineSeconds")
    if not isinstance(deadline, int) or deadline < tries * (bound + slack):
        problems.append("activeDeadlineSeconds %s is less than %d tries of --run-max-time=%d and "
                        "%d s" % (deadline, tries, bound, slack))
# Exit status 6 is tried again; 1, 2 and 3 are not.
failing, retried = set(), False
for rule in (job.get("podFailurePolicy") or {}).get("rules", []):
    codes = rule.get("onExitCodes") or {}
    if codes.get("containerName") not in (None, "mailbroom"):
        continue
    values = set(codes.get("values", []))
    if rule.get("action") in ("FailJob", "FailIndex") and codes.get("operator") == "In":
        failing |= values
    if rule.get("action") in ("FailJob", "FailIndex") and codes.get("operator") == "NotIn":
        failing |= set(range(1, 256)) - values
    if rule.get("action") == "Count" and codes.get("operator") == "In" and 6 in values:
        retried = True
if not {1, 2, 3} <= failing:
    problems.append("podFailurePolicy does not fail exit statuses 1, 2 and 3 at once")
if 6 in failing or not retried:
    problems.append("podFailurePolicy does not try exit status 6 again")
if pod.get("restartPolicy") != "Never":
    problems.append("podFailurePolicy needs restartPolicy Never")
for container in pod.get("containers", []) + pod.get("initContainers", []):
    if not (container.get("resources") or {}).get("requests"):
        problems.append("the container %s asks for no resources" % container.get("name"))
images = {c.get("image") for c in pod.get("containers", []) + pod.get("initContainers", [])}
print("; ".join(problems) or "ok")
print(" ".join(sorted(images)))
for word in command[1:]:
    print(word)
PY
    problems=$(head -n1 "$scratch/cronjob")
    [ "$problems" = ok ] || fail "cronjob.yaml: $problems"
    images=$(sed -n 2p "$scratch/cronjob")
    mapfile -t options < <(tail -n +3 "$scratch/cronjob")
    checkOptions cronjob.yaml "${options[@]}"
    # The image the Containerfile's build line tags is the one the pods run.
    for image in $images; do
        grep -qF -- "-t $image " "$containerfile" ||
            fail "the Containerfile does not build $image, which cronjob.yaml runs"
    done
else
    echo "python3 with PyYAML is not installed: the manifest is not checked"
fi
# Keys written as every reader of Kubernetes manifests expects, not through YAML escapes.
grep -n '\\x[0-9a-fA-F][0-9a-fA-F]' "$manifest" && fail "cronjob.yaml escapes characters of its keys"
# Every top-level key of a Kubernetes object is there, as plain words.
for key in apiVersion kind metadata; do
    grep -qx "$key:.*" "$manifest" || fail "cronjob.yaml has no plain $key key"
done

# The image: Debian, the package installed from the .deb with its dependencies, run as the pod's
# user.
grep -q '^FROM debian:' "$containerfile" || fail "the Containerfile is not based on Debian"
grep -q 'apt-get install .*/tmp/mailbroom_\*\.deb' "$containerfile" ||
    fail "the Containerfile does not install the .deb"
grep -qx 'USER 65534:65534' "$containerfile" || fail "the Containerfile does not run as 65534"
exit $status
