#!/usr/bin/env bash
# scripts/check-layering must refuse each kind of forbidden include planted in
# a copy of the tree, naming the file and line, and pass the copy as it is.
# Usage: check_layering_test.sh SOURCE_DIR
set -uo pipefail
src=$1
check="$src/scripts/check-layering"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mapfile -t folders < <(cmake -DFIELD=FOLDER -P "$src/cmake/driver-decls.cmake")
for d in include lib "${folders[@]}" tools; do cp -r "$src/$d" "$copy/$d"; done
mkdir -p "$copy/testbed" && cp -r "$src/testbed/hw" "$copy/testbed/hw"
failed=0

if ! out=$("$check" "$copy" 2>&1); then
  echo "FAIL: the unchanged copy is refused:"; echo "$out"; failed=1
fi

# Each case: the file to plant in (made when missing), the line, what the refusal must say.
cases=(
  'lib/base/mem.h|#include "image_auth/image_auth.h"|nothing under lib/ includes a driver'
  'lib/service/service.cpp|#include "testbed/core/testbed.h"|lib/ includes only lib/ and include/'
  'lib/extra/part.h|  #  include "router_platform/router_platform.h"|nothing under lib/ includes a driver'
  'router_platform/entry.cpp|#include "image_auth/image_auth.h"|a driver includes only lib/, include/ and its own folder'
  'image_auth/origin.cpp|#include "tools/sim/platform.h"|a driver includes only lib/, include/ and its own folder'
  'nvme_feature/entry.cpp|#include <vector>|freestanding'
  'include/platform/router_policy.h|#include "lib/base/mem.h"|a published header includes only include/'
  'tools/dxe_sim/report.cpp|#include "router_platform/router_platform.h"|the tools include only what the drivers publish'
  'tools/imagecheck/imagecheck.cpp|#include "nvme_feature/nvme_feature.h"|the tools include only what the drivers publish'
  'lib/print/print.cpp|#include PRINT_EXTRA|an include this check cannot read'
  'testbed/hw/chipset.cpp|#include "testbed/core/testbed.h"|the hardware models include nothing of the bed'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line why <<<"$c"
  mkdir -p "$(dirname "$copy/$file")"
  existed=0; [ -f "$copy/$file" ] && existed=1 && cp "$copy/$file" "$copy/$file.orig"
  echo "$line" >>"$copy/$file"
  n=$(wc -l <"$copy/$file")
  if out=$("$check" "$copy" 2>&1); then
    echo "FAIL: $file with '$line' passed"; failed=1
  elif ! grep -qF "$file:$n: " <<<"$out" || ! grep -qF "$why" <<<"$out"; then
    echo "FAIL: $file with '$line': the refusal does not name $file:$n and '$why':"; echo "$out"; failed=1
  fi
  if [ $existed = 1 ]; then mv "$copy/$file.orig" "$copy/$file"; else rm "$copy/$file"; fi
done
[ $failed = 0 ] && echo "check-layering refuses every planted include"
exit $failed
