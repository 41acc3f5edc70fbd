# For the play driver's shell tests, sourced once `tmp` is set and `fail` defined. `json EXPR`
# prints EXPR of the JSON on standard input (as v). With the driver running as the coprocess
# `play`, `ask COMMAND` sends it one command and prints the answer to it; every line the driver
# wrote meanwhile is kept in $tmp/log.
json() { node -e "const v=JSON.parse(require('fs').readFileSync(0,'utf8'));console.log($1)"; }
ask() {
  echo "$1" >&"${play[1]}"
  local line
  while IFS= read -r -t 60 line <&"${play[0]}"; do
    echo "$line" >>"$tmp/log"
    case $line in "{\"answer\":\"$1\""*) echo "$line"; return ;; esac
  done
  fail "no answer to $1: $(cat "$tmp/log")"
}
