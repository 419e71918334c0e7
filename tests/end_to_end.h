// The fixture of the end-to-end tests: runs the built parprep in a fresh directory with a recording
// par.exe, as a user would, and checks what it prints, its exit status, what the builder got and
// that the input is unchanged. The program, the builder and how they are launched come from the
// environment, so that the same cases run against the native build and, under Wine, against the
// Windows build. The bodies are in end_to_end.cpp.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "reference_conversion.h"
#include "temp_dir.h"
#include "terminal_runner.h"

namespace parprep {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// What is under test and how it is started: the native build, unless PARPREP_E2E_TARGET names
// a file of key=value lines (program, builder, faulty_program, holder, starter, stopper,
// break_away, guard_name_holder, launcher, system, and environment lines of the form
// environment=NAME=VALUE for the launcher; user_environment lines override those for runs as the
// ordinary user).
struct Target {
  std::string program = PARPREP_PROGRAM_PATH;
  std::string builder = PARPREP_TEST_BUILDER_PATH;
  std::string faultyProgram = PARPREP_FAULTY_PROGRAM_PATH;  // fails a chosen file operation
  std::string holder;           // Windows: holds a file open without sharing
  std::string starter;          // Windows: starts a program with a raw command line of our choosing
  std::string stopper;          // Windows: starts a program and stops it from outside
  std::string breakAway;        // Windows: run by the builder, starts a program outside its job
  std::string guardNameHolder;  // Windows: holds another kind of object under the guard's name
  std::string launcher;         // such as wine
  bool windows = false;
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> userEnvironment;

  Target();
  void Set(const std::string& key, const std::string& value);
};

const Target& TheTarget();

std::string ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::string& bytes);

// Message lines as printed: each must end in CR LF.
Lines MessageLines(const std::string& output);

inline const std::string kNotesFound = "File notes.txt found. Processing...";
inline const std::string kProcessed = "File processed, WrkFile.tmp created";
inline const std::string kCreatingNotes = "Creating notes.pdb with par.exe application...";
inline const std::string kBuilderEnded = "Par.exe application ended";
inline const std::string kBuilderNotStarted = "Error starting par.exe!";
inline const std::string kDeleting = "Deleting WrkFile.tmp...";
inline const std::string kDeleted = "File Deleted";
inline const std::string kNothingToDelete = "Cannot find file WrkFile.tmp - nothing to delete";

Lines WholeRunOf(const std::string& baseName);
Lines BuilderArgumentsOf(const std::string& baseName);

inline const Lines kWholeRun = WholeRunOf("notes");
inline const Lines kNotesArgs = BuilderArgumentsOf("notes");
inline const std::string kNotesText = "first line\r\nsecond line\r\n";

// Waits, for two minutes at most, until another program has made the file; true once it exists.
// Gives up at once when `hasEnded` says that the program that was to make it has ended.
bool WaitForFile(
    const fs::path& path, const std::function<bool()>& hasEnded = [] { return false; });

// The account that a test drops to when it needs an ordinary user's permissions and the tests run
// as root. The Windows build's Wine prefix for it is made by tests/prepare_wine_user_prefix.sh.
inline constexpr const char* kOrdinaryUser = "nobody";

// The file names of the programs that the tests start, as the kernel keeps them (15 characters at
// most): none of them may outlive the test that started it.
std::set<std::string> ProgramsUnderTest();

// A text of many lines, each naming its owner.
std::string TextOf(const std::string& owner, int lines);
inline const std::string kNotesWork = "first line\n\rsecond line\n\r";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path RunDir() const { return dir_.path() / "run"; }
  fs::path BinDir() const { return dir_.path() / "bin"; }
  fs::path EmptyBinDir() const { return dir_.path() / "nobin"; }
  fs::path InRun(const std::string& name) const { return RunDir() / name; }

  // An input file that must come out of the run unchanged.
  void WriteInput(const std::string& name, const std::string& bytes);

  static Lines Launch(const std::string& program, const Lines& arguments);

  testing::ProgramRun Run(const Lines& arguments,
                          std::map<std::string, std::string> environment = {},
                          const std::string& program = TheTarget().program);

  testing::ProgramRun RunIn(const fs::path& directory, const Lines& arguments,
                            std::map<std::string, std::string> environment = {},
                            const std::string& program = TheTarget().program);

  // Runs parprep through sh -c SCRIPT, in which "$0" stands for the program under test.
  testing::ProgramRun RunThroughShell(const std::string& script,
                                      std::map<std::string, std::string> environment = {});

  int RunIntoClosedPipe(const Lines& arguments);

  std::map<std::string, std::string> Environment(std::map<std::string, std::string> environment);

  // Runs parprep while another program holds the file open for writing, sharing nothing.
  testing::ProgramRun RunWhileHeld(const std::string& name);

  bool BuilderRan() const { return fs::exists(InRun("par-args.bin")); }

  Lines BuilderArguments() const;

  static std::string FailureReport(const char* address, const char* text,
                                   const std::string& program = TheTarget().program);

  // A place beside the run's folder, outside it.
  fs::path OutsideRun(const std::string& name) const { return dir_.path() / name; }

  void HideBuilder() { builderFound_ = false; }
  void LimitTime() { timeLimited_ = true; }
  void UseTerminal() { onTerminal_ = true; }
  // Runs the programs of this test as an ordinary user in a run folder of that user's, when the
  // tests run as root: root may write, run and delete what the test forbids.
  void RunAsOrdinaryUser();
  bool OnWindows() const { return TheTarget().windows; }

 private:
  testing::TempDir dir_;
  std::map<fs::path, std::string> inputs_;
  bool builderFound_ = true;
  bool timeLimited_ = false;
  bool onTerminal_ = false;
  bool asOrdinaryUser_ = false;

  // The command as this test runs its programs: as the ordinary user, with a time limit.
  Lines AsThisTestRuns(Lines command, const fs::path& directory) const;

  // What starts a program as the ordinary user; the folder it runs in becomes that user's.
  static Lines OrdinaryUserPrefix(const fs::path& directory);
};

// A file system mounted for one test, unmounted with it.
class MountedFileSystem {
 public:
  explicit MountedFileSystem(const fs::path& where);
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;
  ~MountedFileSystem();
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Failures of file operations: the found line, the report, exit status 1, no builder.
class FileFailures : public EndToEnd {
 protected:
  void ExpectFailureRun(const char* address, const char* text);
};

}  // namespace parprep
