#!/bin/sh
# check_import_demo.sh DEMO: runs the demo as scripts/worker does, then checks
# that it succeeded, that the review and the two receipts it names exist, that
# the review found the one package with the course and the racer the demo
# changed, and that the receipts prepared the course for both Game Paks and
# the racer under the package's name, blocking the racer in courses mode. The
# demo's directory is removed afterwards.
set -eu
output=$("$1") || { printf '%s\n' "$output" >&2; echo "the demo failed" >&2; exit 1; }
printf '%s\n' "$output"
dir=$(printf '%s\n' "$output" | sed -n 's/^demo directory: //p')
status=0
files=$(printf '%s\n' "$output" | sed -n 's/^review: //p; s/^receipt: //p')
while IFS= read -r file; do
    [ -f "$file" ] || { echo "a printed file does not exist: '$file'" >&2; status=1; }
done <<END
$files
END
[ "$(printf '%s\n' "$output" | grep -c '^receipt: ')" -eq 2 ] || { echo "the demo printed no two receipts" >&2; status=1; }
for expected in 'packages: 1' 'course "Stock Course 02"' 'racer "Custom Racer 4"' 'failures: 0' \
        'prepared course "Stock Course 02" for us.v77' 'prepared course "Stock Course 02" for us.v80' \
        'blocked "Custom Racer 4": Character content requires the additive racer adapter.' \
        'prepared racer "Demo Course and Racer Pack" (stock racer 3, us.v77)'; do
    printf '%s\n' "$output" | grep -qF "$expected" || { echo "missing from the summary: $expected" >&2; status=1; }
done
case "$dir" in
    */zuv-import-demo-*) rm -rf -- "$dir" ;;
esac
exit $status
