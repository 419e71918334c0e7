// The test builder's own command line after its program name, in UTF-8, as the system keeps it in
// Unicode: it shows whether a name outside the builder's code page reached the builder exactly,
// whatever that code page would make of it.
#pragma once

#include <string>

#include "platform/console.h"

namespace parprep::testing {

std::string UnicodeArgumentText(const platform::StartupArguments& startup);

}  // namespace parprep::testing
