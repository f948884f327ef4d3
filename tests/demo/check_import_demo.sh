#!/bin/sh
# check_import_demo.sh DEMO: runs the import demo as scripts/worker does, then
# checks that it succeeded, that the review it names exists, and that the
# review found the one package with the course and the racer the demo
# changed. The demo's directory is removed afterwards.
set -eu
output=$("$1") || { printf '%s\n' "$output" >&2; echo "the demo failed" >&2; exit 1; }
printf '%s\n' "$output"
dir=$(printf '%s\n' "$output" | sed -n 's/^demo directory: //p')
review=$(printf '%s\n' "$output" | sed -n 's/^review: //p')
status=0
[ -n "$review" ] && [ -f "$review" ] || { echo "the printed review does not exist: '$review'" >&2; status=1; }
for expected in 'packages: 1' 'course "Stock Course 02"' 'racer "Custom Racer 4"' 'failures: 0'; do
    printf '%s\n' "$output" | grep -qF "$expected" || { echo "missing from the summary: $expected" >&2; status=1; }
done
case "$dir" in
    */zuv-import-demo-*) rm -rf -- "$dir" ;;
esac
exit $status
