#!/usr/bin/env bash
# Checks the shipped alert rules and dashboard (packaging/monitoring):
#   check-monitoring.sh rules    promtool check rules and promtool test rules
#                                on alerts.yml; every query of the dashboard
#                                is valid PromQL (checked by promtool as the
#                                expression of a recording rule)
#   check-monitoring.sh broken   each deliberately broken copy of alerts.yml
#                                makes promtool test rules fail: the tests
#                                catch a rule that alerts on the wrong thing
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir="$src/packaging/monitoring"
work=$(mktemp -d "${TMPDIR:-/tmp}/lpa-monitoring-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

check_rules() {
  if promtool check rules "$dir/alerts.yml"; then ok "promtool check rules"; else fail "promtool check rules"; fi
  if (cd "$dir" && promtool test rules alerts_test.yml); then ok "promtool test rules"; else fail "promtool test rules"; fi
  # The dashboard's queries as recording rules, one per panel target.
  if ! python3 - "$dir/dashboard.json" "$work/dashboard-rules.yml" <<'PY'; then
import json, sys
board = json.load(open(sys.argv[1]))
exprs = []
def walk(panels):
    for p in panels:
        walk(p.get("panels", []))
        for t in p.get("targets", []):
            exprs.append((p.get("title", "?"), t["expr"]))
walk(board["panels"])
if not exprs:
    sys.exit("the dashboard has no queries")
with open(sys.argv[2], "w") as out:
    out.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, (title, e) in enumerate(exprs):
        # $__rate_interval and friends are Grafana's; promtool sees a duration.
        e = e.replace("$__rate_interval", "5m").replace("$__interval", "1m").replace("$job", "lpa")
        out.write("      - record: dashboard:q%d\n        expr: %s\n" % (i, json.dumps(e)))
print("dashboard: %d queries" % len(exprs))
PY
    fail "dashboard.json does not parse"
    return
  fi
  if promtool check rules "$work/dashboard-rules.yml"; then ok "dashboard queries"; else fail "dashboard queries"; fi
}

# name | sed expression that breaks one rule of alerts.yml
mutations=(
  'dropped writes counted on 5xx|s/code=~"4\.\."/code=~"5.."/'
  'failing writes without the 10 minutes|s/for: 10m/for: 1m/'
  'endpoint failing counts successes|s/outcome!="ok"/outcome=~".+"/'
  'endpoint failing without others carrying the load|/and on (job, instance)/,/^          )$/d'
  'empty reads alert on reads with series|s/unless on (job, instance)/and on (job, instance)/'
  'read failures count successes|s/code=~"4..|5.."/code=~"[245].."/'
  'saturation without waiting requests|s/pool_waiting_requests > 0/pool_waiting_requests >= 0/'
  'not ready when any endpoint is down|s/max by (job, instance) (lumrin_prometheus_adapter_endpoint_up)/min by (job, instance) (lumrin_prometheus_adapter_endpoint_up)/'
  'read slots alert without waiters|s/read_slot_waiting_requests > 0/read_slot_waiting_requests >= 0/'
)

check_broken() {
  for m in "${mutations[@]}"; do
    name=${m%%|*}
    expr=${m#*|}
    rm -rf "$work/broken" && mkdir "$work/broken"
    cp "$dir/alerts_test.yml" "$work/broken/"
    sed "$expr" "$dir/alerts.yml" >"$work/broken/alerts.yml"
    if cmp -s "$dir/alerts.yml" "$work/broken/alerts.yml"; then
      fail "$name: the edit changed nothing"
      continue
    fi
    if ! promtool check rules "$work/broken/alerts.yml" >/dev/null 2>&1; then
      fail "$name: the broken copy is not a valid rule file (the test would prove nothing)"
    elif (cd "$work/broken" && promtool test rules alerts_test.yml) >"$work/broken/out" 2>&1; then
      fail "$name: promtool test rules passes with the broken rule"
    else
      ok "$name: promtool test rules fails"
    fi
  done
}

case "${1:-}" in
  rules) check_rules ;;
  broken) check_broken ;;
  *)
    echo "usage: $0 rules|broken" >&2
    exit 2
    ;;
esac
[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
