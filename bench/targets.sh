# shellcheck shell=bash
# The speed targets as one table, shared by api_bench.sh and h2_bench.sh.
# Source it, set TARGETS_FILE to a scratch file, add rows, print the table:
#
#   target_row FIGURE UNIT SERVICE REFERENCE_NAME REFERENCE OP TARGET LOAD
#   targets_table
#
# The ratio is always SERVICE / REFERENCE; the target is met when the ratio is
# OP TARGET (OP is ">=" or "<="; "-" for a figure reported without a target).
# UNIT is "req/s" (printed whole) or "ms"; LOAD is the machine's 1-minute load
# average before the run(s) of the row, as text ("1.20 / 1.85" for the
# reference's run and the service's).

# The 1-minute load average now.
load1() { cut -d' ' -f1 /proc/loadavg; }

target_row() {
  if (($# != 8)); then
    echo "target_row: 8 fields expected, got $#: $*" >&2
    return 1
  fi
  local f
  for f in "$3" "$5"; do
    if ! [[ "$f" =~ ^[0-9]+(\.[0-9]+)?$ ]] || [[ "$f" =~ ^0+(\.0+)?$ ]]; then
      echo "target_row: '$1': '$f' is not a positive number" >&2
      return 1
    fi
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$TARGETS_FILE"
}

targets_table() {
  awk -F'\t' '
    BEGIN {
      print "| figure | service | reference | ratio | target | met | load before |"
      print "|--------|--------:|----------:|------:|--------|-----|-------------|"
    }
    function show(v, unit) { return unit == "req/s" ? sprintf("%.0f req/s", v) : sprintf("%.2f ms", v) }
    {
      ratio = $3 / $5
      if ($6 == ">=") { target = "≥ " $7; met = ratio >= $7 ? "yes" : "no" }
      else if ($6 == "<=") { target = "≤ " $7; met = ratio <= $7 ? "yes" : "no" }
      else { target = "none"; met = "-" }
      printf "| %s | %s | %s %s | %.2f | %s | %s | %s |\n", $1, show($3, $2), $4, show($5, $2), ratio, target, met, $8
    }
  ' "$TARGETS_FILE"
}
