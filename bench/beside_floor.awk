# Reads the per-run lines of grid_open.sh or library_open.sh ("door N figure ...") and
# prints, per door and size, the median of the figure (column 3) beside the median of
# the same door's floor size (-v floor=N) and their ratio. Usage (or lib.sh's beside_floor):
#   awk -v floor=0 -f bench/median.awk -f bench/beside_floor.awk RUN_LINES
($1 == "window" || $1 == "serve") && $3 ~ /^[0-9.]+$/ {
  key = $1 " " $2
  if (!(key in runs)) order[++keys] = key
  runs[key] = runs[key] " " $3
}
END {
  for (i = 1; i <= keys; i++) {
    split(order[i], k, " ")
    m = median(runs[order[i]])
    f = median(runs[k[1] " " floor])
    ratio = "-"
    if (f != "" && f + 0 != 0) ratio = sprintf("%.2f", m / f)
    if (f == "") f = "-"
    printf "%s N=%s median %s ms   floor (N=%s) %s ms   ratio %s\n", k[1], k[2], m, floor, f, ratio
  }
}
