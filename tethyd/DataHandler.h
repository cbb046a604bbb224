#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "DevCommunication.h"
#include "Led.h"

namespace ORLA {

class Platform;

// Version of the serial command set, reported by 3001 and logged at start-up.
extern const char* const COMMAND_SET_VERSION;

// The command handler: decodes each chunk, runs the command on the receive thread and
// answers through the channel.
class DataHandler : public cb_interface {
  public:
    explicit DataHandler(Platform& platform);
    ~DataHandler() override;
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    void dataReceived(const char* data, int length, DevCommunication* channel,
                      int reserved) override;
    void dataReceivedOld(const char* data, int length, DevCommunication* channel,
                         int reserved) override;

    // Pairing (1101).
    bool paring_process(const std::string& payload);

    // Pairing configuration file (3201, 3301, start-up).
    bool getPairData(std::string& pairData);
    bool setAutoPresent(const std::string& payload);

    // Device facts. The first three send their own reply.
    void getAdbStatus(DevCommunication* channel, std::string& reply);
    void reportRkVersion(DevCommunication* channel, std::string& reply);
    void reportRkModel(DevCommunication* channel, std::string& reply);
    bool getMacAddr(std::string& reply);
    bool getSerialNum(std::string& reply);
    bool getLt7911Version(std::string& reply);
    void getUartCmdVersion(std::string& reply);

    // USB gadget functions (1501, 1601, 1701) and serial number (2111).
    bool USBCtrlFun(const std::string& payload);
    bool setSerNum(const std::string& payload);

    // Firmware update flow.
    void runUpdate(DevCommunication* channel);
    void DoUpdateFail(uint16_t code);
    void ctrlLEDtoUpdating(DevCommunication* channel);
    void ctrlLEDtoUpdateFail(DevCommunication* channel);
    void reportUpdateResult(DevCommunication* channel);

    // LT7911 bridge-chip upgrade (2301).
    bool lt7911Upgrade(std::string& request);

    // DisplayPort check (2801): the reply code.
    uint16_t checkDpSupport();

    // Piece separator of the JSON payloads.
    const std::string delimiter{"#"};
    // LT7911 upgrade: 0 idle, 1 succeeded, 2 failed, 3 running. Shared with the upgrade
    // thread.
    std::atomic<uint32_t> upgradeState{0};
    // A pairing offered newer firmware; read and cleared after the 1101 reply.
    bool updatePending = false;
    // checkDpSupport killed the zZelkDaemon process last time.
    bool zelkDaemonKilled = false;

    // Waits for running upgrade threads to end (tests and orderly shutdown).
    void waitForUpgrades();
    // An upgrade thread still runs (it uses this handler and its platform).
    bool upgradesActive() const { return upgradesRunning.load() > 0; }

    // Helpers for the command files.
    void log(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void sleepSeconds(unsigned seconds);
    void signal(LedState code);
    Platform& device() { return platform; }

  private:
    void kill_zZelkDaemon();
    void upgradeThread(std::string command);

    Platform& platform;
    std::atomic<int> upgradesRunning{0};
};

}  // namespace ORLA
