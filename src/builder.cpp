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

void RunBuilder(const std::string& baseName, const platform::FolderGuard& guard) {
  switch (platform::RunProgramToEnd(kBuilderProgram, BuildArgumentLine(baseName), guard)) {
    case platform::ProgramOutcome::kEnded:
      platform::WriteMessageLine("Par.exe application ended");
      break;
    case platform::ProgramOutcome::kNotStarted:
      platform::WriteMessageLine("Error starting par.exe!");
      break;
    case platform::ProgramOutcome::kInterruptedBeforeStart:
      break;  // the run ends as interrupted; there is nothing about the builder to say
  }
}

}  // namespace parprep
