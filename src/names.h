// The fixed names that a run works with, and that its messages show.
#pragma once

namespace parprep {

// The work file, in the current folder, that the builder reads.
inline constexpr const char* kWorkFileName = "WrkFile.tmp";

// The builder, found by the system's program search.
inline constexpr const char* kBuilderProgram = "par.exe";

}  // namespace parprep
