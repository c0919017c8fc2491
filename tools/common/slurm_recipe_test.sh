#!/usr/bin/env bash
# The README's Slurm job array recipe, submitted as written (only its two
# folders point elsewhere) to a one-node Slurm cluster that this test starts
# on the loopback and stops again by process id. Its sheets must equal those
# of a one-machine folder run; a task killed by SIGKILL midway (as the OOM
# killer does it) and submitted again must make only what is missing and
# leave no temporary file. Needs root, slurm-wlm and munge
# (scripts/deps.sh); a cluster that does not come up is a failure.
#
# Usage: slurm_recipe_test.sh MOSAICSHOT README.md [SECONDS]
# (SECONDS: the test's deadline, 300 unless given; the cluster is stopped
# before it.)
set -euo pipefail
shopt -s nullglob

shot=$(realpath "$1")
readme=$2
work=$(mktemp -d /tmp/slurm-recipe.XXXXXX)
chmod 755 "$work"  # munged wants its socket's folder open to all
pids=()
declare -A daemon_of  # pid -> name
failed=1
# Within the test's deadline, so that a hang still stops the cluster.
deadline=$((SECONDS + ${3:-300} - 30))

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Cancels what still runs, then stops the daemons, newest first: TERM, and
# KILL for one that does not end within ten seconds.
stop_cluster() {
    if ((${#pids[@]})) && [[ -n ${SLURM_CONF-} ]]; then
        scancel --quiet --full --signal=KILL --user=root 2>/dev/null || true
        for _ in $(seq 40); do
            [[ -z $(squeue -h -o %i 2>/dev/null) ]] && break
            sleep 0.25
        done
    fi
    local i pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill -TERM "$pid" 2>/dev/null || continue
        for _ in $(seq 40); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.25
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

finish() {
    # A submitter still waiting would hold the test's output open until its
    # timeout: timeout passes the TERM on to sbatch.
    if [[ -n ${submitter-} ]] && kill -0 "$submitter" 2>/dev/null; then
        pkill -TERM -P "$submitter" 2>/dev/null || true
        wait "$submitter" 2>/dev/null || true
    fi
    stop_cluster
    if ((failed)); then
        for log in "$work"/*.log "$work"/slurm-*.out; do
            echo "--- $log" >&2
            tail -n 15 "$log" >&2
        done
    fi
    rm -rf "$work"
}
trap finish EXIT
# A step that fails says where, rather than ending the test without a word.
set -E
trap 'fail "line $LINENO: $BASH_COMMAND ended with code $?"' ERR

[[ $(id -u) -eq 0 ]] || fail "the one-node cluster runs as root"
for program in munged slurmctld slurmd sbatch squeue sinfo scancel ffmpeg; do
    command -v "$program" >/dev/null ||
        fail "$program is not installed (scripts/deps.sh installs slurm-wlm, munge and ffmpeg)"
done

# The recipe: the indented lines after its heading.
awk '/^Slurm job array/ { on = 1; next }
     on && /^    / { sub(/^    /, ""); print; seen = 1; next }
     on && seen { exit }' "$readme" >"$work/recipe.sh"
[[ -s $work/recipe.sh ]] || fail "no Slurm job array recipe in $readme"
sed -e "s|/shared/Films|$work/Films|g" -e "s|/shared/Sheets|$work/Sheets|g" \
    "$work/recipe.sh" >"$work/sheets.sh"
command=$(grep '^mosaicshot ' "$work/sheets.sh") ||
    fail "the recipe runs no mosaicshot: $(cat "$work/recipe.sh")"
[[ $command == *" $work/Films $work/Sheets" ]] ||
    fail "the recipe's folders are not /shared/Films and /shared/Sheets: $command"
[[ $command =~ shard=\$SLURM_ARRAY_TASK_ID/([0-9]+) ]] ||
    fail "the recipe gives no shard=\$SLURM_ARRAY_TASK_ID/N: $command"
parts=${BASH_REMATCH[1]}
# The recipe calls the program by name, as installed; the batch job gets
# this PATH (sbatch passes the environment on).
PATH="$(dirname "$shot"):$PATH"
export PATH

# Four tiny clips of different pictures, and one that takes a few seconds:
# 1080p with a keyframe a second, each second a copy of the first. e.mkv
# shares long.mkv's part.
films=$work/Films
mkdir -p "$films/sub"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=96x64:rate=25 -t 4 -c:v mpeg4 -g 25 \
    -f segment -segment_time 1 -reset_timestamps 1 "$work/tiny%d.mkv"
names=(a b e sub/g)
for i in "${!names[@]}"; do mv "$work/tiny$i.mkv" "$films/${names[i]}.mkv"; done
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 1 \
    -c:v libx264 -preset ultrafast "$work/second.mkv"
for _ in $(seq 8); do echo "file '$work/second.mkv'"; done >"$work/seconds.txt"
ffmpeg -loglevel error -f concat -safe 0 -i "$work/seconds.txt" -c copy "$films/long.mkv"

# The one-machine run the parts must add up to, and which part holds which
# file (with all made, each part's run names its own files as up to date).
eval "${command/shard=\$SLURM_ARRAY_TASK_ID\/$parts /}" 2>"$work/whole.err" ||
    fail "the one-machine run failed: $(cat "$work/whole.err")"
mv "$work/Sheets" "$work/Whole"
for ((i = 0; i < parts; i++)); do
    "$shot" verbose=1 shard="$i/$parts" width=64 cols=1 rows=1 "$films" "$work/Whole" \
        >/dev/null 2>"$work/part$i.err" &
done
wait
declare -A part_of
for ((i = 0; i < parts; i++)); do
    while read -r rel; do part_of[$rel]=$i; done < <(
        sed -n 's/^mosaicshot: \(.*\): up to date, .* kept$/\1/p' "$work/part$i.err")
done
((${#part_of[@]} == ${#names[@]} + 1)) || fail "the parts hold ${#part_of[@]} files, not $((${#names[@]} + 1))"
victim=${part_of[long.mkv]}
neighbours=()
for rel in "${!part_of[@]}"; do
    [[ $rel != long.mkv && ${part_of[$rel]} == "$victim" ]] && neighbours+=("${rel%.mkv}.jpg")
done
((${#neighbours[@]})) || fail "long.mkv has a part of its own; give it a neighbour"

# The cluster: munge with a key of its own, a controller and one node with
# as many CPUs as all eight tasks ask for, on free loopback ports.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    echo "$port"
}
host=$(uname -n)
host=${host%%.*}
mkdir -p "$work/state" "$work/spool"
head -c 1024 /dev/urandom >"$work/munge.key"
chmod 600 "$work/munge.key"
ctld_port=$(free_port)
node_port=$(free_port)
((ctld_port != node_port)) || node_port=$((ctld_port + 1))
cat >"$work/slurm.conf" <<EOF
ClusterName=recipe
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.sock
CommunicationParameters=NoInAddrAny
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=node0 NodeHostname=$host NodeAddr=127.0.0.1 CPUs=32 State=UNKNOWN
PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf
munged -F --key-file="$work/munge.key" --socket="$work/munge.sock" --pid-file="$work/munged.pid" \
    --seed-file="$work/munged.seed" --log-file="$work/munged.log" >"$work/munged.out.log" 2>&1 &
pids+=($!) daemon_of[$!]=munged
slurmctld -D -f "$SLURM_CONF" >"$work/slurmctld.out.log" 2>&1 &
pids+=($!) daemon_of[$!]=slurmctld
slurmd -D -f "$SLURM_CONF" -N node0 >"$work/slurmd.out.log" 2>&1 &
pids+=($!) daemon_of[$!]=slurmd
for _ in $(seq 120); do
    [[ $(sinfo -h -n node0 -o %t 2>/dev/null) == idle ]] && break
    for pid in "${pids[@]}"; do
        kill -0 "$pid" 2>/dev/null || fail "${daemon_of[$pid]} ended at its start"
    done
    sleep 0.5
done
[[ $(sinfo -h -n node0 -o %t 2>&1) == idle ]] ||
    fail "the Slurm node is not idle after a minute: $(sinfo -h -n node0 -o %t 2>&1)"

cd "$work"
job_of() { sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' "$1"; }
# sbatch --wait, its output to the file $1, within the deadline: its exit code.
submit() {
    local out=$1 rc=0
    shift
    timeout "$((deadline > SECONDS ? deadline - SECONDS : 1))" sbatch --wait "$@" >"$out" 2>&1 ||
        rc=$?
    ((rc != 124)) || fail "sbatch --wait $* did not end within the test's deadline"
    return "$rc"
}

# As written: every part made, and the whole as on one machine.
submit submit1.out sheets.sh || fail "the array failed: $(cat submit1.out)"
diff -r Whole Sheets >&2 || fail "the array's sheets differ from the one-machine run's"

# Again from scratch, with the task that holds long.mkv killed midway, once a
# neighbour is made and long.mkv's sheet is under way. SIGKILL, as the OOM
# killer sends it, to every process of the task: its environment names it.
# (scancel and a time limit send SIGTERM first, on which the programs clean
# up themselves.)
task_pids() {
    grep -lzx "SLURM_CONF=$SLURM_CONF" /proc/[0-9]*/environ 2>/dev/null |
        xargs -r grep -lzx "SLURM_ARRAY_JOB_ID=$1" 2>/dev/null |
        xargs -r grep -lzx "SLURM_ARRAY_TASK_ID=$2" 2>/dev/null | cut -d/ -f3 || true
}
rm -rf Sheets
: >submit2.out  # read below before the submitter may have opened it
submit submit2.out sheets.sh &
submitter=$!
job=
while ((SECONDS < deadline)) || fail "task $victim was not killed within the deadline"; do
    job=$(job_of submit2.out)
    made=0
    for n in "${neighbours[@]}"; do [[ -e Sheets/$n ]] && made=1; done
    temps=(Sheets/.long.jpg-??????.jpg)
    if [[ -n $job ]] && ((made && ${#temps[@]})); then
        mapfile -t victims < <(task_pids "$job" "$victim")
        # Some may end between the listing and the kill (a child done with a
        # neighbour): the checks below tell whether the task was stopped.
        if ((${#victims[@]})); then
            kill -KILL "${victims[@]}" 2>/dev/null || true
            break
        fi
    fi
    [[ -e Sheets/long.jpg ]] &&
        fail "task $victim made long.jpg before it could be killed (does it have two cores?)"
    kill -0 "$submitter" 2>/dev/null || fail "the array ended before task $victim was killed"
    sleep 0.01
done
if wait "$submitter"; then fail "the array succeeded with task $victim killed"; fi
[[ ! -e Sheets/long.jpg ]] || fail "task $victim made long.jpg before it was killed"
leftovers=(Sheets/.long.jpg-??????.jpg)
((${#leftovers[@]})) || fail "the killed task left no temporary file to clean up"
# Every other part's sheets are made, and whole.
present=0
while read -r rel; do
    if [[ $rel == long.jpg || " ${neighbours[*]} " == *" $rel "* ]]; then
        if [[ -e Sheets/$rel ]]; then ((++present)); fi
    else
        cmp -s "Whole/$rel" "Sheets/$rel" ||
            fail "with task $victim killed, $rel is not as it should be"
    fi
done < <(cd Whole && find . -type f -printf '%P\n')

# Submitted again, it makes only what is missing and removes the leftover.
declare -A before
for f in Sheets/*.jpg Sheets/*/*.jpg; do before[$f]=$(stat -c '%i %y' "$f"); done
submit submit3.out --array="$victim" sheets.sh ||
    fail "the resubmitted task failed: $(cat submit3.out)"
for f in "${!before[@]}"; do
    [[ $(stat -c '%i %y' "$f") == "${before[$f]}" ]] || fail "$f was made again"
done
log=slurm-$(job_of submit3.out)_$victim.out
summary="$((${#neighbours[@]} + 1 - present)) made, $present up to date"
grep -q "^mosaicshot: $summary, 0 not video, 0 failed" "$log" ||
    fail "the resubmitted task did not say $summary: $(cat "$log")"
grep -q "removed the leftover temporary file $work/${leftovers[0]}" "$log" ||
    fail "the leftover's removal is not said: $(cat "$log")"
[[ -z $(find Sheets -name '.*') ]] || fail "temporary files are left: $(find Sheets -name '.*')"
diff -r Whole Sheets >&2 || fail "after the resubmission the sheets differ from the one-machine run's"
echo "Slurm recipe: $parts parts as written; part $victim killed and resubmitted: $summary"
failed=0
