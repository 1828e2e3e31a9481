#!/usr/bin/env bash
# `make run` under a real X server (Xvfb) maps the converter's window.
#   make_run_window.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$2
for tool in xvfb-run xwininfo make; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
# A desktop session: no platform chosen, settings of its own.
unset QT_QPA_PLATFORM
export XDG_CONFIG_HOME="$WORK/config"
setsid make -s -C "$SRC" BUILD="$BUILD" run >"$WORK/run.log" 2>&1 &
pid=$!
found=""
for _ in $(seq 1 200); do
  # The converter's top-level window, by its class, once it is viewable.
  for id in $(xwininfo -root -children 2>/dev/null | awk '/"kobalt"/ {print $1}'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then found=$id; fi
  done
  [ -n "$found" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM -- -"$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if [ -z "$found" ]; then
  echo "no converter window was mapped"; cat "$WORK/run.log"; exit 1
fi
echo "converter window $found mapped"
INSIDE
chmod +x "$work/inside.sh"
WORK=$work SRC=$src BUILD=$build xvfb-run -a -s "-screen 0 1024x768x24" "$work/inside.sh"
