// A step of the platform layer that another program can spoil by changing a name in the folder
// between two of the step's calls, and that is then taken again, for the platform files of every
// system.
#pragma once

#include <optional>

namespace parprep::platform {

// Takes the attempt until it gives an outcome, three times at most; an attempt gives none
// (nullopt) when the name changed under it: a file came or went between two calls, a lock file
// was removed between its open and its lock. Two such changes in a row are already far-fetched; a
// third is taken for a name that something keeps changing, and gives `whenNameKeepsChanging`.
template <typename Outcome, typename Attempt>
Outcome InThreeAttempts(Outcome whenNameKeepsChanging, Attempt attempt) {
  for (int tried = 0; tried < 3; ++tried) {
    if (const std::optional<Outcome> outcome = attempt()) return *outcome;
  }
  return whenNameKeepsChanging;
}

}  // namespace parprep::platform
