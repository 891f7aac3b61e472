#!/bin/bash
# The floors of the house, lowest first: a source file may include files of
# its own folder and of folders on lower floors, never of its own floor's
# other folders or above; so no arrow runs back up and there is no circle.
# A folder that is not listed is an error: a new folder takes its floor here.
# The tests sit on the top floors: the unit tests and a runner's own tests
# (emu/tests, pc/tests) above the scenarios, whose helpers (running a command
# line, the reference image's dump) they share.  linuxrun sits above pc: it
# boots QEMU with pc's card servers, report and host pieces (pc/qemu_host.h).
# eeprom/ (the image file format, the serial's layout and the reference
# image) sits on the product's lowest floor but one: the utility, the bench's
# card models, the record and the Linux programs all read it.
# record/ (the run's record and the report parser) and line/ (the line's
# database tool on it) are host tools; of the product the record includes
# only eeprom/ (a board's serial in its EEPROM words).  The record sits low,
# so that the Linux programs and the runners write it.
# It also checks that the README's map of folders has a row for every
# folder at the top of the tree.
#   scripts/layers.sh [ROOT]        exit 0 when every include points down
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

# folder floor (the longest folder that holds a file names it)
floors='
platform 0
PCI 1
eeprom 1
driver 2
test 3
eeutil 3
platform/dos 4
platform/host 4
platform/linux 5
devices 5
bench 6
runners 7
record 4
line 8
emu 8
pc 8
linuxrun 9
fuzz 9
benchmark 9
examples 9
unittests 10
scenarios 9
package 9
emu/tests 10
pc/tests 10
linuxrun/tests 10
platform/linux/tests 10
record/tests 10
line/tests 10
'

folder_of() {  # the listed folder that holds path $1, or ""
    local path=$1 best="" f
    while read -r f _; do
        [ -n "$f" ] || continue
        case $path in "$f"/*) [ ${#f} -gt ${#best} ] && best=$f ;; esac
    done <<<"$floors"
    echo "$best"
}
floor_of() { awk -v f="$1" '$1 == f { print $2 }' <<<"$floors"; }

status=0
while IFS= read -r file; do
    from=$(folder_of "$file")
    if [ -z "$from" ]; then
        echo "$file: its folder has no floor in scripts/layers.sh"; status=1; continue
    fi
    dir=$(dirname "$file")
    while IFS= read -r inc; do
        # The product's sources name a lower floor from their own folder
        # ("../driver/PCI_7E5C.h"): such an include counts from the file.
        case $inc in ../*) inc=$(realpath -m --relative-to=. "$dir/$inc") ;; esac
        to=$(folder_of "$inc")
        [ -n "$to" ] || continue          # a system or generated header
        [ "$to" = "$from" ] && continue
        if [ "$(floor_of "$to")" -ge "$(floor_of "$from")" ]; then
            echo "$file includes $inc: $from (floor $(floor_of "$from")) may not include $to (floor $(floor_of "$to"))"
            status=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- '*.h' '*.cpp' '*.c' '*.S' | grep -E '/')
[ $status -eq 0 ] && echo "every include points down"

# The README's map of folders: a row for every folder at the top of the tree.
for dir in $(git ls-files | grep / | cut -d/ -f1 | sort -u); do
    case $dir in .*) continue ;; esac
    if ! grep -q "^| \`$dir/\` |" README.md; then
        echo "README.md: the map of folders has no row for $dir/"; status=1
    fi
done
exit $status
