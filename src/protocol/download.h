// Boot image: bit-reversed raw records, each sent until the node acknowledges it.
#pragma once
#include <cstdint>

#include "protocol/scan_bound.h"

using ReplyCheckTable = uint8_t[255];

extern const ReplyCheckTable reply_check_5;
extern const ReplyCheckTable reply_check_9;
extern const ReplyCheckTable reply_check_other;

uint8_t bit_reverse(uint8_t b);

// True when every record lies wholly inside the image and none is empty.
bool boot_image_valid(const uint8_t* image, uint32_t size);

// Scans the ring for the acknowledgement of a record of the given class.
ScanEnd scan_record_reply(uint32_t extra_reply_bytes, const ReplyCheckTable& table);

bool send_record(const uint8_t* body, uint32_t count, uint32_t extra_reply_bytes,
                 const ReplyCheckTable& table);
bool download_image(uint8_t* image, uint32_t size);
