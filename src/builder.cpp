#include "builder.h"

#include "command_line.h"
#include "platform.h"

namespace parprep {

std::string BuildArgumentLine(std::string_view baseName) {
  std::string outputName(baseName);
  outputName += ".pdb";
  return "c -a \"stream\" " + QuoteArgument(outputName) + " " + QuoteArgument(baseName) +
         " sQST appl WrkFile.tmp";
}

bool RunBuilder(const std::string& baseName, const platform::FolderGuard& guard) {
  const platform::ProgramOutcome outcome =
      platform::RunProgramToEnd(kBuilderProgram, BuildArgumentLine(baseName), guard);
  switch (outcome) {
    case platform::ProgramOutcome::kEnded:
      platform::WriteMessageLine("Par.exe application ended");
      return true;
    case platform::ProgramOutcome::kNotStarted:
      platform::WriteMessageLine("Error starting par.exe!");
      return true;
    case platform::ProgramOutcome::kInterruptedBeforeStart:
      break;
  }
  return false;
}

}  // namespace parprep
