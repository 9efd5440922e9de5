// The batch driver as a program: several processes sharing one output folder, and the
// stop signals. These run the real executable in a program folder of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "RecordingWriter.h"
#include "config/fileUtil.h"
#include "handlerTestSupport.h"
#include "app/preprocessCommandLine.h"
#include "preprocessing/testPreprocessor.h"

#if defined(NIMBREL_PREPROCESS_EXE) && !defined(_WIN32)

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace handlertest;
using namespace std::chrono_literals;

// A started driver process whose output goes to a file.
struct Child {
  pid_t pid = -1;
  std::string log;
};

// Each test gets its own ProgramFolder, so runs of different tests share neither settings nor
// output.
class DriverProcess : public ::testing::Test {
 protected:
  DriverProcess() {
    // The program reads its settings from its own folder: a copy of it beside the test's
    // settings.
    exe = pf.dir() + "program/nimbrel-preprocess";
    // The program folder exists by now: pf is a member, so it was built before this body runs and
    // has written its settings file there.
    fs::copy_file(NIMBREL_PREPROCESS_EXE, exe);
  }

  // Shorthand for the copied driver; the other overload also takes the program, which the settings
  // report test uses.
  Child start(const std::vector<std::string>& args, const std::string& logName, rlim_t fileSizeLimit = 0) {
    return start(exe, args, logName, fileSizeLimit);
  }
  // `fileSizeLimit` (bytes): no file of the child grows past it, as on a full device.
  Child start(const std::string& program, const std::vector<std::string>& args, const std::string& logName,
              rlim_t fileSizeLimit = 0) {
    Child c;
    c.log = pf.dir() + logName;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    c.pid = ::fork();
    if (c.pid == 0) {
      // Both output streams share this one descriptor and thus one file position, so their text is
      // appended in the order written instead of overwriting each other.
      const int fd = ::open(c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // The ignored signal and the limit both survive execv, so they hold for the started program.
      // The limit covers the log file too, so the messages must fit within it. Zero leaves the
      // limits as inherited.
      if (fileSizeLimit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails as on a full device
        const rlimit lim{fileSizeLimit, fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      // The pointers refer to the strings in all, which must stay unchanged until execv has copied
      // them; the list has to end with a null pointer.
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    return c;
  }

  // The exit status, or -1 when it did not end by itself within the deadline.
  static int wait(const Child& c, std::chrono::seconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(c.pid, &status, WNOHANG);
      // A child killed by a signal gives -1 as well, so a crash cannot pass for an exit status. A
      // program that could not be started gives 127.
      if (got == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        // The second waitpid blocks, which is fine after SIGKILL, and collects the child so that
        // no zombie process stays.
        return -1;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // Writes the recording to its own folder below the program's temporary folder and returns the
  // path of the CSV file, which is what the driver takes as argument.
  std::string recording(const std::string& folder, const std::string& base, double seconds, std::uint64_t seed) {
    RecordingOptions o;
    o.durationSec = seconds;
    o.seed = seed;
    o.dropRate = 0.01;
    writeRecording(o, loadRecordingSettings(), pf.dir() + folder, base);
    return pf.dir() + folder + "/" + base + ".csv";
  }

  ProgramFolder pf;
  std::string exe;
};

// The par recordings are byte copies of the seq ones, so any difference in the output must come
// from running at the same time.
TEST_F(DriverProcess, TwoProcessesOnOneFolderWriteWhatASequentialRunWrites) {
  const char* bases[] = {"one", "two"};
  std::vector<std::string> seq, par;
  fs::create_directories(pf.dir() + "par");
  for (int i = 0; i < 2; ++i) {
    seq.push_back(recording("seq", bases[i], 240.0, 10 + i));
    par.push_back(pf.dir() + "par/" + bases[i] + ".csv");
    fs::copy_file(seq.back(), par.back());
  }
  // Given a folder, one process handles both recordings in turn; this is the reference result.
  const Child sequential = start({pf.dir() + "seq"}, "seq.log");
  ASSERT_EQ(wait(sequential), 0) << readFileText(sequential.log);
  // One recording per process, both writing into par/preprocessedData at once.
  const Child a = start({par[0]}, "a.log");
  // Started before the first process is waited for, so that the two overlap.
  const Child b = start({par[1]}, "b.log");
  ASSERT_EQ(wait(a), 0) << readFileText(a.log);
  ASSERT_EQ(wait(b), 0) << readFileText(b.log);
  for (const char* base : bases) {
    const std::string name = std::string("preprocessedData/zev_") + base + ".bin";
    const std::string want = readFileText(pf.dir() + "seq/" + name);
    // Guards the comparison below: two outputs that are both empty would compare equal and prove
    // nothing.
    ASSERT_GT(want.size(), 10000u);
    // EXPECT_TRUE keeps a mismatch from printing both binary files, as EXPECT_EQ would.
    EXPECT_TRUE(readFileText(pf.dir() + "par/" + name) == want) << name << " differs from the sequential run's";
  }
  EXPECT_EQ(temporaryFilesIn(pf.dir() + "par/preprocessedData"), std::vector<std::string>{});
}

TEST_F(DriverProcess, TerminationStopsTheRunAndPublishesNothing) {
  // Long enough that the signal arrives while the recording is being preprocessed.
  const std::string path = recording("long", "long", 900.0, 3);
  const Child c = start({path}, "long.log");
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The signal may go out only once the log shows that a recording is being worked on; sent
  // earlier, it could hit the program while it is still starting.
  while (!fs::exists(c.log) || readFileText(c.log).find("Preprocessing ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the run never started";
    std::this_thread::sleep_for(1ms);
  }
  ::kill(c.pid, SIGTERM);
  const int status = wait(c);
  const std::string log = readFileText(c.log);
  // If the output was already published, the signal came too late and the remaining checks would
  // mean nothing, so the test ends here.
  ASSERT_EQ(log.find("Wrote "), std::string::npos) << "the run ended before the signal came:\n" << log;
  // Status 1 shows that the program ended by itself; death by the signal would have given -1.
  EXPECT_EQ(status, 1) << log;
  EXPECT_NE(log.find("Stopped: \"" + path + "\" was not finished; nothing was written for it"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Summary: 0 preprocessed, 0 already preprocessed, 0 failed, 1 not done (stopped)"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(pf.dir() + "long/preprocessedData/zev_long.bin"));
  EXPECT_EQ(temporaryFilesIn(pf.dir() + "long/preprocessedData"), std::vector<std::string>{});
}

#ifdef NIMBREL_SETTINGS_EXE
// The settings program gets a folder of its own whose defaults name a conf and a root folder that
// do not exist. The report has to run without creating either.
TEST_F(DriverProcess, SettingsReportHasAUsageAndCreatesNothing) {
  const std::string folder = pf.dir() + "fresh/";
  std::string text = readFileText(pf.dir() + "program/Nimbrel_defaults.ini");
  const auto conf = text.find("conf = ");
  text.replace(conf, text.find('\n', conf) - conf, "conf = " + folder + "conf");
  text += "\n";
  // Searched after the first replacement, since that one shifts the positions behind it. The data
  // root must be redirected in the defaults themselves, because the per-user file written by
  // ProgramFolder lies in another settings folder.
  const auto root = text.find("rootDir = ");
  text.replace(root, text.find('\n', root) - root, "rootDir = " + folder + "root");
  pf.tmp.write("fresh/Nimbrel_defaults.ini", text);
  const Child report = start(NIMBREL_SETTINGS_EXE, {folder}, "settings.log");
  EXPECT_EQ(wait(report), 0) << readFileText(report.log);
  EXPECT_NE(readFileText(report.log).find("epoch-vector layout"), std::string::npos) << readFileText(report.log);
  EXPECT_FALSE(fs::exists(folder + "conf"));
  EXPECT_FALSE(fs::exists(folder + "root"));
  const Child help = start(NIMBREL_SETTINGS_EXE, {"--help"}, "help.log");
  EXPECT_EQ(wait(help), 0);
  EXPECT_EQ(readFileText(help.log).rfind("Usage: nimbrel-settings", 0), 0u) << readFileText(help.log);
  const Child bad = start(NIMBREL_SETTINGS_EXE, {"-x"}, "bad.log");
  // Wrong options give 2, which sets them apart from a run that failed, which gives 1.
  EXPECT_EQ(wait(bad), 2);
  EXPECT_NE(readFileText(bad.log).find("unknown option \"-x\""), std::string::npos) << readFileText(bad.log);
}
#endif

// Each way the output cannot be had: one message naming the user's file and the reason,
// never a crash, and no file left behind.
TEST_F(DriverProcess, OutputThatCannotBeWrittenIsNamedAndLeavesNothing) {
  // prepare puts the obstacle in place once the recording exists, and says builds the exact line
  // expected in the log from the two paths.
  struct Case {
    const char* name;
    std::function<void(const std::string& recording, const std::string& zev)> prepare;
    rlim_t fileSizeLimit;
    std::function<std::string(const std::string& recording, const std::string& zev)> says;
  };
  const Case cases[] = {
      {"folderInTheWay", [](const std::string&, const std::string& zev) { fs::create_directories(zev); }, 0,
       [](const std::string& rec, const std::string& zev) {
         return "\"" + rec + "\" is refused: its epoch vector file \"" + zev + "\" is the name of a folder";
       }},
      {"fullDevice", [](const std::string&, const std::string&) {}, 8192,
       [](const std::string&, const std::string& zev) { return "Cannot write \"" + zev + "\": File too large"; }},
      {"lineOneTooLong",
       [](const std::string& rec, const std::string&) {
         // Replaces the recording with 3 << 20 = 3145728 characters on one line, three times the
         // 1048576 bytes that the message names.
         std::ofstream(rec, std::ios::binary) << std::string(3u << 20, '7');  // no line break
       },
       0,
       [](const std::string& rec, const std::string&) {
         return "Cannot read the recording \"" + rec + "\": line 1 is too long (more than 1048576 bytes)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rec = recording(c.name, "rec", 60.0, 5);
    const std::string outDir = pf.dir() + c.name + "/preprocessedData";
    const std::string zev = outDir + "/zev_rec.bin";
    c.prepare(rec, zev);
    const Child child = start({rec}, std::string(c.name) + ".log", c.fileSizeLimit);
    const int status = wait(child);
    const std::string log = readFileText(child.log);
    EXPECT_EQ(status, 1) << log;
    // The added line break lets a message on the first line of the log match too, so the text must
    // fill a whole line wherever it stands.
    EXPECT_NE(("\n" + log).find("\n" + c.says(rec, zev) + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("crashed"), std::string::npos) << log;
    // Asks for a regular file and not for mere existence, because in the first case a folder of
    // that name was created by the test and stays.
    EXPECT_FALSE(fs::is_regular_file(zev)) << log;
    EXPECT_EQ(temporaryFilesIn(outDir), std::vector<std::string>{}) << log;
  }
}

TEST_F(DriverProcess, HelpAndBadOptionsOfTheDriver) {
  const Child help = start({"-h"}, "help.log");
  EXPECT_EQ(wait(help), 0);
  // Compares the whole log, so help must print the usage text and nothing else on either stream.
  EXPECT_EQ(readFileText(help.log), preprocessUsage());
  const Child bad = start({"-z", pf.dir()}, "bad.log");
  EXPECT_EQ(wait(bad), 2);
  EXPECT_NE(readFileText(bad.log).find("unknown option \"-z\""), std::string::npos) << readFileText(bad.log);
}

}  // namespace
}  // namespace nimbrel

#endif
