// install::check: reads the installed files of a build and tells, per file, whether it is there
// at its size and which of its chunks match their SHA-256. The work is cut into spans of a few
// chunks, spread over the cores, so one large file does not keep one core busy alone; each
// thread keeps its open file and one buffer. Repair and the developer driver's verify use it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "contracts/manifest.h"
#include "fetch/control.h"
#include "fetch/error.h"
#include "install/dir.h"

namespace install {

struct FileCheck {
    bool present = false;        // a regular file of the manifest's size
    std::vector<bool> chunk_ok;  // per chunk, in manifest order; all false when not present
    bool right() const;
};

struct CheckOptions {
    unsigned threads = 0;  // 0: one per core, at most 16
    // Told the bytes of each chunk checked (and of each missing file), from any thread.
    std::function<void(std::uint64_t)> checked;
};

// Checks every file; stops early with the control's error on a pause or cancel.
std::expected<std::vector<FileCheck>, download::DownloadError> check_files(
    const Dir& game, std::span<const manifest::ManifestFile> files,
    const download::JobControl& control, const CheckOptions& options = {});

// Runs `task(worker, index)` for index 0..count-1 on `threads` threads (worker 0..threads-1);
// once a task returns false no new index is started. Every thread has ended when this returns;
// false when a thread could not start.
bool for_each_index(std::size_t count, unsigned threads,
                    const std::function<bool(unsigned worker, std::size_t index)>& task);

}  // namespace install
