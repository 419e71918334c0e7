// What a failed write does to this process. A write fails on the way to a standard stream (a
// closed pipe) as well as to the work file (a file-size limit), so this is neither the console's
// nor the files' alone.
#pragma once

namespace parprep::platform {

// Makes a failed write come back as an error code, as Windows always does, instead of ending the
// process: a closed output pipe or a file-size limit must not cut a run short. The builder is
// started without this.
void MakeFailedWritesReturnErrors();

}  // namespace parprep::platform
