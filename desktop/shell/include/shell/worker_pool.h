// WorkerPool: the shell's serial command thread (a cap of one) and its command pools are the
// core's executor: named threads that run posted jobs in order of arrival, added as jobs need
// them, up to a cap.
#pragma once

#include "common/executor.h"

namespace shell {

using WorkerPool = core::Executor;

}  // namespace shell
