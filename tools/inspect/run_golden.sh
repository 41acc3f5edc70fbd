#!/usr/bin/env bash
# Runs tovrin-inspect on every case of the given .cases files and compares exit code and output.
set -uo pipefail
tool=$1
shift
failures=0
count=0
check() {
  local file=$1 args=$2 input=$3 exit_expected=$4 output_expected=$5
  local output status
  output=$(printf '%s' "$input" | eval "\"$tool\" $args" 2>/dev/null)
  status=$?
  count=$((count + 1))
  if [[ $status != "$exit_expected" || $output != "$output_expected" ]]; then
    failures=$((failures + 1))
    printf 'FAIL %s: tovrin-inspect %s\n  expected exit %s: %s\n  got exit %s: %s\n' \
      "$file" "$args" "$exit_expected" "$output_expected" "$status" "$output"
  fi
}
for file in "$@"; do
  args='' input='' exit_code='' output='' field=''
  while IFS= read -r line || [[ -n $line ]]; do
    case $line in
      '#'*) continue ;;
      ---) check "$file" "$args" "$input" "$exit_code" "$output"; args='' input='' exit_code='' output=''; field='' ;;
      'args: '*) args=${line#args: }; field=args ;;
      'input: '*) input=${line#input: }; field=input ;;
      'exit: '*) exit_code=${line#exit: }; field=exit ;;
      'output:'*) output=${line#output:}; output=${output# }; field=output ;;
      *) if [[ $field == input ]]; then input+=$'\n'$line; elif [[ $field == output ]]; then output+=$'\n'$line; fi ;;
    esac
  done < "$file"
  [[ -n $args ]] && check "$file" "$args" "$input" "$exit_code" "$output"
done
echo "$((count - failures)) passed, $failures failed"
((failures == 0))
