// The controller's channel: what it does itself, beside the host's steps (ktHostChannel).
#include "controller/ktControllerChannel.h"

namespace cmdp {

void ktControllerChannel::WakeWorker() {
  platform::ReaderLock channel(lock);
  hostChannel.WakeResultWaiters();
}

}  // namespace cmdp
