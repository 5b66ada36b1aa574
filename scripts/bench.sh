#!/usr/bin/env bash
# Measures the optimised tarn (as scripts/run.sh builds it): for each command, the instructions it
# runs (valgrind's callgrind, total Ir: a loaded machine does not change it), its wall time and its
# peak memory (maximum resident set). Every run gets its own emulated root: a fresh one, or a copy
# of a used one (one on which the utility has already listed, read and changed settings).
#
#   bash scripts/bench.sh            the built-in machine's commands, then machines of 1, 8 and 32
#                                    copies of the four-port 100G adapter and of the 40G adapter
#   bash scripts/bench.sh builtin    only the built-in machine's commands
#   bash scripts/bench.sh scale      only the machines of copies
#
# Not part of the test command: nothing here passes or fails on a figure.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
what="${1:-all}"
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build/release" --target tarn >/dev/null
tarn="$top/build/release/tarn"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One measured run: instructions, wall seconds, peak KiB and exit code of tarn "$@" on the root $root
# and the machine file $machine (empty: the built-in machine). Both runs start from the same root.
measure() {
    local root="$1" machine="$2"
    shift 2
    local run="$work/run"
    rm -rf "$run" && mkdir -p "$run" && cp -a "$root/." "$run/"
    local ir
    ir=$(cd "$work" && TARN_EMU_ROOT="$run" TARN_EMU_MACHINE="$machine" \
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$tarn" "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    rm -rf "$run" && mkdir -p "$run" && cp -a "$root/." "$run/"
    local rc=0
    (cd "$work" && TARN_EMU_ROOT="$run" TARN_EMU_MACHINE="$machine" \
        /usr/bin/time -f '%e %M' -o "$work/time" "$tarn" "$@" >/dev/null 2>&1) || rc=$?
    local wall peak
    read -r wall peak <"$work/time"
    printf '%14s %8s %8.1f %4s' "$ir" "$wall" "$(echo "$peak / 1024" | bc -l)" "$rc"
}

header() { printf '%-46s %14s %8s %8s %4s\n' "$1" "instructions" "wall s" "peak MiB" "exit"; }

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
                printf '%-46s ' "$label"
                measure "$work/$state" "" "${argv[@]}"
                echo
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

# A machine of $2 copies of the four-port 100G adapter (family halv) or of the two-port 40G one
# (brak), each on its own bus with its own windows, serial number and interface units.
copies_machine() {
    local family="$1" count="$2" i f unit=0
    echo "machine name=copies pyx_driver=installed"
    echo "function 0:0:0.0 vendor=0x7A4E device=0x0F00 class=0x060000"
    for ((i = 0; i < count; i++)); do
        local bus=$((i + 1)) serial
        serial=$(printf '0x00A0C9FFFF%06X' $((i + 1)))
        if [ "$family" = halv ]; then
            for f in 0 1 2 3; do
                printf 'function 0:%d:0.%d vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 ' $bus $f
                printf 'bar0=mem64p:0x%X:0x2000000 bar3=mem64p:0x%X:0x10000 caps=pm,msi,msix,pcie ' \
                    $((0x1000000000 + (i * 4 + f) * 0x2000000)) $((0x2000000000 + (i * 4 + f) * 0x10000))
                printf 'serial=%s driver=halv unit=%d model=halv%s\n' "$serial" $unit \
                    "$([ $f = 0 ] && echo ' tx_balancing=1')"
                unit=$((unit + 1))
            done
        else
            for f in 0 1; do
                printf 'function 0:%d:0.%d vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 ' $bus $f
                printf 'bar0=mem64p:0x%X:0x800000 bar3=mem64p:0x%X:0x8000 caps=pm,msi,msix,pcie ' \
                    $((0x1000000000 + (i * 2 + f) * 0x800000)) $((0x2000000000 + (i * 2 + f) * 0x8000))
                printf 'serial=%s driver=brakd unit=%d model=brak version=1.4.12\n' "$serial" $unit
                unit=$((unit + 1))
            done
        fi
    done
}

scale() {
    local family count
    for family in halv brak; do
        header "copies of the $([ $family = halv ] && echo 'four-port 100G' || echo '40G') adapter (fresh root)"
        for count in 1 8 32; do
            local machine="$work/$family-$count.txt"
            copies_machine "$family" "$count" >"$machine"
            mkdir -p "$work/empty"
            printf '%-46s ' "$count copies: -devices"
            measure "$work/empty" "$machine" -devices
            echo
            printf '%-46s ' "$count copies: -nic=$count -get"
            measure "$work/empty" "$machine" "-nic=$count" -get
            echo
        done
    done
}

case "$what" in
builtin) builtin ;;
scale) scale ;;
all) builtin && scale ;;
*) echo "usage: $0 [builtin | scale]" >&2; exit 2 ;;
esac
