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

void RunBuilder(const std::string& baseName) {
  const platform::ProgramOutcome outcome =
      platform::RunProgramToEnd(kBuilderProgram, BuildArgumentLine(baseName));
  platform::WriteMessageLine(outcome == platform::ProgramOutcome::kEnded
                                 ? "Par.exe application ended"
                                 : "Error starting par.exe!");
}

}  // namespace parprep
