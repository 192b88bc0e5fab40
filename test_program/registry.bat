#!/bin/sh
# Registers the six filter plug-ins with the registration tool. Run by brackwell
# when a filter cannot be created; it lives beside the program, the tool and the
# plug-ins are where the build puts them. VAV_REGISTRY, when set, chooses the
# registry root, as it does for the program.
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd) || exit 1
regsvr="$here/regsvr"
plugins="${VAV_PLUGIN_DIR:-$here/../plugins}"
status=0
for module in Stravenne Quorvale Fenwrathe Dunmarrow Corrowin Hollicrest; do
  if ! "$regsvr" "$plugins/$module.so"; then
    echo "registry.bat: could not register $plugins/$module.so" >&2
    status=1
  fi
done
exit $status
