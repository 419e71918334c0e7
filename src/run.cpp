#include "run.h"

#include "builder.h"
#include "convert.h"
#include "failure_report.h"
#include "name_scan.h"
#include "names.h"
#include "platform/failed_writes.h"
#include "platform/folder_guard.h"
#include "platform/interruptions.h"

namespace parprep {
namespace {

using platform::WriteMessageLine;

void RemoveWorkFile() {
  const std::string workFile = kWorkFileName;
  WriteMessageLine("Deleting " + workFile + "...");
  // The name itself: a link that the builder left there is not followed; a folder left there
  // cannot be removed, and is reported so. On Windows only the file that this run made is removed.
  if (!platform::EntryExists(workFile)) {
    WriteMessageLine("Cannot find file " + workFile + " - nothing to delete");
  } else {
    switch (platform::RemoveFile(workFile)) {
      case platform::Removal::kRemoved:
        WriteMessageLine("File Deleted");
        break;
      case platform::Removal::kNotRemoved:
        WriteMessageLine("Cannot delete file " + workFile);
        break;
      case platform::Removal::kNotThisRunsOwn:
        // Another run's, or another program's: it is left as it is.
        WriteMessageLine(workFile + " is not the file this run made - not deleted");
        break;
    }
  }
}

// The end of every run. A message that was lost on the way fails it, so that a log that misses
// lines does not pass for a good run; an interrupted run ends as the interruption asks.
int Finish(int status) {
  if (!platform::EveryMessageLineWritten()) {
    platform::WriteErrorLine("parprep: some messages could not be written to standard output");
    status = 1;
  }
  platform::EndIfInterrupted();
  return status;
}

// The end of a run that made its work file: whether the builder ran, failed to start or was kept
// from starting by an interruption, the work file goes, then the folder's guard.
int RemoveWorkFileAndFinish(platform::FolderGuard& guard) {
  RemoveWorkFile();
  guard.Release();
  return Finish(0);
}

}  // namespace

int Run(const platform::StartupArguments& startup, platform::FileSystem& files) {
  platform::GiveClosedStandardStreamsStandIns();
  platform::MakeFailedWritesReturnErrors();
  platform::DeferInterruptions();
  const std::string baseName = ExtractBaseName(platform::ArgumentText(startup));
  const std::string inputName = baseName + ".txt";
  if (!platform::IsExistingFile(inputName)) {
    WriteMessageLine("File " + inputName + " not found");
    return Finish(0);
  }
  WriteMessageLine("File " + inputName + " found. Processing...");
  // Nothing has been written yet: an interruption that came already ends the run here.
  if (platform::InterruptionRequested()) return Finish(0);
  platform::FolderGuard guard;
  try {
    const ErrorCode claimed = guard.Claim();
    if (claimed != kNoError) throw InOutError{claimed, FailureSite::kCreateWorkFile};
    ConvertToWorkFile(inputName, kWorkFileName, files);
  } catch (const InOutError& error) {
    WriteMessageLine(FailureReport(error, platform::ProgramFileName(startup)));
    guard.Release();
    return Finish(1);
  } catch (const ConversionInterrupted&) {
    return RemoveWorkFileAndFinish(guard);
  }
  WriteMessageLine("File processed, " + std::string(kWorkFileName) + " created");
  WriteMessageLine("Creating " + baseName + ".pdb with " + kBuilderProgram + " application...");
  if (!RunBuilder(baseName, guard)) {
    // The builder may not even have opened the work file yet: it stays, and the run, whose end
    // nobody saw, does not pass for a good one.
    guard.Release();
    return Finish(kBuilderNotAwaitedStatus);
  }
  return RemoveWorkFileAndFinish(guard);
}

}  // namespace parprep
