#!/usr/bin/env bash
# CTest check of tesk-demo (argument: the demo binary). Runs it small with the
# reads on standard output and checks: exit status 0; well-formed FASTQ (four
# lines a record, one record per chunk, bases over ACGT, quality as long as the
# sequence, quality characters within the decoder's range '!' to 'S'); the
# reported identity at least the threshold. Then checks that bad command lines
# exit with status 2 and a message. Exits 77 (skipped) when there is no device.
set -uo pipefail
export LC_ALL=C
demo=$1
chunks=4
min_identity=97
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_demo: $*" >&2
  exit 1
}

"$demo" --chunks "$chunks" --chunk-length 100 --states 64 --beam-width 16 --seed 7 --noise 1.0 --output - \
  >"$work/reads.fastq" 2>"$work/report.txt"
status=$?
if [ $status -eq 1 ] && grep -q "no CUDA device available" "$work/report.txt"; then
  echo "check_demo: skipped, no CUDA device"
  exit 77
fi
cat "$work/report.txt"
[ $status -eq 0 ] || fail "the demo exited with status $status"

awk -v chunks="$chunks" '
  NR % 4 == 1 && !/^@/                { print "line " NR ": header does not start with @"; bad = 1 }
  NR % 4 == 2 { sequence = $0
                if ($0 !~ /^[ACGT]+$/)  { print "line " NR ": sequence is not over ACGT"; bad = 1 } }
  NR % 4 == 3 && $0 != "+"            { print "line " NR ": separator is not +"; bad = 1 }
  NR % 4 == 0 { if (length($0) != length(sequence)) { print "line " NR ": quality length differs"; bad = 1 }
                if ($0 !~ /^[!-S]+$/)   { print "line " NR ": quality outside ! to S"; bad = 1 } }
  END { if (NR % 4 != 0)            { print "the last record is incomplete"; bad = 1 }
        if (NR / 4 != chunks)      { print NR / 4 " records, expected " chunks; bad = 1 }
        exit bad }' "$work/reads.fastq" || fail "malformed FASTQ"

identity=$(sed -n 's/.*identity: \([0-9.]*\) %.*/\1/p' "$work/report.txt" | head -n 1)
[ -n "$identity" ] || fail "no identity in the report"
awk -v identity="$identity" -v least="$min_identity" 'BEGIN { exit !(identity >= least) }' ||
  fail "identity $identity % is below $min_identity %"
echo "check_demo: FASTQ well formed, identity $identity % >= $min_identity %"

# Bad command lines: status 2 and a message naming the problem, nothing run.
check_refused() {  # expected message fragment, arguments...
  local fragment=$1
  shift
  "$demo" "$@" >"$work/out.txt" 2>"$work/err.txt"
  local code=$?
  [ $code -eq 2 ] || fail "'$*' exited with status $code, expected 2"
  grep -qF -- "$fragment" "$work/err.txt" || fail "'$*' did not say '$fragment': $(cat "$work/err.txt")"
}
check_refused "unknown option '--bogus'" --bogus
check_refused "'--chunks': '0' is not" --chunks 0
check_refused "'--states': '30' is not" --states 30
check_refused "'--noise': 'loud' is not" --noise=loud
check_refused "'--beam-width' needs a value" --beam-width
check_refused "unexpected argument" extra
check_refused "must not exceed 131072 timesteps" --chunks 4096 --chunk-length 10000
"$demo" --help >"$work/out.txt" || fail "--help failed"
grep -q "^Usage: tesk-demo" "$work/out.txt" || fail "--help printed no usage"
echo "check_demo: bad options refused with status 2"
