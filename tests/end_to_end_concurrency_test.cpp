// End to end: one run per folder. A second run in a folder where one works is refused, whatever
// the folder's spelling or mount; runs in different folders go on at the same time.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "end_to_end.h"

namespace parprep {
namespace {

// One run at a time may use the work file of a folder.
class OneRunPerFolder : public EndToEnd {
 protected:
  // Starts a run in the folder on a thread of the test, as any other run is made, its builder
  // waiting for a file "go" there; returns once the builder is waiting. Such a run cannot be sent
  // a signal, but it runs wherever the program under test does, under Wine too.
  void StartRunOnAThread(const fs::path& directory, const std::string& argument) {
    threadRunDirectory_ = directory;
    thread_ = std::thread([this, directory, argument] {
      threadRun_ = RunIn(directory, {argument}, {{"PARTEST_WAIT_FOR", "go"}});
      threadRunEnded_ = true;
    });
    WaitForFile(directory / "par-waiting", [this] { return threadRunEnded_.load(); });
  }

  void ExpectRunsInBothAtTheSameTime(const fs::path& first, const fs::path& second);

  // A run of b.txt started in `directory` while the run on the thread works is refused and leaves
  // that run's work file, which holds `heldText` converted, alone.
  void ExpectRefusedIn(const fs::path& directory, const std::string& heldText) {
    const testing::ProgramRun second = RunIn(directory, {"-b.txt"});
    EXPECT_EQ(MessageLines(second.output), (Lines{"File b.txt found. Processing...",
                                                  FailureReport("00000002", "I/O error 32.")}));
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(ReadBytes(threadRunDirectory_ / "WrkFile.tmp"),
              testing::ReferenceConversion(heldText));
  }

  // Lets the builder of the run on the thread go on, and gives the run once it has ended.
  testing::ProgramRun FinishRunOnTheThread() {
    WriteBytes(threadRunDirectory_ / "go", "");
    thread_.join();
    return threadRun_;
  }

  void TearDown() override {
    if (thread_.joinable()) FinishRunOnTheThread();
    EndToEnd::TearDown();
  }

 private:
  fs::path threadRunDirectory_;
  std::thread thread_;
  testing::ProgramRun threadRun_;
  std::atomic<bool> threadRunEnded_ = false;
};

TEST_F(OneRunPerFolder, ASecondRunIsRefusedAndChangesNothingOfTheFirst) {
  const std::string firstText = TextOf("first", 200);
  const std::string secondText = TextOf("second", 50);
  WriteInput("a.txt", firstText);
  WriteInput("b.txt", secondText);
  StartRunOnAThread(RunDir(), "-a.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  // The same folder under another name: the guard goes by what the folder is, not its spelling.
  fs::create_directory_symlink(RunDir(), OutsideRun("same-folder"));
  ExpectRefusedIn(OutsideRun("same-folder"), firstText);

  const testing::ProgramRun first = FinishRunOnTheThread();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(BuilderArguments(), BuilderArgumentsOf("a"));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(firstText))
      << "the first run's builder must read its own text alone";

  const testing::ProgramRun later = Run({"-b.txt"});
  EXPECT_EQ(MessageLines(later.output), WholeRunOf("b")) << "the folder must be free again";
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(secondText));
}

// A run in each folder, the first one held while the second goes from start to end.
void OneRunPerFolder::ExpectRunsInBothAtTheSameTime(const fs::path& first, const fs::path& second) {
  WriteBytes(first / "notes.txt", kNotesText);
  WriteBytes(second / "notes.txt", "other text\r\n");
  StartRunOnAThread(first, "-notes.txt");
  ASSERT_TRUE(fs::exists(first / "par-waiting")) << "the first run's builder never started";

  const testing::ProgramRun other = RunIn(second, {"-notes.txt"});
  EXPECT_EQ(MessageLines(other.output), kWholeRun);
  EXPECT_EQ(other.exitStatus, 0);
  EXPECT_EQ(ReadBytes(second / "par-work.bin"), "other text\n\r");

  const testing::ProgramRun held = FinishRunOnTheThread();
  EXPECT_EQ(MessageLines(held.output), kWholeRun);
  EXPECT_EQ(ReadBytes(first / "par-work.bin"), kNotesWork);
}

TEST_F(OneRunPerFolder, RunsInTwoFoldersGoOnAtTheSameTime) {
  const fs::path otherFolder = OutsideRun("other");
  fs::create_directory(otherFolder);
  ExpectRunsInBothAtTheSameTime(RunDir(), otherFolder);
}

// Two file systems, unmounted only after the fixture has ended its runs.
class TwoFileSystems : public OneRunPerFolder {
 protected:
  bool Mount() {
    first_.emplace(OutsideRun("first"));
    second_.emplace(OutsideRun("second"));
    return first_->mounted() && second_->mounted();
  }

 private:
  std::optional<MountedFileSystem> first_;
  std::optional<MountedFileSystem> second_;
};

// The roots of two file systems look alike where a folder is told by its number alone: under Wine,
// which tells no volumes apart, both roots have the same number, and the second run is refused
// (as documented), never let in.
TEST_F(TwoFileSystems, RunsInTheirRootsGoOnAtTheSameTimeOrTheSecondIsRefused) {
  if (!Mount()) GTEST_SKIP() << "mounting a file system needs root";
  if (!OnWindows()) {
    ExpectRunsInBothAtTheSameTime(OutsideRun("first"), OutsideRun("second"));
    return;
  }
  WriteBytes(OutsideRun("first") / "notes.txt", kNotesText);
  WriteBytes(OutsideRun("second") / "b.txt", "other text\r\n");
  StartRunOnAThread(OutsideRun("first"), "-notes.txt");
  ASSERT_TRUE(fs::exists(OutsideRun("first") / "par-waiting"))
      << "the first run's builder never started";
  const testing::ProgramRun second = RunIn(OutsideRun("second"), {"-b.txt"});
  EXPECT_EQ(MessageLines(second.output),
            (Lines{"File b.txt found. Processing...", FailureReport("00000002", "I/O error 32.")}));
  EXPECT_FALSE(fs::exists(OutsideRun("second") / "WrkFile.tmp"));
  const testing::ProgramRun held = FinishRunOnTheThread();
  EXPECT_EQ(MessageLines(held.output), kWholeRun);
  EXPECT_EQ(ReadBytes(OutsideRun("first") / "par-work.bin"), kNotesWork);
}

// The run folder mounted a second time elsewhere (a bind mount): the folder itself, or a file
// system mounted on it first, whose folders Wine gives the serial number 0. Unmounted only after
// the fixture has ended its runs.
class OneFolderUnderTwoMounts : public OneRunPerFolder,
                                public ::testing::WithParamInterface<const char*> {
 protected:
  bool Mount() {
    if (std::string(GetParam()) == "file_system_of_its_own") {
      own_.emplace(RunDir());
      if (!own_->mounted()) return false;
    }
    fs::create_directory(OutsideRun("bound"));
    mounted_ = mount(RunDir().c_str(), OutsideRun("bound").c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted_;
  }

  ~OneFolderUnderTwoMounts() override {
    // Lazily: a helper that Wine left running may still have it open.
    if (mounted_) umount2(OutsideRun("bound").c_str(), MNT_DETACH);
  }

 private:
  std::optional<MountedFileSystem> own_;
  bool mounted_ = false;
};

// Both paths lead to one folder with one guard: the second path has the folder's number, though
// its final path differs, and under Wine its serial number too.
TEST_P(OneFolderUnderTwoMounts, ARunThroughTheOtherMountIsRefused) {
  if (!Mount()) GTEST_SKIP() << "mounting a folder elsewhere needs root";
  const std::string firstText = TextOf("first", 200);
  WriteInput("a.txt", firstText);
  WriteInput("b.txt", TextOf("second", 50));
  StartRunOnAThread(RunDir(), "-a.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  ExpectRefusedIn(OutsideRun("bound"), firstText);

  const testing::ProgramRun first = FinishRunOnTheThread();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(firstText))
      << "the first run's builder must read its own text alone";
}

// A FAT file system in an image, mounted through FUSE (fusefat) for one test and unmounted with
// it however the test ends. FAT keeps no Unix modes: fusefat answers every change of one with
// ENOSYS.
class FatFileSystem {
 public:
  FatFileSystem(const fs::path& image, const fs::path& where) : where_(where) {
    fs::create_directory(where);
    const std::map<std::string, std::string> tools = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    const testing::ProgramRun made = testing::RunProgram(
        {"timeout", "60", "mkfs.vfat", "-C", image.string(), "8192"}, where.string(), tools);
    if (made.exitStatus != 0) return;
    // In the foreground, so that the test can wait for it to end.
    fuse_ = testing::StartProgram({"timeout", "--kill-after=10", "600", "fusefat", "-f", "-o",
                                   "rw+", image.string(), where.string()},
                                  where.parent_path().string(), tools);
    for (int waited = 0; waited < 30000 && !testing::HasEnded(fuse_); waited += 10) {
      if (IsMountPoint()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FatFileSystem(const FatFileSystem&) = delete;
  FatFileSystem& operator=(const FatFileSystem&) = delete;
  ~FatFileSystem() {
    if (fuse_ < 0) return;
    if (IsMountPoint()) {
      // Lazily: a program that a failed test left running may still be in it.
      testing::RunProgram({"timeout", "60", "fusermount", "-u", "-z", where_.string()}, "/", {});
      if (IsMountPoint()) umount2(where_.c_str(), MNT_DETACH);
    }
    testing::WaitForProgram(fuse_);
  }

  bool IsMountPoint() const {
    struct stat folder {};
    struct stat parent {};
    return stat(where_.c_str(), &folder) == 0 && stat(where_.parent_path().c_str(), &parent) == 0 &&
           folder.st_dev != parent.st_dev;
  }

 private:
  fs::path where_;
  int fuse_ = -1;
};

class OnAFatFileSystem : public OneRunPerFolder {
 protected:
  // Empty when it cannot be mounted, with the reason in `why`.
  std::optional<fs::path> Mount(std::string& why) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "mounting through FUSE needs root and /dev/fuse";
    } else {
      fat_.emplace(OutsideRun("fat.img"), OutsideRun("fat"));
      if (fat_->IsMountPoint()) return OutsideRun("fat");
      why = "fusefat or mkfs.vfat (tools/need-packages.sh, set tests) did not mount the image";
    }
    return std::nullopt;
  }

 private:
  std::optional<FatFileSystem> fat_;
};

// A folder on a FAT file system works as any other: the work file takes the mount's permissions
// instead of the input's, the lock keeps a second run out, and nothing is left behind. The
// Windows build under Wine meets the same folder.
TEST_F(OnAFatFileSystem, ARunGoesThroughAndASecondOneIsRefusedMeanwhile) {
  std::string why;
  const std::optional<fs::path> fat = Mount(why);
  if (!fat) GTEST_SKIP() << why;
  LimitTime();
  const std::string firstText = TextOf("first", 200);
  WriteBytes(*fat / "a.txt", firstText);
  WriteBytes(*fat / "b.txt", kNotesText);

  const testing::ProgramRun whole = RunIn(*fat, {"-b.txt"});
  EXPECT_EQ(MessageLines(whole.output), WholeRunOf("b"));
  EXPECT_EQ(whole.exitStatus, 0);
  EXPECT_EQ(ReadBytes(*fat / "par-work.bin"), kNotesWork);
  EXPECT_FALSE(fs::exists(*fat / "WrkFile.tmp"));
  EXPECT_FALSE(fs::exists(*fat / ".parprep.lock"));

  StartRunOnAThread(*fat, "-a.txt");
  ASSERT_TRUE(fs::exists(*fat / "par-waiting")) << "the first run's builder never started";
  ExpectRefusedIn(*fat, firstText);
  const testing::ProgramRun first = FinishRunOnTheThread();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
  EXPECT_EQ(ReadBytes(*fat / "par-work.bin"), testing::ReferenceConversion(firstText));
  EXPECT_FALSE(fs::exists(*fat / "WrkFile.tmp"));
  EXPECT_FALSE(fs::exists(*fat / ".parprep.lock"));
  EXPECT_EQ(ReadBytes(*fat / "a.txt"), firstText);
  EXPECT_EQ(ReadBytes(*fat / "b.txt"), kNotesText);
}

INSTANTIATE_TEST_SUITE_P(Cases, OneFolderUnderTwoMounts,
                         ::testing::Values("folder", "file_system_of_its_own"),
                         [](const auto& info) { return std::string(info.param); });

// A drive letter of the Wine prefix (as subst makes one on Windows), added while a run works and
// leading to its folder: Wine then gives the folder another serial number through every path.
TEST_F(OneRunPerFolder, ARunThroughADriveLetterAddedMeanwhileIsRefused) {
  if (!OnWindows()) GTEST_SKIP() << "drive letters are Windows'";
  const auto prefix = TheTarget().environment.find("WINEPREFIX");
  ASSERT_NE(prefix, TheTarget().environment.end());
  const fs::path letter = fs::path(prefix->second) / "dosdevices" / "p:";
  if (fs::exists(fs::symlink_status(letter))) GTEST_SKIP() << letter << " is taken";
  const std::string firstText = TextOf("first", 200);
  WriteInput("a.txt", firstText);
  WriteInput("b.txt", TextOf("second", 50));
  StartRunOnAThread(RunDir(), "-a.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  fs::create_directory_symlink(RunDir(), letter);
  const testing::ProgramRun second =
      Run({"Z:" + TheTarget().program},
          {{"PARTEST_COMMAND_LINE", "parprep.exe -b.txt"}, {"PARTEST_CURRENT_DIRECTORY", "P:\\"}},
          TheTarget().starter);
  fs::remove(letter);
  EXPECT_EQ(MessageLines(second.output),
            (Lines{"File b.txt found. Processing...", FailureReport("00000002", "I/O error 32.")}));
  EXPECT_EQ(second.exitStatus, 1);

  const testing::ProgramRun first = FinishRunOnTheThread();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), testing::ReferenceConversion(firstText))
      << "the first run's builder must read its own text alone";
}

// Renamed away from the Unix side while a run's builder works (Windows forbids it, Wine does not),
// and a new folder made under the old name: Windows programs find their files by the current
// folder's path, so the first run's builder and removal now look into the new folder. No second
// run may come in there, and the first run leaves what another put there under the work file's
// name alone.
TEST_F(OneRunPerFolder, AFolderMadeUnderTheNameOfOneWhereARunWorksKeepsRunsOut) {
  if (!OnWindows()) GTEST_SKIP() << "POSIX keeps the current folder itself, not its path";
  const fs::path renamed = OutsideRun("renamed");
  WriteBytes(InRun("a.txt"), kNotesText);
  StartRunOnAThread(RunDir(), "-a.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  fs::rename(RunDir(), renamed);
  fs::create_directory(RunDir());
  WriteInput("b.txt", "other text\r\n");
  const testing::ProgramRun second = Run({"-b.txt"});
  EXPECT_EQ(MessageLines(second.output),
            (Lines{"File b.txt found. Processing...", FailureReport("00000002", "I/O error 32.")}));
  EXPECT_EQ(second.exitStatus, 1);
  // What another program put there meanwhile.
  WriteBytes(InRun("WrkFile.tmp"), "another's");

  WriteBytes(renamed / "go", "");
  const testing::ProgramRun first = FinishRunOnTheThread();
  EXPECT_EQ(MessageLines(first.output),
            (Lines{"File a.txt found. Processing...", kProcessed,
                   "Creating a.pdb with par.exe application...", kBuilderEnded, kDeleting,
                   "WrkFile.tmp is not the file this run made - not deleted"}));
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "another's");
  EXPECT_EQ(ReadBytes(renamed / "a.txt"), kNotesText);
}

TEST_F(OneRunPerFolder, ALockOnTheFolderByAnotherProgramDoesNotBlockARun) {
  if (OnWindows()) GTEST_SKIP() << "POSIX file locks";
  WriteInput("notes.txt", kNotesText);
  const int folder = open(RunDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX | LOCK_NB), 0);
  const testing::ProgramRun run = Run({"-notes.txt"});
  close(folder);
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(run.exitStatus, 0);
}

// The guard is parprep's own lock file, not the work file: a lock that a builder or anyone else
// holds on a work file left behind keeps no run out, and a held guard keeps every run out
// without anything of the folder being touched.
TEST_F(OneRunPerFolder, OnlyTheGuardsLockKeepsRunsOut) {
  if (OnWindows()) GTEST_SKIP() << "POSIX file locks";
  WriteInput("notes.txt", kNotesText);
  WriteBytes(InRun("WrkFile.tmp"), "left over");
  const int leftOver = open(InRun("WrkFile.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leftOver, 0);
  ASSERT_EQ(flock(leftOver, LOCK_EX | LOCK_NB), 0);
  const testing::ProgramRun run = Run({"-notes.txt"});
  close(leftOver);
  EXPECT_EQ(MessageLines(run.output), kWholeRun);
  EXPECT_EQ(ReadBytes(InRun("par-work.bin")), kNotesWork);
  EXPECT_FALSE(fs::exists(InRun(".parprep.lock"))) << "the guard's file is cleared away";

  WriteBytes(InRun("WrkFile.tmp"), "left over");
  const int guard = open(InRun(".parprep.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(guard, 0);
  ASSERT_EQ(flock(guard, LOCK_EX | LOCK_NB), 0);
  const testing::ProgramRun refused = Run({"-notes.txt"});
  close(guard);
  EXPECT_EQ(MessageLines(refused.output),
            (Lines{kNotesFound, FailureReport("00000002", "I/O error 32.")}));
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(ReadBytes(InRun("WrkFile.tmp")), "left over");
}

// What the caller hands on to parprep is handed on to the builder; of parprep's own files, the
// builder gets the folder's guard alone.
TEST_F(EndToEnd, TheBuilderInheritsTheFoldersGuardAndNoOtherFileOfTheRun) {
  if (OnWindows()) GTEST_SKIP() << "POSIX descriptors";
  WriteInput("notes.txt", kNotesText);
  // The builder's shell command runs as a child of the builder: $PPID is the builder.
  const testing::ProgramRun run =
      Run({"-notes.txt"}, {{"PARTEST_RUN",
                            "here=$(pwd -P); for fd in /proc/$PPID/fd/*; do "
                            "target=$(readlink \"$fd\"); "
                            "case $target in \"$here\"*) echo \"$target\";; esac; done "
                            ">inherited.txt"}});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadBytes(InRun("inherited.txt")),
            (fs::canonical(RunDir()) / ".parprep.lock").string() + "\n");
}

// A Windows spelling of a folder: the current folder that a program is started in.
struct SpellingCase {
  const char* name;
  std::string (*spell)(const std::string& windowsPath);
  friend void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }
};

class SpellingsOfTheSameFolder : public OneRunPerFolder,
                                 public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(SpellingsOfTheSameFolder, MeetAtTheSameGuard) {
  if (!OnWindows()) GTEST_SKIP() << "Windows spellings of a folder";
  WriteInput("a.txt", TextOf("first", 20));
  WriteInput("b.txt", TextOf("second", 5));
  StartRunOnAThread(RunDir(), "-a.txt");
  ASSERT_TRUE(fs::exists(InRun("par-waiting"))) << "the first run's builder never started";

  std::string windowsPath = "Z:" + RunDir().string();
  std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
  const std::string spelt = GetParam().spell(windowsPath);
  const testing::ProgramRun second =
      Run({"Z:" + TheTarget().program},
          {{"PARTEST_COMMAND_LINE", "parprep.exe -b.txt"}, {"PARTEST_CURRENT_DIRECTORY", spelt}},
          TheTarget().starter);
  EXPECT_EQ(MessageLines(second.output),
            (Lines{"File b.txt found. Processing...", FailureReport("00000002", "I/O error 32.")}))
      << spelt;
  EXPECT_EQ(second.exitStatus, 1);

  const testing::ProgramRun first = FinishRunOnTheThread();
  EXPECT_EQ(MessageLines(first.output), WholeRunOf("a"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpellingsOfTheSameFolder,
    ::testing::Values(
        SpellingCase{"upper_case",
                     [](const std::string& path) {
                       std::string upper = path;
                       std::transform(upper.begin(), upper.end(), upper.begin(),
                                      [](unsigned char c) { return std::toupper(c); });
                       return upper;
                     }},
        SpellingCase{"trailing_separator", [](const std::string& path) { return path + "\\"; }},
        SpellingCase{"long_path_prefix", [](const std::string& path) { return "\\\\?\\" + path; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parprep
