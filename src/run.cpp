#include "run.h"

#include <array>
#include <cstdio>

#include "builder.h"
#include "convert.h"
#include "folder_guard.h"

namespace parprep {
namespace {

void ReportMessage(const std::string& text) { platform::WriteMessageLine(text); }

void RemoveWorkFile() {
  ReportMessage("Deleting WrkFile.tmp...");
  // The name itself: a link that the builder left there is removed, not followed; a folder
  // left there cannot be removed, and is reported so.
  if (!platform::EntryExists(kWorkFileName)) {
    ReportMessage("Cannot find file WrkFile.tmp - nothing to delete");
  } else if (platform::RemoveFile(kWorkFileName)) {
    ReportMessage("File Deleted");
  } else {
    ReportMessage("Cannot delete file WrkFile.tmp");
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

std::string ExtractBaseName(std::string_view commandLine) {
  std::string baseName;
  bool inNameTail = false;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '.') inNameTail = false;
    if (inNameTail) baseName += c;
    if (c == '-' && i > 0 && commandLine[i - 1] == ' ') inNameTail = true;
  }
  return baseName;
}

std::string ErrorText(platform::ErrorCode code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

std::string FailureReport(const InOutError& error, std::string_view programFileName) {
  std::array<char, 9> address{};
  std::snprintf(address.data(), address.size(), "%08X", static_cast<unsigned>(error.site));
  std::string text = ErrorText(error.code);
  if (text.empty() || text.back() != '.') text += '.';
  return "Exception EInOutError in module " + std::string(programFileName) + " at " +
         address.data() + ".\n" + text;
}

int Run(const platform::StartupArguments& startup, platform::FileSystem& files) {
  platform::KeepStandardStreamsOpen();
  platform::ReportWriteFailuresAsErrors();
  platform::DeferInterruptions();
  const std::string baseName = ExtractBaseName(platform::ArgumentText(startup));
  const std::string inputName = baseName + ".txt";
  if (!platform::IsExistingFile(inputName)) {
    ReportMessage("File " + inputName + " not found");
    return Finish(0);
  }
  ReportMessage("File " + inputName + " found. Processing...");
  // Nothing has been written yet: an interruption that came already ends the run here.
  if (platform::InterruptionRequested()) return Finish(0);
  platform::FolderGuard guard;
  try {
    const platform::ErrorCode claimed = guard.Claim();
    if (claimed != platform::kNoError) throw InOutError{claimed, FailureSite::kCreateWorkFile};
    ConvertToWorkFile(inputName, kWorkFileName, files);
  } catch (const InOutError& error) {
    ReportMessage(FailureReport(error, platform::ProgramFileName(startup)));
    guard.Release();
    return Finish(1);
  } catch (const ConversionInterrupted&) {
    return RemoveWorkFileAndFinish(guard);
  }
  ReportMessage("File processed, WrkFile.tmp created");
  ReportMessage("Creating " + baseName + ".pdb with par.exe application...");
  RunBuilder(baseName, guard);
  return RemoveWorkFileAndFinish(guard);
}

}  // namespace parprep
