// Shared by the USB tests: sysfs device directories built under a devices
// folder (ROOT/bus/usb/devices), and kernel-style uevents sent on the uevent
// netlink family. Sending is only done inside a private network namespace
// (EnterPrivateNetwork), so no other listener on the machine sees them.
#pragma once

#include <linux/netlink.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/testfiles.h"

struct CUsbTestDevice {
  std::string port;  // "1-2", "usb1"
  std::string vendor, product;  // "0781"
  std::optional<std::string> serial, productName, manufacturer;
  int bus = 1;
};

// Writes the device's files in a folder beside the devices folder and
// renames it into place, so that a reader sees the device whole or not at
// all, as a device appears in sysfs.
inline void AddUsbDevice(const std::string& devicesDir, const CUsbTestDevice& d) {
  namespace fs = std::filesystem;
  const fs::path staging = fs::path(devicesDir).parent_path() / (".new-" + d.port);
  fs::remove_all(staging);
  fs::create_directories(staging);
  WriteFileBytes((staging / "idVendor").string(), d.vendor + "\n");
  WriteFileBytes((staging / "idProduct").string(), d.product + "\n");
  WriteFileBytes((staging / "busnum").string(), std::to_string(d.bus) + "\n");
  if (d.serial) WriteFileBytes((staging / "serial").string(), *d.serial + "\n");
  if (d.productName) WriteFileBytes((staging / "product").string(), *d.productName + "\n");
  if (d.manufacturer) WriteFileBytes((staging / "manufacturer").string(), *d.manufacturer + "\n");
  fs::create_directories(devicesDir);
  fs::rename(staging, fs::path(devicesDir) / d.port);
}

// An interface of a device: no idVendor.
inline void AddUsbInterface(const std::string& devicesDir, const std::string& name) {
  std::filesystem::create_directories(std::filesystem::path(devicesDir) / name);
  WriteFileBytes(devicesDir + "/" + name + "/bInterfaceClass", "08\n");
}

inline void RemoveUsbDevice(const std::string& devicesDir, const std::string& port) {
  namespace fs = std::filesystem;
  const fs::path gone = fs::path(devicesDir).parent_path() / (".gone-" + port);
  fs::remove_all(gone);
  fs::rename(fs::path(devicesDir) / port, gone);
  fs::remove_all(gone);
}

// A new network namespace for this process (and what it starts): the
// uevent group is then private to it. False when not permitted.
inline bool EnterPrivateNetwork() { return unshare(CLONE_NEWNET) == 0; }

// A new mount namespace with a tmpfs over /sys/bus, so that
// /sys/bus/usb/devices is a tree of the test's making. False when not
// permitted.
inline bool EnterPrivateSysBus() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", "/sys/bus", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

// A kernel uevent for a USB device ("add" / "remove") on group 1.
inline bool SendUsbUevent(const std::string& action, const std::string& port,
                          const std::string& devtype = "usb_device", const std::string& subsystem = "usb") {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  const std::string devpath = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
  std::string msg = action + "@" + devpath;
  msg += '\0';
  for (const std::string& kv : {"ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem,
                                "DEVTYPE=" + devtype, std::string("SEQNUM=1")}) {
    msg += kv;
    msg += '\0';
  }
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  const bool ok = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  static_cast<ssize_t>(msg.size());
  close(fd);
  return ok;
}
