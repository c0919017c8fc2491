# Sourced by the bench scripts: runs a command under /usr/bin/time -v and
# prints one table row: label, wall seconds, CPU seconds, peak memory in MB.
#   timed LABEL COMMAND...
timed() {
    local label=$1
    shift
    local log
    log=$(mktemp)
    if ! /usr/bin/time -v "$@" >/dev/null 2>"$log"; then
        echo "| $label | failed | | |"
        tail -5 "$log" >&2
        rm -f "$log"
        return 0
    fi
    awk -v label="$label" '
        /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); wall = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2] }
        /User time/ { user = $NF }
        /System time/ { sys = $NF }
        /Maximum resident set size/ { rss = $NF }
        END { printf "| %s | %.2f | %.2f | %.0f |\n", label, wall, user + sys, rss / 1024 }' "$log"
    rm -f "$log"
}

need_tools() {
    local missing=()
    [[ -x /usr/bin/time ]] || missing+=(time)
    command -v ffmpeg >/dev/null || missing+=(ffmpeg)
    if ((${#missing[@]})); then
        apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}
