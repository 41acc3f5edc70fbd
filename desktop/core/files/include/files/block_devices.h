// The block devices a local file system writes to, whose completed requests are its disk's
// answers: its own device for one on a partition, a loop device or a device-mapper volume; each
// member device of a btrfs (whose files carry a device number of no device); the upper layer's
// devices of an overlay, found the same way. None where they can't be told (ZFS, whose pools
// the kernel doesn't list; tmpfs, on no disk): then no disk's work is that file system's answer.
#pragma once

#include <sys/types.h>

#include <vector>

namespace fsutil {

// The block devices that hold what is written to the open file `fd`, as device numbers; none
// when they can't be told. Asks the file system and reads /proc and /sys: a look that may wait as
// long as that file system doesn't answer.
std::vector<dev_t> block_devices_of(int fd);

}  // namespace fsutil
