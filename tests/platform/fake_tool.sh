#!/bin/sh
# Stands in for a desktop tool (linked under the tool's name). Records its arguments,
# standard input and LC_ALL under $FAKE_DIR/calls, then behaves as the files
# $FAKE_DIR/<name>.<what> say, what being sleep, stdout, stderr, exit or clipboard (the text
# it leaves on the clipboard, as a writer copying meanwhile would); a file
# $FAKE_DIR/<name>.<first argument>.<what> takes precedence. The clipboard tools keep the
# clipboard in $FAKE_DIR/clipboard. Utilities by absolute path: PATH may hold only fakes.
name=${0##*/}
call="$FAKE_DIR/calls/$(/bin/date +%s%N)-$$-$name"
/bin/mkdir -p "$call"
: > "$call/args"
for a in "$@"; do printf '%s\0' "$a" >> "$call/args"; done
/bin/cat > "$call/stdin"
printf '%s' "${LC_ALL-}" > "$call/lc_all"

# Sets f to the behaviour file for $1 ("" when there is none); no subshells, so the
# fake stays quick on a busy machine.
rule() {
  f=""
  if [ -f "$FAKE_DIR/$name.$first.$1" ]; then f="$FAKE_DIR/$name.$first.$1"
  elif [ -f "$FAKE_DIR/$name.$1" ]; then f="$FAKE_DIR/$name.$1"; fi
}
first=${1-}
rule sleep; if [ -n "$f" ]; then read -r seconds < "$f"; /bin/sleep "$seconds"; fi
status=0
rule exit; if [ -n "$f" ]; then read -r status < "$f"; fi

copy() { [ "$status" = 0 ] && /bin/cp "$call/stdin" "$FAKE_DIR/clipboard"; }
paste() { [ -f "$FAKE_DIR/clipboard" ] && /bin/cat "$FAKE_DIR/clipboard"; }
case "$name" in
  pbcopy | wl-copy) copy ;;
  pbpaste | wl-paste) paste ;;
  xclip) case " $* " in *" -in "*) copy ;; *) paste ;; esac ;;
esac
rule clipboard; [ -n "$f" ] && /bin/cp "$f" "$FAKE_DIR/clipboard"
rule stdout; [ -n "$f" ] && /bin/cat "$f"
rule stderr; [ -n "$f" ] && /bin/cat "$f" >&2
exit "$status"
