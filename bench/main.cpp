// Runs every benchmark pair side by side in one process and prints, after the
// usual output, a table of our time against the peer's for each pair. With
// repetitions (scripts/bench runs them interleaved in random order) the k-th
// run of ours is paired with the k-th run of the peer, and the table gives the
// medians of both and the median of the paired ratios, so a burst of load on
// a shared machine moves one pair, not the result.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
      if (side != "ours" && side != "peer") continue;
      double ns = r.GetAdjustedRealTime();  // in the run's time unit
      if (r.time_unit == benchmark::kMicrosecond) ns *= 1e3;
      if (r.time_unit == benchmark::kMillisecond) ns *= 1e6;
      if (r.time_unit == benchmark::kSecond) ns *= 1e9;
      (side == "ours" ? ours_ : peer_)[what].push_back(ns);
      if (!r.report_label.empty()) labels_[what + "/" + side] = r.report_label;
    }
  }
  void Table() const {
    printf("\n| comparison | ours (ns) | peer | peer (ns) | ours / peer |\n|---|---:|---|---:|---:|\n");
    size_t pairs = 0;
    for (const auto& [what, ours] : ours_) {
      auto p = peer_.find(what);
      if (p == peer_.end()) continue;
      const std::vector<double>& peer = p->second;
      std::vector<double> ratios;
      for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) ratios.push_back(ours[i] / peer[i]);
      pairs = std::max(pairs, ratios.size());
      auto lab = labels_.find(what + "/peer");
      printf("| %s | %.0f | %s | %.0f | %.2f |\n", what.c_str(), Median(ours),
             lab == labels_.end() ? "-" : lab->second.c_str(), Median(peer), Median(ratios));
    }
    if (pairs > 1) printf("\nMedians of %zu paired runs; the ratio is the median of the paired ratios.\n", pairs);
  }

 private:
  std::map<std::string, std::vector<double>> ours_, peer_;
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
