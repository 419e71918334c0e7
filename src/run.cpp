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

// The folder's guard as a run holds it: claimed and released through the run's file operations,
// and released when the run leaves the scope that claimed it, whichever way it leaves, once every
// object made after it is gone.
class HeldFolder {
 public:
  explicit HeldFolder(platform::FileSystem& files) : files_(files) {}
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() {
    if (claimed_) files_.ReleaseFolder(guard_);
  }

  ErrorCode Claim() {
    const ErrorCode error = files_.ClaimFolder(guard_);
    claimed_ = error == kNoError;
    return error;
  }

  const platform::FolderGuard& guard() const { return guard_; }

 private:
  platform::FileSystem& files_;
  platform::FolderGuard guard_;
  bool claimed_ = false;
};

void RemoveWorkFile(platform::FileSystem& files) {
  const std::string workFile = kWorkFileName;
  WriteMessageLine("Deleting " + workFile + "...");
  // The name itself: a link that the builder left there is not followed; a folder left there
  // cannot be removed, and is reported so. On Windows only the file that this run made is removed.
  if (!files.EntryExists(workFile)) {
    WriteMessageLine("Cannot find file " + workFile + " - nothing to delete");
  } else {
    switch (files.RemoveFile(workFile)) {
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

int ReportFailure(const InOutError& error, const platform::StartupArguments& startup) {
  WriteMessageLine(FailureReport(error, platform::ProgramFileName(startup)));
  return 1;
}

}  // namespace

int Run(const platform::StartupArguments& startup, platform::FileSystem& files) {
  platform::GiveClosedStandardStreamsStandIns();
  platform::MakeFailedWritesReturnErrors();
  platform::DeferInterruptions();
  const std::string baseName = ExtractBaseName(platform::ArgumentText(startup));
  const std::string inputName = baseName + ".txt";
  if (!files.IsExistingFile(inputName)) {
    WriteMessageLine("File " + inputName + " not found");
    return 0;
  }
  WriteMessageLine("File " + inputName + " found. Processing...");
  // Nothing has been written yet: an interruption that came already ends the run here.
  if (platform::InterruptionRequested()) return 0;
  // From here on every way out releases the guard, and a way out that made the work file removes
  // it first: whether the builder ran, failed to start or was kept from starting by an
  // interruption, the work file goes, then the folder's guard.
  HeldFolder folder(files);
  if (const ErrorCode claimed = folder.Claim(); claimed != kNoError) {
    return ReportFailure({claimed, FailureSite::kCreateWorkFile}, startup);
  }
  try {
    ConvertToWorkFile(inputName, kWorkFileName, files);
  } catch (const InOutError& error) {
    return ReportFailure(error, startup);
  } catch (const ConversionInterrupted&) {
    RemoveWorkFile(files);
    return 0;
  }
  WriteMessageLine("File processed, " + std::string(kWorkFileName) + " created");
  WriteMessageLine("Creating " + baseName + ".pdb with " + kBuilderProgram + " application...");
  // The builder may not even have opened the work file yet: it stays, and the run, whose end
  // nobody saw, does not pass for a good one.
  if (!RunBuilder(baseName, folder.guard())) return kBuilderNotAwaitedStatus;
  RemoveWorkFile(files);
  return 0;
}

int EndRun(int status) {
  if (!platform::EveryMessageLineWritten()) {
    platform::WriteErrorLine("parprep: some messages could not be written to standard output");
    status = 1;
  }
  platform::EndIfInterrupted();
  return status;
}

}  // namespace parprep
