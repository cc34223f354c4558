# Reads the log files the sanitizers wrote (ASAN_OPTIONS log_path) and CTest's log of the tests'
# output (UndefinedBehaviorSanitizer writes to standard error), and prints one
# line per report: its kind, its first line and the top frame in the project's own code
# (src/ or tests/). Reports whose stack never enters the project's code are listed apart and do
# not count. Prints "project reports: N" last; the caller fails when N is not 0.
#
#   awk -f scripts/lib/sanitizer_reports.awk <log files>

function project_frame(line) {
  # "    #3 0x55d0 in quorvel::rest::enumeration_word(...) /path/src/rest/flags/feature_body.cpp:116"
  return line ~ /^ *#[0-9]+ / && line ~ /(^|[ \/])(src|tests)\/[^ ]+\.(cpp|hpp|h|cc):[0-9]+/ &&
         line !~ /\/usr\/(include|lib)\//
}

function finish() {
  if (header == "") return
  if (frame != "") {
    sub(/^ *#[0-9]+ 0x[0-9a-f]+ in /, "", frame)
    printf "  %s\n      at %s\n", header, frame
    ++found
  } else {
    outside[++outside_count] = header
  }
  header = ""
  frame = ""
}

function start(line) {
  finish()
  header = line
  sub(/^==[0-9]+==/, "", header)
}

FNR == 1 { finish() }
/runtime error:/ { start($0); next }
/ERROR: AddressSanitizer:/ { start($0); next }
# A leak report holds one block per leak; each is a report of its own.
/^(Direct|Indirect) leak of / { start("LeakSanitizer: " $0); next }
/^SUMMARY: / { finish(); next }
{
  if (header != "" && frame == "" && project_frame($0)) frame = $0
}

END {
  finish()
  if (outside_count > 0) {
    print "Reports outside the project's code (not counted):"
    for (i = 1; i <= outside_count; ++i) print "  " outside[i]
  }
  print "project reports: " found + 0
}
