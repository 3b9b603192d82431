// Runs the scenario matrix for every controller type and prints one table; with --csv DIR it also writes the cwnd /
// pacing / estimate traces, and plots them for S1, S5, S6 and S12 when gnuplot is installed.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/kut/testing/cc_sim/cc_sim.h"

using kelto::kut::CongestionControlType;
using namespace kelto::kut::ccsim;

namespace {

// Utilisation and loss are fractions, p50 and p95 are queue delays in ms. The NAN fields are
// filled only for the scenarios that measure them; a NAN compares false, so judging one by mistake
// gives FAIL rather than a pass.
struct Row {
  double utilisation = 0;
  double p50 = 0;
  double p95 = 0;
  double loss = 0;
  double jain = NAN;
  double share = NAN;
  // S5: utilisation alone before the Cubic flow comes, and 15-20 s after it leaves.
  double alone_before = NAN;
  double alone_after = NAN;
  // Mean rate over 10-30 s over R.
  double mid_utilisation = 0;
  // S11: the lower of the two flows' rates over R.
  double lower_share = NAN;
  // The media-rate checks on the estimate, with the values they measured.
  bool media_ok = true;
  std::string detail;
  std::string verdict = "-";
};

// main counts failures by comparing the verdict with "FAIL", so the two spellings must stay in
// step.
const char* Check(bool ok) { return ok ? "pass" : "FAIL"; }

// The targets the report judges; scenarios without one show "-".
std::string Judge(CongestionControlType type, const std::string& id, const Row& row, const Row* s1) {
  // A scenario without a target breaks out of the switch and reaches the S1w test at the end,
  // which applies to all controller types.
  double u = row.utilisation;
  switch (type) {
    case kelto::kut::kCubicBytes:
      if (id == "S1") return Check(u >= 0.9);
      if (id == "S2") return Check(u >= 0.85);
      // An upper bound, unlike the other utilisation targets: S3 drops 1% of packets at random,
      // and this controller is expected to lose rate from that.
      if (id == "S3") return Check(u <= 0.8);
      if (id == "S8") return Check(row.jain >= 0.95);
      break;
    case kelto::kut::kRenoBytes:
      if (id == "S1") return Check(u >= 0.9);
      if (id == "S8") return Check(row.jain >= 0.95);
      // share is this flow's part of the two flows' total, so 0.5 is an even split. With 3 Mbit/s
      // against 5 Mbit/s for the Cubic flow it is 0.375 and passes.
      if (id == "S11") return Check(row.share >= 0.25 && row.share <= 0.6);
      break;
    case kelto::kut::kBBRv1:
      // The S1 buffer holds 80 ms at the link rate, so the delay limit of 40 ms means the queue
      // stays at most half full at the 95th percentile.
      if (id == "S1") return Check(u >= 0.9 && row.p95 <= 40);
      if (id == "S2" || id == "S3") return Check(u >= 0.9);
      if (id == "S9") return Check(u >= 0.85);
      if (id == "S8") return Check(row.jain >= 0.9);
      if (id == "S11") return Check(row.share >= 0.2 && row.share <= 0.8);
      break;
    case kelto::kut::kBBRv2:
      if (id == "S1") return Check(u >= 0.85);
      if (id == "S3") return Check(u >= 0.8);
      if (id == "S4") return Check(u >= 0.8 && row.loss <= 0.03);
      if (id == "S8") return Check(row.jain >= 0.9);
      if (id == "S11") return Check(row.share >= 0.2 && row.share <= 0.8);
      break;
    case kelto::kut::kLEDBAT:
      if (id == "S5") {
        // Three phases in one verdict: yield while the Cubic flow runs, fill the link before it
        // comes, and recover after it leaves. The last term keeps the median queue delay between
        // 20 and 40 ms.
        return Check(row.share <= 0.15 && row.alone_before >= 0.9 && row.alone_after >= 0.8 &&
                     std::fabs(row.p50 - 30) <= 10);
      }
      if (id == "S8") return Check(row.jain >= 0.7);
      break;
    case kelto::kut::kCopa:
      if (id == "S1") return Check(row.p50 <= 10 && u >= 0.75);
      if (id == "S3") return Check(u >= 0.7);
      if (id == "S8") return Check(row.jain >= 0.9);
      break;
    case kelto::kut::kWebRTCGoogCC:
    case kelto::kut::kWebRTCBBR:
    case kelto::kut::kWebRTCPCC:
      if (id == "S12") return Check(row.media_ok && row.p50 <= 100);
      if (id == "S6" || id == "S12L") return Check(row.media_ok);
      if (id == "S8") return Check(row.jain >= 0.85);
      break;
    case kelto::kut::kPCC:
      // Bounded on both sides, and taken from 10-30 s instead of the whole measured span.
      if (id == "S1") return Check(row.mid_utilisation >= 0.7 && row.mid_utilisation <= 1.1 && row.loss < 0.05);
      if (id == "S3") return Check(u >= 0.6);
      if (id == "S8") return Check(row.jain >= 0.9);
      if (id == "S11") return Check(row.lower_share >= 0.1);
      break;
    case kelto::kut::kKeltoCC:
      if (id == "S12") return Check(row.media_ok);
      if (id == "S7") return Check(row.media_ok && row.p50 <= 200);
      if (id == "S8") return Check(row.jain >= 0.85);
      break;
    default:
      break;
  }
  // S1w differs from S1 only in its first packet number, so the wrap must not move utilisation by
  // more than 0.02. s1 is null when S1 has not run before it for this controller, and then the
  // verdict is "-".
  if (id == "S1w" && s1 != nullptr) return Check(std::fabs(u - s1->utilisation) <= 0.02);
  return "-";
}

std::string Kbps(int64_t bps) { return std::to_string(bps / 1000) + "k"; }

// The estimate checks of the media-rate controllers; fills row.detail with what they measured.
void MeasureEstimate(CongestionControlType type, const std::string& id, const Scenario& scenario,
                     const Result& result, Row* row) {
  // Flow 0 is the one under test; a competing flow, where there is one, comes second.
  const FlowResult& flow = result.flows[0];
  int64_t rate = scenario.rate_bps;
  FlowResult::EstimateRange whole = flow.EstimateBetween(0, scenario.duration_us);
  bool ok = whole.min_bps >= 10000;
  std::string detail = "est min " + Kbps(whole.min_bps);
  if (type == kelto::kut::kKeltoCC) {
    // For this type the 600 kbit/s ceiling replaces the 10 kbit/s floor set above.
    ok = whole.max_bps <= 600000;
    detail = "est max " + Kbps(whole.max_bps);
    if (id == "S12") {
      int64_t reached = flow.FirstEstimateCrossing(0, 540000, true);
      // FirstEstimateCrossing gives -1 when the level is not reached, hence the lower bound; the
      // upper one is 30 s.
      ok = ok && reached >= 0 && reached <= 30000000;
      detail += ", 540k at " + std::to_string(reached / 1000) + " ms";
    } else if (id == "S7") {
      FlowResult::EstimateRange late = flow.EstimateBetween(30000000, scenario.duration_us);
      // Integer form of at most 110% of the link rate: 330 kbit/s on the 300 kbit/s path of S7.
      ok = late.max_bps * 10 <= rate * 11;
      detail += ", 30-60 s max " + Kbps(late.max_bps) + " (" + std::to_string(late.max_bps * 100 / rate) + "% R)";
    }
  } else if (id == "S12") {
    FlowResult::EstimateRange late = flow.EstimateBetween(45000000, 60000000);
    // Growth factor per second: the tenth root of the ratio between the mean estimates at 15 s and
    // at 5 s. An estimate that doubles over those ten seconds gives 2^0.1, about 1.072, or 7.2%
    // per second, which lies inside the accepted 5-10%.
    double growth = std::pow(static_cast<double>(flow.EstimateBetween(15000000, 15100000).mean_bps) /
                                 static_cast<double>(flow.EstimateBetween(5000000, 5100000).mean_bps),
                             0.1);
    // The first traced estimate must be exactly 300 kbit/s. On the 2 Mbit/s path the last 15 s
    // must stay between 1.2 and 2.1 Mbit/s.
    ok = ok && !flow.trace.empty() && flow.trace.front().estimate_bps == 300000 && growth >= 1.05 && growth <= 1.10 &&
         late.min_bps * 10 >= rate * 6 && late.max_bps * 100 <= rate * 105;
    char text[96];
    std::snprintf(text, sizeof(text), ", growth 5-15 s %.1f %%/s, 45-60 s %s-%s", (growth - 1) * 100,
                  Kbps(late.min_bps).c_str(), Kbps(late.max_bps).c_str());
    detail += text;
  } else if (id == "S6") {
    // The link falls from 2 to 1 Mbit/s at 30 s, and the estimate has until 35 s to drop under 1.1
    // Mbit/s.
    int64_t below = flow.FirstEstimateCrossing(scenario.rate_step_us, 1100000, false);
    ok = ok && below >= 0 && below <= scenario.rate_step_us + 5000000;
    detail += ", below 1.1M " + std::to_string((below - scenario.rate_step_us) / 1000) + " ms after the step";
  } else if (id == "S12L") {
    FlowResult::EstimateRange late = flow.EstimateBetween(45000000, 60000000);
    ok = ok && late.mean_bps * 10 >= rate * 6;
    detail += ", 45-60 s mean " + Kbps(late.mean_bps);
  }
  row->media_ok = ok;
  row->detail = detail;
}

// Writes the flows one after another, so the time column starts over where the flow column
// changes. Plot addresses the columns by position, so their order is fixed. The directory has to
// exist, as an ofstream does not create one.
void WriteCsv(const std::string& dir, const std::string& name, const Result& result) {
  std::ofstream out(dir + "/" + name + ".csv");
  out << "flow,time_ms,cwnd_bytes,pacing_bps,estimate_bps\n";
  for (size_t f = 0; f < result.flows.size(); ++f) {
    for (const TracePoint& p : result.flows[f].trace) {
      out << f << "," << p.time_us / 1000 << "," << p.cwnd << "," << p.pacing_bps << "," << p.estimate_bps << "\n";
    }
  }
}

void Plot(const std::string& dir, const std::string& name) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) return;
  std::string script = dir + "/" + name + ".gp";
  std::ofstream gp(script);
  // "every ::1" skips the header line of the CSV.
  gp << "set terminal png size 1200,600\nset output '" << dir << "/" << name << ".png'\n"
     << "set datafile separator ','\nset multiplot layout 2,1\nset xlabel 'ms'\n"
     << "plot '" << dir << "/" << name << ".csv' every ::1 using 2:3 with lines title 'cwnd bytes'\n"
     << "plot '" << dir << "/" << name << ".csv' every ::1 using 2:4 with lines title 'pacing bit/s', '' every ::1 "
     << "using 2:5 with lines title 'estimate bit/s'\nunset multiplot\n";
  // Closing flushes the script to disk before gnuplot, a separate process, reads it.
  gp.close();
  std::string command = "gnuplot '" + script + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "gnuplot failed for %s\n", name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> bulk_scenarios = {"S1", "S1w", "S2", "S3", "S4", "S5", "S8", "S9", "S10", "S11"};
  // The media-rate controllers run behind the encoder source on the media paths and the clean and lossy bulk ones.
  std::vector<std::string> media_scenarios = {"S1", "S3", "S6", "S7", "S8", "S11", "S12", "S12L"};
  std::vector<std::string> chosen;
  std::vector<CongestionControlType> controllers;
  // Relies on the type values running from 0 up to kCopa; a type numbered above it runs only
  // through --controller.
  for (uint32_t type = 0; type <= kelto::kut::kCopa; ++type) {
    controllers.push_back(static_cast<CongestionControlType>(type));
  }
  std::string csv_dir;
  // Arguments are read as flag and value pairs, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--scenario") {
      chosen = {argv[i + 1]};
    } else if (flag == "--controller") {
      controllers = {static_cast<CongestionControlType>(std::atoi(argv[i + 1]))};
    } else if (flag == "--csv") {
      csv_dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: cc_report [--scenario ID] [--controller TYPE] [--csv DIR]\n");
      return 2;
    }
  }
  std::printf("%-12s %-4s %6s %8s %8s %7s %6s %6s %-6s %s\n", "controller", "scen", "U", "q50ms", "q95ms", "loss",
              "J", "share", "target", "estimate");
  int failures = 0;
  for (CongestionControlType type : controllers) {
    std::map<std::string, Row> rows;
    bool media = UsesEncoder(type);
    // A scenario given on the command line wins over both lists, even one that is not in the list
    // for this kind of controller.
    const std::vector<std::string>& scenarios = !chosen.empty() ? chosen : media ? media_scenarios : bulk_scenarios;
    for (const std::string& id : scenarios) {
      Scenario scenario = MakeScenario(id, type);
      Result result = Simulate(scenario);
      Row row;
      const FlowResult& flow = result.flows[0];
      row.utilisation = flow.utilisation;
      row.p50 = flow.queue_delay_p50_ms;
      row.p95 = flow.queue_delay_p95_ms;
      row.loss = flow.loss_rate;
      row.mid_utilisation = static_cast<double>(flow.RateBetween(10000000, 30000000)) / scenario.rate_bps;
      if (id == "S8") {
        // The second flow of S8 starts at 5 s; measuring from 10 s leaves it five seconds to take
        // its share.
        row.jain = JainIndex({static_cast<double>(result.flows[0].RateBetween(10000000, 60000000)),
                              static_cast<double>(result.flows[1].RateBetween(10000000, 60000000))});
      } else if (id == "S11" || id == "S5") {
        // In S5 the Cubic flow runs from 10 to 40 s, so the window opens ten seconds after it
        // starts and closes as it stops. In S11 both flows run from the beginning.
        int64_t from = id == "S5" ? 20000000 : 10000000;
        int64_t to = id == "S5" ? 40000000 : 60000000;
        double x = static_cast<double>(result.flows[0].RateBetween(from, to));
        double cubic = static_cast<double>(result.flows[1].RateBetween(from, to));
        row.share = x + cubic > 0 ? x / (x + cubic) : 0;
        row.lower_share = std::min(x, cubic) / static_cast<double>(scenario.rate_bps);
        if (id == "S5") {
          double rate = static_cast<double>(scenario.rate_bps);
          row.alone_before = static_cast<double>(result.flows[0].RateBetween(5000000, 10000000)) / rate;
          row.alone_after = static_cast<double>(result.flows[0].RateBetween(55000000, 60000000)) / rate;
        }
      }
      // Must come before Judge, which reads media_ok; the flag stays true for a controller that is
      // not measured here.
      if (media) MeasureEstimate(type, id, scenario, result, &row);
      // Finds S1 only if it ran earlier in this loop, so S1 has to precede S1w in the scenario
      // list.
      auto s1 = rows.find("S1");
      row.verdict = Judge(type, id, row, s1 == rows.end() ? nullptr : &s1->second);
      if (row.verdict == "FAIL") ++failures;
      rows[id] = row;
      // Jain index and share print as nan for scenarios that do not measure them.
      std::printf("%-12s %-4s %6.3f %8.1f %8.1f %7.4f %6.3f %6.3f %-6s %s\n",
                  kelto::kut::CongestionControlTypeToString(type), id.c_str(), row.utilisation, row.p50, row.p95,
                  row.loss, row.jain, row.share, row.verdict.c_str(), row.detail.c_str());
      if (id == "S5") std::printf("%-12s %-4s U alone 5-10 s %.3f, 55-60 s %.3f\n", "", "", row.alone_before, row.alone_after);
      if (!csv_dir.empty()) {
        std::string name = std::string(kelto::kut::CongestionControlTypeToString(type)) + "_" + id;
        WriteCsv(csv_dir, name, result);
        if (id == "S1" || id == "S5" || id == "S6" || id == "S12") Plot(csv_dir, name);
      }
    }
  }
  std::printf("%d target(s) missed\n", failures);
  // Missed targets do not change the exit code; a caller has to read the count or the FAIL
  // entries.
  return 0;
}
