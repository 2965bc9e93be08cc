#!/usr/bin/env bash
# Fails when a source folder includes a header of a folder that is not among
# its dependencies, so that dependencies keep running one way.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root/src"
declare -A allowed=(
  [common]="common"
  [protocol]="common protocol"
  [lumrin]="common lumrin"
  [dispatch]="common lumrin dispatch"
  [http]="common http"
  [metrics]="common metrics"
  [config]="common config"
  [convert]="common protocol lumrin convert"
  [web]="common config http web"
  [app]="common protocol lumrin dispatch convert http metrics config web app"
)
bad=0
for dir in */; do
  dir=${dir%/}
  if [ -z "${allowed[$dir]+x}" ]; then
    echo "check-layout: folder src/$dir has no entry in scripts/check-layout.sh"
    bad=1
    continue
  fi
  while IFS=: read -r file line inc; do
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$inc")
    if [[ " ${allowed[$dir]} " != *" $target "* ]]; then
      echo "check-layout: src/$file:$line includes $target/, which $dir/ may not depend on"
      bad=1
    fi
  done < <(grep -rnE '^#include "[^/"]+/' "$dir" || true)
done
[ $bad = 0 ] && echo "check-layout: every include runs along the dependencies"
exit $bad
