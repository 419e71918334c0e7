// What a failed write does on Windows.
#include "platform/failed_writes.h"

namespace parprep::platform {

// Windows reports every failed write as an error code already.
void MakeFailedWritesReturnErrors() {}

}  // namespace parprep::platform
