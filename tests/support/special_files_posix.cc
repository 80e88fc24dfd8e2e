/*
 * Creates the special directory entries that tests need, and a small tmpfs disk that FillDisk can
 * fill to its last byte. Each failure comes back as text instead of an exception, and an empty
 * string means success. SmallDisk keeps the reason it could not mount, so its destructor unmounts
 * only what it mounted.
 */
#include "support/special_files.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads errno when it is called, so it must come straight after the call that failed.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string MakeEntry(const std::string& kind, const std::string& path, const std::string& target) {
  if (kind == "fifo") return mkfifo(path.c_str(), 0644) == 0 ? "" : Reason("mkfifo");
  if (kind == "directory") return mkdir(path.c_str(), 0755) == 0 ? "" : Reason("mkdir");
  // A link to /dev/null gives a path that resolves to a character device.
  if (kind == "device") return symlink("/dev/null", path.c_str()) == 0 ? "" : Reason("symlink");
  if (kind == "dangling link") {
    return symlink((path + ".nothing").c_str(), path.c_str()) == 0 ? "" : Reason("symlink");
  }
  if (kind == "link to file") return symlink(target.c_str(), path.c_str()) == 0 ? "" : Reason("symlink");
  if (kind == "socket") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, which is why size() + 1 bytes are
    // copied.
    if (path.size() >= sizeof address.sun_path) return "the path is too long for a socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return Reason("socket");
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const std::string why = bound ? "" : Reason("bind");
    close(fd);  // the socket's entry stays
    return why;
  }
  return "unknown kind " + kind;
}

SmallDisk::SmallDisk(const std::string& directory, unsigned long bytes) : directory_(directory) {
  if (geteuid() != 0) {
    why_not_ = "mounting a small tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes);
  if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_ = Reason("mount -t tmpfs");
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files in the mount are still open.
  if (why_not_.empty()) umount2(directory_.c_str(), MNT_DETACH);
}

void FillDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  // Whole blocks go first until one no longer fits, then single bytes until the disk is full to
  // the last byte.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  // The last partial block.
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}
