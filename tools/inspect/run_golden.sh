#!/usr/bin/env bash
# Runs tovrin-inspect on every case of the given .cases files and compares exit code and output,
# and the first line on standard error where a case gives "stderr:". The arguments are shell
# words: a case may pipe into the tool again, named $INSPECT, and use the environment.
# usage: run_golden.sh TOOL FILE.cases...
set -uo pipefail
tool=$1
INSPECT=$1
shift
failures=0
count=0
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
check() {
  local file=$1 args=$2 input=$3 exit_expected=$4 output_expected=$5 stderr_expected=$6
  local output status stderr_first
  output=$(printf '%s' "$input" | eval "\"$tool\" $args" 2>"$errors")
  status=$?
  stderr_first=$(head -n 1 "$errors")
  count=$((count + 1))
  if [[ $status != "$exit_expected" || $output != "$output_expected" ]] ||
    [[ -n $stderr_expected && $stderr_first != "$stderr_expected" ]]; then
    failures=$((failures + 1))
    printf 'FAIL %s: tovrin-inspect %s\n  expected exit %s: %s\n  got exit %s: %s\n' \
      "$file" "$args" "$exit_expected" "$output_expected" "$status" "$output"
    if [[ -n $stderr_expected ]]; then
      printf '  expected on standard error: %s\n  got: %s\n' "$stderr_expected" "$stderr_first"
    fi
  fi
}
for file in "$@"; do
  args='' input='' exit_code='' output='' stderr='' field=''
  while IFS= read -r line || [[ -n $line ]]; do
    case $line in
      '#'*) continue ;;
      ---)
        check "$file" "$args" "$input" "$exit_code" "$output" "$stderr"
        args='' input='' exit_code='' output='' stderr='' field=''
        ;;
      'args: '*) args=${line#args: }; field=args ;;
      'input: '*) input=${line#input: }; field=input ;;
      'exit: '*) exit_code=${line#exit: }; field=exit ;;
      'output:'*) output=${line#output:}; output=${output# }; field=output ;;
      'stderr: '*) stderr=${line#stderr: }; field=stderr ;;
      *) if [[ $field == input ]]; then input+=$'\n'$line; elif [[ $field == output ]]; then output+=$'\n'$line; fi ;;
    esac
  done < "$file"
  [[ -n $args ]] && check "$file" "$args" "$input" "$exit_code" "$output" "$stderr"
done
echo "$((count - failures)) passed, $failures failed"
((failures == 0))
