# Sourced by test.sh: travik-cli.exe against workbooks that another program holds open the way
# Excel does (hold_file.exe: others may read, not write, rename or delete). The target must stay
# as it was, nothing temporary may be left, and the message must say to close the other program.
# Uses WINE, WINDOWS_BUILD, winpath, built_exe, work and failures from test.sh.

# hold_workbook FILE: starts hold_file.exe on FILE in the background (pid in held_pid).
hold_workbook() {
  rm -f "$1.held"
  "$WINE" "$(winpath "$WINDOWS_BUILD/wine-only/hold_file.exe")" "$(winpath "$1")" 120000 &
  held_pid=$!
  for _ in $(seq 1 200); do [[ -e "$1.held" ]] && break; sleep 0.1; done
  [[ -e "$1.held" ]] || failures+=("held: hold_file.exe never held $1")
}

release_workbook() {
  kill "$held_pid" 2>/dev/null || true
  wait "$held_pid" 2>/dev/null || true
  rm -f "$1.held"
}

# check_held LABEL TARGET COPY STATUS: TARGET unchanged from COPY, nothing beside it, the message.
check_held() {
  local label=$1 target=$2 copy=$3 status=$4
  [[ $status -eq 1 ]] || failures+=("held $label: exit status $status, not 1")
  cmp -s "$target" "$copy" || failures+=("held $label: the held workbook changed")
  if compgen -G "$target.tmp*" >/dev/null; then
    failures+=("held $label: temporary files left: $(ls "$target".tmp*)")
  fi
  if grep -q "open in another program" "$work/held_$label.err"; then
    echo "   $label: $(tr -d '\r' <"$work/held_$label.err" | head -n 1)"
  else
    cat "$work/held_$label.err" >&2
    failures+=("held $label: no message about the other program")
  fi
}

held_workbooks() {
  local exe folder=$work/held status
  exe=$(winpath "$(built_exe travik-cli.exe)")
  mkdir -p "$folder"
  cp "$repo/examples/sample.xlsx" "$folder/in.xlsx"
  printf 'the workbook open in Excel' >"$folder/out.xlsx"
  cp "$folder/out.xlsx" "$work/held_out_copy"
  hold_workbook "$folder/out.xlsx"
  status=0
  "$WINE" "$exe" --lang en "$(winpath "$folder/in.xlsx")" "$(winpath "$folder/out.xlsx")" \
    --max-width 800 --max-height 600 >/dev/null 2>"$work/held_output.err" || status=$?
  release_workbook "$folder/out.xlsx"
  check_held output "$folder/out.xlsx" "$work/held_out_copy" "$status"

  cp "$repo/examples/sample.xlsx" "$folder/in2.xlsx"
  hold_workbook "$folder/in2.xlsx"
  status=0
  "$WINE" "$exe" --lang en "$(winpath "$folder/in2.xlsx")" --in-place \
    --max-width 800 --max-height 600 >/dev/null 2>"$work/held_in_place.err" || status=$?
  release_workbook "$folder/in2.xlsx"
  check_held in_place "$folder/in2.xlsx" "$repo/examples/sample.xlsx" "$status"
}
