#pragma once

// A file system that shares blocks between files (XFS, made with reflink), on a loop
// device over a sparse file, for the tests that prove a copy shares the blocks it can.
// Root only, and only where xfsprogs is installed; unmounted and removed when it goes.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

class SharingDisk {
public:
    SharingDisk() {
        if (::geteuid() != 0) {
            skipReason_ = "mounting a file system on a loop device needs root";
            return;
        }
        if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0) {
            skipReason_ = "mkfs.xfs is not installed (Debian package xfsprogs)";
            return;
        }
        // XFS takes no less than 300 MiB; the file holds only what is written to it.
        const std::string file = dir_.path("disk.xfs"), mount = dir_.path("mount");
        std::filesystem::create_directory(mount);
        const std::string make = "truncate -s 320M '" + file + "' && mkfs.xfs -q -m reflink=1 '" + file +
                                 "' >/dev/null 2>&1 && mount -o loop '" + file + "' '" + mount + "' 2>/dev/null";
        if (std::system(make.c_str()) != 0) {
            skipReason_ = "an XFS file system on a loop device cannot be mounted here";
            return;
        }
        root_ = mount;
    }
    ~SharingDisk() {
        if (!root_.empty()) ::umount2(root_.c_str(), MNT_DETACH);
    }
    SharingDisk(const SharingDisk&) = delete;
    SharingDisk& operator=(const SharingDisk&) = delete;

    // Empty when it is mounted; otherwise why not, for the test to skip with.
    const std::string& skipReason() const { return skipReason_; }
    const std::filesystem::path& root() const { return root_; }

private:
    ScratchDir dir_;
    std::filesystem::path root_;
    std::string skipReason_;
};

// The bytes of the file at path that lie in blocks the file system shares with another
// file (FIEMAP_EXTENT_SHARED); 0 when it cannot tell.
inline std::uint64_t sharedBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    constexpr unsigned perCall = 256;
    std::vector<std::uint8_t> request(sizeof(fiemap) + perCall * sizeof(fiemap_extent));
    std::uint64_t shared = 0, from = 0;
    for (bool last = false; !last;) {
        std::fill(request.begin(), request.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(request.data());
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = perCall;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
        for (unsigned e = 0; e < map->fm_mapped_extents; ++e) {
            const fiemap_extent& extent = map->fm_extents[e];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared += extent.fe_length;
            last = (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
            from = extent.fe_logical + extent.fe_length;
        }
    }
    ::close(fd);
    return shared;
}
