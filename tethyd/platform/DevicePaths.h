// SPDX-License-Identifier: Apache-2.0
// The device's fixed paths and the fixed shell command texts that the commands run. A file the
// daemon opens itself goes through platform.path(); the command texts name the device's own
// paths, which is what path() gives on the device.
#pragma once

namespace ORLA {

// Files the daemon reads or writes.
constexpr const char* TARGET_INI = "/userdata/cfg/target.ini";
// Written by the update script (or by runUpdate), read back after the reboot.
constexpr const char* UPDATE_RESULT_FILE = "/userdata/cfg/.rUpdateCfg";
constexpr const char* ETC_VERSION = "/etc/version";
constexpr const char* INIT_DIR = "/etc/init.d";

// The USB gadget's function tokens: the running configuration and the one kept over a reboot.
constexpr const char* USB_CONFIG = "/tmp/.usb_config";
constexpr const char* USB_CONFIG_PERSISTENT = "/etc/init.d/.usb_config";

// The LT7911 upgrade's shared image, where it is mounted, and the bridge chip's bus.
constexpr const char* UMS_IMAGE = "/userdata/ums_shared.img";
constexpr const char* UMS_MOUNT_POINT = "/mnt/ums";
constexpr const char* LT7911_I2C_DEVICE = "/dev/i2c-4";

// Device scripts.
constexpr const char* RESTART_USB_GADGET = "/etc/init.d/S40usbdevice.sh restart";
constexpr const char* RESTART_DAEMON = "/etc/init.d/S41_tethyd restart";
constexpr const char* RUN_UPDATE_SCRIPT = "/etc/init.d/xS99_checkUpdate start";

// Kernel files and tool output read through the shell.
constexpr const char* READ_LT7911_VERSION = "cat /sys/bus/i2c/devices/2-002b/fw_version";
constexpr const char* READ_LT7911_HDP = "cat /sys/bus/i2c/devices/2-002b/rx_hdp";
constexpr const char* READ_CPU_SERIAL = "cat /proc/cpuinfo | grep Serial | awk '{print $3}'";
constexpr const char* READ_WLAN_ADDRESS = "cat /sys/class/net/wlan0/address";
constexpr const char* READ_GADGET_CONFIGURATION =
    "cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration";
constexpr const char* READ_RK_VERSION = "cat /etc/version | grep RK_VERSION | cut -d '=' -f2";
constexpr const char* FIND_MAIN_APPLICATION = "pidof Zelk";
constexpr const char* STOP_WIFI_SUPPLICANT = "killall wpa_supplicant";
constexpr const char* MARK_PAIRING = "touch /tmp/pairring && sync";
constexpr const char* IS_UMS_MOUNTED = "df | grep /mnt/um";

}  // namespace ORLA
