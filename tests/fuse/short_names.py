#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A file system for the tests that takes names of at most LIMIT bytes, as
# eCryptfs takes 143, and says so (statfs's f_namemax): the folder BACKING
# seen at MOUNTPOINT, every other call passed through. Runs in the
# foreground until it is unmounted.
#
# Usage: short_names.py BACKING MOUNTPOINT LIMIT
import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations


class ShortNames(Operations):
    def __init__(self, backing, limit):
        self.backing = backing
        self.limit = limit

    def _path(self, path):
        for part in path.split("/"):
            if len(part.encode("utf-8", "surrogateescape")) > self.limit:
                raise FuseOSError(errno.ENAMETOOLONG)
        return os.path.join(self.backing, path.lstrip("/"))

    def __call__(self, op, *args):
        try:
            return super().__call__(op, *args)
        except OSError as error:
            raise FuseOSError(error.errno or errno.EIO)

    def access(self, path, mode):
        if not os.access(self._path(path), mode, follow_symlinks=False):
            raise FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        info = os.lstat(self._path(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
                "st_ctime")
        return {key: getattr(info, key) for key in keys}

    def statfs(self, path):
        info = os.statvfs(self._path(path))
        keys = ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree",
                "f_favail", "f_flag")
        result = {key: getattr(info, key) for key in keys}
        result["f_namemax"] = self.limit
        return result

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def readlink(self, path):
        return os.readlink(self._path(path))

    def mknod(self, path, mode, dev):
        os.mknod(self._path(path), mode, dev)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def symlink(self, target, source):
        os.symlink(source, self._path(target))

    def link(self, target, source):
        os.link(self._path(source), self._path(target))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid, follow_symlinks=False)

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times, follow_symlinks=False)

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        os.fsync(fh)


if __name__ == "__main__":
    backing, mountpoint, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    FUSE(ShortNames(backing, limit), mountpoint, foreground=True, nothreads=True)
