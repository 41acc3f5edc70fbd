#!/usr/bin/env bash
# The window's round trip, builds side by side: each round runs every given window probe once,
# in turn, with the page's "bench" scenario (10,000 small calls one after another, then 160
# rounds of 64 at once), and prints per build the median, min and max of the time per call and
# of the processor time the launcher and WebKit's web process spent, and per later build its
# ratio to the first, round by round.
#   window_bench.sh ROUNDS NAME=PROBE NAME=PROBE...   (starts its own virtual session)
set -euo pipefail
if [[ ${TOVRIN_VIRTUAL_SESSION:-} != 1 ]]; then
  exec "$(dirname "$0")/../../desktop/app/virtual_session.sh" "$0" "$@"
fi
rounds=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((round = 1; round <= rounds; round++)); do
  for build in "$@"; do
    report=$(TOVRIN_PROBE_SCENARIO=bench timeout 600 "${build#*=}" 2>/dev/null | grep '^REPORT ' || true)
    [[ -n $report ]] || { echo "no report from ${build%%=*} in round $round" >&2; exit 1; }
    echo "${build%%=*} ${report#REPORT }" >> "$out"
  done
done
node - "$out" "$(getconf CLK_TCK)" <<'JS'
const fs = require("node:fs");
const [file, hz] = [process.argv[2], Number(process.argv[3])];
const runs = {};
for (const line of fs.readFileSync(file, "utf8").trim().split("\n")) {
  const at = line.indexOf(" ");
  (runs[line.slice(0, at)] ??= []).push(JSON.parse(line.slice(at + 1)));
}
const names = Object.keys(runs);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const spread = (xs, digits) => `${median(xs).toFixed(digits)} (${Math.min(...xs).toFixed(digits)}-${Math.max(...xs).toFixed(digits)})`;
const figures = {
  "ms a call": (r, part) => r[part].msPerCall,
  "launcher cpu ms": (r, part) => (1000 * r[part].launcherTicks) / hz,
  "web process cpu ms": (r, part) => (1000 * r[part].webTicks) / hz,
};
for (const part of ["serial", "parallel"]) {
  console.log(`${part === "serial" ? "10,000 calls one after another" : "10,240 calls, 64 at once"}:`);
  for (const [figure, read] of Object.entries(figures)) {
    const row = names.map((n) => `${n} ${spread(runs[n].map((r) => read(r, part)), 3)}`);
    for (const n of names.slice(1)) {
      const ratios = runs[n].map((r, i) => read(r, part) / read(runs[names[0]][i], part));
      row.push(`${n}/${names[0]} ${spread(ratios, 2)}`);
    }
    console.log(`  ${figure}: ${row.join("; ")}`);
  }
}
JS
