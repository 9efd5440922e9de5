#pragma once
// Smoke runs: with NIMBREL_BENCH_SMOKE=1 (as CI runs every benchmark once) a benchmark
// runs its own code on a small workload, each case once, so that one that stops working
// fails; its figures then mean nothing. Without it nothing changes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <cstdio>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace nimbrel::bench {

inline bool smokeRun() {
  const char* v = std::getenv("NIMBREL_BENCH_SMOKE");
  return v && *v && std::strcmp(v, "0") != 0;
}

inline bool stdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

// `normal` for a measurement, `smoke` for a smoke run.
template <class T>
T smokeOr(T normal, T smoke) {
  return smokeRun() ? smoke : normal;
}

// The console report, remembering whether any case reported an error. Coloured only on
// a terminal, so a script reading the figures from a pipe or a file gets no escape codes.
class ErrorNotingReporter : public benchmark::ConsoleReporter {
 public:
  ErrorNotingReporter() : ConsoleReporter(stdoutIsTerminal() ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.error_occurred) failed = true;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed = false;
};

// main() of a benchmark program: a smoke run takes each case once, and a case that
// reports an error fails the program.
inline int runBenchmarks(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char shortest[] = "--benchmark_min_time=0";
  if (smokeRun()) args.push_back(shortest);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  ErrorNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed ? 1 : 0;
}

}  // namespace nimbrel::bench

#define NIMBREL_BENCH_MAIN() \
  int main(int argc, char** argv) { return nimbrel::bench::runBenchmarks(argc, argv); }
