// The real layers behind the run sequence. Kept apart from run.cpp so that tests of the
// sequence link without the link and protocol layers.
#include "app/run.h"
#include "link/link.h"
#include "protocol/device.h"
#include "protocol/download.h"
#include "protocol/txn.h"

namespace {

bool real_link_open() {
  return link_open();
}
uint32_t real_txn_all() {
  return txn_counters.txn_all;
}
uint32_t real_txn_err() {
  return txn_counters.txn_err;
}

}  // namespace

const RunSteps& real_run_steps() {
  static const RunSteps steps = {builtin_load, file_load,      real_link_open, dev_check,
                                 dev_open,     download_image, real_txn_all,   real_txn_err};
  return steps;
}
