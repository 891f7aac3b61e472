#!/bin/sh
# Prints each file named with its contents on one line: linuxrun's rows read
# the guest's sysfs with it.
for f in "$@"; do
  echo "$f $(cat "$f")"
done
