# Makes each table of a manual page fit the reader's line width: its last
# column expands to what is left of the line (tbl's "x"), and every cell of
# that column is a text block, which tbl wraps to that width.
/^\.TS$/ { table = 1; format = 1; print; next }
/^\.TE$/ { table = 0; print; next }
table && format {
  if ($0 ~ /^allbox;$/) { print; next }
  line = $0
  sub(/ *$/, "", line)
  last = (line ~ /\.$/)
  sub(/ *\.$/, "", line)
  sub(/l$/, "lx", line)
  print line (last ? " ." : "")
  if (last) format = 0
  next
}
table && block { print; if ($0 ~ /^T}/) block = 0; next }
table {
  n = split($0, cell, "\t")
  if (cell[n] ~ /^T\{$/) { print; block = 1; next }
  row = ""
  for (i = 1; i < n; i++) row = row cell[i] "\t"
  print row "T{"
  print cell[n]
  print "T}"
  next
}
{ print }
