# The medians of a list of numbers separated by spaces, for the benches' summaries.
# median: the middle one (the lower of the two middle ones), "" for none.
function median(list,    a, m, i, j, t) {
  m = split(list, a, " ")
  for (i = 1; i <= m; i++)
    for (j = i + 1; j <= m; j++)
      if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return m ? a[int((m + 1) / 2)] : ""
}
# median_mean: the middle one, or the mean of the two middle ones.
function median_mean(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
