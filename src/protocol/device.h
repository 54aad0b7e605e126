// Identify and open: the commands that prepare a node for a download.
#pragma once
#include <cstdint>

constexpr uint8_t CMD_OPEN = 0;
constexpr uint8_t CMD_IDENTIFY = 1;
constexpr uint32_t FAMILY_MASK = 0xFFF00000;
constexpr int COMMAND_ATTEMPTS = 5;

struct DeviceIdentity {
  uint32_t id;
  uint32_t revision;
  uint32_t day;
  uint32_t month;
  uint32_t year;
};

bool dev_identify(DeviceIdentity* identity);
bool dev_check();
bool dev_open();
