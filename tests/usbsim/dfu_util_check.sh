#!/bin/sh
# dfu-util, a DFU client nobody here wrote, against the drop-in libusb: it must
# list the virtual boot loader and flash an image into it.
# Usage: dfu_util_check.sh DROPIN_DIR WORK_DIR
# With USBSIM_RUNNER set (the usbsim-run program) it runs dfu-util on the
# system's libusb against the boot loader emulated through umockdev instead.
set -eu
dropin=$1
work=$2
command -v dfu-util >/dev/null || { echo "dfu-util is not installed (scripts/setup installs it)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# 5000 bytes: two whole 2048-byte blocks and a short one.
head -c 5000 /dev/urandom > image.bin
cat > scenario.txt <<SCENARIO
# the boot loader as the issue writes it, with a flash dump to check
bootloader transfer_size=2048 poll_ms=5 flash_dump=$work/flash.bin
SCENARIO

run() {
  if [ -n "${USBSIM_RUNNER:-}" ]; then
    USBSIM_TRACE="$work/trace.txt" timeout 60 "$USBSIM_RUNNER" "$work/scenario.txt" -- dfu-util "$@"
  else
    LD_LIBRARY_PATH="$dropin" USBSIM_SCENARIO="$work/scenario.txt" USBSIM_TRACE="$work/trace.txt" \
      timeout 60 dfu-util "$@"
  fi
}

run -l > list.txt 2>&1 || { cat list.txt; echo "dfu-util -l failed" >&2; exit 1; }
grep -q 'Found DFU: \[0483:df11\].*alt=0, name="@Internal Flash  /0x08000000/128\*0002Kg"' list.txt \
  || { cat list.txt; echo "dfu-util -l did not list the boot loader" >&2; exit 1; }

# Debian 12's umockdev aborts when a uevent's listener goes away between its
# connect and its send (fixed upstream in 2024): dfu-util's ends as the boot
# loader leaves. That one fault, and only it, gets a second run.
umockdev_race='uevent_sender sendmsg_one: sendmsg failed: Connection refused'
download() { rm -f trace.txt flash.bin; run -a 0 -s 0x08000000:leave -D image.bin > download.txt 2>&1; }
download || { grep -q "$umockdev_race" download.txt && download; } \
  || { cat download.txt; echo "dfu-util download failed" >&2; exit 1; }
grep -q 'File downloaded successfully' download.txt || { cat download.txt; echo "no success line" >&2; exit 1; }

cmp -n 5000 image.bin flash.bin || { echo "the flash does not hold the image" >&2; exit 1; }
# dfu-util erases the pages it writes: the rest of the third page is erased.
head -c 6144 flash.bin | tail -c 1144 | od -v -An -tx1 | tr -s ' \n' '\n\n' | grep -v '^$' | grep -qv '^ff$' \
  && { echo "the rest of the last written page is not erased" >&2; exit 1; }
grep -q 'dev1 0483:df11 ctrl 21 01 0002 0000 len=904 -> 904' trace.txt \
  || { echo "the trace lacks the last data block" >&2; exit 1; }
grep -q 'ctrl 21 01 0002 0000 len=0 -> 0 "DFU_DNLOAD block 2"' trace.txt && grep -q 'Transitioning to dfuMANIFEST state' download.txt \
  || { cat download.txt; echo "dfu-util did not leave the boot loader" >&2; exit 1; }
echo "dfu-util listed and flashed the virtual boot loader"
