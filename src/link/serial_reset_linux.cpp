// Restart of a serial port's USB device through sysfs: the port may have hung in its
// driver, and re-authorising the device makes the kernel probe it afresh.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "link/console.h"
#include "link/serial_posix.h"

namespace {

// realpath() as a string; empty when the path cannot be resolved (errno tells why).
std::string resolved(const std::string& path) {
  char* full = realpath(path.c_str(), nullptr);
  if (full == nullptr) return std::string();
  std::string result(full);
  std::free(full);
  return result;
}

// The tty's name as the tty class lists it; links such as /dev/serial/by-id/... are
// followed while the device is there.
std::string tty_name(const char* dev_path) {
  std::string path = resolved(dev_path);
  if (path.empty()) path = dev_path;
  return path.substr(path.rfind('/') + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The USB device that `device_dir` belongs to: the nearest directory upward with a
// vendor id and an authorisation switch (an interface has only the switch).
std::string usb_device_of(std::string device_dir, const std::string& root) {
  while (device_dir.size() > root.size() && device_dir.compare(0, root.size(), root) == 0) {
    if (exists(device_dir + "/idVendor") && exists(device_dir + "/authorized")) return device_dir;
    device_dir.erase(device_dir.rfind('/'));
  }
  return std::string();
}

}  // namespace

bool serial_restart_tty(const char* sys_root, const char* dev_path) {
  std::string name = tty_name(dev_path);
  std::string class_dir = std::string(sys_root) + "/class/tty";
  DIR* dir = opendir(class_dir.c_str());
  if (dir == nullptr) {
    report_error("\nSetupDiGetClassDevs Error");
    std::exit(1);
  }
  std::string device_dir;
  while (struct dirent* entry = readdir(dir)) {
    if (name != entry->d_name) continue;
    // Only a tty with a device behind it is a port; virtual terminals have none.
    std::string link = class_dir + "/" + name + "/device";
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
      device_dir = resolved(link);
      // A link left dangling by a device on its way out: as good as absent.
      if (device_dir.empty() && errno != ENOENT) {
        report_error("\nSetupDiOpenDevRegKey Error");
        std::exit(1);
      }
    }
    break;
  }
  closedir(dir);
  if (device_dir.empty()) return false;

  std::string usb = usb_device_of(device_dir, resolved(sys_root));
  if (usb.empty()) return false;
  // Results not consulted: true means the restart was asked for. Each write to a sysfs
  // attribute is a store of its own: off, then on again.
  int fd = open((usb + "/authorized").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::write(fd, "0", 1) == 1) {
      [[maybe_unused]] ssize_t on = ::write(fd, "1", 1);
    }
    close(fd);
  }
  return true;
}
