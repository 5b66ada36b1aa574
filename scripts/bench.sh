#!/usr/bin/env bash
# Measures the optimised tarn (as scripts/run.sh builds it): for each command, the instructions it
# runs (valgrind's callgrind, total Ir: a loaded machine does not change it), its wall time and its
# peak memory (maximum resident set), each figure beside its goal. Every run gets its own emulated
# root: a fresh one, or a copy of a used one (one on which the utility has already listed, read and
# changed settings).
#
#   bash scripts/bench.sh            the built-in machine's commands, then the machines of copies
#   bash scripts/bench.sh builtin    only the built-in machine's commands
#   bash scripts/bench.sh scale      only the machines of 1, 8, 32 and 128 copies of the four-port
#                                    100G adapter, of the one-port 100G adapter and of the 40G adapter
#
# Goals: every command of the built-in machine under 50 M instructions; with 32 copies of the 40G
# adapter, reading the last one at most 1.3 times one copy's figure; listing 32 four-port 100G
# copies at most 32 times one copy, and 128 one-port 100G adapters at most 128 times one. A figure
# over its goal is marked MISS. Not part of the test command: nothing here passes or fails.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
what="${1:-all}"
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build/release" -j2 --target tarn >/dev/null
tarn="$top/build/release/tarn"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

command_goal=50000000  # instructions of one command of the built-in machine
misses=0

# One measured run of tarn "$@" on the root $1 and the machine file $2 (empty: the built-in machine);
# both runs start from a copy of the same root. Sets ir (instructions), wall (s), peak (MiB), rc.
measure() {
    local root="$1" machine="$2"
    shift 2
    local run="$work/run"
    rm -rf "$run" && mkdir -p "$run" && cp -a "$root/." "$run/"
    ir=$(cd "$work" && TARN_EMU_ROOT="$run" TARN_EMU_MACHINE="$machine" \
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$tarn" "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p' || true)  # the exit code is taken below
    rm -rf "$run" && mkdir -p "$run" && cp -a "$root/." "$run/"
    rc=0
    (cd "$work" && TARN_EMU_ROOT="$run" TARN_EMU_MACHINE="$machine" \
        /usr/bin/time -f '%e %M' -o "$work/time" "$tarn" "$@" >/dev/null 2>&1) || rc=$?
    local kib
    # The last line: time puts a line of its own before it when the command fails.
    read -r wall kib < <(tail -n 1 "$work/time")
    peak=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
}

# Sets mark to "ok" or "MISS" (counted) for a figure against the largest value it may take.
judge() {
    if awk -v f="$1" -v g="$2" 'BEGIN { exit !(f <= g) }'; then
        mark=ok
    else
        mark=MISS
        misses=$((misses + 1))
    fi
}

millions() { awk -v n="$1" 'BEGIN { printf "%.1f M", n / 1e6 }'; }

header() {
    printf '%-46s %12s %10s %8s %8s %4s\n' "$1" "instructions" "goal" "wall s" "peak MiB" "exit"
}

row() {  # label, goal in instructions (empty: none)
    local goal=""
    mark=""
    if [ -n "$2" ]; then
        goal="< $(millions "$2")"
        judge "$ir" "$2"
    fi
    printf '%-46s %12s %10s %8s %8s %4s  %s\n' "$1" "$(millions "$ir")" "$goal" "$wall" "$peak" "$rc" "$mark"
}

# A used root: the utility has listed the adapters, read both families and changed a setting on
# each (the 100G tx_balancing, the 40G mode there and back), so the stores exist.
used_root() {
    local root="$1" machine="$2" nic100="$3" nic40="$4"
    mkdir -p "$root"
    run() { (cd "$work" && TARN_EMU_ROOT="$root" TARN_EMU_MACHINE="$machine" "$tarn" "$@" >/dev/null 2>&1) || true; }
    run -devices
    run "-nic=$nic100" -get
    run "-nic=$nic40" -get
    run "-nic=$nic100" -set 'tx_balancing enable'
    run "-nic=$nic40" -set 4x10G
    run "-nic=$nic40" -set 1x40G
}

builtin() {
    mkdir -p "$work/fresh"
    used_root "$work/used" "" 1 3
    local state debug
    for state in fresh used; do
        for debug in "" "-debug_pyx_driver"; do
            header "built-in machine, $state root ${debug:+(-debug_pyx_driver)}"
            while IFS='|' read -r label args; do
                local -a argv=()
                eval "argv=($args)"
                [ -n "$debug" ] && argv+=("$debug")
                measure "$work/$state" "" "${argv[@]}"
                row "$label" "$command_goal"
            done <<'EOF'
-devices|-devices
-nic=1 -get|-nic=1 -get
-nic=1 -get tx_balancing|-nic=1 -get tx_balancing
-nic=1 -set 2x50 (100G, changes)|-nic=1 -set 2x50
-nic=3 -get|-nic=3 -get
-nic=3 -set 4x10G (40G, changes)|-nic=3 -set 4x10G
EOF
        done
    done
}

# A machine of $2 copies of an adapter, each on its own bus (the bus number is hexadecimal in the
# function's address) with its own windows, serial number and interface units: halv the four-port
# 100G adapter, halv1 the one-port 100G adapter, brak the two-port 40G adapter.
copies_machine() {
    local family="$1" count="$2" i f unit=0
    echo "machine name=copies pyx_driver=installed"
    echo "function 0:0:0.0 vendor=0x7A4E device=0x0F00 class=0x060000"
    for ((i = 0; i < count; i++)); do
        local bus=$((i + 1)) serial
        serial=$(printf '0x00A0C9FFFF%06X' $((i + 1)))
        case "$family" in
        halv)
            for f in 0 1 2 3; do
                printf 'function 0:%x:0.%d vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 ' $bus $f
                printf 'bar0=mem64p:0x%X:0x2000000 bar3=mem64p:0x%X:0x10000 caps=pm,msi,msix,pcie ' \
                    $((0x1000000000 + (i * 4 + f) * 0x2000000)) $((0x2000000000 + (i * 4 + f) * 0x10000))
                printf 'serial=%s driver=halv unit=%d model=halv%s\n' "$serial" $unit \
                    "$([ $f = 0 ] && echo ' tx_balancing=1')"
                unit=$((unit + 1))
            done
            ;;
        halv1)
            printf 'function 0:%x:0.0 vendor=0x7A4E device=0x1001 subvendor=0x7A4E subdevice=0x0001 ' $bus
            printf 'bar0=mem64p:0x%X:0x2000000 bar3=mem64p:0x%X:0x10000 caps=pm,msi,msix,pcie ' \
                $((0x1000000000 + i * 0x2000000)) $((0x2000000000 + i * 0x10000))
            printf 'serial=%s driver=halv unit=%d model=halv port_options=7fffffff/66ffffff/5555ffff\n' \
                "$serial" $unit
            unit=$((unit + 1))
            ;;
        brak)
            for f in 0 1; do
                printf 'function 0:%x:0.%d vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 ' $bus $f
                printf 'bar0=mem64p:0x%X:0x800000 bar3=mem64p:0x%X:0x8000 caps=pm,msi,msix,pcie ' \
                    $((0x1000000000 + (i * 2 + f) * 0x800000)) $((0x2000000000 + (i * 2 + f) * 0x8000))
                printf 'serial=%s driver=brakd unit=%d model=brak version=1.4.12\n' "$serial" $unit
                unit=$((unit + 1))
            done
            ;;
        esac
    done
}

# The ratio of a copies run to the one-copy run, beside its goal (the largest ratio it may take).
ratio_row() {  # label, figure, one-copy figure, goal ratio (empty: none)
    local ratio goal=""
    mark=""
    ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
    if [ -n "$4" ]; then
        goal="<= ${4}x"
        judge "$ratio" "$4"
    fi
    printf '%-46s %11sx %10s %s\n' "$1" "$ratio" "$goal" "$mark"
}

# 128 functions fill the access layer's handle table: a machine with more keeps the utility's
# answer for it, whatever that is, and its ratios have no goal.
scale() {
    local family count
    mkdir -p "$work/empty"
    for family in halv halv1 brak; do
        local name per_copy
        case "$family" in
        halv) name="four-port 100G" per_copy=4 ;;
        halv1) name="one-port 100G" per_copy=1 ;;
        brak) name="40G" per_copy=2 ;;
        esac
        header "copies of the $name adapter (fresh root)"
        local one_devices="" one_get=""
        local -a ratios=()
        for count in 1 8 32 128; do
            local machine="$work/$family-$count.txt"
            copies_machine "$family" "$count" >"$machine"
            measure "$work/empty" "$machine" -devices
            row "$count copies: -devices" ""
            local devices_goal=""
            [ "$family" = halv ] && [ "$count" = 32 ] && devices_goal=32
            [ "$family" = halv1 ] && [ "$count" = 128 ] && devices_goal=128
            [ $((count * per_copy)) -gt 128 ] && devices_goal=""
            if [ -z "$one_devices" ]; then
                one_devices=$ir
            else
                ratios+=("$count copies: -devices / one copy|$ir|$one_devices|$devices_goal")
            fi
            measure "$work/empty" "$machine" "-nic=$count" -get
            row "$count copies: -nic=$count -get" ""
            local get_goal=""
            [ "$family" = brak ] && [ "$count" = 32 ] && get_goal=1.3
            if [ -z "$one_get" ]; then
                one_get=$ir
            else
                ratios+=("$count copies: -nic=$count -get / one copy|$ir|$one_get|$get_goal")
            fi
        done
        printf '%-46s %12s %10s\n' "ratios to one copy" "ratio" "goal"
        local line
        for line in "${ratios[@]}"; do
            IFS='|' read -r label figure one goal <<<"$line"
            ratio_row "$label" "$figure" "$one" "$goal"
        done
    done
}

case "$what" in
builtin) builtin ;;
scale) scale ;;
all) builtin && scale ;;
*) echo "usage: $0 [builtin | scale]" >&2; exit 2 ;;
esac
echo "misses: $misses"
