// Runs every benchmark pair side by side in one process and prints, after the
// usual output, a table of our time against the peer's for each pair.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      std::string what = name.substr(0, slash), side = name.substr(slash + 1);
      double ns = r.GetAdjustedRealTime();  // in the run's time unit
      if (r.time_unit == benchmark::kMicrosecond) ns *= 1e3;
      if (r.time_unit == benchmark::kMillisecond) ns *= 1e6;
      if (r.time_unit == benchmark::kSecond) ns *= 1e9;
      (side == "ours" ? ours_ : peer_)[what] = ns;
      if (!r.report_label.empty()) labels_[what + "/" + side] = r.report_label;
    }
  }
  void Table() const {
    printf("\n| comparison | ours (ns) | peer | peer (ns) | ours / peer |\n|---|---:|---|---:|---:|\n");
    for (const auto& [what, ns] : ours_) {
      auto p = peer_.find(what);
      if (p == peer_.end()) continue;
      auto lab = labels_.find(what + "/peer");
      printf("| %s | %.0f | %s | %.0f | %.2f |\n", what.c_str(), ns,
             lab == labels_.end() ? "-" : lab->second.c_str(), p->second, ns / p->second);
    }
  }

 private:
  std::map<std::string, double> ours_, peer_;
  std::map<std::string, std::string> labels_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Table();
  benchmark::Shutdown();
  return 0;
}
