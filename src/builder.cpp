#include "builder.h"

#include "command_line.h"
#include "names.h"
#include "platform/console.h"
#include "platform/process.h"

namespace parprep {
namespace {

// The builder's name at the start of a sentence.
std::string CapitalisedBuilderName() {
  std::string name = kBuilderProgram;
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

std::string BuildArgumentLine(std::string_view baseName) {
  std::string outputName(baseName);
  outputName += ".pdb";
  return "c -a \"stream\" " + QuoteArgument(outputName) + " " + QuoteArgument(baseName) +
         " sQST appl " + kWorkFileName;
}

bool RunBuilder(const std::string& baseName, const platform::FolderGuard& guard) {
  switch (platform::RunProgramToEnd(kBuilderProgram, BuildArgumentLine(baseName), guard)) {
    case platform::ProgramOutcome::kEnded:
      platform::WriteMessageLine(CapitalisedBuilderName() + " application ended");
      break;
    case platform::ProgramOutcome::kNotStarted:
      platform::WriteMessageLine("Error starting " + std::string(kBuilderProgram) + "!");
      break;
    case platform::ProgramOutcome::kInterruptedBeforeStart:
      break;  // the run ends as interrupted; there is nothing about the builder to say
    case platform::ProgramOutcome::kStartedUnawaited:
      platform::WriteErrorLine("parprep: " + std::string(kBuilderProgram) +
                               " was started but cannot be waited for; " + kWorkFileName +
                               " is kept");
      return false;
  }
  return true;
}

}  // namespace parprep
