// The picture of `plot`: one row per station, a bar per minute as high as
// the lines of that minute, the long silences shaded, a time axis in local
// time, and a legend. Coordinates are whole pixels computed with integers,
// so the same logs give the same file on every system.
#include <algorithm>
#include <string>

#include "kitlog/kitlog.h"

namespace kitlog {

namespace {

constexpr int kWidth = 1000;
constexpr int kLeft = 170;  // room for the station names and counts
constexpr int kRight = 30;
constexpr int kTop = 56;
constexpr int kRowPlot = 90;  // height of a row's bars
constexpr int kRowGap = 34;
constexpr int kAxis = 46;
constexpr int kLegend = 40;
constexpr const char* kColors[] = {"#1f5fa8", "#b35806", "#2b7a3b",
                                   "#7b3294", "#8c2d04", "#01665e"};

void xml_text(std::string& o, const std::string& s) {
  for (const char c : s) {
    switch (c) {
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '&':
        o += "&amp;";
        break;
      case '"':
        o += "&quot;";
        break;
      default:
        // Control bytes are not allowed in XML text.
        if (static_cast<unsigned char>(c) < 0x20) {
          o += '?';
        } else {
          o += c;
        }
    }
  }
}

std::string num(std::int64_t v) {
  return std::to_string(v);
}

std::string clock_label(LocalMs t) {
  char buf[32];
  format_iso(t, buf);
  return std::string(buf + 11, 5);  // HH:MM
}

std::string date_label(LocalMs t) {
  char buf[32];
  format_iso(t, buf);
  return std::string(buf, 10);
}

}  // namespace

std::string plot_svg(const std::vector<PlotRow>& rows, std::uint32_t gap_seconds) {
  // The time span, in whole minutes, of all stations together.
  bool any = false;
  LocalMs t0 = 0, t1 = 0;
  for (const PlotRow& r : rows) {
    if (!r.any) continue;
    if (!any || r.first < t0) t0 = r.first;
    if (!any || r.last > t1) t1 = r.last;
    any = true;
  }
  t0 = t0 / 60000 * 60000;
  t1 = (t1 / 60000 + 1) * 60000;
  if (!any) t1 = t0 + 60000;
  const LocalMs span = t1 - t0;
  const int plot_w = kWidth - kLeft - kRight;
  auto px = [&](LocalMs t) { return kLeft + static_cast<int>((t - t0) * plot_w / span); };

  const int n = static_cast<int>(rows.size());
  const int height = kTop + n * (kRowPlot + kRowGap) + kAxis + kLegend;
  std::string o;
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
       num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  o += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  o += "<text x=\"" + num(kLeft) + "\" y=\"24\" font-size=\"16\" fill=\"#111111\">Lines per minute";
  if (any) {
    o += ", " + date_label(t0) + " " + clock_label(t0) + " to " + date_label(t1 - 1) + " " +
         clock_label(t1);
  }
  o += "</text>\n";

  // Time axis ticks: a step that gives at most about ten of them.
  static constexpr std::int64_t kSteps[] = {1,   2,   5,   10,  15,   30,   60,
                                            120, 180, 360, 720, 1440, 2880, 10080};
  std::int64_t step = kSteps[std::size(kSteps) - 1];
  for (const std::int64_t s : kSteps) {
    if (span / 60000 / s <= 10) {
      step = s;
      break;
    }
  }
  const LocalMs step_ms = step * 60000;
  const int axis_y = kTop + n * (kRowPlot + kRowGap) - kRowGap + 8;

  for (int i = 0; i < n; ++i) {
    const PlotRow& r = rows[static_cast<std::size_t>(i)];
    const std::string color = kColors[static_cast<std::size_t>(i) % std::size(kColors)];
    const int top = kTop + i * (kRowPlot + kRowGap);
    const int base = top + kRowPlot;
    std::uint64_t most = 1;
    for (const auto& [m, c] : r.per_minute) most = std::max(most, c);
    // The row's frame, the silences, then the bars.
    o += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(top) + "\" width=\"" + num(plot_w) +
         "\" height=\"" + num(kRowPlot) + "\" fill=\"#f7f7f7\" stroke=\"#bbbbbb\"/>\n";
    for (const auto& [from, to] : r.silences) {
      const int x0 = px(from), x1 = std::max(px(to), x0 + 1);
      o += "<rect x=\"" + num(x0) + "\" y=\"" + num(top) + "\" width=\"" + num(x1 - x0) +
           "\" height=\"" + num(kRowPlot) + "\" fill=\"#f4b6b6\"/>\n";
    }
    o += "<g fill=\"" + color + "\">\n";
    for (const auto& [m, c] : r.per_minute) {
      const int x0 = px(m * 60000), x1 = std::max(px((m + 1) * 60000), x0 + 1);
      const int h = std::max(1, static_cast<int>(c * kRowPlot / most));
      o += "<rect x=\"" + num(x0) + "\" y=\"" + num(base - h) + "\" width=\"" + num(x1 - x0) +
           "\" height=\"" + num(h) + "\"/>\n";
    }
    o += "</g>\n";
    // Station name and the count scale.
    o += "<text x=\"10\" y=\"" + num(top + 16) + "\" font-weight=\"bold\" fill=\"" + color + "\">";
    xml_text(o, r.station);
    o += "</text>\n";
    o += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(top + 12) +
         "\" text-anchor=\"end\" fill=\"#333333\">" + num(static_cast<std::int64_t>(most)) +
         "/min</text>\n";
    o += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(base) +
         "\" text-anchor=\"end\" fill=\"#333333\">0</text>\n";
    // Grid lines at the ticks.
    for (LocalMs t = (t0 + step_ms - 1) / step_ms * step_ms; t <= t1; t += step_ms) {
      o += "<line x1=\"" + num(px(t)) + "\" y1=\"" + num(top) + "\" x2=\"" + num(px(t)) +
           "\" y2=\"" + num(base) + "\" stroke=\"#dddddd\"/>\n";
    }
  }

  // The time axis: local time, the date under the first tick and at midnight.
  o += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(axis_y) + "\" x2=\"" + num(kLeft + plot_w) +
       "\" y2=\"" + num(axis_y) + "\" stroke=\"#333333\"/>\n";
  bool first_tick = true;
  for (LocalMs t = (t0 + step_ms - 1) / step_ms * step_ms; t <= t1; t += step_ms) {
    const int x = px(t);
    o += "<line x1=\"" + num(x) + "\" y1=\"" + num(axis_y) + "\" x2=\"" + num(x) + "\" y2=\"" +
         num(axis_y + 5) + "\" stroke=\"#333333\"/>\n";
    o += "<text x=\"" + num(x) + "\" y=\"" + num(axis_y + 18) +
         "\" text-anchor=\"middle\" fill=\"#111111\">" + clock_label(t) + "</text>\n";
    if (first_tick || t % kDayMs == 0) {
      o += "<text x=\"" + num(x) + "\" y=\"" + num(axis_y + 32) +
           "\" text-anchor=\"middle\" fill=\"#555555\">" + date_label(t) + "</text>\n";
    }
    first_tick = false;
  }
  o += "<text x=\"" + num(kLeft + plot_w) + "\" y=\"" + num(axis_y + 32) +
       "\" text-anchor=\"end\" fill=\"#555555\">local time</text>\n";

  // Legend.
  const int ly = height - 18;
  o += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(ly - 10) +
       "\" width=\"12\" height=\"12\" fill=\"" + kColors[0] + "\"/>\n";
  o += "<text x=\"" + num(kLeft + 18) + "\" y=\"" + num(ly) +
       "\" fill=\"#111111\">lines per minute (one bar per minute)</text>\n";
  o += "<rect x=\"" + num(kLeft + 300) + "\" y=\"" + num(ly - 10) +
       "\" width=\"12\" height=\"12\" fill=\"#f4b6b6\"/>\n";
  o += "<text x=\"" + num(kLeft + 318) + "\" y=\"" + num(ly) +
       "\" fill=\"#111111\">silence longer than " + num(gap_seconds) + " s</text>\n";
  o += "</svg>\n";
  return o;
}

}  // namespace kitlog
