// SPDX-License-Identifier: Apache-2.0
// The command handler: the dispatcher and every command handler of the serial command set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "Commands.h"
#include "Link.h"
#include "link/DevCommunication.h"

// ORLA is the name the device's design gives the daemon's code; peers' tooling knows it.
namespace ORLA {

namespace protocol = tethy::protocol;

class Platform;

using protocol::Outcome;

// Version of the serial command set, reported by 3001 and logged at start-up.
extern const char* const COMMAND_SET_VERSION;

// One request as its handler sees it.
struct Request {
    uint16_t code = 0;
    std::string payload;  // up to the first NUL
    DevCommunication* channel = nullptr;
    std::string reply;  // the text of a text reply; empty when the handler starts
};

// The command handler: decodes each chunk, runs the command on the receive thread and
// answers through the channel as the command table says. The table's handlers below return
// the outcome and the dispatcher sends the reply. Two send their own: the start-up report
// (it answers no request) and the old protocol (dataReceivedOld), which is outside the table
// and answers each piece of a request with its tagged text as it goes.
class DataHandler : public cb_interface {
  public:
    // State of the LT7911 upgrade, shared with the upgrade thread.
    enum UpgradeState : uint32_t {
        UPGRADE_IDLE = 0,
        UPGRADE_SUCCEEDED = 1,
        UPGRADE_FAILED = 2,
        UPGRADE_RUNNING = 3,
    };

    explicit DataHandler(Platform& platform);
    ~DataHandler() override;
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    void dataReceived(const char* data, int length, DevCommunication* channel,
                      int reserved) override;
    void dataReceivedOld(const char* data, int length, DevCommunication* channel,
                         int reserved) override;

    // The dispatcher's own commands (1001, 1301, 1401).
    void checkAlive();
    void rebootDevice();
    void syncStorage();

    // Pairing (1101) and what follows its reply.
    bool paring_process(const std::string& payload);
    void afterPairing(Request& request, Outcome outcome);

    // Pairing configuration file (3201, 3301, start-up).
    bool getPairData(std::string& pairData);
    // Start-up: the temporary of a target.ini rewrite that a kill interrupted holds the key
    // and is never used; it goes.
    void discardUnfinishedPairing();
    bool setAutoPresent(const std::string& payload);

    // Device facts (1711, 1801, 1901, 2001, 2201, 3001): each fills the reply text.
    bool getAdbStatus(std::string& reply);
    bool reportRkVersion(std::string& reply);
    bool reportRkModel(std::string& reply);
    bool getMacAddr(std::string& reply);
    bool getLt7911Version(std::string& reply);
    void getUartCmdVersion(std::string& reply);

    // USB gadget functions (1501, 1601, 1701) and what follows their reply.
    bool USBCtrlFun(const std::string& payload);
    void afterUsbSwitch(Request& request, Outcome outcome);

    // Serial numbers: the CPU's (2101), the device's in vendor storage (2111).
    bool getSerialNum(std::string& reply);
    bool setSerNum(const std::string& payload);

    // Firmware update flow (1201, 1211/1221/1231, 2901, 3101, start-up report).
    void runUpdate();
    void DoUpdateFail(uint16_t code);
    void ctrlLEDtoUpdating();
    void ctrlLEDtoUpdateFail();
    void reportUpdateResult(DevCommunication* channel);

    // LT7911 bridge-chip upgrade (2301) and its state (2401).
    bool lt7911Upgrade(const std::string& request);
    Outcome getUpgradeState();

    // DisplayPort check (2801).
    Outcome checkDpSupport();

    // Piece separator of the JSON payloads.
    const std::string delimiter = std::string(1, protocol::kPieceSeparator);

    // Waits for running upgrade threads to end (tests and orderly shutdown).
    void waitForUpgrades();
    // An upgrade thread still runs (it uses this handler and its platform).
    bool upgradesActive() const { return upgradesRunning.load() > 0; }

    // Helpers for the command files.
    void log(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void sleepSeconds(unsigned seconds);

  protected:
    // The state that requests carry over to later ones (tests look at it from a subclass).
    std::atomic<uint32_t> upgradeState{UPGRADE_IDLE};
    // A pairing offered newer firmware; read and cleared after the 1101 reply.
    bool updatePending = false;
    // checkDpSupport killed the zZelkDaemon process last time.
    bool zelkDaemonKilled = false;

  private:
    void kill_zZelkDaemon();
    void upgradeThread(std::string command);

    Platform& platform;
    std::atomic<int> upgradesRunning{0};
    // Guards the last decrement of upgradesRunning, so that waitForUpgrades wakes up for it.
    std::mutex upgradesMutex;
    std::condition_variable upgradesEnded;
};

}  // namespace ORLA
