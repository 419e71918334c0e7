#include "run.h"

#include <array>
#include <cstdio>

#include "builder.h"
#include "convert.h"

namespace parprep {
namespace {

void ReportMessage(const std::string& text) { platform::WriteMessageLine(text); }

void RemoveWorkFile() {
  ReportMessage("Deleting WrkFile.tmp...");
  if (!platform::IsExistingFile(kWorkFileName)) {
    ReportMessage("Cannot find file WrkFile.tmp - nothing to delete");
  } else if (platform::RemoveFile(kWorkFileName)) {
    ReportMessage("File Deleted");
  } else {
    ReportMessage("Cannot delete file WrkFile.tmp");
  }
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
  platform::ReportWriteFailuresAsErrors();
  const std::string baseName = ExtractBaseName(platform::ArgumentText(startup));
  const std::string inputName = baseName + ".txt";
  if (!platform::IsExistingFile(inputName)) {
    ReportMessage("File " + inputName + " not found");
    return 0;
  }
  ReportMessage("File " + inputName + " found. Processing...");
  try {
    ConvertToWorkFile(inputName, kWorkFileName, files);
  } catch (const InOutError& error) {
    ReportMessage(FailureReport(error, platform::ProgramFileName(startup)));
    return 1;
  }
  ReportMessage("File processed, WrkFile.tmp created");
  ReportMessage("Creating " + baseName + ".pdb with par.exe application...");
  RunBuilder(baseName);
  RemoveWorkFile();
  platform::EndIfInterrupted();
  return 0;
}

}  // namespace parprep
