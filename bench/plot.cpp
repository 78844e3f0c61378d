/*
 * Renders a Plot as a standalone SVG line chart. svg_line_chart takes the largest x and y over all
 * series, and axis_ticks turns each into evenly spaced ticks whose last one becomes that axis's
 * maximum. px and py then map data onto the plot area inside the fixed margins. It emits the
 * title, grid, ticks, axes and labels, then each series as a polyline with markers plus its legend
 * row. Text goes through escaped and coordinates through number.
 */
#include "plot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace mirava::bench {

namespace {

// Chart geometry, in SVG user units.
constexpr double kWidth = 720;
constexpr double kHeight = 460;
constexpr double kLeft = 80;    // room for the y ticks and label
constexpr double kRight = 170;  // room for the legend
constexpr double kTop = 70;     // room for the title
constexpr double kBottom = 60;  // room for the x ticks and label

struct Style {
  const char* colour;
  const char* marker;  // circle, square, triangle, diamond
};

// Colours that stay apart for the common kinds of colour blindness.
constexpr std::array<Style, 6> kStyles = {{{"#0072b2", "circle"},
                                           {"#d55e00", "square"},
                                           {"#009e73", "triangle"},
                                           {"#cc79a7", "diamond"},
                                           {"#e69f00", "circle"},
                                           {"#56b4e9", "square"}}};

// Coordinates are written with one decimal, so 123.456 becomes "123.5".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A tick's label: no more decimals than the step needs.
std::string tick_label(double value, double step) {
  // Finds the fewest decimals, up to 3, at which step times 10^decimals is whole within 1e-9. For
  // step 0.25, 0.25 and 2.5 are not whole but 25 is, so it uses 2 decimals and 0.5 prints as
  // "0.50". A step of 1/3 stops at 3.
  int decimals = 0;
  while (decimals < 3 && std::abs(step * std::pow(10.0, decimals) -
                                  std::round(step * std::pow(10.0, decimals))) > 1e-9)
    ++decimals;
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Replaces the four characters that would break XML text or a double-quoted attribute; every other
// byte is copied unchanged.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each shape is centred on (x, y) and spans about ten units; a marker name other than the three
// checked falls back to a circle.
std::string marker(const Style& style, double x, double y) {
  const std::string fill = std::string(" fill=\"") + style.colour + "\"";
  const std::string marker_name = style.marker;
  if (marker_name == "square") {
    return "<rect x=\"" + number(x - 4) + "\" y=\"" + number(y - 4) +
           "\" width=\"8\" height=\"8\"" + fill + "/>";
  }
  if (marker_name == "triangle") {
    return "<polygon points=\"" + number(x) + "," + number(y - 5) + " " + number(x - 5) + "," +
           number(y + 4) + " " + number(x + 5) + "," + number(y + 4) + "\"" + fill + "/>";
  }
  if (marker_name == "diamond") {
    return "<polygon points=\"" + number(x) + "," + number(y - 5) + " " + number(x + 5) + "," +
           number(y) + " " + number(x) + "," + number(y + 5) + " " + number(x - 5) + "," +
           number(y) + "\"" + fill + "/>";
  }
  return "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) + "\" r=\"4.5\"" + fill + "/>";
}

}  // namespace

// A top that is not positive, or is NaN or infinite, becomes 1. A count below 1 is treated as 1.
// The step is the smallest of 1, 2, 2.5, 5 or 10 times the power of ten of top/count that is not
// below top/count. For top 730 and count 5, raw is 146 and magnitude 100, so the step is 200 and
// the ticks are 0, 200, 400, 600, 800.
std::vector<double> axis_ticks(double top, int count) {
  if (!(top > 0) || !std::isfinite(top))
    top = 1;
  const double raw = top / std::max(1, count);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude * 10;
  for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (factor * magnitude >= raw) {
      step = factor * magnitude;
      break;
    }
  }
  std::vector<double> ticks;
  for (int i = 0;; ++i) {
    const double value = step * i;
    ticks.push_back(value);
    // Stops at the first tick that reaches top, so the last tick is never below the data. The
    // tolerance keeps a tick that falls just short of top through rounding from adding one more.
    if (value >= top - step * 1e-9)
      break;
  }
  return ticks;
}

std::string svg_line_chart(const Plot& plot) {
  // Both maxima start at 0, so an empty plot or all-zero data gives a top of 0. axis_ticks raises
  // that to 1, which keeps x_max and y_max positive for the divisions in px and py.
  double x_top = 0, y_top = 0;
  for (const PlotSeries& s : plot.series) {
    for (const auto& [x, y] : s.points) {
      x_top = std::max(x_top, x);
      y_top = std::max(y_top, y);
    }
  }
  const std::vector<double> x_ticks = axis_ticks(x_top);
  const std::vector<double> y_ticks = axis_ticks(y_top);
  const double x_max = x_ticks.back();
  const double y_max = y_ticks.back();
  // Ticks start at 0 and are evenly spaced, so the second tick equals the step. The fallback of 1
  // only guards a list with a single tick.
  const double x_step = x_ticks.size() > 1 ? x_ticks[1] : 1;
  const double y_step = y_ticks.size() > 1 ? y_ticks[1] : 1;
  // With the margins above, the plot area is 470 by 330 units.
  const double plot_w = kWidth - kLeft - kRight;
  const double plot_h = kHeight - kTop - kBottom;
  // py flips the axis so larger values sit higher. With a plot height of 330, y = y_max/2 maps to
  // 70 + 330 - 165 = 235.
  const auto px = [&](double x) { return kLeft + x / x_max * plot_w; };
  const auto py = [&](double y) { return kTop + plot_h - y / y_max * plot_h; };

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
         number(kHeight) + "\" viewBox=\"0 0 " + number(kWidth) + " " + number(kHeight) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(kWidth / 2) +
         "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\" font-weight=\"bold\">" +
         escaped(plot.title) + "</text>\n";
  if (!plot.subtitle.empty()) {
    svg += "<text x=\"" + number(kWidth / 2) + "\" y=\"44\" text-anchor=\"middle\" fill=\"#444\">" +
           escaped(plot.subtitle) + "</text>\n";
  }

  // Grid and ticks.
  for (const double y : y_ticks) {
    svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(py(y)) + "\" x2=\"" +
           number(kLeft + plot_w) + "\" y2=\"" + number(py(y)) +
           "\" stroke=\"#ddd\" stroke-width=\"1\"/>\n";
    svg += "<text x=\"" + number(kLeft - 8) + "\" y=\"" + number(py(y) + 4) +
           "\" text-anchor=\"end\">" + tick_label(y, y_step) + "</text>\n";
  }
  for (const double x : x_ticks) {
    svg += "<line x1=\"" + number(px(x)) + "\" y1=\"" + number(kTop + plot_h) + "\" x2=\"" +
           number(px(x)) + "\" y2=\"" + number(kTop + plot_h + 5) +
           "\" stroke=\"black\" stroke-width=\"1\"/>\n";
    svg += "<text x=\"" + number(px(x)) + "\" y=\"" + number(kTop + plot_h + 20) +
           "\" text-anchor=\"middle\">" + tick_label(x, x_step) + "</text>\n";
  }
  // Axes.
  svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(kTop) + "\" x2=\"" + number(kLeft) +
         "\" y2=\"" + number(kTop + plot_h) + "\" stroke=\"black\" stroke-width=\"1.5\"/>\n";
  svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(kTop + plot_h) + "\" x2=\"" +
         number(kLeft + plot_w) + "\" y2=\"" + number(kTop + plot_h) +
         "\" stroke=\"black\" stroke-width=\"1.5\"/>\n";
  svg += "<text x=\"" + number(kLeft + plot_w / 2) + "\" y=\"" + number(kHeight - 14) +
         "\" text-anchor=\"middle\">" + escaped(plot.x_label) + "</text>\n";
  svg += "<text x=\"20\" y=\"" + number(kTop + plot_h / 2) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 20 " + number(kTop + plot_h / 2) +
         ")\">" + escaped(plot.y_label) + "</text>\n";

  // Series and legend.
  for (std::size_t i = 0; i < plot.series.size(); ++i) {
    // Styles cycle, so a seventh series reuses the first colour and marker.
    const Style& style = kStyles[i % kStyles.size()];
    std::vector<std::pair<double, double>> points = plot.series[i].points;
    // Sorts a copy by x, then y, so the polyline runs left to right whatever order the points were
    // given in.
    std::sort(points.begin(), points.end());
    std::string path;
    for (const auto& [x, y] : points)
      path += (path.empty() ? "" : " ") + number(px(x)) + "," + number(py(y));
    svg += "<g>\n<title>" + escaped(plot.series[i].name) + "</title>\n";
    // A series with a single point is drawn as its marker alone.
    if (points.size() > 1) {
      svg += "<polyline points=\"" + path + "\" fill=\"none\" stroke=\"" + style.colour +
             "\" stroke-width=\"2\"/>\n";
    }
    for (const auto& [x, y] : points)
      svg += marker(style, px(x), py(y)) + "\n";
    svg += "</g>\n";

    // Legend rows sit 22 units apart in the right margin, starting 10 units below the top of the
    // plot area. lx is 80 + 470 + 20 = 570.
    const double ly = kTop + 10 + 22 * static_cast<double>(i);
    const double lx = kLeft + plot_w + 20;
    svg += "<line x1=\"" + number(lx) + "\" y1=\"" + number(ly) + "\" x2=\"" + number(lx + 30) +
           "\" y2=\"" + number(ly) + "\" stroke=\"" + style.colour + "\" stroke-width=\"2\"/>\n";
    svg += marker(style, lx + 15, ly) + "\n";
    svg += "<text x=\"" + number(lx + 38) + "\" y=\"" + number(ly + 4) + "\">" +
           escaped(plot.series[i].name) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace mirava::bench
